#pragma once
// The records of the TX audio auto-tune: the five settings it varies, its two objectives, the
// measurements of one chain run and the outcome the tune-mic window shows.
#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/types/state.hpp"

namespace tamrix::tx_tune {

using types::Mode;
using types::TxState;

// The varied transmit audio settings; a dimension is the index of a field in this order.
struct Params {
  double mic_gain_db = 0.0;
  double compressor_threshold_db = 0.0;
  double compressor_ratio = 1.0;
  double leveler_target_db = 0.0;
  double leveler_max_gain_db = 0.0;

  static constexpr std::size_t kDims = 5;
  double& operator[](std::size_t dim) noexcept;
  double operator[](std::size_t dim) const noexcept;
  static Params from_tx(const TxState& tx) noexcept;
  friend bool operator==(const Params&, const Params&) = default;
};

// "Params { mic_gain_db: …, … }", as the debug log lines print it.
std::string params_debug(const Params& p);

enum class Objective : std::uint8_t { Loudness = 0, Fidelity = 1 };

struct TuneMetrics {
  double peak_db = 0.0;
  double crest_db = 0.0;
  double acpr_db = 0.0;
  double loudness_db = 0.0;
  friend bool operator==(const TuneMetrics&, const TuneMetrics&) = default;
};

// One display row per chain stage; gain figures only for stages that counted gains.
struct StageRow {
  std::optional<double> mean_gain_db;
  std::optional<double> gain_std_db;
  std::optional<double> max_reduction_db;
  std::string name;
  double peak_db = 0.0;
  friend bool operator==(const StageRow&, const StageRow&) = default;
};

struct TargetResult {
  std::vector<float> envelope;
  std::vector<float> spectrum;  // dB
  std::vector<StageRow> stages;
  Params params;
  TuneMetrics metrics;
  bool improved = false;
  friend bool operator==(const TargetResult&, const TargetResult&) = default;
};

struct TuneOutcome {
  TxState tx;
  std::vector<float> current_envelope;
  std::vector<float> current_spectrum;
  std::vector<StageRow> current_stages;
  TargetResult loudness;
  TargetResult fidelity;
  Params current_params;
  TuneMetrics current_metrics;
  double filter_high_hz = 0.0;
  std::uint32_t sample_rate = 0;

  const TargetResult& target(Objective o) const noexcept { return o == Objective::Loudness ? loudness : fidelity; }
  friend bool operator==(const TuneOutcome&, const TuneOutcome&) = default;
};

// Levels of a captured clip, from 20 ms frames: the loud frames' level stands for speech, the
// quiet frames' for the noise floor.
struct ClipLevels {
  double speech_db = -120.0;        // 95th percentile of the frames' RMS, dBFS
  double noise_db = -120.0;         // 10th percentile, dBFS
  double peak_db = -120.0;          // dBFS
  double full_scale_percent = 0.0;  // share of samples at or above 0.99 of full scale
  friend bool operator==(const ClipLevels&, const ClipLevels&) = default;
};

struct TuneError {
  enum class Kind : std::uint8_t {
    UnsupportedMode,
    EmptyClip,
    ClipTooLong,
    ClipTooShort,
    UnsupportedRate,
    Silent,
    Clipped,
    NoSpeech,
    JobFailed,
  };
  Kind kind = Kind::EmptyClip;
  Mode mode = Mode::LSB;          // UnsupportedMode
  std::uint32_t sample_rate = 0;  // UnsupportedRate
  double seconds = 0.0;           // ClipTooShort
  ClipLevels levels;              // Silent, Clipped, NoSpeech
  std::string detail;             // JobFailed
  std::string message() const;
  friend bool operator==(const TuneError&, const TuneError&) = default;
};

// Everything one offline chain run needs; shared read-only by every run of a job.
struct TuneRunSetup {
  TxState tx;
  std::vector<std::complex<double>> clip;  // real part: microphone sample; length a multiple of 1024
  std::uint32_t sample_rate = 0;
};

}  // namespace tamrix::tx_tune
