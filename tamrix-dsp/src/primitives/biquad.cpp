/*
 * Computes second-order filter coefficients from a frequency f, a sample rate fs and a Q or a gain
 * in decibels. The designs get the cosine and sine of the angular frequency from trig and divide
 * by the leading denominator coefficient, which the returned Biquad therefore takes as 1. They
 * share no state and need nonzero fs and q.
 */
#include "tamrix/dsp/primitives/biquad.hpp"

#include <numbers>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {
struct Trig {
  double c, s;
};
Trig trig(double f, double fs) noexcept {
  const double w = kTwoPi * f / fs;
  return {std::cos(w), std::sin(w)};
}
}  // namespace

Biquad design_allpass(double f, double fs, double q) noexcept {
  const auto [c, s] = trig(f, fs);
  const double alpha = s / (2.0 * q);
  Biquad b;
  // The numerator is the denominator read backwards (b0 = a2, b1 = a1, b2 = 1), which gives gain 1
  // at every frequency and changes only the phase.
  b.b0 = b.a2 = (1.0 - alpha) / (1.0 + alpha);
  b.b1 = b.a1 = -2.0 * c / (1.0 + alpha);
  b.b2 = 1.0;
  return b;
}

Biquad design_lowpass(double f, double fs, double q) noexcept {
  const auto [c, s] = trig(f, fs);
  const double alpha = s / (2.0 * q);
  const double a0 = 1.0 + alpha;
  Biquad b;
  // With f = fs/4 and q = 0.5, c = 0 and alpha = 1, so b0 = b2 = 0.25, b1 = 0.5 and a1 = a2 = 0:
  // gain 1 at DC.
  b.b0 = b.b2 = 0.5 * (1.0 - c) / a0;
  b.b1 = (1.0 - c) / a0;
  b.a1 = -2.0 * c / a0;
  b.a2 = (1.0 - alpha) / a0;
  return b;
}

Biquad design_highpass(double f, double fs, double q) noexcept {
  const auto [c, s] = trig(f, fs);
  const double alpha = s / (2.0 * q);
  const double a0 = 1.0 + alpha;
  Biquad b;
  b.b0 = b.b2 = (1.0 + c) / 2.0 / a0;
  b.b1 = -(1.0 + c) / a0;
  b.a1 = -2.0 * c / a0;
  b.a2 = (1.0 - alpha) / a0;
  return b;
}

Biquad design_low_shelf(double f, double fs, double gain_db) noexcept {
  const auto [c, s] = trig(f, fs);
  const double a = db_to_eq_amplitude(gain_db);
  // This is 2 * sqrt(a) * alpha for a fixed Q of about 0.707. The shelf's gain is a squared at DC
  // and 1 at Nyquist.
  const double k = (s / 1.414) * (2.0 * std::sqrt(a));
  const double a0 = (a + 1.0) + (a - 1.0) * c + k;
  Biquad b;
  b.b0 = a * ((a + 1.0) - (a - 1.0) * c + k) / a0;
  b.b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * c) / a0;
  b.b2 = a * ((a + 1.0) - (a - 1.0) * c - k) / a0;
  b.a1 = -2.0 * ((a - 1.0) + (a + 1.0) * c) / a0;
  b.a2 = ((a + 1.0) + (a - 1.0) * c - k) / a0;
  return b;
}

Biquad design_peaking(double f, double fs, double gain_db, double q) noexcept {
  const auto [c, s] = trig(f, fs);
  const double a = db_to_eq_amplitude(gain_db);
  const double alpha = s / (2.0 * q);
  const double d = 1.0 + alpha / a;
  Biquad b;
  // Boost and cut mirror each other: a multiplies alpha above and divides it below, so the gain at
  // f is a squared.
  b.b0 = (1.0 + alpha * a) / d;
  b.b1 = b.a1 = -2.0 * c / d;
  b.b2 = (1.0 - alpha * a) / d;
  b.a2 = (1.0 - alpha / a) / d;
  return b;
}

}  // namespace tamrix::dsp
