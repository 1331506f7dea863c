// Commands while the link is connected. Stop, the transmitter's edges, whole-state applies and
// the VFO family have their own arms; every other command changes the stored state and the
// pipelines as it does while disconnected.
#include <algorithm>

#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/radio/state_apply.hpp"

namespace tamrix::radio::run_detail {

namespace cmd = types::cmd;
using Clock = std::chrono::steady_clock;

namespace {

template <class... Alts>
bool is_one_of(const types::RadioCommand& c) {
  return (c.is<Alts>() || ...);
}

bool keys_on(const types::RadioCommand& c) {
  if (auto* p = c.get_if<cmd::SetPtt>()) return p->value;
  if (auto* t = c.get_if<cmd::SetTune>()) return t->value;
  if (auto* k = c.get_if<cmd::SetCwKey>()) return k->value;
  return false;
}

bool moves_vfos(const types::RadioCommand& c) {
  if (auto* f = c.get_if<cmd::SetRxFrequency>()) return f->rx == 0;
  return is_one_of<cmd::SetActiveVfo, cmd::ToggleSplit, cmd::VfoReverse, cmd::VfoEqualize, cmd::VfoSwap, cmd::SetRit,
                   cmd::SetXit, cmd::SetVfoAFrequency, cmd::SetVfoBFrequency, cmd::SetDualWatch>(c);
}

runtime::Task<void> send_frequencies(RunLoop& loop) {
  if (!loop.link) co_return;
  auto sending = send_vfo_frequencies(loop.radio, loop.link->commands);
  (void)co_await std::move(sending);
}

Capabilities announced_capabilities(Radio& radio) {
  Capabilities caps = build_capabilities(radio.state.dsp_profile, radio.state.sample_rate, radio.state.board);
  if (radio.link) radio.link->adjust_capabilities(caps);
  return caps;
}

}  // namespace

void follow_block_changes(RunLoop& loop, std::uint64_t block_before) {
  if (loop.block_size != block_before) {
    const RadioState& st = loop.radio.state;
    loop.rx = rebuild_rx_pipeline(st, loop.block_size);
    loop.dual = build_dual_watch_pipeline(st, st.dsp_profile, st.sample_rate, loop.block_size);
    loop.tx = rebuild_tx_pipeline(st, loop.block_size);
    loop.dual_shift_hz.reset();
    TAMRIX_INFO(kRadioTarget, "Block size changed to {}", loop.block_size);
  }
  if (loop.block_size != block_before || loop.rx.input_block_len() != loop.rx_input_block) resize_blocks(loop);
}

void follow_rate_change(RunLoop& loop) {
  const RadioState& st = loop.radio.state;
  loop.rx = rebuild_rx_pipeline(st, loop.block_size);
  loop.dual = build_dual_watch_pipeline(st, st.dsp_profile, st.sample_rate, loop.block_size);
  loop.dual_shift_hz.reset();
  resize_blocks(loop);
  loop.rx_spectrum.span_hz = st.sample_rate;
  loop.tx_signal_spectrum.span_hz = st.sample_rate;
  loop.spectrum_decimation = std::max<std::uint64_t>(1, st.sample_rate / 48'000);
  loop.spectrum_skip_counter = 0;
  send_event(loop.radio, ev::Capabilities{announced_capabilities(loop.radio)});
  TAMRIX_INFO(kRadioTarget, "[DSP] Sample rate → {} Hz (DDC ratio {})", st.sample_rate,
              loop.rx_input_block / loop.block_size);
}

void resize_blocks(RunLoop& loop) {
  loop.rx_input_block = loop.rx.input_block_len();
  loop.block_duration = static_cast<double>(loop.block_size) / 48'000.0;
  loop.rx_input.assign(loop.rx_input_block, Iq{});
  loop.dual_copy.assign(loop.rx_input_block, Iq{});
  loop.mic_block.assign(loop.block_size, Iq{});
  loop.stereo_a.assign(2 * loop.block_size, 0.0f);
  loop.stereo_b.assign(2 * loop.block_size, 0.0f);
  loop.mic_acc.emplace(loop.block_size);
  if (loop.rx_acc) loop.rx_acc.emplace(loop.rx_input_block);
}

runtime::Task<void> push_vfo_frequencies(RunLoop& loop) {
  apply_vfo_change(loop.radio, loop.rx, loop.tx, loop.rx_spectrum, loop.tx_signal_spectrum);
  co_await send_frequencies(loop);
}

runtime::Task<CommandOutcome> handle_command(RunLoop& loop, const types::RadioCommand& command) {
  Radio& radio = loop.radio;
  if (loop.queued_before_release > 0) {
    --loop.queued_before_release;
    if (keys_on(command)) {
      TAMRIX_DEBUG(kRadioTarget, "Key-on command queued before a release skipped");
      co_return CommandOutcome::Continue;
    }
  }

  if (command.is<cmd::Stop>()) {
    TAMRIX_DEBUG(kRadioTarget, "Stop command received");
    co_await unkey_transmitter(loop);
    co_await send_link(loop, protocol::Protocol1Command::Stop{});
    loop.stop_requested = true;
    co_return CommandOutcome::Stop;
  }
  // PTT, TUNE, VOX, the CW key and the keyer.
  const bool sequenced = co_await handle_sequencing_command(loop, command);
  if (sequenced) co_return CommandOutcome::Continue;

  const Clock::time_point now = Clock::now();
  RxPipeline* dual = loop.dual ? &*loop.dual : nullptr;
  if (auto* a = command.get_if<cmd::ApplyRxState>()) {
    // The limiter sends the state event and moves the second receiver with receiver 0.
    loop.limiter.apply_rx_state(radio, a->rx, a->state, loop.rx, dual, now);
    co_return CommandOutcome::Continue;
  }
  if (auto* a = command.get_if<cmd::ApplyTxState>()) {
    loop.limiter.apply_tx_state(radio, a->value, loop.tx, now);
    co_return CommandOutcome::Continue;
  }

  const std::uint64_t block_before = loop.block_size;
  const std::uint32_t rate_before = radio.state.sample_rate;
  apply_state(radio, command, loop.rx, loop.tx, loop.rx_spectrum, loop.tx_signal_spectrum, radio.state.sample_rate,
              loop.block_size);
  follow_block_changes(loop, block_before);
  const auto* mode_change = command.get_if<cmd::SetRxMode>();
  const bool tx_mode_moved = (mode_change && mode_change->rx == 0) || command.is<cmd::SetTxMode>();
  if (tx_mode_moved) co_await follow_tx_mode(loop);
  if (auto* p = command.get_if<cmd::SetCwPitch>()) cw_pitch_transmit_side(loop, p->value);

  // The link's rate and the pipelines' back end shape everything the loop cuts: keep them in
  // step with the state the command left.
  if (radio.state.sample_rate != rate_before) {
    co_await send_link(loop, protocol::Protocol1Command::SetSampleRate{radio.state.sample_rate});
    follow_rate_change(loop);
  }
  if (command.is<cmd::SetDspProfile>()) {
    const RadioState& st = radio.state;
    loop.dual = build_dual_watch_pipeline(st, st.dsp_profile, st.sample_rate, loop.block_size);
    loop.dual_shift_hz.reset();
    resize_blocks(loop);
    send_event(radio, ev::Capabilities{announced_capabilities(radio)});
    send_event(radio, ev::DspProfileChanged{st.dsp_profile});
  }

  if (auto* d = command.get_if<cmd::SetTxDrive>()) {
    loop.tx.set_drive(d->value / 255.0);
    co_await send_link(loop, protocol::Protocol1Command::SetDrive{d->value});
  }
  if (command.is<cmd::SetDualWatch>()) {
    const RadioState& st = radio.state;
    loop.dual = build_dual_watch_pipeline(st, st.dsp_profile, st.sample_rate, loop.block_size);
  }
  if (moves_vfos(command)) co_await send_frequencies(loop);
  if (classify_radio_command(command).receive_side && loop.dual)
    apply_rx_state_to_pipeline(*loop.dual, radio.state.receivers.at(0), radio.state.rx_filter_size);
  co_return CommandOutcome::Continue;
}

}  // namespace tamrix::radio::run_detail
