/*
 * Plays a clip through a newly built transmit chain in blocks and reduces the result to numbers
 * and curves. run_instrumented_tx applies the mic gain, passes each block through the stages in
 * order, notes every stage's peak and returns the output with the gain statistics. measure_run and
 * post_mod_spectrum both rest on tx_spectrum, while stage_rows turns the probes into display
 * figures. Calls share only the FFT plan and window, which stay unchanged once built; each thread
 * has its own transform buffers.
 */
#include "tamrix/tx_tune/instrumented.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "tamrix/dsp/primitives/fft.hpp"
#include "tamrix/dsp/tx/alc.hpp"
#include "tamrix/dsp/tx/compressor.hpp"
#include "tamrix/dsp/tx/leveler.hpp"
#include "tamrix/dsp/tx/tx_chain.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::tx_tune {
namespace {

// Converts a natural-log gain to decibels, about 8.686 dB per unit: ln 2 = 0.693 gives 6.02 dB.
// Being a plain scale, it suits a spread as well as a mean.
double neper_to_db(double x) noexcept { return x * 20.0 / std::numbers::ln10; }

// The floors keep the logarithm finite on silence: -240 dB for amplitudes here, -300 dB for powers
// below.
double db20(double v) noexcept { return gain_to_db(std::max(v, 1e-12)); }
double db10(double v) noexcept { return 10.0 * std::log10(std::max(v, 1e-30)); }

// The 4096-point real transform is planned once for the process; each thread executes it on
// its own aligned buffers (FFTW's new-array execute is thread safe), since the work pool runs
// many spectra at once.
struct WelchPlan {
  fftw_plan plan = nullptr;
  std::array<double, kWelchSize> window{};  // periodic Hann
  double window_energy = 0.0;

  WelchPlan() {
    dsp::fft_init_threads();
    for (std::size_t i = 0; i < kWelchSize; ++i) {
      // Dividing by the size rather than size - 1 makes the window periodic, so that copies
      // shifted by half its length add up to a constant.
      window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kWelchSize);
      window_energy += window[i] * window[i];
    }
    // These buffers serve planning only and are freed afterwards. Later executions pass other
    // arrays, which must have the same alignment and stay out of place.
    dsp::AlignedBuffer<double> in(kWelchSize);
    dsp::AlignedBuffer<std::complex<double>> out(kWelchBins);
    plan = fftw_plan_dft_r2c_1d(static_cast<int>(kWelchSize), in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                FFTW_ESTIMATE);
  }
};

const WelchPlan& welch_plan() {
  // Built on first use; the language makes other threads wait until the constructor has finished.
  static const WelchPlan plan;
  return plan;
}

struct WelchBuffers {
  dsp::AlignedBuffer<double> in{kWelchSize};
  dsp::AlignedBuffer<std::complex<double>> out{kWelchBins};
};

}  // namespace

// The order of the live pipeline's settings; the automatic mic gain and VOX would change the
// level the candidate is judged at, and the spectral compressor keeps its own defaults.
void configure_tune_chain(dsp::TxChain& chain, const TxState& tx, const Params& params) {
  // The mic gain in params is not set here: run_instrumented_tx multiplies it into the samples,
  // and any other caller has to do the same.
  chain.set_leveler(tx.leveler_enabled, params.leveler_target_db, params.leveler_max_gain_db);
  chain.set_tx_filter(static_cast<double>(tx.filter_low), static_cast<double>(tx.filter_high));
  chain.set_cessb_enabled(tx.cessb_enabled);
  chain.set_compressor_enabled(tx.compressor_enabled);
  chain.set_compressor_threshold(params.compressor_threshold_db);
  chain.set_compressor_ratio(params.compressor_ratio);
  chain.set_eq_enabled(tx.eq_enabled);
  chain.set_eq_gains(tx.eq_low_db, tx.eq_mid_db, tx.eq_high_db);
  chain.set_mic_auto_gain(false);
  chain.set_vox_enabled(false);
  chain.set_alc_enabled(tx.alc_enabled);
  chain.set_alc_max_level(tx.alc_max_level_db);
}

InstrumentedRun run_instrumented_tx(const TuneRunSetup& setup, const Params& params) {
  const TxState& tx = setup.tx;
  // A new chain for each call, so no filter memory or gain state passes from one candidate to the
  // next.
  dsp::TxDsp dsp(tx.mode, setup.sample_rate, kRunBlock);
  dsp.active = true;
  dsp.frequency_hz = tx.frequency;
  const double drive = std::min(tx.drive / 255.0, 1.0);

  dsp::TxChain& chain = dsp.chain;
  configure_tune_chain(chain, tx, params);

  const double mic_gain = db_to_gain(params.mic_gain_db);
  auto& stages = chain.blocks();
  InstrumentedRun run;
  run.probes.reserve(stages.size());
  for (const auto& s : stages) run.probes.push_back({std::nullopt, std::string(s->name()), 0.0});
  std::vector<double> peak_sq(stages.size(), 0.0);

  const std::size_t n = setup.clip.size();
  run.samples.resize(n);
  std::array<dsp::Complex, kRunBlock> block;  // [size: 1024] reused for the whole pass
  for (std::size_t at = 0; at < n; at += kRunBlock) {
    const std::size_t len = std::min(kRunBlock, n - at);
    for (std::size_t i = 0; i < len; ++i) block[i] = {setup.clip[at + i].real() * mic_gain, 0.0};
    // Clears what the previous block left behind a short last block. Only the first len samples
    // are measured and kept.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(len), block.end(), dsp::Complex{});
    for (std::size_t s = 0; s < stages.size(); ++s) {
      // Stages work in place, so the block now holds this stage's output and the next stage's
      // input.
      stages[s]->process(block);
      // The square root is monotonic: the largest magnitude is the root of the largest power.
      double m = 0.0;
      for (std::size_t i = 0; i < len; ++i) m = std::max(m, std::norm(block[i]));
      peak_sq[s] = std::max(peak_sq[s], m);
    }
    // Drive comes after the last stage, so the probes' peaks exclude it while the returned samples
    // include it.
    if (std::fabs(drive - 1.0) > 1e-10)
      for (std::size_t i = 0; i < len; ++i) block[i] *= drive;
    std::copy_n(block.begin(), len, run.samples.begin() + static_cast<std::ptrdiff_t>(at));
  }
  for (std::size_t s = 0; s < stages.size(); ++s) run.probes[s].peak = std::sqrt(peak_sq[s]);

  // The name must equal the one the stage reports, or its probe stays without statistics. Copying
  // is needed because the chain is destroyed on return.
  auto copy_stats = [&](std::string_view name, const dsp::GainStats* stats) {
    if (!stats) return;
    for (auto& p : run.probes)
      if (p.name == name) p.stats = *stats;
  };
  if (const auto* c = chain.find<dsp::Compressor>()) copy_stats("Compressor", &c->stats());
  if (const auto* l = chain.find<dsp::Leveler>()) copy_stats("Leveler", &l->stats());
  if (const auto* a = chain.find<dsp::ALC>()) copy_stats("ALC", &a->stats());
  return run;
}

TuneMetrics measure_run(std::span<const std::complex<double>> samples, std::uint32_t sample_rate, const TxState& tx) {
  if (samples.empty()) return {-200.0, 0.0, -200.0, -200.0};
  double peak = 0.0, sum_sq = 0.0;
  for (const auto& s : samples) {
    peak = std::max(peak, std::fabs(s.real()));
    sum_sq += s.real() * s.real();
  }
  const double rms = std::sqrt(sum_sq / static_cast<double>(samples.size()));
  TuneMetrics m;
  m.peak_db = db20(peak);
  // A steady sine gives about 3 dB. For silence both levels sit on the same floor and the crest is
  // 0.
  m.crest_db = m.peak_db - db20(rms);

  // Fewer than 4096 samples give an all-zero spectrum; ACPR then reads 0 dB and loudness -300 dB.
  const std::vector<double> p = tx_spectrum(samples, sample_rate);
  const double rate = sample_rate;
  const double h = std::max(tx.filter_high, 0);
  // The speech band's upper edge follows the filter between 400 and 2700 Hz: a filter edge of 2000
  // gives 2000, 3500 gives 2700 and 200 gives 400.
  const double e = std::min(std::max(h, 400.0), 2700.0);
  double out_band = 0.0, in_band = 0.0, speech = 0.0;
  for (std::size_t k = 0; k < p.size(); ++k) {
    const double f = static_cast<double>(k) * rate / kWelchSize;
    // The 100 Hz above the filter edge belong to neither sum, so its skirt is not counted as
    // splatter. With an edge of 3000, in-band ends at 3000 and out-of-band starts at 3100.
    if (f >= h + 100.0 && f <= rate / 2.0) out_band += p[k];
    if (f >= 50.0 && f <= h) in_band += p[k];
    if (f >= 300.0 && f <= e) speech += p[k];
  }
  m.acpr_db = 10.0 * std::log10(std::max(out_band, 1e-30) / std::max(in_band, 1e-30));
  // The densities are summed without the bin width, so loudness compares only between runs at the
  // same sample rate.
  m.loudness_db = db10(speech);
  return m;
}

std::vector<double> tx_spectrum(std::span<const std::complex<double>> samples, std::uint32_t sample_rate) {
  std::vector<double> p(kWelchBins, 0.0);
  if (samples.size() < kWelchSize) return p;
  const WelchPlan& plan = welch_plan();
  thread_local WelchBuffers buf;
  std::size_t segments = 0;
  // Segments overlap by half, and a tail that cannot fill one is dropped: 8192 samples give three,
  // starting at 0, 2048 and 4096.
  for (std::size_t start = 0; start + kWelchSize <= samples.size(); start += kWelchSize / 2) {
    for (std::size_t i = 0; i < kWelchSize; ++i) buf.in[i] = samples[start + i].real() * plan.window[i];
    fftw_execute_dft_r2c(plan.plan, buf.in.data(), reinterpret_cast<fftw_complex*>(buf.out.data()));
    for (std::size_t k = 0; k < kWelchBins; ++k) p[k] += std::norm(buf.out[k]);
    ++segments;
  }
  // The early return for short input guarantees at least one segment, so this never divides by
  // zero.
  const double scale = 1.0 / (static_cast<double>(sample_rate) * plan.window_energy * static_cast<double>(segments));
  for (double& v : p) v *= scale;
  return p;
}

std::vector<float> block_envelope(std::span<const std::complex<double>> samples) {
  std::vector<float> out;
  // Rounded up, as a short last block gets its own value: 600 samples give three, the last from 88
  // samples.
  out.reserve((samples.size() + kEnvelopeBlock - 1) / kEnvelopeBlock);
  for (std::size_t at = 0; at < samples.size(); at += kEnvelopeBlock) {
    const std::size_t end = std::min(samples.size(), at + kEnvelopeBlock);
    float m = 0.0f;
    for (std::size_t i = at; i < end; ++i) {
      const float v = std::fabs(static_cast<float>(samples[i].real()));
      if (v > m) m = v;  // false for NaN
    }
    out.push_back(m);
  }
  return out;
}

std::vector<float> post_mod_spectrum(std::span<const std::complex<double>> samples, std::uint32_t sample_rate) {
  if (samples.empty()) return {};
  const std::vector<double> p = tx_spectrum(samples, sample_rate);
  std::vector<float> out(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) out[k] = static_cast<float>(std::max(db10(p[k]), -100.0));
  return out;
}

std::optional<double> mean_gain_db(const dsp::GainStats& s) noexcept {
  if (s.stat_count == 0) return std::nullopt;
  return neper_to_db(s.sum_log / static_cast<double>(s.stat_count));
}

std::optional<double> gain_std_db(const dsp::GainStats& s) noexcept {
  if (s.stat_count == 0) return std::nullopt;
  if (s.stat_count == 1) return 0.0;
  const double n = static_cast<double>(s.stat_count);
  const double mean = s.sum_log / n;
  // Root of the mean square less the squared mean, held at 0 because rounding can push it slightly
  // negative. Logs of 0 and 0.2 give 0.02 - 0.01 = 0.01, so 0.1, or 0.87 dB.
  return neper_to_db(std::sqrt(std::max(s.sum_log_sq / n - mean * mean, 0.0)));
}

std::vector<StageRow> stage_rows(std::span<const StageProbe> probes) {
  std::vector<StageRow> rows;
  rows.reserve(probes.size());
  for (const StageProbe& p : probes) {
    StageRow r;
    // A stage that has statistics but counted nothing is shown like one without, its gain figures
    // absent rather than zero.
    if (p.stats && p.stats->stat_count > 0) {
      r.mean_gain_db = mean_gain_db(*p.stats);
      r.gain_std_db = gain_std_db(*p.stats);
      r.max_reduction_db = p.stats->max_abs_db;
    }
    r.name = p.name;
    r.peak_db = db20(p.peak);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace tamrix::tx_tune
