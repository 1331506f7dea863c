// Link command sends, the CW key helper, and the release that every way out of the loop and the
// safety lane go through.
#include "run/keyer_loop.hpp"
#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/radio/state_apply.hpp"

namespace tamrix::radio::run_detail {

using Clock = std::chrono::steady_clock;
using Command = protocol::Protocol1Command;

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
  // The link has heard PTT off already; TUNE's restore and its event still belong to the way out.
  tune_off_without_link(loop);
  if (radio.state.tx.ptt) set_ptt(radio, false);
  loop.transmitting = false;
  loop.ramp_down_pending = false;
  loop.seq.ramp_down_started.reset();
  loop.seq.vox_ptt = false;
  loop.lead_remaining = 0;
  loop.trail_remaining = 0;
}

bool keyed(const RunLoop& loop) {
  const types::TxState& tx = loop.radio.state.tx;
  return loop.transmitting || tx.ptt || tx.tune_enabled || loop.tx.cw_key_down();
}

bool radio_silent(const RunLoop& loop, Clock::time_point now) {
  return loop.connected && now - loop.last_heard >= loop.options.timing.keyed_silence;
}

runtime::Task<void> release_if_silent(RunLoop& loop) {
  const Clock::time_point now = Clock::now();
  if (!keyed(loop) || !radio_silent(loop, now)) co_return;
  const auto silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - loop.last_heard).count();
  TAMRIX_WARN(kRadioTarget, "Radio silent for {} ms while transmitting: PTT forced OFF", silent_ms);
  // Before the release: a macro left running would key the transmitter straight back.
  if (loop.seq.keyer.handle) abort_cw_macro(loop);
  co_await unkey_transmitter(loop);
}

runtime::Task<bool> serve_safety_lane(RunLoop& loop) {
  const SafetyLane::Requests r = loop.safety->take();
  if (!r.any()) co_return false;
  if (r.ptt_off || r.tune_off || r.cw_key_off) loop.queued_before_release = loop.commands.size();
  release_paddles(loop, r.dit_up, r.dash_up);
  if (r.cw_key_off) set_cw_key(loop, false);
  if (r.tune_off) co_await tune_command(loop, false);
  // Before the PTT release: a macro left running would key the transmitter straight back.
  if (r.abort_macro && loop.seq.keyer.handle) abort_cw_macro(loop);
  if (r.ptt_off) co_await ptt_command(loop, false);
  co_return r.stop;
}

bool serve_safety_lane_disconnected(RunLoop& loop) {
  const SafetyLane::Requests r = loop.safety->take();
  if (r.stop) return true;
  // Nothing is keyed while disconnected, but the keyer runs on: a paddle it still held would
  // key the next connection.
  release_paddles(loop, r.dit_up, r.dash_up);
  return false;
}

}  // namespace tamrix::radio::run_detail
