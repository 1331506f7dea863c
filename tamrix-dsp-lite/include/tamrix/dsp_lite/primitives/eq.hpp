#pragma once
// Three-band receive equaliser (peaking sections at 300, 1000 and 2500 Hz) and the adaptive
// notch, both in single precision.
#include <array>
#include <cstddef>
#include <span>

namespace tamrix::dsp_lite {

struct EqSection {
  float f0 = 0.0f;
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
  float s1 = 0.0f, s2 = 0.0f;
};

// Peaking section, Q = 1, A = 10^(G/40); coefficients normalised by a0. States untouched.
void design_peaking(EqSection& s, float gain_db, float rate) noexcept;
// Transposed direct form II; states below 1e−20 in magnitude are stored as 0.
float eq_section_step(EqSection& s, float x) noexcept;

struct LiteRxEq {
  std::array<EqSection, 3> sections{};
  float rate = 24000.0f;
  bool enabled = false;

  void set_gains(float low_db, float mid_db, float high_db) noexcept;
  void clear_states() noexcept;
};

LiteRxEq lite_rx_eq_design(float rate);
void lite_rx_eq_process(LiteRxEq& eq, std::span<float> samples) noexcept;

// Adaptive line enhancer whose error is the output: steady tones are predicted and removed.
struct LiteAnf {
  static constexpr std::size_t kWeights = 48;
  static constexpr std::size_t kHistory = 81;
  std::array<float, kWeights> weights{};
  std::array<float, kHistory> history{};
  std::size_t pos = 0;
  std::size_t delay = 32;
  float mu = 0.0005f;
  float leak = 0.99995f;
  bool enabled = false;

  void process(std::span<float> samples) noexcept;
};

}  // namespace tamrix::dsp_lite
