// The commands that change the shape of the signal processing: the sample rate, the DSP
// profile and the modes that decide the block size. Every rebuild starts from the stored
// state, so the operator's settings survive it, and the buffers follow the new lengths.
#include <algorithm>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/radio/state_apply.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::radio::run_detail {

using types::Mode;
using Command = protocol::Protocol1Command;

namespace {

constexpr std::uint32_t kSupportedRates[] = {48'000, 96'000, 192'000, 384'000};


bool is_full(const types::DspProfile& p) { return std::holds_alternative<types::dsp_profile::Full>(p.base()); }

void set_tx_passband(types::TxState& tx, Mode mode) {
  std::tie(tx.filter_low, tx.filter_high) = default_passband_i32(mode);
}

// Receiver 0 and the transmitter to FM, with FM's transmit passband.
void fall_back_to_fm(Radio& radio) {
  set_rx_mode(radio, 0, Mode::FM);
  radio.state.tx.mode = Mode::FM;
  set_tx_passband(radio.state.tx, Mode::FM);
}

Capabilities announced_capabilities(Radio& radio) {
  Capabilities caps = build_capabilities(radio.state.dsp_profile, radio.state.sample_rate, radio.state.board);
  if (radio.link) radio.link->adjust_capabilities(caps);
  return caps;
}

// The receive input length may differ after a new main pipeline: its buffers follow.
void follow_rx_input(RunLoop& loop) {
  loop.rx_input_block = loop.rx.input_block_len();
  loop.rx_input.assign(loop.rx_input_block, Iq{});
  loop.dual_copy.assign(loop.rx_input_block, Iq{});
  if (loop.rx_acc) loop.rx_acc.emplace(loop.rx_input_block);
}

void block_size_rebuild(RunLoop& loop, std::uint64_t size, Mode cause) {
  const RadioState& st = loop.radio.state;
  loop.block_size = size;
  loop.stereo_a.assign(2 * size, 0.0f);
  loop.stereo_b.assign(2 * size, 0.0f);
  loop.mic_block.assign(size, Iq{});
  loop.mic_acc.emplace(size);
  loop.block_duration = static_cast<double>(size) / 48'000.0;
  loop.rx = rebuild_rx_pipeline(st, size);
  loop.tx = rebuild_tx_pipeline(st, size);
  follow_rx_input(loop);
  TAMRIX_INFO(kRadioTarget, "[DSP] Block size → {} ({})", size, cause);
}

// While disconnected the frequencies reach the link at the next connection.
void rebuild_dual_watch_offline(RunLoop& loop) {
  if (rebuild_dual_watch(loop))
    apply_vfo_change(loop.radio, loop.rx, loop.tx, loop.rx_spectrum, loop.tx_signal_spectrum);
}

}  // namespace

Mode allowed_mode(Mode mode, const types::DspProfile& profile, std::uint32_t rate) noexcept {
  if (mode == Mode::WFM && !(is_full(profile) && rate >= 192'000)) return Mode::FM;
  return mode;
}

bool rebuild_dual_watch(RunLoop& loop) {
  RadioState& st = loop.radio.state;
  loop.dual = build_dual_watch_pipeline(st, st.dsp_profile, st.sample_rate, loop.block_size);
  loop.dual_shift_hz.reset();
  loop.dual_copy.assign(loop.rx_input_block, Iq{});
  if (!st.vfo.dual_watch || loop.dual) return false;
  // The window must not show a second receiver that is not running.
  st.vfo.dual_watch = false;
  return true;
}

runtime::Task<void> rebuild_dual_watch_connected(RunLoop& loop) {
  // Without dual watch receiver 0 follows the active VFO again, so the radio is retuned too.
  if (rebuild_dual_watch(loop)) co_await push_vfo_frequencies(loop);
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

void follow_block_changes(RunLoop& loop, std::uint64_t block_before) {
  const RadioState& st = loop.radio.state;
  if (loop.block_size != block_before) {
    loop.rx = rebuild_rx_pipeline(st, loop.block_size);
    loop.tx = rebuild_tx_pipeline(st, loop.block_size);
    TAMRIX_INFO(kRadioTarget, "[DSP] Block size → {} ({})", loop.block_size, st.tx.mode);
  }
  if (loop.block_size != block_before || loop.rx.input_block_len() != loop.rx_input_block) resize_blocks(loop);
  // Dual watch switched, or a profile that cannot run the second receiver, while disconnected.
  const bool dual_stale = st.vfo.dual_watch != loop.dual.has_value() || (loop.dual && !is_full(st.dsp_profile));
  if (loop.block_size != block_before || dual_stale) rebuild_dual_watch_offline(loop);
}

void follow_rate_change(RunLoop& loop) {
  const RadioState& st = loop.radio.state;
  loop.rx = rebuild_rx_pipeline(st, loop.block_size);
  resize_blocks(loop);
  rebuild_dual_watch_offline(loop);
  loop.rx_spectrum.span_hz = st.sample_rate;
  loop.spectrum_decimation = std::max<std::uint64_t>(1, st.sample_rate / 48'000);
  loop.spectrum_skip_counter = 0;
  send_event(loop.radio, ev::Capabilities{announced_capabilities(loop.radio)});
  TAMRIX_INFO(kRadioTarget, "[DSP] Sample rate → {} Hz (DDC ratio {})", st.sample_rate,
              loop.rx_input_block / loop.block_size);
}

runtime::Task<void> change_sample_rate(RunLoop& loop, std::uint32_t rate) {
  Radio& radio = loop.radio;
  RadioState& st = radio.state;
  const std::vector<std::uint32_t> offered = radio.link ? radio.link->supported_sample_rates() : std::vector<std::uint32_t>{};
  if (std::find(std::begin(kSupportedRates), std::end(kSupportedRates), rate) == std::end(kSupportedRates)) {
    TAMRIX_WARN(kRadioTarget, "[DSP] Ignoring unsupported sample rate {} Hz (supported: [{}])", rate,
                fmt::join(kSupportedRates, ", "));
    co_return;
  }
  if (!offered.empty() && std::find(offered.begin(), offered.end(), rate) == offered.end()) {
    TAMRIX_WARN(kRadioTarget, "[DSP] Radio cannot run at {} Hz (offers: [{}])", rate, fmt::join(offered, ", "));
    co_return;
  }
  if (rate == st.sample_rate) co_return;

  st.sample_rate = rate;
  co_await send_link(loop, Command::SetSampleRate{rate});

  if (allowed_mode(st.receivers.at(0).mode, st.dsp_profile, rate) != st.receivers[0].mode) {
    TAMRIX_INFO(kRadioTarget, "[DSP] {} needs more bandwidth than {} Hz — falling back to {}", Mode::WFM, rate,
                Mode::FM);
    fall_back_to_fm(radio);
    // The values set only on the pipeline go back in after the whole transmit state.
    change_tx_mode(loop.tx, st);
    publish_all_receivers(radio);
  }

  loop.rx = rebuild_rx_pipeline(st, loop.block_size);
  follow_rx_input(loop);
  co_await rebuild_dual_watch_connected(loop);
  loop.rx_spectrum.span_hz = rate;
  loop.spectrum_decimation = std::max<std::uint64_t>(1, rate / 48'000);
  loop.spectrum_skip_counter = 0;
  send_event(radio, ev::Capabilities{announced_capabilities(radio)});
  send_event(radio, ev::SampleRateChanged{rate});
  TAMRIX_INFO(kRadioTarget, "[DSP] Sample rate → {} Hz (DDC ratio {})", rate, loop.rx_input_block / loop.block_size);
}

runtime::Task<void> change_dsp_profile(RunLoop& loop, types::DspProfile profile) {
  Radio& radio = loop.radio;
  RadioState& st = radio.state;
  st.dsp_profile = profile;
  if (allowed_mode(st.receivers.at(0).mode, profile, st.sample_rate) != st.receivers[0].mode) {
    TAMRIX_INFO(kRadioTarget, "[DSP] {} is not available on {} — falling back to {}", Mode::WFM, profile, Mode::FM);
    fall_back_to_fm(radio);
  }
  loop.rx = rebuild_rx_pipeline(st, loop.block_size);
  loop.tx = rebuild_tx_pipeline(st, loop.block_size);
  // A back end may cut its input differently, and a Lite one cannot run the second receiver.
  follow_rx_input(loop);
  co_await rebuild_dual_watch_connected(loop);
  send_event(radio, ev::Capabilities{announced_capabilities(radio)});
  send_event(radio, ev::DspProfileChanged{profile});
  TAMRIX_DEBUG(kRadioTarget, "DSP profile switched to {}", profile);
}

namespace {

// Another mode chosen while tuning ends the tune first: the carrier would go silent in the new
// mode with the transmitter still keyed, and the tune's end would then bring back the old mode.
// True while the tune goes on (its own mode was chosen again): the transmitter stays in TUNE.
runtime::Task<bool> tune_after_mode_change(RunLoop& loop, Mode mode) {
  const types::TxState& t = loop.radio.state.tx;
  if (!t.tune_enabled) co_return false;
  if (t.original_mode == mode) co_return true;
  TAMRIX_DEBUG(kRadioTarget, "[TUNE] Mode changed while tuning — ending the tune");
  co_await tune_command(loop, false);
  co_return false;
}

}  // namespace

runtime::Task<void> switch_tx_mode(RunLoop& loop, Mode mode) {
  RadioState& st = loop.radio.state;
  const bool tuning = co_await tune_after_mode_change(loop, mode);
  if (tuning) co_return;
  st.tx.mode = mode;
  set_tx_passband(st.tx, mode);
  const std::uint64_t wanted = block_size_for(mode);
  if (wanted == loop.block_size) {
    change_tx_mode(loop.tx, st);
  } else {
    block_size_rebuild(loop, wanted, mode);
    co_await rebuild_dual_watch_connected(loop);
  }
  TAMRIX_DEBUG(kRadioTarget, "[TX] Mode set to {}", mode);
}

runtime::Task<void> switch_rx_mode(RunLoop& loop, std::uint64_t rx, Mode requested) {
  Radio& radio = loop.radio;
  RadioState& st = radio.state;
  const Mode mode = allowed_mode(requested, st.dsp_profile, st.sample_rate);
  set_rx_mode(radio, rx, mode);
  if (rx != 0) co_return;
  const bool tuning = co_await tune_after_mode_change(loop, mode);
  if (tuning) {
    change_rx_mode(loop.rx, st);
    co_return;
  }

  st.tx.mode = mode;
  set_tx_passband(st.tx, mode);
  const std::uint64_t wanted = block_size_for(mode);
  if (wanted == loop.block_size) {
    change_rx_mode(loop.rx, st);
    change_tx_mode(loop.tx, st);
  } else {
    block_size_rebuild(loop, wanted, mode);
  }

  co_await send_link(loop, Command::SetTxFrequency{link_frequency(radio, st.tx.frequency)});

  // A pending CW release ends outside CW, and the keyer follows the mode.
  co_await follow_tx_mode(loop);

  co_await rebuild_dual_watch_connected(loop);
}

}  // namespace tamrix::radio::run_detail
