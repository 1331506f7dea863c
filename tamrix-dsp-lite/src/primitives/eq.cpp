/*
 * Shapes float audio in place with three peaking sections in series and with an adaptive filter
 * that removes predictable tones. Section states, weights and history persist from block to block.
 */
#include "tamrix/dsp_lite/primitives/eq.hpp"

#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp_lite {

namespace {
// Zeroes tiny state values so that a decaying tail does not linger in subnormal floats, which many
// processors handle slowly.
float flush(float v) noexcept { return std::abs(v) < 1e-20f ? 0.0f : v; }
}  // namespace

// Peaking biquad with a Q of 1, divided through by a0. When a is 1 the numerator equals the
// denominator and the section passes its input unchanged.
void design_peaking(EqSection& s, float gain_db, float rate) noexcept {
  const double w = kTwoPi * s.f0 / rate;
  const double alpha = std::sin(w) / 2.0;
  const double a = db_to_eq_amplitude(gain_db);
  const double norm = 1.0 + alpha / a;
  s.b0 = static_cast<float>((1.0 + alpha * a) / norm);
  s.b1 = static_cast<float>(-2.0 * std::cos(w) / norm);
  s.b2 = static_cast<float>((1.0 - alpha * a) / norm);
  s.a1 = s.b1;
  s.a2 = static_cast<float>((1.0 - alpha / a) / norm);
}

float eq_section_step(EqSection& s, float x) noexcept {
  const float y = s.b0 * x + s.s1;
  // Computed before s1 is overwritten; the s1 update below still needs the old s2.
  const float s2 = s.b2 * x - s.a2 * y;
  s.s1 = flush(s.b1 * x - s.a1 * y + s.s2);
  s.s2 = flush(s2);
  return y;
}

void LiteRxEq::set_gains(float low_db, float mid_db, float high_db) noexcept {
  design_peaking(sections[0], low_db, rate);
  design_peaking(sections[1], mid_db, rate);
  design_peaking(sections[2], high_db, rate);
}

void LiteRxEq::clear_states() noexcept {
  for (EqSection& s : sections) s.s1 = s.s2 = 0.0f;
}

LiteRxEq lite_rx_eq_design(float rate) {
  LiteRxEq eq;
  eq.rate = rate;
  eq.sections[0].f0 = 300.0f;
  eq.sections[1].f0 = 1000.0f;
  eq.sections[2].f0 = 2500.0f;
  eq.set_gains(0.0f, 0.0f, 0.0f);
  return eq;
}

void lite_rx_eq_process(LiteRxEq& eq, std::span<float> samples) noexcept {
  if (!eq.enabled) return;
  for (EqSection& s : eq.sections)
    for (float& x : samples) x = eq_section_step(s, x);
}

// Normalised LMS: the weights predict x from 48 samples starting delay samples back, and the
// output is the prediction error. Steady tones are predictable and cancel; speech and noise mostly
// remain.
void LiteAnf::process(std::span<float> samples) noexcept {
  if (!enabled) return;
  for (float& x : samples) {
    history[pos] = x;
    const std::size_t r = (pos + kHistory - delay % kHistory) % kHistory;
    // history[r − j] for j = 0..47, walking backwards around the ring.
    float p = 0.0f, energy = 0.0f;
    std::size_t idx = r;
    for (std::size_t j = 0; j < kWeights; ++j) {
      const float h = history[idx];
      p += weights[j] * h;
      energy += h * h;
      idx = idx == 0 ? kHistory - 1 : idx - 1;
    }
    const float e = x - p;
    // Near silence the step is 0, which avoids dividing by almost nothing; the weights then just
    // leak.
    const float step = energy > 1e-10f ? mu / energy : 0.0f;
    idx = r;
    for (std::size_t j = 0; j < kWeights; ++j) {
      weights[j] = history[idx] * step * e + weights[j] * leak;
      idx = idx == 0 ? kHistory - 1 : idx - 1;
    }
    x = e;
    pos = (pos + 1) % kHistory;
  }
}

}  // namespace tamrix::dsp_lite
