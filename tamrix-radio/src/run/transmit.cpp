// The transmitter's edges as the loop drives them: operator PTT, TUNE, the CW key, and the
// release that every way out of the loop and the safety lane go through.
#include <algorithm>
#include <cmath>

#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/radio/state_apply.hpp"

namespace tamrix::radio::run_detail {

using Clock = std::chrono::steady_clock;
using Command = protocol::Protocol1Command;

namespace {

constexpr std::uint64_t kVoiceLead = 480;  // 10 ms at 48 kHz
constexpr std::uint64_t kCwLead = 960;     // 20 ms

bool is_cw_mode(types::Mode m) { return m == types::Mode::CWL || m == types::Mode::CWU; }

std::uint8_t tune_drive(std::uint8_t percent) {
  const double d = std::round(std::min<unsigned>(percent, 100) / 100.0 * 255.0);
  return static_cast<std::uint8_t>(std::clamp(d, 0.0, 255.0));
}

}  // namespace

runtime::Task<void> send_link(RunLoop& loop, protocol::Protocol1Command command) {
  if (!loop.link) co_return;
  auto sending = loop.link->commands.send(std::move(command));
  (void)co_await std::move(sending);  // a gone link is the reconnection's business
}

runtime::Task<void> send_link_bounded(RunLoop& loop, protocol::Protocol1Command command) {
  if (!loop.link) co_return;
  const Clock::time_point deadline = Clock::now() + loop.options.timing.link_task_wait;
  for (;;) {
    auto sent = loop.link->commands.try_send(std::move(command));
    if (sent.ok() || sent.error().closed()) co_return;
    if (Clock::now() >= deadline) {
      TAMRIX_WARN(kRadioTarget, "Link command queue stayed full; giving up on a command");
      co_return;
    }
    command = std::move(sent.error().item);
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
}

void set_cw_key(RunLoop& loop, bool down) {
  const bool was = loop.tx.cw_key_down() || (loop.sidetone && loop.sidetone->key_down.load());
  loop.tx.set_cw_key(down);
  if (!loop.sidetone || was == down) return;
  loop.sidetone->key_down.store(down);
  loop.sidetone->push_key(0, down);
}

runtime::Task<void> unkey_transmitter(RunLoop& loop) {
  Radio& radio = loop.radio;
  if (loop.link) co_await send_link_bounded(loop, Command::SetPtt{false});
  set_cw_key(loop, false);
  if (radio.state.tx.tune_enabled) co_await stop_tune(loop);
  if (radio.state.tx.ptt) set_ptt(radio, false);
  loop.transmitting = false;
  loop.ramp_down_pending = false;
  loop.lead_remaining = 0;
  loop.trail_remaining = 0;
}

runtime::Task<void> release_transmitter(RunLoop& loop) {
  if (loop.transmitting) co_await send_link(loop, Command::SetPtt{false});
  loop.transmitting = false;
}

runtime::Task<void> set_transmit(RunLoop& loop, bool on) {
  Radio& radio = loop.radio;
  set_ptt(radio, on);
  const bool cw = is_cw_mode(radio.state.tx.mode);
  if (on) {
    co_await send_link(loop, Command::SetCwMode{cw});
    co_await send_link(loop, Command::SetPtt{true});
    loop.ramp_down_pending = false;
    loop.trail_remaining = 0;
    if (!loop.transmitting) {
      loop.tx.reset();
      if (cw) loop.tx.set_cw_key(false);
      loop.lead_remaining = cw ? kCwLead : kVoiceLead;
      if (cw)
        TAMRIX_DEBUG(kRadioTarget, "[TX] PTT ON requested — starting 20ms CW lead time");
      else
        TAMRIX_DEBUG(kRadioTarget, "[TX] PTT ON requested — starting 10ms voice lead time");
      loop.cw_sample_remainder = 0;
      loop.mic_samples_total = 0;
      loop.iq_blocks_sent = 0;
    }
    loop.transmitting = true;
    co_return;
  }
  if (!loop.transmitting) co_return;
  co_await send_link(loop, Command::SetPtt{false});
  TAMRIX_DEBUG(kRadioTarget, "[TX] PTT OFF — mic_samples={}, iq_blocks_sent={}", loop.mic_samples_total,
               loop.iq_blocks_sent);
  loop.transmitting = false;
}

runtime::Task<void> start_tune(RunLoop& loop) {
  types::TxState& t = loop.radio.state.tx;
  if (t.tune_enabled) co_return;
  t.tune_enabled = true;
  t.original_mode = t.mode;
  t.original_drive = t.drive;
  t.drive = tune_drive(t.tune_power);
  t.mode = types::Mode::TUNE;
  loop.tx.set_mode(types::Mode::TUNE);
  loop.tx.set_drive(t.drive / 255.0);
  set_ptt(loop.radio, true);
  co_await send_link(loop, Command::SetCwMode{false});
  co_await send_link(loop, Command::SetPtt{true});
  loop.transmitting = true;
  send_event(loop.radio, ev::Tune{true});
  TAMRIX_DEBUG(kRadioTarget, "[TUNE] Started (power={}%)", t.tune_power);
}

runtime::Task<void> stop_tune(RunLoop& loop) {
  Radio& radio = loop.radio;
  types::TxState& t = radio.state.tx;
  if (!t.tune_enabled) co_return;
  t.tune_enabled = false;
  if (t.original_mode) {
    t.mode = *t.original_mode;
    loop.tx.set_mode(t.mode);
    loop.tx.apply_tx_state(t, radio.state.tx_filter_size, tx_cw_pitch(radio.state));
  }
  t.original_mode.reset();
  if (t.original_drive) {
    t.drive = *t.original_drive;
    loop.tx.set_drive(t.drive / 255.0);
  }
  t.original_drive.reset();
  set_ptt(radio, false);
  co_await send_link(loop, Command::SetPtt{false});
  loop.transmitting = false;
  send_event(radio, ev::Tune{false});
  TAMRIX_DEBUG(kRadioTarget, "[TUNE] Stopped");
}

runtime::Task<bool> serve_safety_lane(RunLoop& loop) {
  const SafetyLane::Requests r = loop.safety->take();
  if (!r.any()) co_return false;
  if (r.ptt_off || r.tune_off || r.cw_key_off) loop.queued_before_release = loop.commands.size();
  if (r.cw_key_off) set_cw_key(loop, false);
  if (r.tune_off) co_await stop_tune(loop);
  if (r.ptt_off) co_await set_transmit(loop, false);
  co_return r.stop;
}

}  // namespace tamrix::radio::run_detail
