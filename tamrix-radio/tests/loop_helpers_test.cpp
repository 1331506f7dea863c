/*
 * Tests three helpers of the run loop by direct calls, with no radio and no threads: a pool that
 * reuses sample buffers, the conversion of clips to 48 kHz, and the microphone source that reads
 * from a capture ring. They share no state, so each test stands alone. The conversion takes the
 * most cases, because it has to settle empty input, odd rates, overlong clips and non-finite
 * samples before it interpolates.
 */
#include "tamrix/radio/loop_helpers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace tamrix::radio {
namespace {

// The pool works as a stack with room for eight. The buffers are 100 to 108 long, so their
// capacity tells them apart: the ninth (108) finds the pool full, and the next one taken is the
// eighth (107).
TEST(SampleBufferPool, LastReturnedFirstAndAtMostEight) {
  auto pool = SampleBufferPool::create();
  EXPECT_FALSE(pool->take().has_value());

  for (int i = 0; i < 9; ++i) {
    std::vector<float> b(100 + i, 1.0f);
    pool->put(std::move(b));
  }
  EXPECT_EQ(pool->idle(), 8u) << "the ninth buffer is released";

  auto b = pool->take();
  ASSERT_TRUE(b.has_value());
  // A buffer comes back with its contents cleared but its memory kept, so filling it to the same
  // length needs no new allocation.
  EXPECT_TRUE(b->empty());
  EXPECT_GE(b->capacity(), 107u) << "the most recent kept buffer, its capacity intact";
  EXPECT_EQ(pool->idle(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(pool->take().has_value());
  EXPECT_FALSE(pool->take().has_value());
}

// Each sample equals its index, so the first output of a conversion must be 0.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

TEST(ResampleTo48k, LengthsAndInterpolation) {
  struct Case {
    std::size_t n;
    std::uint32_t rate;
    std::size_t expected;
  };
  // The length is n * 48000 / rate, and a fraction is not cut off: 3 samples at 32000 Hz make 4.5
  // and give 5, while 5 samples at 384000 Hz make 0.625 and still give 1.
  for (const Case& c : {Case{441, 44100, 480}, Case{1000, 96000, 500}, Case{1000, 8000, 6000}, Case{3, 32000, 5},
                        Case{1, 16000, 3}, Case{5, 384000, 1}}) {
    auto out = resample_to_48k(ramp(c.n), c.rate);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->size(), c.expected) << c.n << " at " << c.rate;
    EXPECT_EQ(out->front(), 0.0f);
  }
  // 24 kHz doubles: every second output lies halfway; past the end the last sample repeats.
  const std::vector<float> in = {0.0f, 2.0f, 4.0f};
  auto up = resample_to_48k(in, 24000);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, (std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 4.0f}));

  // Rate 0 counts as 48000 and returns the input unchanged, although it lies below the range that
  // other rates are held to.
  for (std::uint32_t rate : {48000u, 0u}) {
    auto same = resample_to_48k(in, rate);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, in);
  }
  // 7 Hz would be refused for a clip with samples, so this pins that empty input is settled before
  // the rate is checked.
  auto none = resample_to_48k({}, 7);
  ASSERT_TRUE(none.ok()) << "nothing to convert is never an error";
  EXPECT_TRUE(none->empty());
}

TEST(ResampleTo48k, RefusesHeaderRatesOutsideTheRangeAndOverlongResults) {
  const auto in = ramp(10);
  // 7999 and 384001 are the nearest rates outside the range; the two limits themselves are
  // accepted below.
  for (std::uint32_t rate : {1u, 7999u, 384001u, 4'000'000'000u}) {
    auto r = resample_to_48k(in, rate);
    ASSERT_FALSE(r.ok()) << rate;
    EXPECT_EQ(r.error().message(), fmt::format("sample rate {} Hz is outside 8000 .. 384000 Hz", rate));
  }
  EXPECT_TRUE(resample_to_48k(in, 8000).ok());
  EXPECT_TRUE(resample_to_48k(in, 384000).ok());

  // 60 s at 8 kHz is exactly the limit; one more input sample is over it.
  EXPECT_EQ(resample_to_48k(std::vector<float>(480'000), 8000)->size(), 2'880'000u);
  // Each input sample at 8 kHz makes six outputs, so this clip would give 2880006, just over the
  // 60 * 48000 = 2880000 allowed.
  auto longer = resample_to_48k(std::vector<float>(480'001), 8000);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().message(), "clip of 480001 samples at 8000 Hz is longer than 60 s");
}

// A float WAV (a voice message) may hold NaN or infinite samples; played on the air they would
// leave the transmit processing at NaN, which the radio sends as silence.
TEST(ResampleTo48k, NonFiniteSamplesBecomeSilenceAndTheirNeighboursStay) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> in = {0.5f, nan, 0.25f, inf, -inf, 0.125f};
  // 48000 and 0 take the path that copies, the other two interpolate. The bad samples have to be
  // zeroed before interpolation, or at 24000 Hz the output halfway between 0.5 and NaN would be
  // NaN as well.
  for (std::uint32_t rate : {48000u, 0u, 24000u, 44100u}) {
    auto out = resample_to_48k(in, rate);
    ASSERT_TRUE(out.ok()) << rate;
    for (float x : *out) EXPECT_TRUE(std::isfinite(x)) << rate;
    EXPECT_EQ(out->front(), 0.5f) << rate;
    // At 44100 Hz the six samples give seven outputs. The last one lies at input position 6 *
    // 0.91875 = 5.51, past the end, so it repeats the final sample.
    EXPECT_EQ(out->back(), 0.125f) << rate;
  }
  EXPECT_EQ(*resample_to_48k(in, 48000), (std::vector<float>{0.5f, 0.0f, 0.25f, 0.0f, 0.0f, 0.125f}));
}

TEST(CaptureRingMicSource, ReadsAcrossTheWrapAndFreesTheRing) {
  auto [writer, reader] = audio::make_ring<float>(4);
  CaptureRingMicSource mic(reader);
  // Move both positions near the end of the storage, so that the next three samples wrap.
  std::vector<float> scratch(4);
  writer.push(std::vector<float>{9, 9, 9, 9});
  ASSERT_EQ(mic.read(std::span<float>(scratch).first(3)), 3u);
  // One old sample is still unread, so three new ones fill the ring of four exactly.
  writer.push(std::vector<float>{1, 2, 3});
  EXPECT_EQ(mic.available(), 4u);
  ASSERT_EQ(mic.read(std::span<float>(scratch).first(1)), 1u);
  EXPECT_EQ(mic.available(), 3u);

  // The request is larger than what is waiting: read hands over the three samples it has and
  // returns that count.
  std::vector<float> out(8, 0.0f);
  EXPECT_EQ(mic.read(out), 3u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(mic.available(), 0u);
  EXPECT_EQ(writer.push(std::vector<float>{5, 6, 7, 8}), 4u) << "the read released the whole ring";
}

}  // namespace
}  // namespace tamrix::radio
