// The transmit work one received block clocks: the CW block, the microphone read, VOX detection
// or voice input, and every whole voice block through the pipeline, the spectra, the monitor and
// the link's transmit ring.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/radio/loop_helpers.hpp"

namespace tamrix::radio::run_detail {

using Clock = std::chrono::steady_clock;

namespace {

bool is_cw_mode(types::Mode m) { return m == types::Mode::CWL || m == types::Mode::CWU; }

// max(|re|, |im|) over the samples; a NaN never wins.
double peak_of(std::span<const Iq> s) noexcept {
  double p = 0.0;
  for (const Iq& x : s) p = std::max({p, std::abs(x.real()), std::abs(x.imag())});
  return p;
}

void note_peak(RunLoop& loop, double p) noexcept {
  if (p > loop.iq_peak) loop.iq_peak = p;
}

double pipeline_drive(const TxPipeline& tx) noexcept {
  const auto* full = std::get_if<TxPipeline::Full>(&tx.variant());
  return full ? full->dsp.output_gain : 0.0;
}

// Runs the pipeline over the samples and books the time against the block's duration.
void process_timed(RunLoop& loop, std::span<Iq> samples) {
  const Clock::time_point t0 = Clock::now();
  loop.tx.process(samples);
  loop.tx_dsp_seconds += std::chrono::duration<double>(Clock::now() - t0).count() / loop.block_duration;
  ++loop.tx_dsp_blocks;
}

void feed_tx_spectrum(RunLoop& loop, std::span<const Iq> samples) {
  loop.tx_spectrum_acc.push(samples);
  while (loop.tx_spectrum_acc.pop_block(loop.spectrum_block))
    (void)loop.radio.tx_spectrum_tx.try_send(loop.tx_signal_spectrum.process(loop.spectrum_block));
}

// Samples that did not fit the ring.
std::size_t push_to_link(RunLoop& loop, std::span<const Iq> samples) {
  if (!loop.link || !loop.link->tx_iq) return samples.size();
  const std::size_t took = loop.link->tx_iq.push(samples);
  if (took == samples.size()) ++loop.iq_blocks_sent;
  return samples.size() - took;
}

// The CW samples the received block stands for, through the pipeline to the link; returns n.
std::uint64_t cw_block(RunLoop& loop, std::size_t received, std::uint32_t rate) {
  const std::uint64_t n = cw_samples_for(received, rate, loop.cw_sample_remainder);
  if (n == 0) return 0;
  // Every pipeline that sends CW answers is_keyed (cw_key_down only the full one), so a light
  // one too is held off the air through the lead.
  const bool key_before = loop.tx.is_keyed();
  const double env_before = loop.tx.cw_envelope().value_or(0.0);
  std::span<Iq> block(loop.tx_iq.data(), static_cast<std::size_t>(n));
  std::fill(block.begin(), block.end(), Iq{});
  // A straight key that raised PTT from receive goes on the air only after the lead, while
  // the radio switches over.
  const bool hold_key = loop.seq.keyer.straight_ptt && loop.lead_remaining != 0 && key_before;
  if (loop.lead_remaining != 0) {
    loop.lead_remaining -= std::min(loop.lead_remaining, n);
    if (loop.lead_remaining == 0)
      TAMRIX_DEBUG(kRadioTarget, "[TX] Lead time complete — CW envelope follows keyer state");
  }
  if (hold_key) loop.tx.set_cw_key(false);
  process_timed(loop, block);
  if (hold_key) loop.tx.set_cw_key(true);
  feed_tx_spectrum(loop, block);
  const double peak = peak_of(block);
  note_peak(loop, peak);
  if (log::enabled(log::Level::Debug, kRadioTarget))
    TAMRIX_DEBUG(kRadioTarget, "[CW DIAG] n={} key={} env={:.4f}->{:.4f} peak={:.6f} active={} drive={:.2f}", n,
                 key_before, env_before, loop.tx.cw_envelope().value_or(0.0), peak, loop.tx.is_keyed(),
                 pipeline_drive(loop.tx));
  if (const std::size_t dropped = push_to_link(loop, block))
    TAMRIX_DEBUG(kRadioTarget, "[CW DIAG] TX IQ ring buffer full, dropped {} samples", dropped);
  return n;
}

std::size_t read_microphone(RunLoop& loop) {
  if (!loop.active_mic_source) return 0;
  const std::size_t m = std::min(loop.active_mic_source->available(), loop.mic_buffer.size());
  if (m == 0) return 0;
  return zero_non_finite(
      std::span<float>(loop.mic_buffer.data(), loop.active_mic_source->read(std::span<float>(loop.mic_buffer.data(), m))));
}

// Zeros for the part of the lead they cover, then nothing to change: the lead counts down.
void count_lead(RunLoop& loop, std::size_t k_max) {
  const bool leading = loop.lead_remaining != 0;
  loop.lead_remaining -= std::min<std::uint64_t>(loop.lead_remaining, k_max);
  if (leading && loop.lead_remaining == 0) TAMRIX_DEBUG(kRadioTarget, "[TX] Voice lead time complete");
}

// `n` zero samples into the voice blocks: the TUNE carrier, or silence for a starved microphone.
void push_zeros(RunLoop& loop, std::uint64_t n) {
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, loop.tx_iq.size()));
  std::fill(loop.tx_iq.begin(), loop.tx_iq.begin() + static_cast<std::ptrdiff_t>(k), Iq{});
  loop.mic_acc->push(std::span<const Iq>(loop.tx_iq.data(), k));
}

// `span48`: the 48 kHz samples the received block stands for (voice modes).
void voice_input(RunLoop& loop, std::size_t m, std::uint64_t span48) {
  const types::TxState& t = loop.radio.state.tx;
  if (is_cw_mode(t.mode)) return;
  const double gain = db_to_gain(t.mic_gain_db);
  if (!loop.transmitting) {
    if (m == 0 || !t.vox_enabled) return;
    for (std::size_t i = 0; i < m; ++i) loop.tx_iq[i] = Iq{loop.mic_buffer[i] * gain, 0.0};
    loop.tx.feed_vox(std::span<const Iq>(loop.tx_iq.data(), m));
    return;
  }
  if (loop.tx_loop_playing || loop.ramp_down_pending) return;
  if (t.tune_enabled) {
    // The carrier is clocked by the received blocks, as CW is; the microphone has no part in it.
    push_zeros(loop, span48);
    return;
  }
  if (m == 0) {
    // Without microphone samples the radio still gets frames at the base pace.
    loop.seq.mic_starved += span48;
    if (loop.mic_thread && loop.seq.mic_starved >= kMicLostAfter && !loop.tx_loop_recording && !loop.capture)
      microphone_lost(loop);
    if (loop.seq.mic_starved < kMicStarvedAfter) return;
    count_lead(loop, static_cast<std::size_t>(span48));
    push_zeros(loop, span48);
    return;
  }
  loop.seq.mic_starved = 0;
  loop.mic_samples_total += m;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(loop.lead_remaining, m));
  std::fill(loop.tx_iq.begin(), loop.tx_iq.begin() + static_cast<std::ptrdiff_t>(k), Iq{});
  count_lead(loop, k);
  for (std::size_t i = k; i < m; ++i) loop.tx_iq[i] = Iq{loop.mic_buffer[i] * gain, 0.0};
  loop.mic_acc->push(std::span<const Iq>(loop.tx_iq.data(), m));
}

void monitor_block(RunLoop& loop, std::span<const Iq> block) {
  const types::TxState& t = loop.radio.state.tx;
  const double g = std::min(1.5, std::max(0.0, static_cast<double>(t.monitor_volume_pct) / 100.0));
  for (std::size_t i = 0; i < block.size(); ++i) {
    const float v = static_cast<float>(std::clamp(block[i].real() * g, -1.0, 1.0));
    loop.stereo_b[2 * i] = v;
    loop.stereo_b[2 * i + 1] = v;
  }
  const std::span<const float> stereo(loop.stereo_b.data(), 2 * block.size());
  write_playback(loop, stereo);
  send_headless(loop, stereo);
  // The work buffer is free once the voice input has been queued.
  for (std::size_t i = 0; i < block.size(); ++i) loop.tx_iq[i] = Iq{block[i].real(), 0.0};
  loop.monitor_acc.push(std::span<const Iq>(loop.tx_iq.data(), block.size()));
  while (loop.monitor_acc.pop_block(std::span<Iq>(loop.spectrum_block.data(), kMonitorFft)))
    (void)loop.radio.monitor_spectrum_tx.try_send(
        loop.monitor_spectrum.process(std::span<const Iq>(loop.spectrum_block.data(), kMonitorFft)));
}

void voice_blocks(RunLoop& loop) {
  std::span<Iq> block(loop.mic_block);
  while (loop.mic_acc->pop_block(block)) {
    double pre = 0.0;
    for (const Iq& x : block) pre = std::max(pre, std::abs(x.real()));
    process_timed(loop, block);
    feed_tx_spectrum(loop, block);
    const types::TxState& t = loop.radio.state.tx;
    if (loop.tx_loop_playing || (t.monitor_enabled && loop.transmitting)) monitor_block(loop, block);
    const double post = peak_of(block);
    note_peak(loop, post);
    if (!loop.transmitting) continue;
    if (const std::size_t dropped = push_to_link(loop, block))
      TAMRIX_TRACE(kRadioTarget, "TX IQ ring buffer full, dropped {} samples", dropped);
    if (loop.iq_blocks_sent <= 5 && log::enabled(log::Level::Debug, kRadioTarget))
      TAMRIX_DEBUG(kRadioTarget, "TX IQ block #{}: pre_peak={:.6f}, post_peak={:.6f}, drive={:.2f}, active={}",
                   loop.iq_blocks_sent, pre, post, pipeline_drive(loop.tx), true);
  }
}

}  // namespace

std::uint64_t cw_samples_for(std::uint64_t received, std::uint32_t rate, std::uint64_t& remainder) noexcept {
  const std::uint64_t r = std::max<std::uint32_t>(rate, 1);
  const std::uint64_t total = received * 48'000 + remainder;
  const std::uint64_t n = std::min<std::uint64_t>(kTxIqBuffer, total / r);
  remainder = total - n * r;
  return n;
}

void transmit_step(RunLoop& loop, std::size_t received, std::uint32_t rate) {
  const bool cw = is_cw_mode(loop.radio.state.tx.mode);
  if (cw) straight_key_step(loop);
  if (cw && (loop.transmitting || loop.ramp_down_pending)) {
    const std::uint64_t n = cw_block(loop, received, rate);
    cw_trail_step(loop, n);
  }
  const std::uint64_t span48 = cw ? 0 : cw_samples_for(received, rate, loop.seq.span_remainder);
  const std::size_t m = read_microphone(loop);
  take_mic_samples(loop, std::span<const float>(loop.mic_buffer.data(), m));
  voice_input(loop, m, span48);
  if (loop.tx_loop_playing && !cw && received > 0) play_tx_loop_block(loop, received, rate);
  vox_edge_step(loop);
  voice_blocks(loop);
  voice_trail_and_timeout_step(loop, span48);
}

}  // namespace tamrix::radio::run_detail
