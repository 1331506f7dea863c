/*
 * Turns elapsed clock time into 1 ms ticks of the keyer core and hands the resulting edges to the
 * sidetone and the event sink. The caller waits for the paddles, applies queued commands, then
 * calls pass, which places a paddle change among the ticks it runs; finish comes last and silences
 * a sidetone still keyed.
 */
#include "keyer_loop.hpp"

#include <algorithm>

#include "tamrix/base/log.hpp"

namespace tamrix::keyer::detail {

namespace {
constexpr const char* kTarget = "tamrix_keyer::handle";

std::int64_t whole_ms(Instant from, Instant to) {
  if (to <= from) return 0;  // the clock went backwards
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
}  // namespace

KeyerLoop::KeyerLoop(KeyerConfig config, SidetoneSink sidetone, EventSink sink, Instant start)
    : core_(std::move(config)), sidetone_(std::move(sidetone)), sink_(std::move(sink)), last_tick_(start), window_start_(start) {}

bool KeyerLoop::busy() const noexcept {
  return core_.state() != KeyerState::Idle || core_.ptt_on() || !core_.text_queue().empty();
}

bool KeyerLoop::apply(KeyerCommand& command) {
  return std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::SetConfig>) {
          if (c.config) core_.set_config(*c.config);
        } else if constexpr (std::is_same_v<C, command::SendText>) {
          core_.queue_text(c.text);
        } else if constexpr (std::is_same_v<C, command::Abort>) {
          core_.abort_text();
        } else {
          return false;
        }
        return true;
      },
      command);
}

void KeyerLoop::pass(Instant now, const PaddleState& input, bool waited_busy) {
  const std::int64_t elapsed = whole_ms(last_tick_, now);
  const auto ticks = static_cast<std::uint32_t>(std::min<std::int64_t>(elapsed, kMaxTicksPerPass));
  const bool changed = input.dit != prev_dit_ || input.dah != prev_dah_;

  // The tick before which the change is applied (ticks: after them all).
  std::uint32_t place = 0;
  // With last_tick_ at 10.0 ms, now at 13.6 and the change at 11.4, three ticks run and place is
  // 1: the first tick still sees the old contacts. With under 2 ms, or too long a gap, the change
  // goes before the first tick.
  if (changed && elapsed >= 2 && elapsed <= kMaxTicksPerPass)
    place = static_cast<std::uint32_t>(std::min<std::int64_t>(whole_ms(last_tick_, input.changed_at), ticks));

  if (elapsed <= kMaxTicksPerPass) {
    last_tick_ += std::chrono::milliseconds(ticks);  // the fraction of a millisecond is kept
  } else {
    // After a 20 ms gap 4 ticks run and the other 16 are discarded.
    last_tick_ = now;  // stretch CW rather than hurry it
    if (waited_busy) {
      ++starved_;
      worst_ms_ = std::max(worst_ms_, elapsed);
      if (now - window_start_ >= std::chrono::seconds(1)) {
        TAMRIX_WARN(kTarget,
                    "[keyer] tick thread starved {}× in ~1 s (worst {} ms ≫ 4 ms cap) — CW is stretching; "
                    "thread-priority elevation is failing under load",
                    starved_, worst_ms_);
        starved_ = 0;
        worst_ms_ = 0;
        window_start_ = now;
      }
    }
  }

  if (core_.fully_idle()) edge_gap_ = 0;
  for (std::uint32_t i = 0; i < ticks; ++i) {
    if (changed && i == place) core_.update_paddles(input.dit, input.dah);
    // Counted before the tick, so a key-up 60 ticks after key-down reports a gap of 60; it stops
    // at the maximum instead of wrapping to 0.
    if (edge_gap_ != UINT32_MAX) ++edge_gap_;
    const auto event = core_.tick();
    if (!event) continue;
    if (*event == KeyerEvent::KeyDown || *event == KeyerEvent::KeyUp) {
      if (sidetone_) sidetone_(edge_gap_, *event == KeyerEvent::KeyDown);
      edge_gap_ = 0;
    }
    sink_(KeyerReport{*event, *event == KeyerEvent::KeyDown && core_.key_down_from_press()});
  }
  // Also covers a pass with no ticks, where the loop never ran and the change would be lost once
  // the previous contacts are updated.
  if (changed && place >= ticks) core_.update_paddles(input.dit, input.dah);
  prev_dit_ = input.dit;
  prev_dah_ = input.dah;
}

void KeyerLoop::finish() {
  if (core_.key_down() && sidetone_) sidetone_(edge_gap_, false);
}

}  // namespace tamrix::keyer::detail
