#pragma once
// One offline pass of a clip through the transmit chain with per-stage peaks and gain
// statistics, and the measurements and plot reductions taken from its output. Every function
// is pure: any number of calls may run at once.
#include <array>
#include <complex>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/dsp/tx/gain_stats.hpp"
#include "tamrix/tx_tune/types.hpp"

namespace tamrix::dsp {
class TxChain;
}

namespace tamrix::tx_tune {

inline constexpr std::size_t kRunBlock = 1024;
inline constexpr std::size_t kWelchSize = 4096;
inline constexpr std::size_t kWelchBins = kWelchSize / 2 + 1;
inline constexpr std::size_t kEnvelopeBlock = 256;

struct StageProbe {
  std::optional<dsp::GainStats> stats;  // Compressor, Leveler and ALC only
  std::string name;
  double peak = 0.0;  // largest complex magnitude at the stage's output
};

struct InstrumentedRun {
  std::vector<std::complex<double>> samples;  // [size: clip length]
  std::vector<StageProbe> probes;             // chain order
};

// A candidate's settings on a transmit chain, as every run of the tuner sets them.
void configure_tune_chain(dsp::TxChain& chain, const TxState& tx, const Params& params);

InstrumentedRun run_instrumented_tx(const TuneRunSetup& setup, const Params& params);
// A chain run as the search makes it: run_instrumented_tx, or a stand-in.
using ChainRunner = std::function<InstrumentedRun(const TuneRunSetup&, const Params&)>;

// Peak, crest, ACPR and speech-band loudness of the real part of a run's output, against the
// transmit filter's upper edge of tx.
TuneMetrics measure_run(std::span<const std::complex<double>> samples, std::uint32_t sample_rate, const TxState& tx);

// Welch power spectrum of the real part: periodic Hann of 4096, hop 2048, bins 0..rate/2,
// normalised by rate, window energy and segment count; zeros when shorter than one segment.
std::vector<double> tx_spectrum(std::span<const std::complex<double>> samples, std::uint32_t sample_rate);

// Largest |I| per block of 256 samples (NaN skipped).
std::vector<float> block_envelope(std::span<const std::complex<double>> samples);
// tx_spectrum in dB, floored at -100; empty for an empty input.
std::vector<float> post_mod_spectrum(std::span<const std::complex<double>> samples, std::uint32_t sample_rate);
std::vector<StageRow> stage_rows(std::span<const StageProbe> probes);

// Mean and spread of a stage's gain in dB; absent when nothing was counted.
std::optional<double> mean_gain_db(const dsp::GainStats& s) noexcept;
std::optional<double> gain_std_db(const dsp::GainStats& s) noexcept;

}  // namespace tamrix::tx_tune
