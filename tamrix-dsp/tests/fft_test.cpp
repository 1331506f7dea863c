#include "tamrix/dsp/primitives/fft.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

TEST(Fft, ForwardThenInverseScalesByTheLength) {
  ComplexFft fwd(512, FftDirection::Forward), inv(512, FftDirection::Inverse);
  const auto x = testing::random_complex(512, 1);
  std::copy(x.begin(), x.end(), fwd.buffer().begin());
  fwd.execute();
  // A tone lands in one bin with the length as its magnitude.
  std::vector<Complex> tone = testing::complex_tone(48000.0 * 5 / 512, 48000, 512);
  ComplexFft f2(512, FftDirection::Forward);
  f2.execute(tone);  // std::vector data: may or may not be aligned; both paths are correct
  EXPECT_NEAR(std::abs(tone[5]), 512.0, 1e-9);
  EXPECT_NEAR(std::abs(tone[6]), 0.0, 1e-9);

  std::copy(fwd.buffer().begin(), fwd.buffer().end(), inv.buffer().begin());
  inv.execute();
  for (std::size_t i = 0; i < 512; ++i) EXPECT_NEAR(std::abs(inv.buffer()[i] / 512.0 - x[i]), 0.0, 1e-12);
}

// Split transforms against the direct DFT, forward and inverse, with the imaginary parts at
// the distance the plan was made for and the real parts at offsets of whole vectors. A plan of
// one point is a copy of both parts at once, planned at that distance.
TEST(Fft, SplitTransformsAreTheDftAtTheirPartsDistance) {
  for (const std::size_t n : {1u, 2u, 8u, 1024u})
    for (const auto dir : {FftDirection::Forward, FftDirection::Inverse}) {
      const std::size_t at = (n + 7) / 8 * 8, sep = 2 * at;  // a second transform from `at` on
      SplitComplexFft fft(n, dir, sep);
      AlignedBuffer<double> in(2 * sep), out(2 * sep);
      const auto x = testing::random_complex(2 * n, static_cast<unsigned>(n) + 3);
      for (const std::size_t base : {std::size_t{0}, at}) {
        for (std::size_t i = 0; i < n; ++i) {
          in[base + i] = x[base / at * n + i].real();
          in[sep + base + i] = x[base / at * n + i].imag();
        }
        fft.execute(in.data() + base, out.data() + base);
        const double sign = dir == FftDirection::Forward ? -1.0 : 1.0;
        for (std::size_t k = 0; k < n; ++k) {
          Complex want{};
          for (std::size_t i = 0; i < n; ++i)
            want += x[base / at * n + i] *
                    std::polar(1.0, sign * testing::kTwoPi * static_cast<double>(i * k % n) / static_cast<double>(n));
          ASSERT_NEAR(out[base + k], want.real(), 1e-9) << n << " " << k;
          ASSERT_NEAR(out[sep + base + k], want.imag(), 1e-9) << n << " " << k;
          EXPECT_EQ(in[sep + base + k], x[base / at * n + k].imag());  // the input stays
        }
      }
    }
}

// Plans live in stages that are moved into chains: a moved plan keeps working on its buffers
// and the moved-from and replaced plans are released exactly once (ASan checks the rest).
TEST(Fft, PlansSurviveMoves) {
  std::vector<RealFftF> plans;
  for (int i = 0; i < 4; ++i) plans.emplace_back(256);  // reallocation moves the earlier plans
  RealFftF moved = std::move(plans[0]);
  moved = std::move(plans[1]);
  std::vector<float> x(256, 0.0f);
  x[0] = 1.0f;
  std::vector<std::complex<float>> bins(129);
  moved.execute(x, bins);
  for (const auto& b : bins) EXPECT_NEAR(std::abs(b), 1.0f, 1e-6f);  // an impulse is flat
  ComplexFftF c(64, FftDirection::Inverse), d = std::move(c);
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(d.direction(), FftDirection::Inverse);
}

TEST(Fft, RealTransformsRoundTripInBothPrecisions) {
  for (std::size_t n : {1024u, 960u, 240u}) {
    RealFft fwd(n);
    RealIfft inv(n);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.1 * static_cast<double>(i)) + 0.01 * static_cast<double>(i % 7);
    std::vector<std::complex<double>> bins(n / 2 + 1);
    fwd.execute(x, bins);
    std::vector<double> back(n);
    inv.execute(bins, back);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i] / static_cast<double>(n), x[i], 1e-12);

    RealFftF ff(n);
    RealIfftF fi(n);
    for (std::size_t i = 0; i < n; ++i) ff.input()[i] = static_cast<float>(x[i]);
    ff.execute();
    std::copy(ff.output().begin(), ff.output().end(), fi.input().begin());
    fi.execute();
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(fi.output()[i] / static_cast<float>(n), x[i], 1e-4);
  }
}

TEST(Fft, PlansCanBeMadeOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        ComplexFft f(256 << (i % 4), FftDirection::Forward);
        RealFftF r(960);
        f.execute();
        r.execute();
      }
      ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace tamrix::dsp
