/*
 * Exercises the headless microphone, a writer and a reader joined by one bounded ring, and the
 * slot that holds the current source. Blocks go in through append or push_gated and come out
 * oldest first; ramps of rising numbers make a lost, repeated or reordered sample show up in a
 * plain comparison. When more than 19,200 samples are waiting, the oldest give way. The gate adds
 * one more rule: the first open block after a shut one clears whatever was still unread.
 */
#include "tamrix/audio/mic_source.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace tamrix::audio {
namespace {

std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

std::vector<float> read_all(MicSource& src) {
  std::vector<float> out;
  // Smaller than a full ring on purpose of the loop: 19,200 samples take 19 full reads and one of
  // 200, then a zero read ends it.
  std::vector<float> buf(1000);
  while (std::size_t n = src.read(buf)) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

TEST(HeadlessMic, NewRingIsEmptyAndAZeroBufferReadChangesNothing) {
  auto [writer, reader] = HeadlessMicSource::create();
  EXPECT_EQ(writer.capacity(), 19'200u);
  EXPECT_EQ(reader->available(), 0u);
  std::vector<float> buf(16);
  EXPECT_EQ(reader->read(buf), 0u);

  writer.append(ramp(10));
  EXPECT_EQ(reader->read(std::span<float>()), 0u);
  EXPECT_EQ(reader->available(), 10u);
}

TEST(HeadlessMic, ReadsOldestFirstAndLeavesTheRest) {
  auto [writer, reader] = HeadlessMicSource::create();
  const auto in = ramp(4800);
  writer.append(in);
  EXPECT_EQ(reader->available(), 4800u);
  std::vector<float> buf(1024);
  ASSERT_EQ(reader->read(buf), 1024u);
  EXPECT_EQ(buf, std::vector<float>(in.begin(), in.begin() + 1024));
  // 4800 queued less the 1024 just read.
  EXPECT_EQ(reader->available(), 3776u);
  EXPECT_EQ(read_all(*reader), std::vector<float>(in.begin() + 1024, in.end()));
}

TEST(HeadlessMic, KeepsTheNewest19200) {
  auto [writer, reader] = HeadlessMicSource::create();
  // One oversized block, then overflow by many small ones: both trim to the newest samples.
  const auto big = ramp(25'000);
  writer.append(big);
  EXPECT_EQ(reader->available(), 19'200u);
  EXPECT_EQ(read_all(*reader), std::vector<float>(big.end() - 19'200, big.end()));

  std::vector<float> all;
  for (int b = 0; b < 25; ++b) {
    auto block = ramp(1000, static_cast<float>(b * 1000));
    writer.append(block);
    all.insert(all.end(), block.begin(), block.end());
  }
  // The blocks total 25,000 samples, so 5,800 are pushed out and the first value read is 5800.
  EXPECT_EQ(read_all(*reader), std::vector<float>(all.end() - 19'200, all.end()));
}

TEST(HeadlessMic, GateOpeningDiscardsTheEarlierPeriod) {
  auto [writer, reader] = HeadlessMicSource::create();
  writer.push_gated(ramp(100), false);
  EXPECT_EQ(reader->available(), 0u) << "a shut gate drops the block";

  writer.push_gated(ramp(300), true);
  // The gate was already open, so this block joins the 300 before it instead of clearing them.
  writer.push_gated(ramp(200, 300), true);
  EXPECT_EQ(reader->available(), 500u);

  writer.push_gated(ramp(50), false);  // gate shuts: the 500 stay unread
  EXPECT_EQ(reader->available(), 500u);
  const auto fresh = ramp(64, 1000);
  // Shut to open is the moment that discards: the 500 old samples go and just these 64 remain.
  writer.push_gated(fresh, true);
  EXPECT_EQ(read_all(*reader), fresh);
}

TEST(HeadlessMic, OneWriterAndOneReaderOnTwoThreadsKeepOrder) {
  auto [writer, reader] = HeadlessMicSource::create();
  constexpr int kBlocks = 400;
  // The capture is by reference, so the writer must outlive the thread; the join below comes
  // before it leaves scope.
  std::thread producer([&w = writer] {
    for (int b = 0; b < kBlocks; ++b) w.append(ramp(40, static_cast<float>(b * 40)));
  });
  std::vector<float> got;
  std::vector<float> buf(64);
  while (got.size() < kBlocks * 40) {
    const std::size_t n = reader->read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
    // An empty ring just means the producer is behind; the loop ends on the sample count, not on a
    // zero read.
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(got, ramp(kBlocks * 40)) << "16000 samples never exceed the ring, so nothing is trimmed";
}

TEST(MicSourceSlot, ReadsTheCurrentSourceAndNothingWithout) {
  MicSourceSlot slot;
  std::vector<float> buf(8);
  EXPECT_FALSE(slot.present());
  EXPECT_EQ(slot.available(), 0u);
  EXPECT_EQ(slot.read(buf), 0u);

  auto [writer, reader] = HeadlessMicSource::create();
  writer.append(ramp(5));
  slot.replace(std::move(reader));
  EXPECT_TRUE(slot.present());
  EXPECT_EQ(slot.available(), 5u);
  EXPECT_EQ(slot.read(buf), 5u);
  // A null source is allowed and puts the slot back to its empty behaviour, with no samples and no
  // source to ask.
  slot.replace(nullptr);
  EXPECT_EQ(slot.available(), 0u);
}

}  // namespace
}  // namespace tamrix::audio
