#pragma once
// The keyboard paddle: key presses from the user interface arrive as paddle events on an
// unbounded queue; a pending flag and condition variable wake the keyer at once.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tamrix/keyer/paddle.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/types/enums.hpp"

namespace tamrix::keyer {

using types::PaddleEvent;

namespace detail {
struct PendingSignal {
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;
};
}  // namespace detail

// The feeding end; copyable, any thread.
class KeyboardPaddleSender {
 public:
  // False when the keyboard input is gone.
  bool send(PaddleEvent e) const;

 private:
  friend struct KeyboardPaddle;
  KeyboardPaddleSender(runtime::Sender<PaddleEvent> tx, std::shared_ptr<detail::PendingSignal> s)
      : tx_(std::move(tx)), signal_(std::move(s)) {}
  runtime::Sender<PaddleEvent> tx_;
  std::shared_ptr<detail::PendingSignal> signal_;
};

class KeyboardPaddleInput final : public PaddleInput {
 public:
  PaddleState wait_for_change(std::optional<Duration> timeout) override;
  PaddleState state() override;
  std::string name() const override { return "Keyboard paddle input"; }

 private:
  friend struct KeyboardPaddle;
  KeyboardPaddleInput(runtime::Receiver<PaddleEvent> rx, std::shared_ptr<detail::PendingSignal> s, NowFn now)
      : rx_(std::move(rx)), signal_(std::move(s)), now_(std::move(now)) {}
  void apply_queued();

  runtime::Receiver<PaddleEvent> rx_;
  std::shared_ptr<detail::PendingSignal> signal_;
  NowFn now_;
  std::mutex state_m_;  // state() may be read from another thread than the waiter
  PaddleState state_;
};

struct KeyboardPaddle {
  KeyboardPaddleSender sender;
  std::unique_ptr<KeyboardPaddleInput> input;
  static KeyboardPaddle create(NowFn now = steady_now);
};

}  // namespace tamrix::keyer
