/*
 * Checks the spectrum processor from window to averaged frame, mostly with synthetic tones whose
 * level in dB is known beforehand. A tone of amplitude A that sits exactly on a bin must read
 * 20·log10(A) there, because the norm divides out the window's sum. A slow direct transform serves
 * as the reference where leakage matters. Bins are in display order, so bin k is looked up at n/2
 * + k. The averaging tests depend on the order of their frames, since the processor carries its
 * average from one call to the next.
 */
#include "tamrix/spectrum/processor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace tamrix::spectrum {
namespace {

using cd = std::complex<double>;

// A complex tone on bin k (negative k below DC) whose on-bin level reads level_db.
std::vector<cd> tone(std::size_t n, int k, double level_db, std::size_t len = 0) {
  // Divided by 20 because this is an amplitude, squared later into a power: -120 dB gives 1e-6.
  // The phase step below uses n and not len, so a longer or shorter block keeps its tone on the
  // same bin k.
  const double amp = std::pow(10.0, level_db / 20.0);
  std::vector<cd> s(len ? len : n);
  for (std::size_t t = 0; t < s.size(); ++t)
    s[t] = std::polar(amp, 2.0 * std::numbers::pi * k * static_cast<double>(t) / static_cast<double>(n));
  return s;
}

// Direct DFT in long double with the documented window and normalisation, display order.
std::vector<double> reference_db(const std::vector<cd>& x, std::span<const double> w, double norm) {
  // The window sets the transform size; a shorter x counts as zero-padded and a longer one is cut,
  // as in process.
  const std::size_t n = w.size();
  std::vector<double> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    for (std::size_t t = 0; t < n && t < x.size(); ++t) {
      const long double a = -2.0L * std::numbers::pi_v<long double> * k * t / n;
      const long double xr = x[t].real() * w[t], xi = x[t].imag() * w[t];
      re += xr * std::cos(a) - xi * std::sin(a);
      im += xr * std::sin(a) + xi * std::cos(a);
    }
    // The norm belongs to the amplitude, so it enters the power squared.
    const double p = static_cast<double>((re * re + im * im) * norm * norm);
    // Rotates by half the size into display order: with n = 64, k = 0 lands at 32 and k = 63,
    // which is frequency -1, at 31. The floor matches the processor's: 10·log10(1e-30) = -300.
    out[(k + n / 2) % n] = p > 1e-30 ? 10.0 * std::log10(p) : -300.0;
  }
  return out;
}

// Expected values at three points of one window. A middle of 0.0 means that point is not checked.
struct WindowCase {
  std::uint64_t kind;
  double first, last;  // w[0], w[N-1]
  double middle;       // w[N/2]
};

TEST(SpectrumProcessor, WindowsFollowTheirFormulas) {
  constexpr std::size_t n = 64;
  // Hann is periodic (zero only at 0, one at N/2); Hamming and Blackman-Harris are symmetric.
  const WindowCase cases[] = {
      {SpectrumWindow::Hann, 0.0, 0.5 * (1 - std::cos(2 * std::numbers::pi * 63 / 64)), 1.0},
      {SpectrumWindow::Hamming, 0.08, 0.08, 0.54 - 0.46 * std::cos(2 * std::numbers::pi * 32 / 63)},
      {SpectrumWindow::BlackmanHarris, 0.00006, 0.00006,
       0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * 32 / 63) + 0.14128 * std::cos(4 * std::numbers::pi * 32 / 63) -
           0.01168 * std::cos(6 * std::numbers::pi * 32 / 63)},
      {7, 0.00006, 0.00006, 0.0},  // any other selector is Blackman-Harris
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    SpectrumProcessor p(n, c.kind);
    const auto w = p.window();
    ASSERT_EQ(w.size(), n);
    EXPECT_NEAR(w[0], c.first, 1e-12);
    EXPECT_NEAR(w[n - 1], c.last, 1e-12);
    if (c.middle != 0.0) {
      EXPECT_NEAR(w[n / 2], c.middle, 1e-12);
    }
    double sum = 0;
    for (double v : w) sum += v;
    // The norm is the reciprocal of the plain sum of the weights, which is what makes an on-bin
    // tone read its own level.
    EXPECT_NEAR(p.norm(), 1.0 / sum, 1e-15);
  }
}

TEST(SpectrumProcessor, OnBinToneReadsItsLevelForEveryWindow) {
  constexpr std::size_t n = 256;
  for (std::uint64_t kind : {SpectrumWindow::Hann, SpectrumWindow::Hamming, SpectrumWindow::BlackmanHarris}) {
    for (int k : {5, -17, 0}) {
      for (double level : {0.0, -37.5, -120.0}) {
        SCOPED_TRACE(testing::Message() << "window " << kind << " bin " << k << " level " << level);
        SpectrumProcessor p(n, kind);
        const auto f = p.process(tone(n, k, level));
        ASSERT_EQ(f.bins.size(), n);
        // The sum is done in int because k may be negative: for n = 256, k = -17 gives 111.
        const std::size_t at = static_cast<std::size_t>(static_cast<int>(n / 2) + k);
        EXPECT_NEAR(f.bins[at], level, 1e-3);
        // The tone is the loudest bin: DC sits at N/2, negative frequencies below it.
        EXPECT_EQ(std::max_element(f.bins.begin(), f.bins.end()) - f.bins.begin(), static_cast<long>(at));
      }
    }
  }
}

TEST(SpectrumProcessor, MatchesDirectTransformOnEveryBin) {
  constexpr std::size_t n = 64;
  std::vector<cd> x(n);
  for (std::size_t t = 0; t < n; ++t)  // off-bin tone plus a weak second one: leakage on every bin
    x[t] = std::polar(0.7, 2 * std::numbers::pi * 9.3 * t / n) + std::polar(1e-3, -2 * std::numbers::pi * 20.0 * t / n);
  for (std::uint64_t kind : {SpectrumWindow::Hann, SpectrumWindow::Hamming, SpectrumWindow::BlackmanHarris}) {
    SCOPED_TRACE(kind);
    SpectrumProcessor p(n, kind);
    const auto f = p.process(x);
    const auto ref = reference_db(x, p.window(), p.norm());
    // The tolerance leaves room for the processor's single-precision logarithm; the reference
    // takes its own in double.
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(f.bins[i], ref[i], 2e-4) << "bin " << i;
  }
}

TEST(SpectrumProcessor, SilenceIsFloorEverywhere) {
  // Sizes 1 and 2 are too short for the four-bin step of the power loop and run only its scalar
  // tail; the larger ones run only the four-bin step.
  for (std::size_t n : {1u, 2u, 1024u, 4096u}) {
    SpectrumProcessor p(n, SpectrumWindow::BlackmanHarris);
    const auto zeros = p.process(std::vector<cd>(n));
    ASSERT_EQ(zeros.bins.size(), n);
    for (float v : zeros.bins) ASSERT_EQ(v, -300.0f);
    // An empty block is all padding; NaN samples never yield a level either.
    for (float v : p.process({}).bins) ASSERT_EQ(v, -300.0f);
    // A NaN power fails the comparison with the floor, so it is stored as 0 and comes out as the
    // floor level.
    const std::vector<cd> nan(n, cd(std::nan(""), 0.0));
    for (float v : p.process(nan).bins) ASSERT_EQ(v, -300.0f);
  }
}

// Both windows divide by n - 1, which is 0 here, so they take the early return with a weight of 1.
// The norm is then 1 as well, and a sample of 0.1 reads 20·log10(0.1) = -20 dB.
TEST(SpectrumProcessor, OnePointWindowIsUnity) {
  for (std::uint64_t kind : {SpectrumWindow::Hamming, SpectrumWindow::BlackmanHarris}) {
    SpectrumProcessor p(1, kind);
    EXPECT_EQ(p.window()[0], 1.0);
    EXPECT_NEAR(p.process(std::vector<cd>{cd(0.1, 0)}).bins[0], -20.0, 1e-4);
  }
}

TEST(SpectrumProcessor, PowersBeyondFloatRangeKeepTheirLevel) {
  constexpr std::size_t n = 64;
  SpectrumProcessor p(n, SpectrumWindow::Hann);
  // An amplitude of 1e25 gives a power of 1e50, above the float maximum of about 3.4e38, so the
  // level must come from the logarithm redone in double.
  const auto f = p.process(tone(n, 3, 500.0));
  EXPECT_NEAR(f.bins[n / 2 + 3], 500.0, 1e-3);
  // Hann puts half the amplitude on the neighbouring bin, a power of 2.5e49, which is beyond float
  // range too.
  EXPECT_TRUE(std::isfinite(f.bins[n / 2 + 2]));
}

TEST(SpectrumProcessor, LongBlocksAreCutAndShortOnesPadded) {
  constexpr std::size_t n = 128;
  SpectrumProcessor p(n, SpectrumWindow::Hann);
  auto longer = tone(n, 4, -10.0, 2 * n);
  for (std::size_t i = n; i < 2 * n; ++i) longer[i] = cd(1e6, 0);  // must be ignored
  // Exact equality: the first n samples are the same, so a single ignored sample leaking in would
  // show.
  EXPECT_EQ(p.process(longer).bins, p.process(tone(n, 4, -10.0)).bins);

  auto half = tone(n, 4, -10.0, n / 2);
  auto padded = half;
  padded.resize(n);
  EXPECT_EQ(p.process(half).bins, p.process(padded).bins);
}

TEST(SpectrumProcessor, FrameCarriesOwnerFields) {
  SpectrumProcessor p(16, SpectrumWindow::Hann);
  EXPECT_EQ(p.averaging, Averaging{averaging::None{}});
  EXPECT_TRUE(p.average.empty());
  // More than 32 bits can hold, so a narrower field on the way to the frame would change the
  // value.
  p.center_hz = 14'074'000'000ull;
  p.span_hz = 384'000;
  for (int i = 0; i < 2; ++i) {
    const auto f = p.process(tone(16, 1, -3.0));
    EXPECT_EQ(f.center_hz, 14'074'000'000ull);
    EXPECT_EQ(f.span_hz, 384'000u);
    EXPECT_EQ(f.reserved, 0u);
  }
  EXPECT_TRUE(p.average.empty());  // no averaging: nothing is kept
}

TEST(SpectrumProcessor, ExponentialAveragingOverThreeFrames) {
  constexpr std::size_t n = 64;
  constexpr std::size_t at = n / 2 + 6;
  SpectrumProcessor p(n, SpectrumWindow::Hann);
  p.averaging = averaging::Exponential{0.8};
  const auto first = p.process(tone(n, 6, -100.0));
  EXPECT_NEAR(first.bins[at], -100.0, 1e-3);  // the first frame passes through
  EXPECT_EQ(p.average, first.bins);
  // The average is taken on the dB values: 0.8 * -100 + 0.2 * -40 = -88, then 0.8 * -88 + 0.2 *
  // -40 = -78.4.
  EXPECT_NEAR(p.process(tone(n, 6, -40.0)).bins[at], -88.0, 1e-3);
  EXPECT_NEAR(p.process(tone(n, 6, -40.0)).bins[at], -78.4, 1e-3);

  // Alpha outside [0, 1] is clamped: 1.5 holds the average, -1 follows the input.
  p.averaging = averaging::Exponential{1.5};
  EXPECT_NEAR(p.process(tone(n, 6, 0.0)).bins[at], -78.4, 1e-3);
  p.averaging = averaging::Exponential{-1.0};
  EXPECT_NEAR(p.process(tone(n, 6, -10.0)).bins[at], -10.0, 1e-3);

  // Clearing the average restarts from the instantaneous spectrum.
  p.averaging = averaging::Exponential{0.8};
  // An average whose size is not n makes the next frame start it afresh, so the -10 dB of the
  // frame before leaves no trace.
  p.average.clear();
  EXPECT_NEAR(p.process(tone(n, 6, -50.0)).bins[at], -50.0, 1e-3);
}

TEST(SpectrumProcessor, PeakHoldKeepsTheHighestValue) {
  constexpr std::size_t n = 64;
  constexpr std::size_t at = n / 2 - 9;
  SpectrumProcessor p(n, SpectrumWindow::BlackmanHarris);
  p.averaging = averaging::PeakHold{};
  EXPECT_NEAR(p.process(tone(n, -9, -40.0)).bins[at], -40.0, 1e-3);
  // The quieter frame must not lower the held value; only the louder third one replaces it.
  EXPECT_NEAR(p.process(tone(n, -9, -100.0)).bins[at], -40.0, 1e-3);
  const auto third = p.process(tone(n, -9, -30.0));
  EXPECT_NEAR(third.bins[at], -30.0, 1e-3);
  EXPECT_EQ(third.bins, p.average);
  // Changing the mode keeps the stored values.
  p.averaging = averaging::Exponential{1.0};
  // With alpha 1 the new frame has weight 0, so the -30 dB can only come from the average that
  // peak hold left behind.
  EXPECT_NEAR(p.process(tone(n, -9, -100.0)).bins[at], -30.0, 1e-3);
}

TEST(SpectrumProcessor, MovedProcessorKeepsWorking) {
  SpectrumProcessor a(32, SpectrumWindow::Hann);
  a.center_hz = 7;
  SpectrumProcessor b(std::move(a));
  EXPECT_EQ(b.fft_size(), 32u);
  EXPECT_EQ(b.center_hz, 7u);
  EXPECT_NEAR(b.process(tone(32, 2, -6.0)).bins[18], -6.0, 1e-3);
  // Assigns back into the moved-from object, whose plan and buffers are null by then; it must take
  // over b's and work again. Bin 18 is 32 / 2 + 2.
  a = std::move(b);
  EXPECT_NEAR(a.process(tone(32, 2, -6.0)).bins[18], -6.0, 1e-3);
}

TEST(SpectrumProcessorDeathTest, SizeMustBePowerOfTwo) {
  // The size is checked before any buffer or plan is made. The expected text is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(SpectrumProcessor(3000, SpectrumWindow::Hann), "FFT size must be a power of 2 for efficient FFT \\(got 3000\\)");
  // Zero has no bit set, so the same power-of-two check refuses it.
  EXPECT_DEATH(SpectrumProcessor(0, SpectrumWindow::Hann), "got 0");
}

}  // namespace
}  // namespace tamrix::spectrum
