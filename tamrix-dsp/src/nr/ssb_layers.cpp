/*
 * Provides the arithmetic of the noise-suppression network: a 22-point cosine transform, a fully
 * connected layer and a gated recurrent layer. Both layers store their weights grouped by input,
 * so they add one input's contribution to all outputs at a time. Only the recurrent layer changes
 * between calls, through its state vector.
 */
#include "tamrix/dsp/nr/ssb_layers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tamrix::dsp {

namespace {

float sigmoid(float x) noexcept { return 1.0f / (1.0f + std::exp(-x)); }

// The DCT's cosine table, made once (single-precision cosines).
const std::array<float, 22 * 22>& dct_table() {
  static const auto table = [] {
    std::array<float, 22 * 22> t{};
    for (int k = 0; k < 22; ++k)
      for (int n = 0; n < 22; ++n)
        t[k * 22 + n] = std::cos(static_cast<float>(k * (2 * n + 1)) * std::numbers::pi_v<float> / 44.0f);
    return t;
  }();
  return table;
}

}  // namespace

// Row 0 has the smaller factor sqrt(1/22) and the others sqrt(2/22), which makes the transform
// orthonormal.
void ssb_dct22(std::span<const float, 22> in, std::span<float, 22> out) noexcept {
  const auto& t = dct_table();
  float sum = 0.0f;
  for (float v : in) sum += v;
  out[0] = 0.21320072f * sum;
  for (std::size_t k = 1; k < 22; ++k) {
    float s = 0.0f;
    for (std::size_t n = 0; n < 22; ++n) s += in[n] * t[k * 22 + n];
    out[k] = 0.30151135f * s;
  }
}

// Starts from the bias and adds each input's column of weights, then applies the activation.
// Inputs missing from a short span count as zero; out must hold n_outputs values.
void SsbDense::forward(std::span<const float> in, std::span<float> out) const noexcept {
  const std::size_t m = n_outputs;
  std::copy_n(bias.begin(), m, out.begin());
  const std::size_t inputs = std::min(in.size(), n_inputs);
  for (std::size_t c = 0; c < inputs; ++c) {
    const float x = in[c];
    const float* w = weights.data() + c * m;
    for (std::size_t j = 0; j < m; ++j) out[j] += w[j] * x;
  }
  for (std::size_t j = 0; j < m; ++j) {
    switch (activation) {
      case 0: out[j] = std::tanh(out[j]); break;
      case 1: out[j] = sigmoid(out[j]); break;
      case 2: out[j] = std::max(out[j], 0.0f); break;
      default: break;
    }
  }
}

// Computes both gates from the input and old state, then the candidate, and only then updates the
// state, which is also the output.
void SsbGru::forward(std::span<const float> in, std::span<float> out) noexcept {
  const std::size_t n = std::min(n_outputs, kMaxNeurons);
  // Steps over the three weight rows of one input. It uses the full n_outputs, not the capped n,
  // so the offsets still match the stored layout. With 48 neurons the stride is 144 and the
  // candidate row starts at 96.
  const std::size_t stride = 3 * n_outputs;
  std::array<float, kMaxNeurons> z{}, r{}, q{}, c{};
  std::copy_n(bias.begin(), n, z.begin());
  std::copy_n(bias.begin() + static_cast<std::ptrdiff_t>(n_outputs), n, r.begin());
  const std::size_t inputs = std::min(in.size(), n_inputs);
  for (std::size_t k = 0; k < inputs; ++k) {
    const float x = in[k];
    const float* w = input_weights.data() + k * stride;
    for (std::size_t i = 0; i < n; ++i) {
      z[i] += w[i] * x;
      r[i] += w[n_outputs + i] * x;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    const float h = state[j];
    const float* u = recurrent_weights.data() + j * stride;
    for (std::size_t i = 0; i < n; ++i) {
      z[i] += u[i] * h;
      r[i] += u[n_outputs + i] * h;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = sigmoid(z[i]);
    // The reset gate scales the old state before the candidate sees it; near 0, the candidate
    // depends on the input alone.
    q[i] = sigmoid(r[i]) * state[i];
  }
  std::copy_n(bias.begin() + static_cast<std::ptrdiff_t>(2 * n_outputs), n, c.begin());
  for (std::size_t k = 0; k < inputs; ++k) {
    const float x = in[k];
    const float* w = input_weights.data() + k * stride + 2 * n_outputs;
    for (std::size_t i = 0; i < n; ++i) c[i] += w[i] * x;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const float* u = recurrent_weights.data() + j * stride + 2 * n_outputs;
    for (std::size_t i = 0; i < n; ++i) c[i] += u[i] * q[j];
  }
  for (std::size_t i = 0; i < n; ++i) {
    float a;
    switch (activation) {
      case 0: a = std::tanh(c[i]); break;
      case 1: a = sigmoid(c[i]); break;
      default: a = std::max(c[i], 0.0f); break;
    }
    // An update gate of 1 keeps the old state and 0 replaces it. With z = 0.25, old state 0 and
    // candidate 1, the new state is 0.75.
    state[i] = a * (1.0f - z[i]) + state[i] * z[i];
    out[i] = state[i];
  }
}

}  // namespace tamrix::dsp
