#pragma once
// The sample type of the full-precision chains: I then Q, two 64-bit floats.
// std::complex<double> is layout-compatible with double[2] and with fftw_complex.
#include <complex>

namespace tamrix::dsp {

using Complex = std::complex<double>;

}  // namespace tamrix::dsp
