#pragma once
// One second-order section in transposed direct form II, coefficients normalised to a0 = 1,
// and the section designs the chains use. States whose magnitude falls below 1e-20 are stored
// as 0 so that a decaying filter never runs on subnormal numbers.
#include <cmath>

namespace tamrix::dsp {

struct Biquad {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;  // a0 = 1
  double s1 = 0.0, s2 = 0.0;

  double process(double x) noexcept {
    const double y = b0 * x + s1;
    double n1 = b1 * x - a1 * y + s2;
    double n2 = b2 * x - a2 * y;
    if (std::abs(n1) < 1e-20) n1 = 0.0;
    if (std::abs(n2) < 1e-20) n2 = 0.0;
    s1 = n1;
    s2 = n2;
    return y;
  }
  void reset() noexcept { s1 = s2 = 0.0; }
  // Takes the coefficients of `design`, keeping this section's state.
  void set_coefficients(const Biquad& design) noexcept {
    b0 = design.b0;
    b1 = design.b1;
    b2 = design.b2;
    a1 = design.a1;
    a2 = design.a2;
  }
};

// Designs for a centre or corner frequency f at rate fs (w = 2*pi*f/fs), state zero.
// All-pass with quality q: alpha = sin(w)/(2q).
Biquad design_allpass(double f, double fs, double q) noexcept;
// Low-pass with quality q: alpha = sin(w)/(2q).
Biquad design_lowpass(double f, double fs, double q) noexcept;
// High-pass with quality q: alpha = sin(w)/(2q).
Biquad design_highpass(double f, double fs, double q) noexcept;
// Low shelf of gain_db with shelf slope 1 (k = 2*sqrt(A)*sin(w)/1.414).
Biquad design_low_shelf(double f, double fs, double gain_db) noexcept;
// Peaking section of gain_db with quality q (alpha = sin(w)/(2q), A = 10^(gain/40));
// 0 dB passes the signal unchanged.
Biquad design_peaking(double f, double fs, double gain_db, double q) noexcept;

}  // namespace tamrix::dsp
