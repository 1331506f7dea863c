#pragma once
// The numeric building blocks of the SSB recurrent network (single precision): a 22-point
// orthonormal DCT of the band features, a dense layer and a GRU layer with its own state.
// None allocates per call; all work on caller-provided slices.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamrix::dsp {

// Orthonormal DCT-II of length 22: out[0] = √(1/22)·Σx, out[k] = √(2/22)·Σ x[n]·cos(k(2n+1)π/44).
void ssb_dct22(std::span<const float, 22> in, std::span<float, 22> out) noexcept;

struct SsbDense {
  std::vector<float> weights;  // [size: n_inputs * n_outputs], input-major
  std::vector<float> bias;     // [size: n_outputs]
  std::size_t n_inputs = 0;
  std::size_t n_outputs = 0;
  std::uint8_t activation = 0;  // 0 tanh, 1 sigmoid, 2 rectifier, other: none

  // Writes n_outputs values; `out` holds at least that many. Reads at most n_inputs inputs.
  void forward(std::span<const float> in, std::span<float> out) const noexcept;
};

struct SsbGru {
  static constexpr std::size_t kMaxNeurons = 128;

  std::vector<float> input_weights;      // [size: n_inputs * 3N]: per input N update, N reset, N candidate
  std::vector<float> recurrent_weights;  // [size: N * 3N], same layout per state element
  std::vector<float> bias;               // [size: 3N]
  std::size_t n_inputs = 0;
  std::size_t n_outputs = 0;             // N, at most kMaxNeurons
  std::uint8_t activation = 0;           // candidate: 0 tanh, 1 sigmoid, other rectifier
  std::vector<float> state;              // [size: N]

  // Updates `state` from `in` and copies it to `out` (at least N places).
  void forward(std::span<const float> in, std::span<float> out) noexcept;
};

}  // namespace tamrix::dsp
