/*
 * Checks the block-based band-pass filter for its frequency response, its length at different
 * rates and its handling of stored samples. Level tests measure a complex tone after the filter
 * has filled, using the sign of the frequency to choose the sideband. State tests compare two
 * equal filters, or feed zeros and require exact zeros back, since anything left in the convolver
 * would show.
 */
#include "tamrix/dsp/primitives/bandpass.hpp"

#include <gtest/gtest.h>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

using testing::complex_tone;
using testing::rms_abs;

// Output level of a complex tone after the filter has settled, in dB.
double passes_db(BandPassFilter& bpf, double f, double fs) {
  // Each block's tone starts at sample blk * b, so the phase runs on without a jump. Only the last
  // of eight blocks is measured; with blocks of 1024 it starts at sample 7168, well past the 2048
  // taps.
  const std::size_t b = bpf.block_size();
  double level = 0.0;
  for (std::size_t blk = 0; blk < 8; ++blk) {
    auto x = complex_tone(f, fs, b, 1.0, blk * b);
    bpf.process(x);
    if (blk == 7) level = rms_abs(x);
  }
  return testing::db(level);
}

TEST(BandPassFilter, UsbPassesUpperAndRejectsLowerSide) {
  BandPassFilter pass(48000, 1024, 150, 2850);
  EXPECT_EQ(pass.num_taps(), 2048u);
  EXPECT_EQ(pass.name(), "BPF");
  EXPECT_NEAR(passes_db(pass, 1500, 48000), 0.0, 0.01);
  BandPassFilter reject(48000, 1024, 150, 2850);
  EXPECT_LT(passes_db(reject, -1500, 48000), -60.0);
}

TEST(BandPassFilter, TapCountFollowsTheRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t taps;
  };
  // From 48 to 384 kHz the listed multiples keep the filter about 43 ms long, as 2048 / 48000 and
  // 16384 / 384000 show. 44100 also gets 2048, and even a rate of 0 gets 256 taps.
  for (const auto c : {Case{48000, 2048}, Case{96000, 4096}, Case{192000, 8192}, Case{44100, 2048},
                       Case{384000, 16384}, Case{5000, 256}, Case{0, 256}})
    EXPECT_EQ(BandPassFilter::taps_for_rate(c.rate), c.taps) << c.rate;
  BandPassFilter wfm(192000, 1024, -110000, 110000);
  EXPECT_EQ(wfm.num_taps(), 8192u);
  EXPECT_EQ(wfm.fir().num_partitions(), 8u);
}

TEST(BandPassFilter, UnchangedPassbandKeepsStateAChangeRestarts) {
  BandPassFilter a(48000, 256, 150, 2850), b(48000, 256, 150, 2850);
  auto x = complex_tone(1000, 48000, 256);
  auto y = x;
  a.process(x);
  b.process(y);
  b.set_passband(150, 2850);  // identical: no redesign, no click
  // The tone continues from sample 256, so a filter that had lost its history would give a
  // different output from the other one.
  auto x2 = complex_tone(1000, 48000, 256, 1.0, 256), y2 = x2;
  a.process(x2);
  b.process(y2);
  for (std::size_t i = 0; i < x2.size(); ++i) EXPECT_EQ(x2[i], y2[i]);

  b.set_passband(150, 2851);  // changed: starts again from silence
  std::vector<Complex> zeros(256);
  b.process(zeros);
  for (const auto& z : zeros) EXPECT_EQ(z, Complex{});
}

TEST(BandPassFilter, SetTapsTakesTheCountAsGiven) {
  BandPassFilter f(48000, 1024, 150, 2850);
  f.set_taps(2048);
  EXPECT_EQ(f.num_taps(), 2048u);
  f.set_taps(3000);
  EXPECT_EQ(f.num_taps(), 3000u);
  EXPECT_EQ(f.fir().num_taps(), 3000u);
  // 3000 taps in partitions of 1024 need three, the last one partly filled.
  EXPECT_EQ(f.fir().num_partitions(), 3u);
}

TEST(BandPassFilter, SampleRateChangeRedesigns) {
  BandPassFilter f(48000, 512, -5000, 5000);
  f.set_sample_rate(96000);
  EXPECT_EQ(f.num_taps(), 4096u);
  EXPECT_EQ(f.sample_rate(), 96000u);
  EXPECT_NEAR(passes_db(f, 2000, 96000), 0.0, 0.01);
}

TEST(BandPassFilter, RunsThatAreNotWholeBlocksLoseNoSamples) {
  // The reference: the same stream in whole blocks.
  const std::size_t b = 256, total = 4096;
  const auto input = testing::random_complex(total, 21);
  BandPassFilter ref(48000, b, 150, 2850), odd(48000, b, 150, 2850);
  auto expected = input;
  ref.process(expected);  // 16 whole blocks at once

  auto got = input;
  std::size_t off = 0;
  // These lengths mix runs shorter than, equal to and longer than the block of 256, so samples
  // have to be carried between calls.
  const std::size_t sizes[] = {300, 17, 256, 1, 700, 511};
  for (std::size_t i = 0; off < total; ++i) {
    const std::size_t n = std::min(sizes[i % 6], total - off);
    odd.process(std::span(got).subspan(off, n));
    off += n;
  }
  // The carried path is the reference delayed by B - 1 samples, with nothing zeroed.
  const std::size_t delay = b - 1;
  for (std::size_t i = 0; i < delay; ++i) EXPECT_EQ(got[i], Complex{});
  double err = 0.0;
  for (std::size_t i = delay; i < total; ++i) err = std::max(err, std::abs(got[i] - expected[i - delay]));
  EXPECT_LT(err, 1e-12);
}

TEST(BandPassFilter, ResetClearsTheConvolver) {
  BandPassFilter f(48000, 128, 150, 2850);
  auto noise = testing::random_complex(128, 4);
  f.process(noise);
  f.reset();
  std::vector<Complex> zeros(128);
  f.process(zeros);
  for (const auto& z : zeros) EXPECT_EQ(z, Complex{});
}

}  // namespace
}  // namespace tamrix::dsp
