/*
 * Turns paddle events sent from other threads into contact state. send queues the event, then
 * raises a flag and wakes the reader; wait_for_change sleeps on that flag, applies everything
 * queued and returns a copy of the state.
 */
#include "tamrix/keyer/keyboard.hpp"

namespace tamrix::keyer {

bool KeyboardPaddleSender::send(PaddleEvent e) const {
  // Queue first, flag second: a reader woken by the flag must find the event.
  if (!tx_.try_send(e)) return false;
  {
    std::lock_guard lock(signal_->m);
    signal_->pending = true;
  }
  signal_->cv.notify_one();
  return true;
}

KeyboardPaddle KeyboardPaddle::create(NowFn now) {
  auto [tx, rx] = runtime::Channel<PaddleEvent>::unbounded();
  auto signal = std::make_shared<detail::PendingSignal>();
  KeyboardPaddle k{KeyboardPaddleSender(std::move(tx), signal),
                   std::unique_ptr<KeyboardPaddleInput>(new KeyboardPaddleInput(std::move(rx), signal, now))};
  k.input->state_.changed_at = now();
  return k;
}

void KeyboardPaddleInput::apply_queued() {
  std::lock_guard lock(state_m_);
  for (;;) {
    auto e = rx_.try_recv();
    if (!e) return;
    switch (*e) {
      case PaddleEvent::DitDown: state_.dit = true; break;
      case PaddleEvent::DitUp: state_.dit = false; break;
      case PaddleEvent::DashDown: state_.dah = true; break;
      case PaddleEvent::DashUp: state_.dah = false; break;
    }
    state_.changed_at = now_();
  }
}

PaddleState KeyboardPaddleInput::wait_for_change(std::optional<Duration> timeout) {
  {
    std::unique_lock lock(signal_->m);
    if (rx_.size() == 0) {
      auto ready = [&] { return signal_->pending; };
      // wait_for adds the timeout to the current time, which a huge value could overflow, so more
      // than a year counts as no limit.
      if (!timeout || *timeout > std::chrono::hours(24 * 365)) {
        signal_->cv.wait(lock, ready);
      } else {
        signal_->cv.wait_for(lock, *timeout, ready);
      }
    }
    signal_->pending = false;
  }
  apply_queued();
  return state();
}

PaddleState KeyboardPaddleInput::state() {
  std::lock_guard lock(state_m_);
  return state_;
}

}  // namespace tamrix::keyer
