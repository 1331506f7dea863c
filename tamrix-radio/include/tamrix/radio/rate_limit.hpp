#pragma once
// Whole receive and transmit states from the window while the radio is connected: each kind is
// applied at most once a second; one arriving sooner is parked (the newest wins) and applied by
// the loop's 100 ms tick. A single setter handled meanwhile lands on the parked state too.
#include <chrono>
#include <cstdint>
#include <optional>

#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/rx_pipeline.hpp"
#include "tamrix/radio/tx_pipeline.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::radio {

class StateApplyLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{1};

  StateApplyLimiter() = default;
  // A longer window lets a test on a loaded machine hold a state parked as long as it needs.
  explicit StateApplyLimiter(Clock::duration window) : window_(window) {}

  // Who reports a state applied at once: the limiter, or its caller (which may wait until the
  // commands queued behind it have been served).
  enum class Report : std::uint8_t { Now, ByCaller };
  // The ApplyRxState arm: applies or parks receiver rx's state. When it is applied to
  // receiver 0 the state event (with the command's origin) is sent here, and the second
  // pipeline, when there is one, follows receiver 0. True when receiver 0 took it at once.
  bool apply_rx_state(Radio& radio, std::uint64_t rx, const types::RxState& state, RxPipeline& main,
                      RxPipeline* dual, Clock::time_point now, Report report = Report::Now);
  // The ApplyTxState arm; the state event is sent here when the state is applied. True when it
  // was applied at once.
  bool apply_tx_state(Radio& radio, const types::TxState& state, TxPipeline& tx, Clock::time_point now,
                      Report report = Report::Now);
  // Parked states the tick applied without reporting them (ByCaller, no origin): the caller's.
  struct Unreported {
    bool rx = false;
    bool tx = false;
  };
  // The 100 ms tick: the parked receive state, then the parked transmit state, each once its
  // window has passed. A state that names its sender is reported at once.
  Unreported tick(Radio& radio, RxPipeline& main, RxPipeline* dual, TxPipeline& tx, Clock::time_point now,
                  Report report = Report::Now);
  // A command just handled outside the two arms, connected or not: a parked state takes a single
  // setter too, so that applying it later does not undo what the operator set after sending it;
  // a whole state applied while the link was down is newer and drops the parked one.
  void carry(const RadioState& live, const types::RadioCommand& command);

  const std::optional<types::RxState>& pending_rx_state() const noexcept { return pending_rx_state_; }
  const std::optional<types::TxState>& pending_tx_state() const noexcept { return pending_tx_state_; }

 private:
  Clock::duration window_ = kWindow;
  std::optional<types::RxState> pending_rx_state_;
  std::optional<types::ChangeOrigin> pending_rx_origin_;
  std::optional<Clock::time_point> last_rx_apply_;
  std::optional<types::TxState> pending_tx_state_;
  std::optional<types::ChangeOrigin> pending_tx_origin_;
  std::optional<Clock::time_point> last_tx_apply_;
};

}  // namespace tamrix::radio
