#pragma once
// The speech-enhancement runtime of the DeepFilterNet3 engine: reads the model archive and its
// config.ini, and runs the three networks (encoder, ERB-gain decoder, deep-filter decoder) on
// ONNX Runtime one hop at a time, with the STFT, feature normalisation, ERB gains and deep
// filtering around them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"

namespace tamrix::dsp::df {

// config.ini values the runtime uses (section df unless noted).
struct DfConfig {
  std::uint32_t sr = 48000;
  std::size_t fft_size = 960;
  std::size_t hop_size = 480;
  std::size_t nb_erb = 32;
  std::size_t nb_df = 96;
  double norm_tau = 1.0;
  std::size_t min_nb_erb_freqs = 2;
  std::size_t df_order = 5;
  std::size_t df_lookahead = 2;
  std::size_t conv_lookahead = 2;  // section deepfilternet
};

// The default model parameters: the three networks and the configuration.
struct DfParams {
  DfConfig config;
  std::vector<std::uint8_t> enc, erb_dec, df_dec;
};

struct DfSettings {
  std::size_t channels = 1;
  float post_filter_beta = 0.02f;
  float atten_lim_db = 100.0f;  // 100 dB or more: no limit
  float min_db_thresh = -10.0f;
  float max_db_erb_thresh = 30.0f;
  float max_db_df_thresh = 20.0f;
  int reduce_mask = 2;
  bool post_filter = false;
};

// Why the model did not load. A build without a model or without ONNX Runtime never will; a
// damaged archive or a model the runtime refuses is a fault in the bytes built in.
struct DfLoadError {
  enum class Kind : std::uint8_t {
    NoArchive,  // no model archive built into the program
    NoRuntime,  // the program was built without ONNX Runtime
    Archive,    // the archive is damaged, or a member is missing, truncated or too large
    Config,     // config.ini is unreadable or its values do not fit together
    Model,      // the runtime refused a network, or the networks do not fit together
    Other,      // an unexpected failure while loading
  };
  Kind kind = Kind::Other;
  std::string text;  // shown as it is

  const std::string& message() const { return text; }
};

// Reads a gzip-compressed tar whose members tmp/export/{enc,erb_dec,df_dec}.onnx and config.ini
// make up the model.
Result<DfParams, DfLoadError> read_default_params(std::span<const std::uint8_t> archive);

// The ERB band widths in bins (they sum to fft_size/2 + 1).
std::vector<std::size_t> erb_band_widths(std::uint32_t sr, std::size_t fft_size, std::size_t nb_bands,
                                         std::size_t min_nb_freqs);

// Whether this build carries ONNX Runtime.
bool onnxruntime_available() noexcept;

class DfRuntime {
 public:
  virtual ~DfRuntime() = default;
  static Result<std::unique_ptr<DfRuntime>, DfLoadError> build(const DfParams& params, const DfSettings& settings);

  virtual std::uint32_t sample_rate() const noexcept = 0;
  virtual std::size_t hop_size() const noexcept = 0;
  // One hop of hop_size() samples in, one out; returns the frame's local SNR estimate.
  virtual Result<float, std::string> process(std::span<const float> noisy, std::span<float> enhanced) = 0;
};

}  // namespace tamrix::dsp::df
