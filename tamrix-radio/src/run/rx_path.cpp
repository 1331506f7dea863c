// What one item of received IQ does in the loop: pending clip notices, the panadapter, receive
// blocks through the pipelines, meters and load, the audio taps and the audio out. The transmit
// step it clocks follows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/radio/state_apply.hpp"

namespace tamrix::radio::run_detail {

using Clock = std::chrono::steady_clock;

namespace {

// Shared by every loop in the process and never set back to zero; atomic so headless_drops() can
// read it while a loop is counting.
std::atomic<std::uint64_t> g_headless_drops{0};

constexpr std::uint32_t kMeterEvery = 10;
// An offset of exactly this much, in either direction, already mutes the second receiver.
constexpr double kDualWatchReachHz = 24'000.0;

bool is_cw_mode(types::Mode m) { return m == types::Mode::CWL || m == types::Mode::CWU; }

float clamp_unit(double v) { return static_cast<float>(std::clamp(v, -1.0, 1.0)); }

// Oldest first; a full queue keeps the clip (in front) for the next item.
void send_pending_clips(RunLoop& loop) {
  while (!loop.clip_queue.empty()) {
    // The clip leaves the queue's front slot before the outcome is known, so that slot is hollow
    // until the send succeeds or the samples are put back.
    auto sent = loop.radio.event_tx.try_send(RadioEvent{ev::TxLoopRecorded{std::move(loop.clip_queue.front()), 48'000}});
    if (sent.ok()) {
      loop.clip_queue.pop_front();
      continue;
    }
    // The refused event returns inside the error. Its samples go back into the same slot, which
    // keeps the order and stops the next attempt from sending an emptied clip.
    if (sent.error().full()) {
      loop.clip_queue.front() = std::move(std::get<ev::TxLoopRecorded>(sent.error().item).samples);
      return;
    }
    loop.clip_queue.pop_front();  // nobody listens any more
  }
}

// One panadapter frame per spectrum_decimation whole FFT blocks, so its cost does not grow
// with the sample rate.
void feed_rx_spectrum(RunLoop& loop, std::span<const Iq> samples) {
  if (!loop.rx_spectrum_acc) return;
  loop.rx_spectrum_acc->push(samples);
  while (loop.rx_spectrum_acc->pop_block(loop.spectrum_block)) {
    // With a decimation of 4, three blocks are popped and discarded without an FFT and the fourth
    // is processed. The counter lives in the loop, so the rhythm carries across items.
    if (++loop.spectrum_skip_counter < loop.spectrum_decimation) continue;
    loop.spectrum_skip_counter = 0;
    (void)loop.radio.rx_spectrum_tx.try_send(loop.rx_spectrum.process(loop.spectrum_block));
  }
}

void run_dual_watch(RunLoop& loop) {
  if (!loop.dual) return;
  const VfoState& v = loop.radio.state.vfo;
  const double d = static_cast<double>(v.vfo_b_hz) - static_cast<double>(v.rx_frequency());
  // Silence must be written here: audio_out still plays dual_copy on the right channel, and stale
  // contents would repeat with every block.
  if (std::abs(d) >= kDualWatchReachHz) {
    std::fill(loop.dual_copy.begin(), loop.dual_copy.end(), Iq{});
    return;
  }
  // Works on a copy because the main pipeline later overwrites rx_input in place; this has to run
  // before loop.rx.process.
  std::copy(loop.rx_input.begin(), loop.rx_input.end(), loop.dual_copy.begin());
  const double shift = -d;
  // The shift is set only when the offset changed, or on the first block. B 10 kHz above the
  // receive frequency gives d = 10000 and a shift of -10000.
  if (!loop.dual_shift_hz || *loop.dual_shift_hz != shift) {
    loop.dual->set_freq_shift(shift);
    loop.dual_shift_hz = shift;
  }
  loop.dual->process(loop.dual_copy);
}

void send_meters(RunLoop& loop) {
  if (++loop.meter_block_counter < kMeterEvery) return;
  loop.meter_block_counter = 0;
  Radio& radio = loop.radio;
  const double dbm = board_meter_offset_db(radio.state.board) + radio.adc_gain_calibration + loop.rx.level_db();
  // Maps -121 dBm to 0 and -13 dBm to 1, clamped outside that range; -67 dBm gives 54 / 108 = 0.5.
  const double scale = std::min(1.0, std::max(0.0, (dbm + 121.0) / 108.0));
  const auto* full = std::get_if<RxPipeline::Full>(&loop.rx.variant());
  const double agc = full ? dsp::RxChain::agc_gain_db(full->rx.chain.blocks()) : 0.0;
  send_event(radio, ev::RxMeter{dbm, scale, agc});
  // Despite the name, the sum holds fractions of a block's duration, so the mean is a load: 0.25
  // means a quarter of real time. No blocks since the last report gives 0.
  const double rx_load = loop.rx_dsp_blocks ? loop.rx_dsp_seconds / static_cast<double>(loop.rx_dsp_blocks) : 0.0;
  const double tx_load = loop.tx_dsp_blocks ? loop.tx_dsp_seconds / static_cast<double>(loop.tx_dsp_blocks) : 0.0;
  send_event(radio, ev::DspLoad{rx_load, tx_load});
  loop.rx_dsp_seconds = loop.tx_dsp_seconds = 0.0;
  loop.rx_dsp_blocks = loop.tx_dsp_blocks = 0;
}

void feed_taps(RunLoop& loop, std::size_t m) {
  if (loop.transmitting) return;
  for (auto& tap : loop.audio_taps) {
    if (!tap || !tap->enabled || !tap->enabled->load(std::memory_order_relaxed)) continue;
    // Each tap needs its own block, since sending moves it away. A tap that cannot accept it loses
    // this block, and the loop does not wait.
    SampleBlock mono(m);
    for (std::size_t i = 0; i < m; ++i) mono[i] = static_cast<float>(loop.rx_input[i].real());
    (void)tap->sender.try_send(std::move(mono));
  }
}

void audio_out(RunLoop& loop, std::size_t m) {
  Radio& radio = loop.radio;
  if (!loop.playback && !loop.headless_sink) return;
  // A gain left at 0 still writes a full block of silence, as when transmitting without monitor or
  // recording a transmit loop. The early returns below write nothing, leaving the output to
  // another writer.
  double g = 0.0;
  if (loop.transmitting) {
    // The transmit side writes the monitor instead.
    if (loop.tx_loop_playing || radio.state.tx.monitor_enabled) return;
  } else {
    if (loop.tx_loop_playing) return;
    if (!loop.tx_loop_recording) g = radio.volume * (is_cw_mode(radio.state.receivers.at(0).mode) ? 4.0 : 1.0);
  }

  const auto* full = std::get_if<RxPipeline::Full>(&loop.rx.variant());
  const bool stereo_fm = full && full->rx.chain.mode() == types::Mode::WFM;
  const std::size_t frames = static_cast<std::size_t>(loop.block_size);
  float* out = loop.stereo_a.data();
  for (std::size_t i = 0; i < m; ++i) {
    const double a = loop.rx_input[i].real() * g;
    // In WFM the real part carries the sum and the imaginary part the difference of the channels:
    // a = 0.5 and s = 0.2 give 0.7 left and 0.3 right.
    if (stereo_fm) {
      const double s = loop.rx_input[i].imag() * g;
      out[2 * i] = clamp_unit(a + s);
      out[2 * i + 1] = clamp_unit(a - s);
    } else {
      out[2 * i] = clamp_unit(a);
      out[2 * i + 1] = loop.dual ? clamp_unit(loop.dual_copy[i].real() * g) : out[2 * i];
    }
  }
  // A short block must not replay what the buffer held before.
  std::fill(loop.stereo_a.begin() + static_cast<std::ptrdiff_t>(2 * m), loop.stereo_a.end(), 0.0f);

  if (loop.playback) {
    // Inverts the right side against the left for playback only. With dual watch the sides carry
    // different receivers, so they are left alone.
    if (!loop.dual && radio.out_of_phase) {
      for (std::size_t i = 0; i < frames; ++i) {
        loop.stereo_b[2 * i] = loop.stereo_a[2 * i];
        loop.stereo_b[2 * i + 1] = -loop.stereo_a[2 * i];
      }
      write_playback(loop, loop.stereo_b);
    } else {
      write_playback(loop, loop.stereo_a);
    }
  }
  send_headless(loop, loop.stereo_a);
}

void receive_block(RunLoop& loop) {
  // Timing starts before dual watch, so the reported load covers both receivers but not meters,
  // taps or audio output.
  const Clock::time_point t0 = Clock::now();
  run_dual_watch(loop);
  const std::size_t n = loop.rx.process(loop.rx_input);
  if (n != loop.block_size)
    TAMRIX_ERROR(kRadioTarget, "[DSP] RX produced {} samples for a {}-sample block (IQ block {}); buffers are out of step",
                 n, loop.block_size, loop.rx_input.size());
  // Bounds the later writes: a surplus is cut to the block size, and audio_out fills a shortfall
  // with silence.
  const std::size_t m = std::min<std::size_t>(n, loop.block_size);
  loop.rx_dsp_seconds += std::chrono::duration<double>(Clock::now() - t0).count() / loop.block_duration;
  ++loop.rx_dsp_blocks;
  send_meters(loop);
  feed_taps(loop, m);
  audio_out(loop, m);
}

}  // namespace

double board_meter_offset_db(protocol::HpsdrBoard board) noexcept {
  using K = protocol::HpsdrBoard::Kind;
  if (board.kind == K::OrionMkII) return -14.0;
  if (board.kind == K::HermesLite) return -19.0;
  return -20.0;
}

std::uint64_t headless_drops() noexcept { return g_headless_drops.load(); }

void write_playback(RunLoop& loop, std::span<const float> stereo) noexcept {
  if (loop.playback) (void)loop.playback->push(stereo);
}

void send_headless(RunLoop& loop, std::span<const float> stereo) {
  if (!loop.headless_sink) return;
  std::vector<float> frame;
  if (loop.sample_pool)
    if (auto pooled = loop.sample_pool->take()) frame = std::move(*pooled);
  // Replaces whatever size and contents a pooled buffer came with; with no pool or an empty one,
  // this allocates.
  frame.assign(stereo.begin(), stereo.end());
  auto sent = loop.headless_sink->try_send(std::move(frame));
  if (sent.ok()) return;
  // The refused frame comes back in the error, so its storage can be reused.
  if (loop.sample_pool) loop.sample_pool->put(std::move(sent.error().item));
  const std::uint64_t drops = ++g_headless_drops;
  // Warns on drops 1, 100, 200 and so on, so a stalled sink does not flood the log.
  if (drops == 1 || drops % 100 == 0)
    TAMRIX_WARN(kRadioTarget, "headless audio sink full, dropping frame ({} drops so far)", drops);
}

void on_iq_block(RunLoop& loop, std::span<const Iq> samples) {
  send_pending_clips(loop);
  if (!loop.tx_loop_playing) feed_rx_spectrum(loop, samples);
  forward_keymap_inputs(loop);
  // One item may complete no block or several; leftover samples wait in the accumulator for the
  // next item.
  if (!loop.tx_loop_playing && loop.rx_acc) {
    loop.rx_acc->push(samples);
    while (!loop.tx_loop_playing && loop.rx_acc->pop_block(loop.rx_input)) receive_block(loop);
  }
  // Runs even when no receive block was completed, because the count of received samples is what
  // paces transmission.
  transmit_step(loop, samples.size(), loop.radio.state.sample_rate);
}

void log_tx_debug(RunLoop& loop) {
  const std::size_t avail = loop.active_mic_source ? loop.active_mic_source->available() : 0;
  TAMRIX_DEBUG(kRadioTarget,
               "[TX DEBUG] mic_samples_total={}, iq_blocks_sent={}, mic_buf_avail={}, drive={}, iq_peak={:.6f} "
               "(16bit: {})",
               loop.mic_samples_total, loop.iq_blocks_sent, avail, loop.radio.state.tx.drive, loop.iq_peak,
               saturating_cast<std::int32_t>(loop.iq_peak * 32767.0));
  // Starts a new peak, so each debug line covers only the time since the previous one.
  loop.iq_peak = 0.0;
}

}  // namespace tamrix::radio::run_detail
