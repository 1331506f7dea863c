#pragma once
// The RTL-SDR receive path: native-rate I/Q to 48 kHz blocks for the pipeline, with a DC
// blocker on each side and the panadapter computed from the native-rate signal.
#include <complex>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "tamrix/dsp/resample/iq_resampler.hpp"
#include "tamrix/dsp/rx/ddc.hpp"
#include "tamrix/protocol/iq_accumulator.hpp"
#include "tamrix/radio/rx_pipeline.hpp"
#include "tamrix/spectrum/processor.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::radio {

inline constexpr std::size_t kRtlPipelineBlock = 1024;
inline constexpr std::size_t kRtlSpectrumSize = 4096;
inline constexpr std::uint64_t kRtlMeterSamples = 9600;
inline constexpr double kRtlAudioDcPole = 0.9995;
inline constexpr double kRtlSpectrumDcPole = 0.9999;
inline constexpr double kRtlSpectrumAveraging = 0.5;

// What the native rate R decides.
struct RtlRatePlan {
  std::uint64_t decimation = 1;       // max(1, R / 48000 rounded half away from zero)
  std::uint64_t chunk = 256;          // decimation × 256
  std::uint32_t spectrum_stride = 1;  // max(1, R / 81920): one frame per this many spectrum blocks
  bool integer = true;                // R is a multiple of 48000: the Ddc, else the resampler
  friend bool operator==(const RtlRatePlan&, const RtlRatePlan&) = default;
};
RtlRatePlan rtl_rate_plan(std::uint32_t rate) noexcept;

// First-order DC blocker on complex samples: y = x − x₁ + pole·y₁, I and Q alike.
struct DcBlocker {
  std::complex<double> prev_input{};
  std::complex<double> prev_output{};
  double pole = 0.9995;
  bool enabled = true;

  // In place; the state carries over to the next block.
  void process(std::span<std::complex<double>> samples) noexcept;
  void reset() noexcept;
};

struct RateConverter {
  struct Decimate {
    dsp::Ddc ddc;
  };
  struct Resample {
    dsp::IqResampler resampler;
  };
  std::variant<Decimate, Resample> kind;
};

// The receive-meter values of one reading.
struct RtlMeter {
  double level_dbm;
  double s_fraction;
  double agc_gain_db;
};
RtlMeter rtl_meter(const RxPipeline& pipeline, double calibration_db);

class RtlReceivePath {
 public:
  RtlReceivePath(std::uint32_t rate, const types::RxState& rx0, std::uint16_t filter_size, bool dc_block);

  // What one block produced; the radio sends it.
  struct Sinks {
    std::function<void(spectrum::SpectrumFrame)> frame;
    std::function<void(const RtlMeter&)> meter;
    std::function<void(std::span<const float>)> audio;  // one pipeline block, interleaved stereo
  };
  void process_block(std::span<const std::complex<double>> block, float volume, double calibration_db,
                     const Sinks& sinks);
  void reset_front_end();

  const RtlRatePlan& plan() const noexcept { return plan_; }
  bool integer_converter() const noexcept { return std::holds_alternative<RateConverter::Decimate>(converter_.kind); }

  RxPipeline pipeline;
  spectrum::SpectrumProcessor spectrum;
  DcBlocker audio_dc;
  DcBlocker spectrum_dc;
  std::uint32_t spectrum_counter = 0;
  std::uint64_t meter_counter = 0;

 private:
  void convert_chunk();

  std::uint32_t rate_;
  RtlRatePlan plan_;
  RateConverter converter_;
  protocol::IqAccumulator chunk_acc_;
  protocol::IqAccumulator block_acc_;
  protocol::IqAccumulator spectrum_acc_;
  std::vector<std::complex<double>> chunk_;      // [size: chunk]
  std::vector<std::complex<double>> converted_;  // [capacity: chunk / D + 8, or the resampler's most]
  std::vector<std::complex<double>> block_;      // [size: 1024]
  std::vector<std::complex<double>> spec_block_; // [size: 4096]
  std::vector<std::complex<double>> work_;       // grows once to the I/Q block size
  std::vector<float> audio_;                     // [size: 2048]
};

}  // namespace tamrix::radio
