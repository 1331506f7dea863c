#pragma once
// The proxy stand-in on Debian's aiortc (tests/data/aiortc_proxy.py) as a child process: the offer
// and answer cross its pipes; in session mode it reports what it receives as JSON lines, which a
// reader thread collects.
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tamrix/base/check.hpp"
#include "tamrix/proxy_client/webrtc.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::proxy_client::test {

using namespace std::chrono_literals;

struct AiortcProxy {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  // Session mode: every report line, in order.
  std::mutex m;
  std::condition_variable cv;
  std::vector<nlohmann::json> reports;
  std::thread reader;

  // HTTP mode: the port it serves on, from its first report.
  struct Http {
    int port = 0;  // 0: any
  };
  int http_port = 0;
  explicit AiortcProxy(Http http) {
    spawn({"--http", std::to_string(http.port)});
    start_reading();
    auto i = wait_for([](const nlohmann::json& j) { return j.value("t", "") == "listening"; }, 0, 20s);
    TAMRIX_CHECK(i.has_value(), "the stand-in listens");
    http_port = snapshot()[*i]["port"].get<int>();
  }

  explicit AiortcProxy(bool session_mode = false) {
    if (session_mode)
      spawn({"--session"});
    else
      spawn({});
  }
  void spawn(const std::vector<std::string>& args) {
    int in[2], out[2];
    TAMRIX_CHECK(pipe(in) == 0 && pipe(out) == 0, "pipes");
    pid = fork();
    if (pid == 0) {
      // A test that aborts must not leave the stand-in holding the runner's output open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<const char*> argv{"python3", TAMRIX_PROXY_CLIENT_TEST_DATA "/aiortc_proxy.py"};
      for (const auto& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
  }
  ~AiortcProxy() { kill_now(); }
  // As a crash would: no goodbye on any channel.
  void kill_now() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (reader.joinable()) reader.join();
    if (to) fclose(to);
    if (from) fclose(from);
    to = from = nullptr;
  }

  std::string answer(const std::string& offer) {
    std::string lines;
    for (char c : offer)
      if (c != '\r') lines += c;
    fputs(lines.c_str(), to);
    if (!lines.ends_with('\n')) fputc('\n', to);
    fputs(".\n", to);
    fflush(to);
    std::string sdp;
    char buf[4096];
    while (fgets(buf, sizeof buf, from)) {
      std::string l(buf);
      if (l == ".\n") break;
      if (l.ends_with('\n')) l.pop_back();
      sdp += l + "\r\n";
    }
    return sdp;
  }

  // Session mode, after the answer: collect the reports.
  void start_reading() {
    reader = std::thread([this] {
      std::string line;
      char buf[65536];
      while (fgets(buf, sizeof buf, from)) {
        line += buf;
        if (!line.ends_with('\n')) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        line.clear();
        if (j.is_discarded()) continue;
        std::lock_guard lock(m);
        reports.push_back(std::move(j));
        cv.notify_all();
      }
    });
  }

  // In HTTP mode, returns once the stand-in has acted on the line.
  void tell(const std::string& line) {
    const std::size_t from = snapshot().size();
    fputs((line + "\n").c_str(), to);
    fflush(to);
    if (http_port == 0) return;
    const auto told = wait_for([&](const nlohmann::json& j) { return j.value("t", "") == "told" && j.value("line", "") == line; },
                               from, 20s);
    TAMRIX_CHECK(told.has_value(), "the stand-in takes the line");
  }

  // The index of the first report at or after `from_index` that `match` accepts, within `limit`.
  std::optional<std::size_t> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                      std::size_t from_index = 0, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m);
    std::optional<std::size_t> found;
    cv.wait_for(lock, limit, [&] {
      for (std::size_t i = from_index; i < reports.size(); ++i)
        if (match(reports[i])) {
          found = i;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<nlohmann::json> snapshot() {
    std::lock_guard lock(m);
    return reports;
  }
};

// Our offer, the stand-in's answer and both channels open, on 127.0.0.1 only.
inline Transport connect_to(AiortcProxy& proxy, const runtime::RuntimeHandle& rt) {
  auto built = build_peer_connection({}, TransportOptions{{"127.0.0.1"}, 10000ms});
  TAMRIX_CHECK(built.ok(), "peer connection");
  Transport t = std::move(built).value();
  auto offer = rt.spawn(create_offer_and_gather(t)).join_for(15s);
  TAMRIX_CHECK(offer.ok() && offer.value().ok(), "offer");
  const std::string answer = proxy.answer(offer.value().value());
  TAMRIX_CHECK(answer.find("m=application") != std::string::npos, "answer");
  auto applied = rt.spawn(apply_answer(t, answer)).join_for(10s);
  TAMRIX_CHECK(applied.ok() && applied.value().ok(), "answer applied");
  auto open = rt.spawn(wait_channels_open(std::move(t), 10000ms)).join_for(25s);
  TAMRIX_CHECK(open.ok() && open.value().ok(), "channels open");
  return std::move(open).value().value();
}

}  // namespace tamrix::proxy_client::test
