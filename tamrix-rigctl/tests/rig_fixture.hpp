#pragma once
// A dispatcher on a real runtime with its request queue and snapshot, and a clock that moves
// only when wait_morse sleeps.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tamrix/rigctl/dispatch.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::rigctl::testing {

using namespace std::chrono_literals;

class FakeClock final : public MorseClock {
 public:
  runtime::Instant now() const override {
    std::lock_guard lock(m_);
    return now_;
  }
  runtime::Task<void> sleep_for(runtime::Duration d) const override {
    {
      std::lock_guard lock(m_);
      now_ += d;
    }
    co_return;
  }

 private:
  mutable std::mutex m_;
  mutable runtime::Instant now_ = runtime::Clock::now();
};

inline runtime::Runtime make_runtime() {
  auto r = runtime::Runtime::create();
  TAMRIX_CHECK(r.ok(), "test runtime");
  return std::move(r).value();
}

struct DispatchRig {
  runtime::Runtime rt = make_runtime();
  std::shared_ptr<SharedSnapshot> snapshot = std::make_shared<SharedSnapshot>();
  runtime::Receiver<types::RadioCommand> requests;
  DispatchContext ctx;
  FakeClock clock;

  DispatchRig() {
    auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(64);
    requests = std::move(rx);
    ctx.snapshot = snapshot;
    ctx.requests = std::move(tx);
  }

  void use_fake_clock() { ctx.clock = &clock; }
  void close_forwarder() { requests = runtime::Receiver<types::RadioCommand>(); }

  // The reply to one line, "RPRT -1\n" for a line that does not parse (as the server answers).
  std::string ask(std::string_view line) {
    const std::optional<ParsedCommand> p = parse_line(line);
    if (!p) return "RPRT -1\n";
    auto reply = rt.handle().spawn(dispatch(*p, ctx)).join_for(10s);
    TAMRIX_CHECK(reply.ok(), "dispatch did not finish");
    return std::move(reply).value();
  }

  // Everything handed over since the last call.
  std::vector<types::RadioCommand> sent() {
    std::vector<types::RadioCommand> out;
    if (!requests.valid()) return out;
    for (;;) {
      auto r = requests.try_recv();
      if (!r.ok()) break;
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

}  // namespace tamrix::rigctl::testing
