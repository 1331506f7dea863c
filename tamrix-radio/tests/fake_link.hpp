/*
 * Stands in for a radio link in tests by building real runtime channels with no hardware behind
 * them. A successful connect keeps the sending ends of the sample and status queues in a
 * FakeConnection, returns the receiving ends to the caller, and spawns a task that drains the
 * command queue. The test and the tasks meet only through two mutex-guarded objects: Shared, which
 * scripts and logs connects and rediscoveries, and one FakeConnection per successful connect. Set
 * the script before the connect it should affect.
 */
#pragma once
// A link the test drives: each connect either fails or opens queues the test feeds, and a small
// task records every command the loop sends. Killing a connection closes its queues, as a link
// task does when the radio is gone.
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tamrix/radio/link.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::radio::test {

struct FakeConnection {
  std::mutex m;
  runtime::Sender<std::vector<protocol::Iq>> iq;
  runtime::Sender<protocol::Protocol1Status> status;
  runtime::Sender<std::uint8_t> kill;
  protocol::DiscoveredDevice device;
  std::vector<protocol::Protocol1Command> commands;  // as the link task received them
  bool ended = false;

  // Returns false once the connection has ended, because the sender is then empty, and also when
  // the queue refuses the block, for example with 256 blocks still unread.
  bool feed(std::vector<protocol::Iq> block) {
    std::lock_guard l(m);
    return iq.valid() && iq.try_send(std::move(block)).ok();
  }
  bool feed_status(protocol::Protocol1Status s) {
    std::lock_guard l(m);
    return status.valid() && status.try_send(s).ok();
  }
  // The link task ends: its queues close.
  void end() {
    // The queues close here at once, but ended turns true only later, when the link task wakes on
    // the kill message. A repeated call is harmless: the send result is dropped.
    std::lock_guard l(m);
    iq = {};
    status = {};
    if (kill.valid()) (void)kill.try_send(1);
  }
  std::vector<protocol::Protocol1Command> sent() {
    std::lock_guard l(m);
    return commands;
  }
};

class FakeLink final : public ProtocolLink {
 public:
  // Held by shared_ptr so the test can script and inspect it while the radio code owns the link.
  // With connect_script {false, true}, the first connect fails and the second succeeds, leaving
  // two connect_calls but one entry in connections.
  struct Shared {
    std::mutex m;
    std::deque<bool> connect_script;  // true: succeeds; empty: succeed
    bool ignore_stop = false;         // the task does not end on Stop
    std::vector<std::shared_ptr<FakeConnection>> connections;
    std::vector<protocol::DiscoveredDevice> connect_calls;
    std::vector<protocol::SocketAddr> rediscover_calls;
    std::optional<protocol::DiscoveredDevice> rediscover_answer;  // none: not found
    bool rediscover_finds_same = true;
    bool answers_discovery = true;  // false: a USB radio, never looked for
    Capabilities* adjust_seen = nullptr;
  };

  explicit FakeLink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  runtime::Task<LinkResult> connect(protocol::DiscoveredDevice device, const RadioState&) override {
    return connect_task(s_, std::move(device));
  }
  void adjust_capabilities(Capabilities&) override {}
  std::vector<std::uint32_t> supported_sample_rates() const override { return {}; }
  runtime::Task<std::optional<protocol::DiscoveredDevice>> rediscover(protocol::SocketAddr last,
                                                                     protocol::MacAddress mac) override {
    return rediscover_task(s_, last, mac);
  }
  bool answers_discovery() const override { return s_->answers_discovery; }

 private:
  static runtime::Task<Result<void, protocol::ProtocolError>> link_task(
      std::shared_ptr<FakeConnection> c, runtime::Receiver<protocol::Protocol1Command> commands,
      runtime::Receiver<std::uint8_t> kill, bool ignore_stop) {
    for (;;) {
      // Kill is listed first in a biased select, so it wins over commands still queued, and those
      // are never recorded.
      auto waiting = runtime::select(runtime::biased, kill, commands);
      auto fired = co_await std::move(waiting);
      if (fired.index() != 1) break;
      protocol::Protocol1Command command = std::move(fired.get<1>());
      // Must be read before the command is moved into the log below.
      const bool stop = std::holds_alternative<protocol::Protocol1Command::Stop>(command.v);
      {
        // The lock is scoped so it is released before the next co_await. Stop is logged before the
        // loop breaks, so sent() includes it.
        std::lock_guard l(c->m);
        c->commands.push_back(std::move(command));
      }
      if (stop && !ignore_stop) break;
    }
    std::lock_guard l(c->m);
    c->iq = {};
    c->status = {};
    c->ended = true;
    co_return Result<void, protocol::ProtocolError>{};
  }

  static runtime::Task<LinkResult> connect_task(std::shared_ptr<Shared> s, protocol::DiscoveredDevice device) {
    bool ok = true;
    bool ignore_stop = false;
    {
      std::lock_guard l(s->m);
      s->connect_calls.push_back(device);
      if (!s->connect_script.empty()) {
        ok = s->connect_script.front();
        s->connect_script.pop_front();
      }
      // Copied at connect time, so changing the flag later does not affect a link task already
      // running.
      ignore_stop = s->ignore_stop;
    }
    if (!ok) co_return Err{protocol::ProtocolError::io("network unreachable", 101)};
    auto [iq_tx, iq_rx] = runtime::Channel<std::vector<protocol::Iq>>::bounded(256);
    auto [st_tx, st_rx] = runtime::Channel<protocol::Protocol1Status>::bounded(64);
    auto [cmd_tx, cmd_rx] = runtime::Channel<protocol::Protocol1Command>::bounded(64);
    auto [kill_tx, kill_rx] = runtime::Channel<std::uint8_t>::bounded(1);
    auto c = std::make_shared<FakeConnection>();
    c->iq = std::move(iq_tx);
    c->status = std::move(st_tx);
    c->kill = std::move(kill_tx);
    c->device = device;
    protocol::LinkHandles h;
    h.rx_iq = std::move(iq_rx);
    h.status = std::move(st_rx);
    h.commands = std::move(cmd_tx);
    auto rt = runtime::RuntimeHandle::current();
    // The task shares ownership of the connection and gets its own copies of everything else, so
    // it can outlive the FakeLink.
    h.task = rt->spawn(link_task(c, std::move(cmd_rx), std::move(kill_rx), ignore_stop));
    {
      std::lock_guard l(s->m);
      s->connections.push_back(c);
    }
    co_return std::move(h);
  }

  static runtime::Task<std::optional<protocol::DiscoveredDevice>> rediscover_task(std::shared_ptr<Shared> s,
                                                                                 protocol::SocketAddr last,
                                                                                 protocol::MacAddress) {
    // Holding the lock to the end is fine because nothing here suspends. The MAC is ignored: the
    // answer is whatever the test scripted.
    std::lock_guard l(s->m);
    s->rediscover_calls.push_back(last);
    co_return s->rediscover_answer;
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace tamrix::radio::test
