#pragma once
// The recurrent noise-suppression network of the NR2, NR3 and NR6 engines, parsed from a
// weight table: six layers, each a 3-byte header (inputs, neurons, activation) and signed-byte
// values scaled by 1/256.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tamrix/base/result.hpp"
#include "tamrix/dsp/nr/ssb_layers.hpp"

namespace tamrix::dsp {

inline constexpr std::size_t kRnnTableBytes = 87521;
inline constexpr std::size_t kRnnFeatures = 42;
inline constexpr std::size_t kRnnBands = 22;

struct RnnNetwork {
  SsbDense input;    // 42 -> 24
  SsbGru voice;      // 24 -> 24
  SsbGru noise;      // 90 -> 48
  SsbGru denoise;    // 114 -> 96
  SsbDense gain;     // 96 -> 22
  SsbDense vad;      // 24 -> 1 (parsed, not evaluated)

  // Refuses a bad activation code, layer shapes other than the six expected ones (they would
  // overrun the working buffers) and a table that ends inside a layer.
  static Result<RnnNetwork, std::string> parse(std::span<const std::uint8_t> table);

  void reset_state() noexcept;
  // features [size: 42] -> band gains [size: 22]; advances the recurrent states.
  void evaluate(std::span<const float, kRnnFeatures> features, std::span<float, kRnnBands> gains) noexcept;

 private:
  std::array<float, 24> a_{};
  std::array<float, 24> v_{};
  std::array<float, 48> n_{};
  std::array<float, 96> d_{};
  std::array<float, 90> noise_in_{};
  std::array<float, 114> denoise_in_{};
};

// The stock variant's band transform: out[i] = √(2/22)·Σ in[j]·cos(π·i·(j + 0.5)/22).
void band_dct(std::span<const float, 22> in, std::span<float, 22> out) noexcept;

}  // namespace tamrix::dsp
