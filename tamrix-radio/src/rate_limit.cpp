#include "tamrix/radio/rate_limit.hpp"

#include <span>
#include <utility>
#include <type_traits>
#include <variant>

#include "apply/apply.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/radio/state_apply.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::radio {
namespace {

using Clock = StateApplyLimiter::Clock;
namespace cmd = types::cmd;

// Inside while less than the window has passed; an instant in the future counts as inside.
bool inside_window(const std::optional<Clock::time_point>& last, Clock::time_point now, Clock::duration window) {
  if (!last) return false;
  if (*last > now) return true;
  return now - *last < window;
}

// A connected radio reports a state with the origin of the command that applied it; under TUNE
// a state's drive waits for TUNE's end.
constexpr apply::RxKeep kRxKeep{};
constexpr apply::TxKeep kTxKeep{.drive_under_tune = true};

void keep_rx_fields(types::RxState& s, const types::RxState& current) { s = apply::merge(std::move(s), current, kRxKeep); }
void keep_tx_fields(types::TxState& s, const types::TxState& current) { s = apply::merge(std::move(s), current, kTxKeep); }

// A single receive setter onto the parked state of receiver 0, as it was done to the live one.
template <class C>
void carry_rx(types::RxState& parked, const types::RxState& live, const C& c) {
  // The live mode and offsets decide a preset's edges, as they did for the live receiver.
  keep_rx_fields(parked, live);
  const std::span<types::RxState> receiver0(&parked, 1);
  if constexpr (requires(std::span<types::RxState> s) { apply::on(s, c); }) (void)apply::on(receiver0, c);
  if constexpr (std::is_same_v<C, cmd::SetRxFilter>) {
    if (c.rx == 0) {
      parked.filter_low = c.low;
      parked.filter_high = c.high;
    }
  }
  if constexpr (std::is_same_v<C, cmd::SetCwPitch> || std::is_same_v<C, cmd::SetClickTuneOffset>)
    (void)apply::follow_preset(parked);
}

template <class C>
void carry_tx(types::TxState& parked, const C& c) {
  // A drive under TUNE is the operator's, which the merge keeps for TUNE's end.
  if constexpr (apply::TransmitterCommand<C>) apply::on(parked, c);
}

void apply_rx0(Radio& radio, RxPipeline& main, RxPipeline* dual) {
  const auto& r0 = radio.state.receivers[0];
  apply_rx_state_to_pipeline(main, r0, radio.state.rx_filter_size);
  if (dual) apply_rx_state_to_pipeline(*dual, r0, radio.state.rx_filter_size);
}

void apply_tx(Radio& radio, TxPipeline& tx) {
  // The whole state now holds what the single pipeline-only commands had set.
  radio.state.pipeline_only.forget_tx_state_fields();
  tx.apply_tx_state(radio.state.tx, radio.state.tx_filter_size, tx_cw_pitch(radio.state));
}

}  // namespace

bool StateApplyLimiter::apply_rx_state(Radio& radio, std::uint64_t rx, const types::RxState& state, RxPipeline& main,
                                       RxPipeline* dual, Clock::time_point now, Report report) {
  auto& receivers = radio.state.receivers;
  if (rx >= receivers.size()) {
    TAMRIX_WARN(kRadioTarget, "ApplyRxState: rx {} out of range", rx);
    return false;
  }
  types::RxState& current = receivers[rx];
  if (state.mode != current.mode)
    TAMRIX_WARN(kRadioTarget,
                "ApplyRxState[{}]: mode change ({} → {}) ignored — mode is a structural pipeline transition; send "
                "SetRxMode. The new mode field is dropped here to keep state.mode in sync with the actual pipeline "
                "mode.",
                rx, current.mode, state.mode);
  types::RxState merged = state;
  keep_rx_fields(merged, current);
  if (merged == current) {
    // The newest state is what the receiver holds: an older one held back must not follow it.
    if (rx == 0) {
      pending_rx_state_.reset();
      pending_rx_origin_.reset();
    }
    return false;
  }
  if (rx != 0) {
    current = std::move(merged);
    return false;
  }
  if (inside_window(last_rx_apply_, now, window_)) {
    TAMRIX_DEBUG(kRadioTarget, "ApplyRxState[0]: within rate-limit window, deferring");
    pending_rx_state_ = std::move(merged);
    pending_rx_origin_ = state.origin;
    return false;
  }
  current = std::move(merged);
  last_rx_apply_ = now;
  pending_rx_state_.reset();
  pending_rx_origin_.reset();
  apply_rx0(radio, main, dual);
  TAMRIX_DEBUG(kRadioTarget, "ApplyRxState[0]: applied");
  if (report == Report::Now) emit_rx_state_event(radio, state.origin);
  return true;
}

bool StateApplyLimiter::apply_tx_state(Radio& radio, const types::TxState& state, TxPipeline& tx,
                                       Clock::time_point now, Report report) {
  types::TxState& current = radio.state.tx;
  if (state.mode != current.mode)
    TAMRIX_WARN(kRadioTarget,
                "ApplyTxState: mode change ({} → {}) ignored — mode is a structural pipeline transition; send "
                "SetTxMode. The new mode field is dropped to keep state.mode in sync with the actual pipeline mode "
                "(especially during tune).",
                current.mode, state.mode);
  types::TxState merged = state;
  keep_tx_fields(merged, current);
  if (merged == current) {
    pending_tx_state_.reset();
    pending_tx_origin_.reset();
    return false;
  }
  if (inside_window(last_tx_apply_, now, window_)) {
    TAMRIX_DEBUG(kRadioTarget, "ApplyTxState: within rate-limit window, deferring");
    pending_tx_state_ = std::move(merged);
    pending_tx_origin_ = state.origin;
    return false;
  }
  current = std::move(merged);
  last_tx_apply_ = now;
  pending_tx_state_.reset();
  pending_tx_origin_.reset();
  apply_tx(radio, tx);
  TAMRIX_DEBUG(kRadioTarget, "ApplyTxState: applied");
  if (report == Report::Now) emit_tx_state_event(radio, state.origin);
  return true;
}

StateApplyLimiter::Unreported StateApplyLimiter::tick(Radio& radio, RxPipeline& main, RxPipeline* dual, TxPipeline& tx,
                                                       Clock::time_point now, Report report) {
  Unreported unreported;
  if (pending_rx_state_ && !inside_window(last_rx_apply_, now, window_) && !radio.state.receivers.empty()) {
    types::RxState parked = std::move(*pending_rx_state_);
    pending_rx_state_.reset();
    // Re-read now: the operator may have retuned or changed the squelch since it was parked.
    keep_rx_fields(parked, radio.state.receivers[0]);
    radio.state.receivers[0] = std::move(parked);
    apply_rx0(radio, main, dual);
    last_rx_apply_ = now;
    if (report == Report::Now || pending_rx_origin_)
      emit_rx_state_event(radio, pending_rx_origin_);
    else
      unreported.rx = true;
    pending_rx_origin_.reset();
    TAMRIX_DEBUG(kRadioTarget, "ApplyRxState[0]: applied (deferred)");
  }
  if (pending_tx_state_ && !inside_window(last_tx_apply_, now, window_)) {
    types::TxState parked = std::move(*pending_tx_state_);
    pending_tx_state_.reset();
    // Re-read now so a parked state can neither retune nor drop an active PTT or TUNE.
    keep_tx_fields(parked, radio.state.tx);
    radio.state.tx = std::move(parked);
    apply_tx(radio, tx);
    last_tx_apply_ = now;
    if (report == Report::Now || pending_tx_origin_)
      emit_tx_state_event(radio, pending_tx_origin_);
    else
      unreported.tx = true;
    pending_tx_origin_.reset();
    TAMRIX_DEBUG(kRadioTarget, "ApplyTxState: applied (deferred)");
  }
  return unreported;
}

void StateApplyLimiter::carry(const RadioState& live, const types::RadioCommand& command) {
  if (!pending_rx_state_ && !pending_tx_state_) return;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::ApplyRxState>) {
          if (c.rx == 0) {
            pending_rx_state_.reset();
            pending_rx_origin_.reset();
          }
        } else if constexpr (std::is_same_v<C, cmd::ApplyTxState>) {
          pending_tx_state_.reset();
          pending_tx_origin_.reset();
        } else {
          if (pending_rx_state_ && !live.receivers.empty()) carry_rx(*pending_rx_state_, live.receivers[0], c);
          if (pending_tx_state_) carry_tx(*pending_tx_state_, c);
        }
      },
      command.base());
}

}  // namespace tamrix::radio
