/*
 * Checks the playback callback and the sidetone mixed into it, mostly by calling the callback
 * directly and in two tests through the engine on a fake device. Ring audio stays silent until a
 * start level is queued, is trimmed when too much waits, and primes again after enough missing
 * samples. The sidetone takes key edges from its own queue, moves an envelope one step per frame
 * and adds a sine whether or not the ring audio has started. State carries over from one period to
 * the next, so the order and size of the periods decide what a test sees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <vector>

#include "fake_host.hpp"
#include "tamrix/audio/engine.hpp"
#include "tamrix/audio/playback.hpp"
#include "tamrix/audio/sidetone.hpp"

namespace tamrix::audio {
namespace {

using testing::FakeHost;

std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// The odd fill value exposes a sample the callback failed to write: it would turn up where silence
// or audio is expected.
std::vector<float> period(PlaybackState& s, std::size_t n) {
  std::vector<float> out(n, 777.0f);
  playback_callback(s, out);
  return out;
}

// Builds a ring and the state that reads it, keeping the writer so a test can queue samples by
// hand. A capacity of 0 selects the size sample_ring_capacity gives for the rate and channels.
struct Playback {
  explicit Playback(std::uint32_t rate = 48000, std::uint16_t ch = 2, std::shared_ptr<Sidetone> tone = nullptr,
                    bool no_prebuffer = false, std::size_t capacity = 0) {
    auto rings = make_ring<float>(capacity ? capacity : sample_ring_capacity(rate, ch));
    writer = rings.first;
    state.emplace(rate, ch, std::move(tone), no_prebuffer, rings.second);
  }
  SampleWriter writer;
  std::optional<PlaybackState> state;
};

TEST(Playback, LevelsFollowRateAndChannels) {
  Playback p;
  // Levels count interleaved samples. At 96,000 a second, 400 ms is 38,400, 120 ms is 11,520 and
  // 20 ms is 1,920; the mono stream at 44,100 scales the same way.
  EXPECT_EQ(p.state->trim_level, 38400u);
  EXPECT_EQ(p.state->start_level, 11520u);
  EXPECT_EQ(p.state->underrun_level, 1920u);
  Playback mono(44100, 1);
  EXPECT_EQ(mono.state->trim_level, 17640u);
  EXPECT_EQ(mono.state->start_level, 5292u);
  EXPECT_EQ(mono.state->underrun_level, 882u);
}

// Through the engine on the fake device: silent until 120 ms are queued, then plays in order.
TEST(Playback, PrimesUntil120msQueuedThroughEngine) {
  auto host = std::make_shared<FakeHost>();
  auto dev = host->add("Fake");
  host->default_output = dev;
  AudioEngine engine(host);
  auto writer = engine.start_output(48000, 2, nullptr, false);
  ASSERT_TRUE(writer.ok()) << writer.error();
  ASSERT_NE(dev->output_stream, nullptr);
  EXPECT_TRUE(dev->output_stream->playing);
  auto samples = ramp(11519);
  // One sample short of the start level, which must keep the stream silent.
  ASSERT_EQ(writer->push(std::span<const float>(samples)), 11519u);
  for (int i = 0; i < 3; ++i) {
    auto out = dev->output_stream->pull(512);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 512) << "period " << i;
  }
  // Priming consumes nothing, so all the samples are still queued after three silent periods.
  EXPECT_EQ(writer->size(), 11519u);
  writer->push(11520.0f);
  auto out = dev->output_stream->pull(512);
  EXPECT_EQ(out, ramp(512));
  EXPECT_EQ(writer->size(), 11520u - 512);
}

TEST(Playback, TrimsToFourHundredMillisecondsOldestFirst) {
  Playback p(48000, 2, nullptr, false, 60000);
  auto samples = ramp(50000);
  // The larger ring is needed to hold more than the trim level; all 50,000 must fit for the
  // callback to have something to trim.
  ASSERT_EQ(p.writer.push(std::span<const float>(samples)), 50000u);
  auto out = period(*p.state, 256);
  // 50,000 less 38,400 leaves 11,600 to drop, and the ramp starts at 1, so 11,601 is heard first.
  EXPECT_EQ(out, ramp(256, 11601.0f));  // 11600 oldest discarded
  EXPECT_EQ(p.writer.size(), 38400u - 256);
}

TEST(Playback, ShortfallRePrimesAndFullPeriodResetsIt) {
  Playback p;
  auto samples = ramp(11520);
  p.writer.push(std::span<const float>(samples));
  for (int i = 0; i < 12; ++i) period(*p.state, 960);  // drains exactly, every period full
  ASSERT_TRUE(p.state->started);
  EXPECT_EQ(p.state->shortfall_count, 0u);
  EXPECT_EQ(p.writer.size(), 0u);
  // Short periods add up; a completely filled one in between clears the count.
  std::vector<float> some(960, 1.0f);
  std::vector<float> out;
  p.writer.push(std::span<const float>(some.data(), 460));
  out = period(*p.state, 960);
  // 460 of the 960 samples asked for were there, so 500 are missing and the tail is silence.
  EXPECT_EQ(p.state->shortfall_count, 500u);
  EXPECT_EQ(std::count(out.begin() + 460, out.end(), 0.0f), 500);
  p.writer.push(std::span<const float>(some.data(), 960));
  period(*p.state, 960);
  EXPECT_EQ(p.state->shortfall_count, 0u);
  EXPECT_TRUE(p.state->started);
  // The producer stops: 960 + 960 reaches 1920 and the stream primes again.
  period(*p.state, 960);
  EXPECT_EQ(p.state->shortfall_count, 960u);
  EXPECT_TRUE(p.state->started);
  period(*p.state, 960);
  // Reaching the underrun level stops playback and clears the count, so the next start begins from
  // zero.
  EXPECT_FALSE(p.state->started);
  EXPECT_EQ(p.state->shortfall_count, 0u);
  // Needs 11520 queued again.
  std::vector<float> more(11519, 0.5f);
  p.writer.push(std::span<const float>(more));
  out = period(*p.state, 960);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 960);
  p.writer.push(0.5f);
  out = period(*p.state, 960);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.5f), 960);
}

TEST(Playback, NoPrebufferPlaysWhatIsQueued) {
  Playback p(48000, 2, nullptr, true);
  auto samples = ramp(10);
  p.writer.push(std::span<const float>(samples));
  auto out = period(*p.state, 256);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin()));
  EXPECT_EQ(std::count(out.begin() + 10, out.end(), 0.0f), 246);
  // Without prebuffering the callback plays what it finds and leaves the priming state alone: a
  // short period neither starts the stream nor counts as a shortfall.
  EXPECT_FALSE(p.state->started);
  EXPECT_EQ(p.state->shortfall_count, 0u);
}

// --- sidetone ---

constexpr double kStep = 1.0 / 240.0;

// A full rise takes 240 steps, 5 ms at 48 kHz. Periods here are given in samples, two per frame,
// so a period of 2 advances one frame.
TEST(Sidetone, EdgesTakeEffectExactToTheFrame) {
  auto tone = Sidetone::create(600.0, 0.5f);
  Playback p(48000, 2, tone);
  tone->push_key(0, true);
  // The delay is in milliseconds after the edge before it: 60 ms at 48 kHz is 2,880 frames,
  // counted from the key going down in frame 0.
  tone->push_key(60, false);
  // Rises from the first frame of the next period.
  period(*p.state, 2);
  EXPECT_DOUBLE_EQ(tone->envelope.load(), kStep);
  EXPECT_TRUE(tone->key_down.load());
  period(*p.state, 239 * 2);
  // The rounded additions end just under 1, so one more frame is needed before the clamp gives
  // exactly 1.
  EXPECT_LT(tone->envelope.load(), 1.0);  // 240 additions of 1/240
  EXPECT_GT(tone->envelope.load(), 0.9999);
  period(*p.state, 2);
  EXPECT_EQ(tone->envelope.load(), 1.0);  // the 241st frame
  // Frames 241..2879 hold the key down; the fall starts in frame 2880.
  period(*p.state, (2880 - 241) * 2);
  EXPECT_EQ(tone->envelope.load(), 1.0);
  EXPECT_TRUE(tone->key_down.load());
  period(*p.state, 2);
  EXPECT_FALSE(tone->key_down.load());
  EXPECT_DOUBLE_EQ(tone->envelope.load(), 1.0 - kStep);
}

TEST(Sidetone, ToneSamplesFollowPhaseEnvelopeAndVolume) {
  auto tone = Sidetone::create(600.0, 0.5f);
  Playback p(48000, 2, tone);
  tone->push_key(0, true);
  auto out = period(*p.state, 2 * 480);
  const double inc = 600.0 * 2 * std::numbers::pi / 48000;
  double env = 0.0;
  for (int i = 0; i < 480; ++i) {
    env = std::min(env + kStep, 1.0);
    // Frame i uses the phase before it advances but the envelope after its step. The cosine turns
    // the linear envelope into a smooth rise from 0 to 1, and the last factor is the volume.
    float expect = static_cast<float>(std::sin(i * inc) * ((1 - std::cos(env * std::numbers::pi)) * 0.5) * 0.5);
    ASSERT_NEAR(out[2 * i], expect, 1e-6) << i;
    ASSERT_EQ(out[2 * i], out[2 * i + 1]) << "both channels carry the same tone";
  }
  // The tone is mixed on top of the ring audio silence while priming.
  EXPECT_FALSE(p.state->started);
}

// Whatever volume the owner stores, the mix stays finite and within full scale: beyond 1 plays
// at 1, below 0 and NaN are silent.
TEST(Sidetone, VolumeOutsideZeroToOneIsClamped) {
  struct Case {
    float volume;
    double played;
  };
  const Case cases[] = {{std::numeric_limits<float>::infinity(), 1.0}, {std::numeric_limits<float>::max(), 1.0},
                        {3.0f, 1.0}, {-std::numeric_limits<float>::infinity(), 0.0},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0}};
  const double inc = 600.0 * 2 * std::numbers::pi / 48000;
  for (const Case& c : cases) {
    auto tone = Sidetone::create(600.0, c.volume);
    tone->key_down.store(true);
    // A full envelope with the key held skips the rise, so the samples are the bare sine times the
    // volume that was applied.
    tone->envelope.store(1.0);
    Playback p(48000, 1, tone);
    auto out = period(*p.state, 64);
    for (int i = 0; i < 64; ++i) ASSERT_NEAR(out[i], std::sin(i * inc) * c.played, 1e-6) << c.volume << " at " << i;
  }
}

TEST(Sidetone, MonoStreamGetsOneSamplePerFrame) {
  auto tone = Sidetone::create(600.0, 1.0f);
  tone->key_down.store(true);  // owner keyed before the stream started
  tone->envelope.store(1.0);
  Playback p(48000, 1, tone);
  auto out = period(*p.state, 8);
  const double inc = 600.0 * 2 * std::numbers::pi / 48000;
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(out[i], std::sin(i * inc), 1e-6);
}

TEST(Sidetone, LateEdgeAppliesWhenTaken) {
  auto tone = Sidetone::create(600.0, 0.5f);
  Playback p(48000, 2, tone);
  tone->push_key(0, true);
  period(*p.state, 7200 * 2);  // 150 ms after the edge took effect
  tone->push_key(100, false);
  period(*p.state, 2);
  // The up edge was due 100 ms after the down edge, and 150 ms have already played, so it applies
  // in the very next frame rather than being delayed again.
  EXPECT_FALSE(tone->key_down.load());
  EXPECT_DOUBLE_EQ(tone->envelope.load(), 1.0 - kStep);
}

TEST(Sidetone, FrequencyChangeKeepsPhase) {
  auto tone = Sidetone::create(600.0, 1.0f);
  tone->key_down.store(true);
  tone->envelope.store(1.0);
  Playback p(48000, 1, tone);
  period(*p.state, 100);
  const double phase = tone->phase.load();
  // At 600 Hz a cycle is 80 frames, so 100 frames leave the phase a quarter turn into the second
  // cycle.
  EXPECT_NEAR(phase, std::fmod(100 * 600.0 * 2 * std::numbers::pi / 48000, 2 * std::numbers::pi), 1e-9);
  tone->frequency_hz.store(700.0);
  auto out = period(*p.state, 4);
  const double inc = 700.0 * 2 * std::numbers::pi / 48000;
  // The new frequency changes just the step per frame; continuing from the stored phase avoids a
  // jump in the wave.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], std::sin(phase + i * inc), 1e-6);
}

TEST(Sidetone, QueueHolds1024EdgesAndDropsTheRest) {
  auto tone = Sidetone::create(600.0, 0.5f);
  Playback p(48000, 1, tone);
  // Alternating down/up with no delay: one edge per frame. The 1025th (down) must be lost.
  for (int k = 0; k < 1025; ++k) tone->push_key(0, k % 2 == 0);
  // Enough frames to take 1,024 edges at one per frame. The last one kept has k = 1023, an up
  // edge, so a key left down would mean the extra edge got in.
  period(*p.state, 1100);
  EXPECT_FALSE(tone->key_down.load());
}

TEST(Sidetone, EdgesBeforeAnyStreamAreDroppedAndNewStreamReplacesQueue) {
  auto tone = Sidetone::create(600.0, 0.5f);
  tone->push_key(0, true);  // no stream yet
  Playback first(48000, 1, tone);
  period(*first.state, 10);
  EXPECT_FALSE(tone->key_down.load());
  tone->push_key(0, true);  // queued for the first stream ...
  Playback second(48000, 1, tone);  // ... lost when the second installs its queue
  period(*second.state, 10);
  EXPECT_FALSE(tone->key_down.load());
  // The second stream's queue is the one in use now, so this edge arrives.
  tone->push_key(0, true);
  period(*second.state, 10);
  EXPECT_TRUE(tone->key_down.load());
}

TEST(Sidetone, MixedThroughEngineEvenWhilePriming) {
  auto host = std::make_shared<FakeHost>();
  auto dev = host->add("Fake");
  host->default_output = dev;
  AudioEngine engine(host);
  auto tone = Sidetone::create(600.0, 0.5f);
  auto writer = engine.start_output(48000, 2, tone, false);
  ASSERT_TRUE(writer.ok());
  tone->push_key(0, true);
  auto out = dev->output_stream->pull(960);
  // Nothing was written to the ring, so the non-zero samples come from the tone. The margin allows
  // for zeros such as the first frame, where the sine starts at phase 0.
  EXPECT_GT(std::count_if(out.begin(), out.end(), [](float v) { return v != 0.0f; }), 900);
}

}  // namespace
}  // namespace tamrix::audio
