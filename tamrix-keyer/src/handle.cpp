/*
 * Runs the keyer on a thread of its own and gives the owner a handle to steer it and to read key
 * and PTT reports. Commands and reports cross in two bounded channels, while a mutex-guarded
 * shared record holds the latest key and PTT state and a flag for lost reports. When reports were
 * lost, or the thread has been joined, the handle makes up events from that record and queues them
 * in tail_, which is read once the report channel is empty.
 */
#include "tamrix/keyer/handle.hpp"

#include <pthread.h>

#include <system_error>

#include "keyer_loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/keyer/thread_priority.hpp"

namespace tamrix::keyer {

namespace {

constexpr const char* kTarget = "tamrix_keyer::handle";

void keyer_thread(KeyerConfig config, std::unique_ptr<PaddleInput> input, runtime::Receiver<KeyerCommand> commands,
                  runtime::Sender<KeyerReport> events, std::shared_ptr<detail::KeyerShared> shared,
                  SidetoneSink sidetone, NowFn now) {
  ::pthread_setname_np(::pthread_self(), "cw-keyer");
  elevate_thread_priority();
  // State is recorded before the send and under the same lock, so a report that finds the channel
  // full still leaves the current key state for try_recv_report to rebuild from.
  auto sink = [&](KeyerReport r) {
    const KeyerEvent e = r.event;
    std::lock_guard lock(shared->m);
    if (e == KeyerEvent::KeyDown || e == KeyerEvent::KeyUp) shared->key_down = e == KeyerEvent::KeyDown;
    if (e == KeyerEvent::PttOn || e == KeyerEvent::PttOff) shared->ptt_on = e == KeyerEvent::PttOn;
    if (!events.try_send(r)) {
      shared->dropped = true;
      TAMRIX_WARN(kTarget, "[Keyer] Output channel full, dropping event");
    }
  };
  detail::KeyerLoop loop(std::move(config), std::move(sidetone), sink, now());
  if (!shared->running.load()) return;
  for (;;) {
    // Sampled before the wait, because commands and ticks change it. pass needs to know which
    // timeout was used: waking after 100 ms is normal when idle but starvation when a 1 ms wait
    // was asked for.
    const bool busy = loop.busy();
    const PaddleState paddles = input->wait_for_change(loop.wait_timeout());
    for (;;) {
      auto c = commands.try_recv();
      if (!c) break;  // empty, or closed: the same here
      if (!loop.apply(*c)) shared->running.exchange(false);
    }
    loop.pass(now(), paddles, busy);
    if (!shared->running.load()) break;
  }
  loop.finish();
}

}  // namespace

Result<KeyerHandle, std::string> KeyerHandle::spawn(KeyerConfig config, std::unique_ptr<PaddleInput> input,
                                                    SidetoneSink sidetone, Options options) {
  TAMRIX_CHECK(input != nullptr, "the keyer needs a paddle input");
  auto [cmd_tx, cmd_rx] = runtime::Channel<KeyerCommand>::bounded(kKeyerCommandCapacity);
  auto [ev_tx, ev_rx] = runtime::Channel<KeyerReport>::bounded(kKeyerEventCapacity);
  KeyerHandle h;
  h.commands_ = std::move(cmd_tx);
  h.events_ = std::move(ev_rx);
  h.shared_ = std::make_shared<detail::KeyerShared>();
  try {
    h.thread_ = std::thread(keyer_thread, std::move(config), std::move(input), std::move(cmd_rx), std::move(ev_tx),
                            h.shared_, std::move(sidetone), std::move(options.now));
  } catch (const std::system_error&) {
    return Err{std::string("failed to spawn cw-keyer thread")};
  }
  return h;
}

KeyerHandle& KeyerHandle::operator=(KeyerHandle&& o) noexcept {
  if (this != &o) {
    // Assigning over a joinable std::thread ends the process, so the old thread is stopped and
    // joined first; without the self check a self-move would stop its own keyer.
    shutdown();
    commands_ = std::move(o.commands_);
    events_ = std::move(o.events_);
    shared_ = std::move(o.shared_);
    thread_ = std::move(o.thread_);
    tail_ = std::move(o.tail_);
  }
  return *this;
}

KeyerHandle::~KeyerHandle() { shutdown(); }

void KeyerHandle::send(KeyerCommand command) const {
  if (commands_.valid()) (void)commands_.try_send(std::move(command));
}

void KeyerHandle::set_config(const KeyerConfig& config) const {
  send(command::SetConfig{std::make_unique<KeyerConfig>(config)});
}

std::optional<KeyerEvent> KeyerHandle::try_recv_event() {
  auto r = try_recv_report();
  if (!r) return std::nullopt;
  return r->event;
}

std::optional<KeyerReport> KeyerHandle::try_recv_report() {
  std::optional<KeyerReport> e;
  if (events_.valid()) {
    if (auto r = events_.try_recv()) e = *r;
  }
  // With the key down and PTT on after a loss, tail_ gets PttOn and KeyDown: this call returns
  // PttOn, and KeyDown follows on a later call that finds the channel empty.
  if (!e && shared_) {
    std::lock_guard lock(shared_->m);
    if (shared_->dropped) {
      // Some events were lost: bring the owner to the engine's latest state.
      shared_->dropped = false;
      if (shared_->key_down) {
        if (shared_->ptt_on) tail_.push_back(KeyerEvent::PttOn);
        tail_.push_back(KeyerEvent::KeyDown);
      } else {
        tail_.push_back(KeyerEvent::KeyUp);
        tail_.push_back(shared_->ptt_on ? KeyerEvent::PttOn : KeyerEvent::PttOff);
      }
    }
  }
  if (!e && !tail_.empty()) {
    e = KeyerReport{tail_.front()};
    tail_.pop_front();
  }
  return e;
}

void KeyerHandle::shutdown() {
  if (!shared_) return;
  // The flag ends the thread even if a full channel refuses Stop, since it is tested after each
  // pass. Neither wakes the paddle wait, so the join can take about 100 ms when idle. A second
  // call returns at the joinable test.
  shared_->running.exchange(false);
  send(command::Stop{});
  if (!thread_.joinable()) return;
  thread_.join();
  // The thread is gone: whatever it left keyed is released by the owner.
  std::lock_guard lock(shared_->m);
  if (shared_->key_down) tail_.push_back(KeyerEvent::KeyUp);
  if (shared_->ptt_on) tail_.push_back(KeyerEvent::PttOff);
  if (shared_->dropped) {
    shared_->dropped = false;
    if (!shared_->key_down) tail_.push_back(KeyerEvent::KeyUp);
    if (!shared_->ptt_on) tail_.push_back(KeyerEvent::PttOff);
  }
  shared_->key_down = shared_->ptt_on = false;
}

}  // namespace tamrix::keyer
