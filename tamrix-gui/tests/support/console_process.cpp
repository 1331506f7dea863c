/*
 * Runs other programs on behalf of the tests: the console as a child that keeps running, and
 * rigctl as a command whose output is collected. A test keeps the pid from spawn_console and hands
 * it to exited to wait for the end, and read_text_file can then load the log that the child's
 * standard error went to.
 */
#include "support/console_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "run_program.hpp"

extern char** environ;

namespace tamrix::gui::testing {

using namespace std::chrono_literals;

// Polls every 20 ms. A true result has also reaped the child, so asking again for the same pid
// only runs into the timeout.
bool exited(pid_t pid, int* status, std::chrono::steady_clock::duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

pid_t spawn_console(const std::string& config, const std::string& log_path) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Both variables are dropped from the inherited environment, so the folder added below is the
    // only XDG_CONFIG_HOME the child sees.
    if (!v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("TAMRIX_LOG=")) env_text.emplace_back(v);
  }
  env_text.push_back("XDG_CONFIG_HOME=" + config);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete: a later push_back could move the strings.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char binary[] = TAMRIX_GUI_BINARY;
  char* argv[] = {binary, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, binary, &actions, nullptr, argv, envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string run_rigctl(std::uint16_t port, std::vector<std::string> commands, int* status) {
  std::vector<std::string> argv{"/usr/bin/rigctl", "-m", "2", "-r", "127.0.0.1:" + std::to_string(port)};
  for (std::string& c : commands) argv.push_back(std::move(c));
  return rigctl::testing::run_program(argv, status);
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tamrix::gui::testing
