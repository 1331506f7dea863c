/*
 * Checks the signal building blocks one at a time: Q15 arithmetic, FIR and Hilbert filters,
 * decimators, the sine table, the equaliser, the notch and the convert-and-rotate kernel. A result
 * is judged against a plain reference computed in the test, a measured tone amplitude, or a second
 * object that gets the same samples in another way. Filters and decimators carry history from call
 * to call, so two objects under comparison must start equal and see the same samples in the same
 * order. Block against single-sample results are compared for exact equality, float included;
 * tolerances appear where a tone or a float sum is measured. Random input comes from fixed seeds,
 * so a failure repeats with the same standard library.
 */
#include <gtest/gtest.h>
#include "primitives/kernels.hpp"
#include <utility>

#include <cmath>
#include <limits>
#include <random>

#include "signal.hpp"
#include "tamrix/dsp_lite/primitives/decimate.hpp"
#include "tamrix/dsp_lite/primitives/eq.hpp"
#include "tamrix/dsp_lite/primitives/fir.hpp"
#include "tamrix/dsp_lite/primitives/hilbert.hpp"
#include "tamrix/dsp_lite/primitives/nco.hpp"
#include "tamrix/dsp_lite/q15.hpp"

namespace tamrix::dsp_lite {
namespace {

TEST(Q15, ConversionTruncatesSaturatesAndMapsNanToZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Conversion scales by 32768, drops the fraction toward zero and clamps. So 0.99999 becomes
  // 32767.67 and then 32767, −0.00002 becomes −0.66 and then 0, and −1.5 steps becomes −1, where a
  // floor would give −2. Plus one has no Q15 value and lands on 32767.
  const std::pair<float, std::int16_t> cases[] = {
      {1.0f, 32767}, {-1.0f, -32768}, {nan, 0},       {0.5f, 16384},   {-0.5f, -16384},
      {2.0f, 32767}, {-7.0f, -32768}, {inf, 32767},   {-inf, -32768},  {-0.00002f, 0},
      {0.99999f, 32767}, {-1.0f / 32768.0f * 1.5f, -1},
  };
  for (auto [x, want] : cases) EXPECT_EQ(q15::from_float(x), want) << x;
  EXPECT_EQ(q15::sat(40000), 32767);
  EXPECT_EQ(q15::sat(-40000), -32768);
  // Adding half before the shift gives (−16385 + 16384) >> 15 = −1 >> 15 = −1, while 16384 + 16384
  // = 32768 shifts to 1. A tie goes up, so −16384 would give 0.
  EXPECT_EQ(q15::round_shift(-16385), -1);  // arithmetic shift, half rounds up
  EXPECT_EQ(q15::round_shift(16384), 1);
  // The gain counts 32768 as one, so it can exceed unity: 65536 doubles 20000 to 40000, which
  // clamps, and 49152 is 1.5, which takes −1000 to −1500.
  EXPECT_EQ(q15::apply_gain(65536, 20000), 32767);  // ×2 saturates
  EXPECT_EQ(q15::apply_gain(49152, -1000), -1500);
}

TEST(FirFilter, RefusesEmptyTaps) {
  // Creation reports failure through the result object, so ok() must be tested before value() or
  // error() is read. The exact message text is part of what is checked.
  auto f = FirFilter::create({});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "FirFilter requires at least one coefficient");
  auto g = FirFilterQ15::create({});
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "FirFilterQ15 requires at least one coefficient");
}

TEST(FirFilter, OneTapIsIdentityAndLongerFiltersConvolve) {
  FirFilter one = FirFilter::create({1.0f}).value();
  // Multiplying by 1.0 is exact in float, so equality holds even for 1e-30, and a value above full
  // scale passes without clamping.
  for (float x : {0.25f, -3.0f, 1e-30f}) EXPECT_EQ(one.process(x), x);

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> taps(13), x(100);
  for (float& t : taps) t = u(rng);
  for (float& v : x) v = u(rng);
  FirFilter f = FirFilter::create(taps).value();
  for (std::size_t n = 0; n < x.size(); ++n) {
    float want = 0.0f;  // taps[0] meets the newest sample
    // The bound k <= n treats samples before the first call as zeros, which is the history a new
    // filter must start with. The tolerance allows the filter to add its products in another order
    // than this loop.
    for (std::size_t k = 0; k < taps.size() && k <= n; ++k) want += taps[k] * x[n - k];
    EXPECT_NEAR(f.process(x[n]), want, 1e-5f) << n;
  }
}

// Block processing is an implementation of the per-sample step: the results must be identical.
TEST(BlockProcessing, EqualsSampleBySampleForEveryPrimitive) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> ui(-32768, 32767);
  // The lengths run from 0 to 700, with 1 and 3 added by hand. The same filters live through all
  // the blocks, so history must survive an empty block and blocks shorter than the filter itself.
  std::uniform_int_distribution<std::size_t> len(0, 700);
  std::vector<std::size_t> blocks;
  for (int b = 0; b < 12; ++b) blocks.push_back(len(rng));
  blocks.push_back(1);
  blocks.push_back(3);

  // Each pair is copied or built alike before any sample goes in, so both halves start with equal
  // taps and history. The first takes single samples and the second whole blocks; a copy that
  // shared its history with the original would break the comparison.
  FirFilter a = FirFilter::create(design_lite_bandpass(63, 150, 2850, 24000)).value(), b = a;
  // Shorter than a vector, with a zero tap among taps of both parities.
  FirFilter sa = FirFilter::create({0.3f, -0.2f, 0.0f, 0.1f, 0.7f}).value(), sb = sa;
  FirFilter ia = FirFilter::create({0.9f}).value(), ib = ia;
  FirFilter la = FirFilter::create(design_lite_bandpass(127, 150, 2850, 24000)).value(), lb = la;
  // Non-zero taps two apart from an odd index, as the block kernel steps them; and none at all.
  FirFilter ea = FirFilter::create({0.0f, 0.5f, 0.0f, -0.25f, 0.0f, 0.125f, 0.0f, 0.0625f, 0.0f, -0.3f, 0.0f, 0.2f,
                                    0.0f, 0.1f, 0.0f, 0.05f, 0.0f})
                     .value(),
            eb = ea;
  FirFilter za = FirFilter::create({0.0f, 0.0f, 0.0f}).value(), zb = za;
  HilbertF32 ha(255), hb(255);
  FirFilterQ15 qa = FirFilterQ15::create(design_lite_lowpass_q15(67, 3000, 24000)).value(), qb = qa;
  HilbertQ15 hqa(255), hqb(255);
  // Full-scale random taps: sums far beyond 32 bits, split across many tap groups.
  std::vector<std::int16_t> wild(41);
  for (auto& t : wild) t = static_cast<std::int16_t>(ui(rng));
  // The one 16-bit value whose negation does not fit in 16 bits, planted so that the extreme tap
  // is there whatever the generator draws.
  wild[3] = -32768;
  FirFilterQ15 wa = FirFilterQ15::create(wild).value(), wb = wa;
  for (std::size_t n : blocks) {
    std::vector<float> x(n);
    std::vector<std::int16_t> xi(n);
    for (float& v : x) v = u(rng);
    for (auto& v : xi) v = static_cast<std::int16_t>(ui(rng));
    // process_block overwrites its span, so every filter gets its own copy and x stays intact for
    // the single-sample pass below.
    std::vector<float> y = x, hy = x, sy = x, iy = x, ly = x, ey = x, zy = x;
    std::vector<std::int16_t> yi = xi, hyi = xi;
    b.process_block(y);
    sb.process_block(sy);
    ib.process_block(iy);
    lb.process_block(ly);
    eb.process_block(ey);
    zb.process_block(zy);
    hb.process_block(hy);
    qb.process_block(yi);
    hqb.process_block(hyi);
    std::vector<std::int16_t> wyi = xi;
    wb.process_block(wyi);
    for (std::size_t k = 0; k < n; ++k) {
      // Exact equality on floats means the block path has to add its products in an order that
      // rounds the same way as the single step. A kernel that regroups the sum can fail here while
      // being just as accurate.
      ASSERT_EQ(a.process(x[k]), y[k]);
      ASSERT_EQ(sa.process(x[k]), sy[k]);
      ASSERT_EQ(ia.process(x[k]), iy[k]);
      ASSERT_EQ(la.process(x[k]), ly[k]);
      ASSERT_EQ(ea.process(x[k]), ey[k]);
      ASSERT_EQ(za.process(x[k]), zy[k]);
      ASSERT_EQ(ha.process(x[k]), hy[k]);
      ASSERT_EQ(qa.process(xi[k]), yi[k]);
      ASSERT_EQ(hqa.process(xi[k]), hyi[k]);
      ASSERT_EQ(wa.process(xi[k]), wyi[k]);
    }
  }

  // The rate pairs ask for factors of 2, 4, 3 and 1, so the run covers a halving stage before the
  // last filter as well as plain pass-through. The fixed-point decimator takes no rates and is
  // simply repeated with fresh data.
  for (auto [in, out] : {std::pair{48000.0f, 24000.0f}, {192000.0f, 48000.0f}, {144000.0f, 48000.0f}, {48000.0f, 48000.0f}}) {
    LiteDecimator da(in, out), db(in, out);
    LiteDecimatorQ15 qa2 = lite_decimator_for_rate(), qb2 = lite_decimator_for_rate();
    std::vector<float> wild_f(37);
    for (float& t : wild_f) t = u(rng);
    // Block lengths are mostly not multiples of 3, so the position within a group of three inputs
    // must carry over to the next block. If it restarted, the block path would give its outputs at
    // other inputs than the single pushes do.
    FirDecimatorQ15 fa(wild_f, 3), fb(wild_f, 3);
    // Halving reads its tap pairs straight from the input: odd and even offsets, many groups.
    FirDecimatorQ15 ha2(wild_f, 2), hb2(wild_f, 2);
    for (std::size_t n : blocks) {
      std::vector<float> x(n);
      std::vector<std::int16_t> xi(n);
      for (float& v : x) v = u(rng);
      for (auto& v : xi) v = static_cast<std::int16_t>(ui(rng));
      std::vector<float> want, got;
      std::vector<std::int16_t> wanti, goti;
      // push returns a value just on the inputs that complete a group, so the reference collects
      // those and the block call must give the same count and the same values.
      for (float v : x)
        if (auto y = da.push(v)) want.push_back(*y);
      for (auto v : xi)
        if (auto y = qa2.push(v)) wanti.push_back(*y);
      db.push_block(x, got);
      qb2.push_block(xi, goti);
      std::vector<std::int16_t> wwant, wgot;
      for (auto v : xi)
        if (auto y = fa.push(v)) wwant.push_back(*y);
      fb.push_block(xi, wgot);
      ASSERT_EQ(wgot, wwant) << n;
      std::vector<std::int16_t> hwant, hgot;
      for (auto v : xi)
        if (auto y = ha2.push(v)) hwant.push_back(*y);
      hb2.push_block(xi, hgot);
      ASSERT_EQ(hgot, hwant) << n;
      ASSERT_EQ(got, want) << in << " " << n;
      ASSERT_EQ(goti, wanti) << n;
    }
  }
}

TEST(FirFilterQ15, StaysInRangeWhateverTheSum) {
  FirFilterQ15 big = FirFilterQ15::create(std::vector<std::int16_t>(64, 32767)).value();
  // The first sum holds one product, 32767 × 32767 = 1073676289; adding 16384 and shifting by 15
  // gives 32766. From the second sample on, the sum is at least about twice full scale and clamps
  // to 32767.
  for (int k = 0; k < 100; ++k) EXPECT_EQ(big.process(32767), k == 0 ? 32766 : 32767);
  // One hundred samples are more than the 64 taps, so they push out the whole positive history.
  // The next sum is near −2^36, which must clamp to −32768 and not wrap.
  for (int k = 0; k < 100; ++k) big.process(-32768);
  EXPECT_EQ(big.process(-32768), -32768);

  std::mt19937 rng(3);
  std::uniform_int_distribution<int> u(-32768, 32767);
  std::vector<std::int16_t> taps(31);
  for (auto& t : taps) t = static_cast<std::int16_t>(u(rng));
  FirFilterQ15 f = FirFilterQ15::create(taps).value();
  std::vector<std::int16_t> x(400);
  for (auto& v : x) v = static_cast<std::int16_t>(u(rng));
  for (std::size_t n = 0; n < x.size(); ++n) {
    // The reference adds full products in 64 bits and rounds once at the end. With 31 taps the sum
    // can approach 2^35, so a 32-bit sum or a rounding per product would give other results.
    std::int64_t acc = 0;
    for (std::size_t k = 0; k < taps.size() && k <= n; ++k) acc += std::int64_t{taps[k]} * x[n - k];
    EXPECT_EQ(f.process(x[n]), q15::sat((acc + 16384) >> 15));
  }
}

// Filters whose taps make one or two groups: their block sums leave the kernel's registers
// rounded, the two groups' 32-bit sums added with saturation. Full-scale runs push the true sum
// past 32 bits both ways; blocks and single samples must agree, in the filter and in halving.
TEST(FirFilterQ15, OneAndTwoTapGroupsRoundAsTheWholeSum) {
  // At full scale 50 taps of 1200 reach 50 × 1200 × 32767, about 1.97e9, which still fits in 32
  // bits; 100 such taps reach about 3.93e9, which does not.
  std::vector<std::int16_t> one(50, 1200), two(100, 1200), mixed(101);
  for (std::size_t k = 0; k < mixed.size(); ++k) mixed[k] = static_cast<std::int16_t>(k % 3 == 0 ? -1300 : 1250);
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> u(-32768, 32767);
  std::uniform_int_distribution<std::size_t> len(0, 300);
  for (const auto& taps : {one, two, mixed}) {
    FirFilterQ15 a = FirFilterQ15::create(taps).value(), b = a;
    std::vector<float> tf(taps.size());
    // Every 16-bit integer is exact in float and so is a division by 32768, so the float taps
    // stand for exactly the same Q15 values.
    for (std::size_t k = 0; k < taps.size(); ++k) tf[k] = static_cast<float>(taps[k]) / 32768.0f;
    FirDecimatorQ15 da(tf, 2), db(tf, 2);
    for (int block = 0; block < 24; ++block) {
      std::vector<std::int16_t> x(len(rng));
      for (std::size_t j = 0; j < x.size(); ++j) {
        switch (block % 4) {
          case 0: x[j] = 32767; break;
          case 1: x[j] = -32768; break;
          // The period of three matches the sign pattern of the mixed taps. When the newest index
          // is a multiple of three and the history is full, each product is negative: −1300 meets
          // 32767 and 1250 meets −32768, for a sum near −4.19e9.
          case 2: x[j] = static_cast<std::int16_t>(j % 3 == 0 ? 32767 : -32768); break;
          default: x[j] = static_cast<std::int16_t>(u(rng));
        }
      }
      std::vector<std::int16_t> y = x, want, got;
      b.process_block(y);
      for (std::size_t j = 0; j < x.size(); ++j) ASSERT_EQ(a.process(x[j]), y[j]) << taps.size() << " " << j;
      for (auto v : x)
        if (auto d = da.push(v)) want.push_back(*d);
      db.push_block(x, got);
      ASSERT_EQ(got, want) << taps.size();
    }
  }
}

TEST(LiteDesigns, LowpassHasUnitDcGainAndBandpassIsSymmetricInItsEdges) {
  for (std::size_t n : {1u, 15u, 63u, 128u}) {
    const auto h = design_lite_lowpass(n, 3000.0f, 24000.0f);
    ASSERT_EQ(h.size(), n);
    double sum = 0.0;
    // The sum of the taps is the gain at zero frequency. It must be one for odd and even lengths
    // alike, and for a single tap.
    for (float v : h) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-5) << n;
  }
  EXPECT_TRUE(design_lite_lowpass(0, 3000.0f, 24000.0f).empty());

  // Real taps respond alike at +f and −f, so a lower sideband given as negative edges needs the
  // same filter as its mirror. The order of the edges does not matter either, and a band that
  // straddles zero reduces to a lowpass at its edge.
  EXPECT_EQ(design_lite_bandpass(63, -2850.0f, -150.0f, 24000.0f), design_lite_bandpass(63, 150.0f, 2850.0f, 24000.0f));
  EXPECT_EQ(design_lite_bandpass(63, 2850.0f, 150.0f, 24000.0f), design_lite_bandpass(63, 150.0f, 2850.0f, 24000.0f));
  EXPECT_EQ(design_lite_bandpass(63, -400.0f, 400.0f, 24000.0f), design_lite_lowpass(63, 400.0f, 24000.0f));
  EXPECT_EQ(design_lite_bandpass_q15(63, -2850.0f, -150.0f, 24000.0f), design_lite_bandpass_q15(63, 150.0f, 2850.0f, 24000.0f));

  // Unit peak gain across the passband, real rejection outside it.
  const auto bp = design_lite_bandpass(255, 150.0f, 2850.0f, 24000.0f);
  // Measures the gain by filtering a unit tone. The first h.size() outputs are skipped because the
  // history still holds its starting zeros there, which would lower the measured amplitude.
  auto gain_at = [&](const std::vector<float>& h, double f, double fs) {
    std::vector<float> x(8192);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>(std::sin(2 * test::kPi * f * k / fs));
    FirFilter fir = FirFilter::create(h).value();
    for (float& v : x) v = fir.process(v);
    return test::tone_amplitude(std::span<const float>(x).subspan(h.size()), f, fs);
  };
  double peak = 0.0;
  // Probes 150, 825, 1500, 2175 and 2850 Hz and keeps the largest gain. A lower gain at the band
  // edges is therefore accepted; what is pinned is that the peak is one.
  for (double f = 150.0; f <= 2850.0; f += 675.0) peak = std::max(peak, gain_at(bp, f, 24000.0));
  EXPECT_NEAR(peak, 1.0, 0.02);
  EXPECT_LT(gain_at(bp, 6000.0, 24000.0), 0.01);

  const auto tx = design_lite_tx_filter(100.0f, 2900.0f, 48000.0f);
  ASSERT_EQ(tx.size(), 129u);
  EXPECT_NEAR(gain_at(tx, 1500.0, 48000.0), 1.0, 0.01);
  EXPECT_EQ(design_lite_tx_filter_q15(100.0f, 2900.0f, 48000.0f).size(), 129u);
}

TEST(Hilbert, TapCountsZerosAndAntisymmetry) {
  const auto h255 = design_hilbert_taps(255);
  ASSERT_EQ(h255.size(), 255u);
  for (std::size_t i = 0; i < 255; ++i) {
    // The index is unsigned, so it is made signed before the centre 127 is taken off: i = 0 must
    // give −127. Taps at an even distance from the centre are exactly zero, which leaves the odd
    // distances to do the work.
    const long d = static_cast<long>(i) - 127;
    if (d % 2 == 0) EXPECT_EQ(h255[i], 0.0f) << i;
    else EXPECT_NE(h255[i], 0.0f) << i;
    EXPECT_FLOAT_EQ(h255[i], -h255[254 - i]);
  }
  EXPECT_GT(h255[128], 0.0f);  // 2/(πk) at k = +1
  // The design needs a centre tap, so an even request grows by one: 256 gives 257 and 0 gives 1.
  EXPECT_EQ(design_hilbert_taps(256).size(), 257u);
  EXPECT_EQ(design_hilbert_taps_q15(63).size(), 63u);
  EXPECT_EQ(design_hilbert_taps(0).size(), 1u);

  // 90° shift: a tone and its Hilbert transform, aligned by the delay, are in quadrature.
  auto stage = lite_build_hilbert_for_mode(Mode::USB, 63);
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->hilbert.size(), 63u);
  // A symmetric or antisymmetric filter of 63 taps delays by (63 − 1) / 2 = 31 samples, so the
  // plain path must wait as long for the two outputs to line up.
  EXPECT_EQ(stage->delay.size(), 31u);
  EXPECT_FALSE(lite_build_hilbert_for_mode(Mode::AM, 63));
  EXPECT_FALSE(lite_build_hilbert_for_mode(Mode::CWU, 63));
  EXPECT_TRUE(lite_build_hilbert_for_mode(Mode::DIGL, 63));
  const auto x = test::real_tone(1000.0, 0.5, 4000, 24000.0);
  double dot = 0.0, ha = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const float h = stage->hilbert.process(x[k]);
    const float d = stage->delay.process(x[k]);
    // Skips the start, where both histories are still filling. The mean product of two signals a
    // quarter turn apart is near zero, while the peak shows that the shifted tone kept its
    // amplitude of 0.5.
    if (k > 200) {
      dot += static_cast<double>(h) * d;
      ha = std::max(ha, static_cast<double>(std::abs(h)));
    }
  }
  EXPECT_NEAR(ha, 0.5, 0.01);
  EXPECT_LT(std::abs(dot) / 3800.0, 0.001);
}

TEST(Hilbert, Q15PairedProductEqualsFullFirAndSaturatesInsteadOfWrapping) {
  HilbertQ15 h(255);
  const auto taps = design_hilbert_taps_q15(255);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> u(-6000, 6000);
  std::vector<std::int16_t> x(600);
  for (auto& v : x) v = static_cast<std::int16_t>(u(rng));
  for (std::size_t n = 0; n < x.size(); ++n) {
    std::int64_t acc = 0;
    for (std::size_t k = 0; k < taps.size() && k <= n; ++k) acc += std::int64_t{taps[k]} * x[n - k];
    EXPECT_EQ(h.process(x[n]), q15::sat((acc + 16384) >> 15)) << n;
  }

  // A window that lines every pair up with its tap's sign drives the sum far past 2^31.
  HilbertQ15 g(255);
  std::vector<std::int16_t> w(255, 0);  // oldest first
  std::int64_t exact = 0;
  for (std::size_t j = 0; j < 127; ++j) {
    const int s = taps[j] > 0 ? 1 : (taps[j] < 0 ? -1 : 0);
    // After 255 pushes w[254 − j] meets taps[j] and w[j] meets taps[254 − j], which is −taps[j].
    // For a positive tap the pair is 32767 − (−32768) = 65535, so even the difference no longer
    // fits in 16 bits. For a negative tap both signs flip, and each product still adds to the sum.
    w[254 - j] = static_cast<std::int16_t>(32767 * s);
    w[j] = static_cast<std::int16_t>(s > 0 ? -32768 : (s < 0 ? 32767 : 0));
    exact += std::int64_t{taps[j]} * (w[254 - j] - w[j]);
  }
  ASSERT_GT(exact, std::int64_t{1} << 31);
  std::int16_t y = 0;
  for (auto v : w) y = g.process(v);
  EXPECT_EQ(y, 32767);
}

TEST(LiteDecimator, StageAndFirTable) {
  struct Case {
    float in, out;
    std::uint32_t factor;
    std::size_t stages, fir_taps;
  };
  // A factor is split into halvings followed by one FIR that takes the rest. For example 24 is
  // three halvings and a final 3 with 101 taps, and 10 is one halving and a final 5 with 167. A
  // ratio that gives no reduction, such as 50000 to 48000, has no filter at all.
  const Case cases[] = {
      {48000, 24000, 2, 0, 67},   {192000, 48000, 4, 1, 67}, {384000, 48000, 8, 2, 67},
      {768000, 48000, 16, 3, 67}, {144000, 48000, 3, 0, 101}, {240000, 48000, 5, 0, 167},
      {288000, 48000, 6, 1, 101}, {576000, 48000, 12, 2, 101}, {480000, 48000, 10, 1, 167},
      {1152000, 48000, 24, 3, 101}, {48000, 48000, 1, 0, 0},   {50000, 48000, 1, 0, 0},
  };
  for (const Case& c : cases) {
    LiteDecimator d(c.in, c.out);
    EXPECT_EQ(d.factor(), c.factor) << c.in;
    EXPECT_EQ(d.stage_count(), c.stages) << c.in;
    EXPECT_EQ(d.fir_taps(), c.fir_taps) << c.in;
    // The true output rate is the input rate over the whole-number factor, not the rate asked for:
    // 50000 stays 50000.
    EXPECT_FLOAT_EQ(d.output_rate(), c.in / static_cast<float>(c.factor));
  }
  // A rate that is not a usable number must fall back to a factor of one and hand samples through
  // unchanged.
  for (auto [in, out] : {std::pair{std::numeric_limits<float>::quiet_NaN(), 48000.0f}, std::pair{48000.0f, 0.0f},
                         std::pair{std::numeric_limits<float>::infinity(), 48000.0f}}) {
    LiteDecimator d(in, out);
    EXPECT_EQ(d.factor(), 1u);
    EXPECT_EQ(d.push(0.75f), 0.75f);
  }
}

TEST(LiteDecimator, OutputTimingAndDcGain) {
  LiteDecimator half(48000, 24000);
  // The output comes with the last input of each group, so halving stays silent on the first
  // sample and answers on the second.
  EXPECT_FALSE(half.push(1.0f));
  EXPECT_TRUE(half.push(1.0f));

  LiteDecimator quarter(192000, 48000);
  int outputs = 0;
  float last = 0.0f;
  for (int k = 0; k < 4000; ++k)
    if (auto y = quarter.push(1.0f)) {
      ++outputs;
      last = *y;
    }
  EXPECT_EQ(outputs, 1000);
  EXPECT_NEAR(last, 1.0f, 1e-4f);

  // The anti-alias filter: a tone above the new Nyquist is rejected.
  LiteDecimator d(48000, 24000);
  std::vector<float> out;
  // After halving, the new limit is 12 kHz and a 15 kHz tone would fold to 9 kHz. Unfiltered, its
  // RMS would be about 0.707.
  for (float v : test::real_tone(15000.0, 1.0, 8000, 48000.0))
    if (auto y = d.push(v)) out.push_back(*y);
  EXPECT_LT(test::rms(std::span<const float>(out).subspan(100)), 0.01);

  LiteDecimatorQ15 q = lite_decimator_for_rate();
  EXPECT_EQ(q.factor(), 2u);
  EXPECT_EQ(q.fir_taps(), 67u);
  EXPECT_FLOAT_EQ(q.input_rate(), 48000.0f);
  EXPECT_FLOAT_EQ(q.output_rate(), 24000.0f);
  EXPECT_FALSE(q.push(16000));
  std::int16_t y = 0;
  for (int k = 0; k < 200; ++k)
    if (auto v = q.push(16000)) y = *v;
  EXPECT_NEAR(y, 16000, 8);
}

TEST(Nco, SineTableAndInterpolation) {
  const auto& t = q15_sine_table();
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1], 804);
  EXPECT_EQ(t[2], 1607);
  EXPECT_EQ(t[3], 2410);
  // The table has 256 steps per turn, so index 64 is the positive peak, stored as 32766, while the
  // trough is −32767. The cosine at phase zero is that peak, hence 32766 and not 32767.
  EXPECT_EQ(t[64], 32766);
  EXPECT_EQ(t[128], 0);
  EXPECT_EQ(t[192], -32767);
  const SinCosQ15 zero = q15_sin_cos(0);
  EXPECT_EQ(zero.sin, 0);
  EXPECT_EQ(zero.cos, 32766);
  // A turn is 2^32 phase units and the top eight bits choose the table step. 0x6ABC0000 and
  // 0xF1230000 fall between two steps, so they exercise the interpolation; the other two sit on a
  // step.
  for (std::uint32_t phase : {0x20000000u, 0x6ABC0000u, 0xC0000000u, 0xF1230000u}) {
    const double a = 2.0 * test::kPi * phase / 4294967296.0;
    const SinCosQ15 sc = q15_sin_cos(phase);
    EXPECT_NEAR(sc.sin, 32767 * std::sin(a), 8) << phase;
    EXPECT_NEAR(sc.cos, 32767 * std::cos(a), 8) << phase;
  }
  EXPECT_EQ(q15_phase_increment(6000.0, 24000.0), 0x40000000u);
  // A quarter turn back per sample wraps to three quarters forward, so a negative frequency needs
  // no special case in the phase adder.
  EXPECT_EQ(q15_phase_increment(-6000.0, 24000.0), 0xC0000000u);
}

TEST(LiteRxEq, FlatAtZeroDbAndBoostsItsBand) {
  LiteRxEq eq = lite_rx_eq_design(24000.0f);
  EXPECT_FALSE(eq.enabled);
  auto x = test::real_tone(1000.0, 0.1, 4800, 24000.0);
  auto untouched = x;
  lite_rx_eq_process(eq, x);
  EXPECT_EQ(x, untouched);

  eq.enabled = true;
  lite_rx_eq_process(eq, x);
  for (std::size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(x[k], untouched[k], 1e-6f);

  // Six decibels is a factor of 1.995, so 0.1 becomes 0.1995. The first 4800 outputs are left out
  // so that the filters settle to the new gains.
  eq.set_gains(0.0f, 6.0f, 0.0f);
  auto y = test::real_tone(1000.0, 0.1, 9600, 24000.0);
  lite_rx_eq_process(eq, y);
  EXPECT_NEAR(test::tone_amplitude(std::span<const float>(y).subspan(4800), 1000.0, 24000.0), 0.1995, 0.01);
}

TEST(LiteAnf, DisabledLeavesTheSliceAndEnabledRemovesASteadyTone) {
  LiteAnf anf;
  auto x = test::real_tone(1200.0, 0.3, 48000, 24000.0);
  auto untouched = x;
  anf.process(x);
  EXPECT_EQ(x, untouched);

  anf.enabled = true;
  // The notch adapts while it runs, so only the last 8000 samples of two seconds are compared; the
  // tone still passes at the start.
  anf.process(x);
  const double before = test::tone_amplitude(std::span<const float>(untouched).subspan(40000), 1200.0, 24000.0);
  const double after = test::tone_amplitude(std::span<const float>(x).subspan(40000), 1200.0, 24000.0);
  EXPECT_LT(after, before * 0.25);  // the leak holds it near −15 dB
}

// The block conversion and rotation gives what the per-sample rule gives, edge values included.
TEST(Q15Kernels, ConvertRotateMatchesThePerSampleRule) {
  std::vector<float> i{0.0f, -0.0f, 1.0f, -1.0f, 0.99999f, -0.99999f, 2.0f, -3.0f,
                       std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 1.0f / 32768.0f, -1.5f / 32768.0f};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.2f, 1.2f);
  while (i.size() < 203) i.push_back(u(rng));
  // Reversing the list puts the edge values of q opposite random values of i. The length 203 is
  // odd, so a kernel that works on several samples at once also has to handle a remainder.
  std::vector<float> q(i.rbegin(), i.rend());
  const std::pair<std::int32_t, std::int32_t> tables[] = {{32767, 0}, {-32768, -32768}, {-32768, 32767}, {23170, -23170}, {0, 1}};
  for (auto [c, s] : tables) {
    std::vector<std::int16_t> oi(i.size()), oq(i.size());
    detail::q15_convert_rotate(i.data(), q.data(), i.size(), c, s, oi.data(), oq.data());
    for (std::size_t j = 0; j < i.size(); ++j) {
      // Both products are combined in 64 bits before one rounding and one clamp. With a, b, c and
      // s all at −32768, a * s + b * c is exactly 2^31, one more than a signed 32-bit value can
      // hold.
      const std::int64_t a = q15::from_float(i[j]), b = q15::from_float(q[j]);
      ASSERT_EQ(oi[j], q15::sat(q15::round_shift(a * c - b * s))) << j << " " << c << " " << s;
      ASSERT_EQ(oq[j], q15::sat(q15::round_shift(a * s + b * c))) << j << " " << c << " " << s;
    }
  }
}

}  // namespace
}  // namespace tamrix::dsp_lite
