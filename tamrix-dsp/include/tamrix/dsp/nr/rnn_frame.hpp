#pragma once
// The frame procedure shared by the recurrent-network engines: analysis on a power-complementary
// window, band energies, pitch search and pitch filter, 42 features, the network's 22 band
// gains with gain memory and strength exponent, synthesis. Samples are scaled to the 16-bit
// range by the caller.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/dsp/primitives/fft.hpp"
#include "tamrix/dsp/nr/rnn_network.hpp"

namespace tamrix::dsp {

struct RnnVariant {
  std::size_t frame;                              // F; the window and FFT are 2F
  std::array<std::size_t, kRnnBands> edges;       // band edges in bins
  std::size_t pitch_buffer;                       // length of the pitch buffer
  std::size_t lag_min, lag_max;                   // pitch lags searched
  double pitch_feature_offset;                    // feature = 0.01·(lag − offset)
  bool ssb;                                       // SSB: own DCT, correlation and pitch-frame rule

  static const RnnVariant& stock();
  static const RnnVariant& ssb_12k();
};

class RnnFrameCore {
 public:
  explicit RnnFrameCore(const RnnVariant& variant);

  // One frame: x and out hold F values each.
  void process_frame(RnnNetwork& net, std::span<const float> x, std::span<float> out);
  // Zeroes the memories, the cepstral ring and its index, and the gain memory.
  void clear();

  void set_strength_exponent(float e) noexcept { strength_exponent_ = e; }
  float strength_exponent() const noexcept { return strength_exponent_; }
  std::span<const float> last_gain() const noexcept { return last_gain_; }
  std::size_t frame_count() const noexcept { return frame_count_; }
  // The pitch lag the last frame found.
  std::size_t pitch_lag() const noexcept { return pitch_lag_; }
  const RnnVariant& variant() const noexcept { return *variant_; }

 private:
  void band_energy(std::span<const std::complex<float>> z, std::span<float, kRnnBands> e) const noexcept;
  void band_cross(std::span<const std::complex<float>> a, std::span<const std::complex<float>> b,
                  std::span<float, kRnnBands> e) const noexcept;
  void interpolate(std::span<const float, kRnnBands> g, std::span<float> bins) const noexcept;
  void dct(std::span<const float, 22> in, std::span<float, 22> out) const noexcept;
  // Steps of process_frame: the pitch lag of the shifted buffer and its windowed spectrum in
  // p_; the network's input features; the pitch filter on x_.
  std::size_t search_pitch(std::span<const float> x, float fwd_scale);
  void build_features(std::span<const float, kRnnBands> ly, std::span<const float, kRnnBands> cb, std::size_t lag,
                      std::span<float, kRnnFeatures> out);
  void pitch_filter(std::span<const float, kRnnBands> g, std::span<const float, kRnnBands> cb,
                    std::span<const float, kRnnBands> ex, std::span<const float, kRnnBands> ep);

  const RnnVariant* variant_;
  std::size_t f_, w_, bins_;
  std::vector<float> window_;           // [size: W]
  std::vector<float> analysis_memory_;  // [size: F]
  std::vector<float> pitch_buffer_;     // [size: pitch_buffer]
  // [size: pitch_buffer + 1] running sums of squares, in double: a lag's energy is the
  // difference of two of them, which in single precision a loud start would swamp.
  std::vector<double> pitch_prefix_;
  std::vector<float> synthesis_memory_; // [size: F]
  std::vector<std::complex<float>> x_;  // [size: bins] frame spectrum
  std::vector<std::complex<float>> p_;  // [size: bins] pitch spectrum
  std::vector<float> bin_gain_;         // [size: bins]
  RealFftF forward_;
  RealIfftF inverse_;
  std::array<std::array<float, kRnnBands>, 8> cepstral_memory_{};
  std::size_t cepstral_index_ = 0;
  std::array<float, kRnnBands> last_gain_{};
  std::size_t frame_count_ = 0;
  std::size_t pitch_lag_ = 0;
  float strength_exponent_ = 1.0f;
};

}  // namespace tamrix::dsp
