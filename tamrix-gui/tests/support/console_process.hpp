#pragma once
// The console binary as a process of its own, as a user starts it, and Hamlib's rigctl beside it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tamrix::gui::testing {

// Starts the console binary with `config` as its configuration folder (XDG_CONFIG_HOME) and its
// standard error in `log_path`; 0 when it could not be started.
pid_t spawn_console(const std::string& config, const std::string& log_path);

// Waits for `pid` to end; false after `timeout`.
bool exited(pid_t pid, int* status, std::chrono::steady_clock::duration timeout);

// Hamlib's rigctl (NET rigctl model) against 127.0.0.1:`port`: its standard output and exit status.
std::string run_rigctl(std::uint16_t port, std::vector<std::string> commands, int* status);

std::string read_text_file(const std::string& path);

}  // namespace tamrix::gui::testing
