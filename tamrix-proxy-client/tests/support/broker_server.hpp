#pragma once
// The loopback broker of tests/data/broker_hub.py: one per test binary, started on first use.
// Its CA is made at start-up; the test installs it through the root-certificate seam.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tamrix/base/check.hpp"

namespace tamrix::proxy_client::test {

class BrokerServer {
 public:
  static BrokerServer& get() {
    static BrokerServer s;
    return s;
  }

  int https = 0, http = 0, silent = 0, stun = 0;
  std::string dir;

  std::string ca() const { return dir + "/ca.pem"; }
  std::string wss(std::string_view c) const { return fmt::format("wss://127.0.0.1:{}/{}", https, c); }
  std::string ws(std::string_view c) const { return fmt::format("ws://127.0.0.1:{}/{}", http, c); }

  // Output lines that start with `prefix`, waiting up to `wait` for at least `n` of them.
  std::vector<std::string> lines(std::string_view prefix, std::size_t n = 0,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(m_);
    std::vector<std::string> out;
    cv_.wait_for(lock, wait, [&] {
      out.clear();
      for (const auto& l : lines_)
        if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
      return out.size() >= n;
    });
    return out;
  }
  void clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }

 private:
  BrokerServer() {
    char tmpl[] = "/tmp/tamrix-broker-XXXXXX";
    TAMRIX_CHECK(mkdtemp(tmpl) != nullptr, "temp dir");
    dir = tmpl;
    int p[2];
    TAMRIX_CHECK(pipe(p) == 0, "pipe");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // its aiortc stand-ins go with it
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // and it goes when the test binary dies
      dup2(p[1], 1);
      ::close(p[0]);
      execl("/usr/bin/python3", "python3", TAMRIX_PROXY_CLIENT_TEST_DATA "/broker_hub.py", dir.c_str(), nullptr);
      _exit(127);
    }
    ::close(p[1]);
    from_ = fdopen(p[0], "r");
    char buf[256];
    TAMRIX_CHECK(fgets(buf, sizeof buf, from_) != nullptr, "broker_hub.py did not start");
    TAMRIX_CHECK(std::sscanf(buf, "READY %d %d %d %d", &https, &http, &silent, &stun) == 4, "broker_hub.py READY line");
    // Unlocked: the stream is this thread's alone from here, and a reader blocked while holding
    // its lock would hang every later fflush(NULL) in the binary (a death test's fork).
    reader_ = std::thread([this] {
      std::string line;
      int c;
      while ((c = fgetc_unlocked(from_)) != EOF) {
        if (c != '\n') {
          line += static_cast<char>(c);
          continue;
        }
        std::lock_guard lock(m_);
        lines_.push_back(std::move(line));
        line.clear();
        cv_.notify_all();
      }
    });
  }
  ~BrokerServer() {
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    reader_.join();
    fclose(from_);
    std::system(fmt::format("rm -rf '{}'", dir).c_str());
  }

  pid_t pid_ = -1;
  FILE* from_ = nullptr;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tamrix::proxy_client::test
