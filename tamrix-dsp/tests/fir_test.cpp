/*
 * Checks FIR filtering and tap design against results worked out the plain way. The block-wise FFT
 * filter is compared with direct convolution, then probed with an impulse, a reset and bad
 * arguments; the bandpass and lowpass designers and the sample-by-sample real filter follow. The
 * filters carry history between calls, so input must be fed in order, and the FFT filter
 * overwrites its block, so expected values come from an untouched copy.
 */
#include "tamrix/dsp/primitives/fir.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

using testing::complex_tone;
using testing::random_complex;

// Samples before the start of x count as zero: the k <= n test ends the sum there and keeps the
// unsigned n - k from wrapping. The output is as long as x, so the tail after the last input is
// dropped.
std::vector<Complex> direct_convolution(std::span<const Complex> x, std::span<const Complex> h) {
  std::vector<Complex> y(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) {
    Complex acc{};
    for (std::size_t k = 0; k < h.size() && k <= n; ++k) acc += h[k] * x[n - k];
    y[n] = acc;
  }
  return y;
}

// Sums the taps against a rotating phasor, giving the complex gain at one frequency. The sign of f
// matters, since complex taps can pass 1500 Hz and stop -1500 Hz.
Complex response_at(std::span<const Complex> taps, double f, double fs) {
  Complex g{};
  for (std::size_t o = 0; o < taps.size(); ++o)
    g += taps[o] * std::polar(1.0, -testing::kTwoPi * f * static_cast<double>(o) / fs);
  return g;
}

// The expected partitions are taps / block rounded up: 65 taps in blocks of 64 need 2, and 300 in
// blocks of 32 need 10.
struct ConvCase {
  std::size_t taps;
  std::size_t block;
  std::size_t partitions;
};

class FftFirEqualsConvolution : public ::testing::TestWithParam<ConvCase> {};

TEST_P(FftFirEqualsConvolution, ForRandomTaps) {
  const auto c = GetParam();
  const auto taps = random_complex(c.taps, 7 + static_cast<unsigned>(c.taps));
  FftFir fir(taps, c.block);
  EXPECT_EQ(fir.num_partitions(), c.partitions);
  EXPECT_EQ(fir.fft_size(), 2 * c.block);

  // A whole number of blocks, so the last subspan stays in range, and longer than the taps, so the
  // full history comes into play: 65 taps with block 64 give 64 * 4 = 256 samples.
  const std::size_t total = c.block * (c.taps / c.block + 3);
  const auto input = random_complex(total, 99);
  const auto expected = direct_convolution(input, taps);
  std::vector<Complex> out = input;
  for (std::size_t off = 0; off < total; off += c.block) fir.process_block(std::span(out).subspan(off, c.block));

  double peak = 0.0, err = 0.0;
  for (std::size_t i = 0; i < total; ++i) {
    peak = std::max(peak, std::abs(expected[i]));
    err = std::max(err, std::abs(out[i] - expected[i]));
  }
  EXPECT_LT(err, 1e-9 * peak) << "taps " << c.taps << " block " << c.block;
}

INSTANTIATE_TEST_SUITE_P(Pairs, FftFirEqualsConvolution,
                         ::testing::Values(ConvCase{1, 1, 1}, ConvCase{5, 8, 1}, ConvCase{64, 64, 1},
                                           ConvCase{65, 64, 2}, ConvCase{300, 32, 10},
                                           ConvCase{2048, 1024, 2}, ConvCase{3000, 1024, 3},
                                           ConvCase{2048, 4096, 1}));

TEST(FftFir, ImpulseReturnsTheTapsOverConsecutiveBlocks) {
  const auto taps = random_complex(40, 3);
  FftFir fir(taps, 16);
  std::vector<Complex> out;
  // The 40 taps span two and a half blocks of 16, so the 64 output samples must hold the taps
  // followed by 24 zeros.
  for (int blk = 0; blk < 4; ++blk) {
    std::vector<Complex> b(16);
    if (blk == 0) b[0] = 1.0;
    fir.process_block(b);
    out.insert(out.end(), b.begin(), b.end());
  }
  for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_NEAR(std::abs(out[i] - taps[i]), 0.0, 1e-12) << i;
  for (std::size_t i = taps.size(); i < out.size(); ++i) EXPECT_NEAR(std::abs(out[i]), 0.0, 1e-12) << i;
}

TEST(FftFir, ResetReturnsToSilence) {
  const auto taps = random_complex(100, 5);
  FftFir fir(taps, 32);
  auto noise = random_complex(32, 8);
  fir.process_block(noise);
  fir.reset();
  std::vector<Complex> zeros(32);
  fir.process_block(zeros);
  for (const auto& z : zeros) EXPECT_EQ(z, Complex{});
}

TEST(FftFirDeathTest, PreconditionTexts) {
  const std::vector<Complex> taps(4, Complex(1.0, 0.0));
  EXPECT_DEATH(FftFir(std::span<const Complex>{}, 8), "FIR taps must not be empty");
  EXPECT_DEATH(FftFir(taps, 0), "block_size must be > 0");
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(FftFir(taps, 12), "block_size must be a power of 2 for efficient FFT \\(got 12\\)");
  EXPECT_DEATH(design_complex_bandpass(1, 0, 100, 48000), "ntaps must be > 1");
  EXPECT_DEATH(RealFir(std::vector<double>{}), "RealFir requires at least one tap");
}

TEST(ComplexBandpass, UnityAtCentreAndOnlyTheWantedSide) {
  const auto usb = design_complex_bandpass(2048, 150, 2850, 48000);
  EXPECT_NEAR(std::abs(response_at(usb, 1500, 48000)), 1.0, 1e-12);
  EXPECT_LT(testing::db(std::abs(response_at(usb, -1500, 48000))), -100.0);

  const auto lsb = design_complex_bandpass(2048, -2850, -150, 48000);
  EXPECT_NEAR(std::abs(response_at(lsb, -1500, 48000)), 1.0, 1e-12);
  EXPECT_LT(testing::db(std::abs(response_at(lsb, 1500, 48000))), -100.0);

  const auto swapped = design_complex_bandpass(2048, 2850, 150, 48000);
  ASSERT_EQ(swapped.size(), usb.size());
  for (std::size_t i = 0; i < usb.size(); ++i) EXPECT_EQ(swapped[i], usb[i]);
}

TEST(ComplexBandpass, EqualEdgesGiveSilenceAndOddLengthsUseTheLimit) {
  for (const auto& t : design_complex_bandpass(255, 1000, 1000, 48000)) EXPECT_EQ(t, Complex{});
  // With 255 taps, index 127 lies exactly on the centre, where a sin(x)/x term is 0/0 and gives
  // NaN unless its limit is used.
  const auto odd = design_complex_bandpass(255, -1000, 1000, 48000);
  for (const auto& t : odd) EXPECT_TRUE(std::isfinite(t.real()) && std::isfinite(t.imag()));
  // Real taps for a passband centred on 0: the middle one is the largest.
  EXPECT_NEAR(odd[127].imag(), 0.0, 1e-15);
  EXPECT_GT(odd[127].real(), odd[126].real());
}

TEST(BlackmanLowpass, OddCountAndUnitySum) {
  // An even count is raised to the next odd one, 64 to 65, while 63 and 181 stay. The sum of the
  // taps is the gain at 0 Hz.
  const auto t64 = design_blackman_lowpass(64, 3600, 48000);
  EXPECT_EQ(t64.size(), 65u);
  EXPECT_NEAR(std::accumulate(t64.begin(), t64.end(), 0.0), 1.0, 1e-12);
  EXPECT_EQ(design_blackman_lowpass(63, 3600, 48000).size(), 63u);
  const auto t181 = design_blackman_lowpass(181, 15000, 192000);
  EXPECT_EQ(t181.size(), 181u);
  for (const auto& t : t181) EXPECT_TRUE(std::isfinite(t));
}

TEST(RealFir, StepIsTheDirectFormConvolution) {
  const std::vector<double> taps{0.5, 0.25, -0.125, 2.0};
  RealFir fir(taps);
  const std::vector<double> x{1, 2, 3, -1, 0, 0, 5, 7, 0, 0, 0};
  for (std::size_t n = 0; n < x.size(); ++n) {
    double want = 0.0;
    // For n = 3 this is 0.5 * -1 + 0.25 * 3 - 0.125 * 2 + 2 * 1 = 2.
    for (std::size_t k = 0; k < taps.size() && k <= n; ++k) want += taps[k] * x[n - k];
    EXPECT_DOUBLE_EQ(fir.step(x[n]), want) << n;
  }
  fir.reset();
  EXPECT_DOUBLE_EQ(fir.step(1.0), 0.5);
}

}  // namespace
}  // namespace tamrix::dsp
