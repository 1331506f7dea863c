#include "tamrix/dsp/rx/ddc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

struct DdcCase {
  double in, out;
  std::uint64_t factor;
  std::size_t stages;
  std::size_t fir_taps;  // 0: no FIR
  double out_rate;
};

TEST(Ddc, StageTable) {
  const DdcCase cases[] = {
      {96000, 48000, 2, 0, 67, 48000},      {192000, 48000, 4, 1, 67, 48000},
      {384000, 48000, 8, 2, 67, 48000},     {1536000, 48000, 32, 4, 67, 48000},
      {2400000, 48000, 50, 1, 825, 48000},  {250000, 48000, 5, 0, 165, 50000},
      {288000, 48000, 6, 1, 99, 48000},     {48000, 48000, 1, 0, 0, 48000},
      {3000000, 1000, 3000, 3, 2047, 1000}, {384000, 192000, 2, 0, 67, 192000},
  };
  for (const auto& c : cases) {
    Ddc d(c.in, c.out);
    EXPECT_EQ(d.factor(), c.factor) << c.in;
    EXPECT_EQ(d.num_halfband_stages(), c.stages) << c.in;
    EXPECT_EQ(d.fir() ? d.fir()->taps().size() : 0u, c.fir_taps) << c.in;
    EXPECT_DOUBLE_EQ(d.output_rate(), c.out_rate) << c.in;
  }
}

TEST(Ddc, UnusableRatesPassThrough) {
  for (double in : {0.0, -48000.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    Ddc d(in, 48000);
    EXPECT_EQ(d.factor(), 1u);
    const auto y = d.push(Complex(0.25, -0.5));
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(*y, Complex(0.25, -0.5));
  }
  Ddc zero_out(96000, 0.0);
  EXPECT_EQ(zero_out.factor(), 1u);
  EXPECT_EQ(zero_out.output_rate(), 96000.0);
}

TEST(Ddc, FirstOutputComesWithInputNumberFactor) {
  for (double in : {96000.0, 192000.0, 384000.0, 250000.0, 2400000.0}) {
    Ddc d(in, 48000);
    std::size_t first = 0, count = 0;
    for (std::size_t i = 1; i <= 200 * d.factor(); ++i)
      if (d.push(Complex(1, 0))) {
        if (!first) first = i;
        ++count;
      }
    EXPECT_EQ(first, d.factor()) << in;
    EXPECT_EQ(count, 200u) << in;
  }
}

TEST(Ddc, UnitDcGainAndAliasRejection) {
  Ddc d(384000, 48000);
  std::optional<Complex> last;
  for (int i = 0; i < 20000; ++i)
    if (auto y = d.push(Complex(0.5, -0.25))) last = y;
  ASSERT_TRUE(last);
  EXPECT_NEAR(last->real(), 0.5, 1e-9);
  EXPECT_NEAR(last->imag(), -0.25, 1e-9);

  // A tone inside 20 kHz passes; one that would alias into the output band is rejected.
  auto level = [](double f) {
    Ddc ddc(384000, 48000);
    const auto in = testing::complex_tone(f, 384000, 384000);
    std::vector<Complex> out(in.size() / 8 + 1);
    const std::size_t n = ddc.process(in, out);
    return testing::rms_abs(std::span<const Complex>(out.data() + n / 2, n / 2));
  };
  EXPECT_NEAR(testing::db(level(10000)), 0.0, 0.1);
  EXPECT_LT(testing::db(level(-40000)), -60.0);
  EXPECT_LT(testing::db(level(100000)), -60.0);
}

// The FIR's band moves with its cutoff and its tap count follows the transition; DC still
// passes at unit gain. 384 kHz to 192 kHz: the default band is flat to 64 kHz and stops from
// 96 kHz, the one moved up by a transition width flat to 96 kHz and stopping from 128 kHz.
TEST(Ddc, FirBandSetsItsEdgesAndTapCount) {
  struct Case {
    FirDecimatorBand band;
    double flat_hz, stop_hz;
    std::size_t taps;
  };
  const Case cases[] = {{{}, 60000, 97000, 67}, {{7.0 / 12.0, 1.0 / 6.0}, 92000, 129000, 67}, {{0.5, 1.0 / 12.0}, 84000, 105000, 133}};
  for (const auto& c : cases) {
    auto level = [&](double f) {
      Ddc ddc(384000, 192000, c.band);
      const auto in = f == 0.0 ? std::vector<Complex>(65536, Complex(1, 0)) : testing::complex_tone(f, 384000, 65536);
      std::vector<Complex> out(in.size() / 2 + 1);
      const std::size_t n = ddc.process(in, out);
      return testing::db(testing::rms_abs(std::span<const Complex>(out.data() + n / 2, n / 2)));
    };
    Ddc d(384000, 192000, c.band);
    ASSERT_TRUE(d.fir());
    EXPECT_EQ(d.fir()->taps().size(), c.taps) << c.band.cutoff;
    EXPECT_NEAR(level(0.0), 0.0, 1e-9) << c.band.cutoff;
    EXPECT_NEAR(level(c.flat_hz), 0.0, 0.1) << c.band.cutoff;
    EXPECT_NEAR(level(-c.flat_hz), 0.0, 0.1) << c.band.cutoff;
    EXPECT_LT(level(c.stop_hz), -60.0) << c.band.cutoff;
    EXPECT_LT(level(-c.stop_hz), -60.0) << c.band.cutoff;
  }
}

TEST(Ddc, ProcessMatchesPushAndMayWorkInPlace) {
  const auto in = testing::random_complex(4000, 9);
  Ddc a(192000, 48000), b(192000, 48000);
  std::vector<Complex> pushed;
  for (const auto& x : in)
    if (auto y = a.push(x)) pushed.push_back(*y);
  auto buf = in;
  const std::size_t n = b.process(buf, buf);
  ASSERT_EQ(n, pushed.size());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(buf[i], pushed[i]);
}

// Runs f once with each copy of the converter's kernels this CPU has (two, four, eight doubles
// per vector), then returns to the widest.
template <class F>
void with_each_kernel_width(F&& f) {
  struct Restore {
    ~Restore() { detail::use_ddc_kernels(0); }
  } restore;
  for (int width : {2, 4, 8}) {
    if (!detail::use_ddc_kernels(width)) continue;
    SCOPED_TRACE(width);
    f();
  }
}

// The cascade written out one sample at a time, straight from its definition.
class ReferenceDdc {
 public:
  explicit ReferenceDdc(const Ddc& d) : stages_(d.num_halfband_stages()) {
    HalfbandDecimator hb;
    center_ = hb.center();
    side_ = hb.side();
    if (d.fir()) {
      taps_.assign(d.fir()->taps().begin(), d.fir()->taps().end());
      factor_ = d.fir()->factor();
      fir_.assign(taps_.size(), Complex{});
    }
    for (auto& s : stages_) s.history.assign(31, Complex{});
  }
  std::optional<Complex> push(Complex x) {
    for (auto& s : stages_) {
      s.history.erase(s.history.begin());
      s.history.push_back(x);
      s.phase ^= 1u;
      if (s.phase == 1) return std::nullopt;
      Complex y = center_ * s.history[15];
      for (std::size_t i = 0; i < 8; ++i) y += side_[i] * (s.history[15 - (2 * i + 1)] + s.history[15 + 2 * i + 1]);
      x = y;
    }
    if (taps_.empty()) return x;
    fir_.erase(fir_.begin());
    fir_.push_back(x);
    if (++count_ < factor_) return std::nullopt;
    count_ = 0;
    Complex y{};
    for (std::size_t i = 0; i < taps_.size(); ++i) y += taps_[i] * fir_[fir_.size() - 1 - i];
    return y;
  }

 private:
  struct Stage {
    std::vector<Complex> history;
    unsigned phase = 0;
  };
  std::vector<Stage> stages_;
  double center_;
  std::array<double, 8> side_;
  std::vector<double> taps_;
  std::vector<Complex> fir_;
  std::size_t factor_ = 1, count_ = 0;
};

// Odd block lengths, one longer than a processing piece and one long enough that the FIR
// gathers its inputs over many pieces and moves its history back to the front, against the
// per-sample definition, with each instruction set's kernels this CPU runs. At 6.096 MHz
// (R = 127) the outputs the FIR holds back between its flushes take half its buffer.
TEST(Ddc, BlocksOfAnyLengthMatchThePerSampleCascade) {
  const std::size_t lengths[] = {1, 3, 7, 31, 333, 1, 2 * kDdcChunk + 5, 999, 5, 24 * kDdcChunk + 3, 77};
  std::size_t total = 0;
  for (std::size_t n : lengths) total += n;
  const auto in = testing::random_complex(total, 4);
  with_each_kernel_width([&] {
    for (double rate : {96000.0, 192000.0, 250000.0, 288000.0, 384000.0, 1536000.0, 2400000.0, 6096000.0}) {
      Ddc d(rate, 48000);
      ReferenceDdc ref(d);
      std::vector<Complex> want;
      for (const auto& x : in)
        if (auto y = ref.push(x)) want.push_back(*y);
      std::vector<Complex> got;
      std::size_t off = 0;
      for (std::size_t n : lengths) {
        std::vector<Complex> buf(in.begin() + static_cast<std::ptrdiff_t>(off), in.begin() + static_cast<std::ptrdiff_t>(off + n));
        const std::size_t m = d.process(buf, buf);  // in place, as the radio calls it
        ASSERT_LE(m, n / d.factor() + 1);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m));
        off += n;
      }
      ASSERT_EQ(got.size(), want.size()) << rate;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i].real(), want[i].real(), 1e-12) << rate << " output " << i;
        ASSERT_NEAR(got[i].imag(), want[i].imag(), 1e-12) << rate << " output " << i;
      }
    }
  });
}

// Each decimator on its own: a run split into odd blocks gives what pushing gives, with each
// instruction set's kernels.
TEST(Ddc, EachDecimatorsBlocksMatchItsPushes) {
  const auto in = testing::random_complex(5000, 11);
  const std::size_t lengths[] = {3, 1, 2049, 17, 2930};
  auto check = [&](auto a, auto b, std::size_t factor, const char* what) {
    std::vector<Complex> pushed;
    for (const auto& x : in)
      if (auto y = a.push(x)) pushed.push_back(*y);
    std::vector<Complex> blocks, out(in.size());
    std::size_t off = 0;
    for (std::size_t n : lengths) {
      const std::size_t m = b.process(std::span<const Complex>(in.data() + off, n), out);
      ASSERT_LE(m, n / factor + 1);
      blocks.insert(blocks.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m));
      off += n;
    }
    ASSERT_EQ(off, in.size());
    ASSERT_EQ(blocks.size(), pushed.size()) << what;
    for (std::size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(blocks[i], pushed[i]) << what << " output " << i;
  };
  with_each_kernel_width([&] {
    check(HalfbandDecimator(), HalfbandDecimator(), 2, "half-band");
    for (std::size_t r : {2u, 3u, 5u, 25u}) check(FirDecimator(r, 48000), FirDecimator(r, 48000), r, "FIR");
  });
}

// Corrupt samples spoil the outputs whose windows hold them, and no later output: the history
// moved back to the front of the buffer, and the reads past the last window, never bring them
// back. (The FIR's vector reads reach up to L - 1 samples either side of a window, against zero
// taps, and a NaN times zero is NaN: an output next to those windows can be spoilt too. Here the
// last corrupt sample lies 11 inputs before the window of the first output that must be clean.)
TEST(Ddc, InvalidSamplesLeaveWithTheirWindows) {
  with_each_kernel_width([] {
    Ddc d(2400000, 48000);
    std::vector<Complex> buf(100000, Complex(0.25, -0.5));
    // Enough to fill the FIR's whole buffer before it first moves its history.
    for (std::size_t i = 0; i < 10000; ++i) buf[i] = Complex(std::numeric_limits<double>::quiet_NaN(), 1.0);
    std::vector<Complex> out;
    for (std::size_t off = 0; off < buf.size(); off += 1000) {
      std::vector<Complex> block(buf.begin() + static_cast<std::ptrdiff_t>(off),
                                 buf.begin() + static_cast<std::ptrdiff_t>(off + 1000));
      const std::size_t m = d.process(block, block);
      out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(m));
    }
    ASSERT_EQ(out.size(), buf.size() / 50);
    // Half-band output j spans inputs 2j - 29 .. 2j + 1, so the last corrupt one is (9999 + 29) / 2;
    // FIR output o spans the FIR's inputs 25 o + 24 - 824 .. 25 o + 24.
    const std::size_t last = ((9999 + 29) / 2 + 800) / 25;
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(std::isfinite(out[i].real()), i > last) << "output " << i;
  });
}

}  // namespace
}  // namespace tamrix::dsp
