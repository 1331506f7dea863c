/*
 * Turns blocks of native-rate I/Q samples into 48 kHz audio, meter events and spectrum frames, and
 * checks all three without a runtime or a capture thread. A fake source fills a buffer, the radio
 * processes it on the test's own thread, and the results wait in channels until the test drains
 * them. Output therefore depends on the number of samples fed and not on time, which lets many
 * tests expect exact counts. The rate plan and the DC blocker are first checked on their own, and
 * the meter formula last.
 */
#include "rtlsdr/receive_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "fake_rtl_source.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/rtlsdr.hpp"

namespace tamrix::radio {
namespace {

using testing::FakeRtlState;
using testing::FakeSignal;

// What a native rate leads to: the decimation, the native samples per chunk, one spectrum frame
// per so many spectrum blocks, and whether the rate is a whole multiple of 48 kHz.
struct PlanCase {
  std::uint32_t rate;
  std::uint64_t decimation;
  std::uint64_t chunk;
  std::uint32_t stride;
  bool integer;
};

// Decimation is the rate over 48,000, rounded: 2,048,000 gives 42.67 and so 43. A chunk is 256
// times that, 11,008. The stride aims at 20 frames a second from blocks of 4096: 1,024,000 / 4096
// / 20 = 12.5, cut to 12. At 48,000 the same sum gives 0.59, and the stride is 1, never 0.
TEST(RtlRatePlan, FollowsTheNativeRate) {
  const PlanCase cases[] = {
      {2'400'000, 50, 12'800, 29, true}, {2'048'000, 43, 11'008, 25, false}, {1'024'000, 21, 5'376, 12, false},
      {250'000, 5, 1'280, 3, false},     {48'000, 1, 256, 1, true},          {72'000, 2, 512, 1, false},
      {96'000, 2, 512, 1, true},         {3'200'000, 67, 17'152, 39, false},
  };
  for (const auto& c : cases) {
    const RtlRatePlan p = rtl_rate_plan(c.rate);
    EXPECT_EQ(p, (RtlRatePlan{c.decimation, c.chunk, c.stride, c.integer})) << c.rate;
    const RtlReceivePath path(c.rate, default_rx_state(), 4096, true);
    // The path must really use the kind of converter that its plan names.
    EXPECT_EQ(path.integer_converter(), c.integer) << c.rate;
  }
}

TEST(RtlRatePlan, TheRationalConverterIsAnnounced) {
  log::CaptureSink logs("info");
  const RtlReceivePath rational(2'048'000, default_rx_state(), 4096, true);
  EXPECT_EQ(logs.count("[RTL] native rate 2048000 Hz is not a multiple of 48000 Hz — using the rational resampler"), 1u);
  logs.clear();
  const RtlReceivePath integer(2'400'000, default_rx_state(), 4096, true);
  EXPECT_EQ(logs.count("rational resampler"), 0u);
}

// After a step the output at sample n is the step height times pole^n, the same for the real and
// imaginary parts. That gives an exact expected value at each index.
TEST(DcBlocker, StepDecaysByThePoleAndOffPassesThrough) {
  for (const double pole : {kRtlAudioDcPole, kRtlSpectrumDcPole}) {
    DcBlocker b{{}, {}, pole, true};
    std::vector<std::complex<double>> x(3000, {1.0, -0.5});
    b.process(std::span(x).first(1000));
    b.process(std::span(x).subspan(1000));  // the state carries over between blocks
    // Samples 999 and 1000 lie on either side of the block boundary. Had the state been lost
    // there, the output would jump back to the full step at 1000.
    for (const std::size_t n : {0u, 1u, 999u, 1000u, 2999u}) {
      EXPECT_NEAR(x[n].real(), std::pow(pole, n), 1e-9) << pole << " " << n;
      EXPECT_NEAR(x[n].imag(), -0.5 * std::pow(pole, n), 1e-9) << pole << " " << n;
    }
  }
  DcBlocker off{{}, {}, kRtlAudioDcPole, false};
  std::vector<std::complex<double>> y(10, {0.3, 0.2});
  off.process(y);
  // Exact equality, because a blocker that is off must not touch the samples at all.
  for (const auto& v : y) EXPECT_EQ(v, std::complex<double>(0.3, 0.2));
}

// A radio with its receive path built, fed straight from a fake source.
struct PathFixture {
  // Shared by two fake sources: the one the tests read from, and the one inside the radio, which
  // supplies the rate. It is declared first because the constructor uses it to build both.
  std::shared_ptr<FakeRtlState> state = std::make_shared<FakeRtlState>();
  std::unique_ptr<testing::FakeRtlSource> source;
  RtlSdrRadio radio;
  runtime::Receiver<SampleBlock> audio_rx;

  static RtlSdrRadio make(std::uint32_t rate, std::shared_ptr<FakeRtlState> st, RtlRadioParams params) {
    return RtlSdrRadio::create(testing::fake_source(rate, std::move(st)), params);
  }
  PathFixture(std::uint32_t rate, FakeSignal signal, RtlRadioParams params = {})
      : source(testing::fake_source(rate, state, signal)), radio(make(rate, state, params)) {
    // Roomy enough that the audio a test leaves undrained cannot fill the channel, which would
    // upset the sample counts.
    auto [tx, rx] = runtime::Channel<SampleBlock>::bounded(100'000);
    radio.audio_tx.emplace(std::move(tx));
    audio_rx = std::move(rx);
    radio.build_receive_path();
  }
  void feed(std::size_t blocks) {
    IqBuffer b;
    for (std::size_t k = 0; k < blocks; ++k) {
      // A failed assertion here leaves only `feed`, not the test that called it, so later checks
      // would still run on less data.
      ASSERT_TRUE(source->read_block(b).ok());
      radio.process_block(b);
    }
  }
  // Joins the queued blocks into one run of interleaved left and right floats, two for each 48 kHz
  // sample.
  std::vector<float> audio() {
    std::vector<float> all;
    while (auto b = audio_rx.try_recv()) all.insert(all.end(), b->begin(), b->end());
    return all;
  }
  // Counts the meter events and throws away the others while draining, so a test cannot look at
  // other events afterwards.
  std::size_t meters() {
    std::size_t n = 0;
    while (auto e = radio.event_rx->try_recv()) n += e->is<ev::RxMeter>();
    return n;
  }
  std::vector<spectrum::SpectrumFrame> frames() {
    std::vector<spectrum::SpectrumFrame> f;
    while (auto x = radio.spectrum_rx->try_recv()) f.push_back(std::move(*x));
    return f;
  }
};

// Amplitude of frequency f in the left channel of interleaved stereo at 48 kHz.
double left_amplitude(std::span<const float> stereo, double f) {
  double re = 0.0, im = 0.0;
  const std::size_t n = stereo.size() / 2;
  for (std::size_t k = 0; k < n; ++k) {
    const double ph = 2.0 * std::numbers::pi * f * static_cast<double>(k) / kRtlAudioRate;
    re += stereo[2 * k] * std::cos(ph);
    im -= stereo[2 * k] * std::sin(ph);
  }
  // Correlating with cosine and sine gives half the amplitude, hence the factor 2. The result is
  // exact when the span holds whole cycles, as one second does for the whole-number frequencies
  // used here.
  return 2.0 * std::hypot(re, im) / static_cast<double>(n);
}

TEST(RtlReceivePath, UsbToneIsHeardAtItsOffset) {
  for (const std::uint32_t rate : {2'400'000u, 2'048'000u, 250'000u}) {
    FakeSignal s;
    s.tone_hz = 1000.0;
    s.tone_amplitude = 0.25;
    s.dc = {0.05, -0.03};
    s.noise_rms = 0.002;
    s.block_samples = 16'384;
    PathFixture f(rate, s);
    // Rounded down to whole blocks: at 2,400,000 Hz this is 439 blocks, slightly less than 3 s.
    f.feed(static_cast<std::size_t>(3.0 * rate / s.block_samples));  // 3 s
    const std::vector<float> audio = f.audio();
    ASSERT_GT(audio.size(), 2u * 48'000u * 2u) << rate;
    // The last second, after the AGC has settled; left and right are the same.
    const std::span<const float> last(audio.data() + audio.size() - 2 * 48'000, 2 * 48'000);
    for (std::size_t k = 0; k < last.size(); k += 2) ASSERT_EQ(last[k], last[k + 1]);
    const double at_tone = left_amplitude(last, 1000.0);
    // The AGC brings the tone to its target of −12 dBFS.
    EXPECT_NEAR(20.0 * std::log10(at_tone), -12.0, 3.0) << rate;
    // A thirtieth is about 29.5 dB below the tone. Distortion, leaked DC or a wrongly placed tone
    // would show up at these frequencies.
    for (const double other : {500.0, 1500.0, 2000.0, 3000.0})
      EXPECT_LT(left_amplitude(last, other), at_tone / 30.0) << rate << " " << other;
  }
}

TEST(RtlReceivePath, MetersAndFramesComeByCount) {
  // 2.4 MS/s: one meter per 10 pipeline blocks = 512,000 native samples (213 ms), one frame per
  // 29 spectrum blocks of 4096.
  FakeSignal s;
  s.block_samples = 32'768;
  RtlRadioParams params;
  params.frequency = 14'200'000;
  PathFixture f(2'400'000, s, params);
  f.feed(125);  // 4,096,000 samples
  // 4,096,000 / 512,000 = 8 exactly.
  EXPECT_EQ(f.meters(), 8u);
  // Decimation by 50 leaves 81,920 samples, each written twice for stereo.
  EXPECT_EQ(f.audio().size(), 2u * 4'096'000u / 50u);
  auto frames = f.frames();
  // 1000 spectrum blocks at one frame per 29 give 34 frames, with 14 blocks already counted
  // towards the next.
  EXPECT_EQ(frames.size(), 4'096'000u / 4096u / 29u);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].center_hz, 14'200'000u);
  EXPECT_EQ(frames[0].span_hz, 2'400'000u);
  EXPECT_EQ(frames[0].bins.size(), 4096u);

  f.radio.set_frequency(7'100'000);
  f.feed(30);
  frames = f.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().center_hz, 7'100'000u);
}

TEST(RtlReceivePath, EveryRateOfTheTableGivesAudioMetersAndFrames) {
  for (const std::uint32_t rate : {2'400'000u, 2'048'000u, 1'024'000u, 250'000u, 48'000u, 72'000u}) {
    FakeSignal s;
    s.block_samples = 8192;
    PathFixture f(rate, s);
    const std::size_t blocks = rate / 8192 + 1;  // a second
    f.feed(blocks);
    // Length of the fed signal in 48 kHz samples. At a native 48,000 Hz, 6 blocks of 8192 make
    // 49,152.
    const double at_48k = static_cast<double>(blocks * 8192) * 48'000.0 / rate;
    const auto audio = f.audio();
    // Whole pipeline blocks, less what the converter still holds.
    EXPECT_GT(static_cast<double>(audio.size()), 2.0 * (at_48k - 3072.0)) << rate;
    EXPECT_LE(static_cast<double>(audio.size()), 2.0 * at_48k) << rate;
    // Audio leaves in whole pipeline blocks of 1024 stereo samples, which is 2048 floats.
    EXPECT_EQ(audio.size() % 2048u, 0u) << rate;
    EXPECT_GE(f.meters(), 4u) << rate;
    // About 20 frames a second whatever the rate (every block at 48 kHz: 11.7).
    const auto frames = f.frames();
    EXPECT_GE(frames.size(), 11u) << rate;
    EXPECT_LE(frames.size(), 30u) << rate;
  }
}

TEST(RtlReceivePath, BlocksLongerThanSixteenChunksLoseNothing) {
  // At 48 kHz the dongle reads 8192 samples, the chunk accumulator holds 16 × 256.
  log::CaptureSink logs("warn");
  FakeSignal s;
  s.block_samples = 8192;
  PathFixture f(48'000, s);
  // One read is twice what the accumulator holds, so it has to be worked off in parts. All 81,920
  // samples must come out, giving 20 frames of 4096 and 8 meters of 10,240 samples each.
  f.feed(10);
  EXPECT_EQ(f.audio().size(), 2u * 81'920u);
  EXPECT_EQ(f.frames().size(), 20u);
  EXPECT_EQ(f.meters(), 8u);
  EXPECT_EQ(logs.count("overflow"), 0u);
}

TEST(RtlReceivePath, DcBlockSwitchesBothSides) {
  // Pure DC: with the blockers on the spectrum's centre bin sinks over time; off it stays.
  for (const bool on : {true, false}) {
    FakeSignal s;
    s.tone_amplitude = 0.0;
    s.dc = {0.2, 0.1};
    s.block_samples = 4096;
    RtlRadioParams params;
    params.dc_block = on;
    PathFixture f(48'000, s, params);
    f.feed(200);
    const auto frames = f.frames();
    ASSERT_FALSE(frames.empty());
    // With 4096 bins the middle one, 2048, is the tuned frequency, where a constant offset
    // appears.
    const float centre_first = frames.front().bins[2048];
    const float centre_last = frames.back().bins[2048];
    if (on) {
      EXPECT_LT(centre_last, centre_first - 40.0f);
    } else {
      EXPECT_NEAR(centre_last, centre_first, 0.5f);
    }
    EXPECT_EQ(f.radio.path->spectrum_dc.enabled, on);
    EXPECT_EQ(f.radio.path->audio_dc.enabled, on);
  }
}

TEST(RtlReceivePath, ResetDropsWhatTheAccumulatorsHeld) {
  FakeSignal s;
  s.block_samples = 6400;  // half a chunk at 2.4 MS/s
  PathFixture with_reset(2'400'000, s);
  PathFixture without(2'400'000, s);
  for (int k = 0; k < 8; ++k) {
    with_reset.feed(1);
    // Each read leaves half a chunk waiting. Without the reset the next read would complete it, as
    // happens in the other fixture.
    with_reset.radio.reset_front_end();  // every half chunk is thrown away
    without.feed(1);
  }
  EXPECT_TRUE(with_reset.audio().empty());
  EXPECT_TRUE(with_reset.frames().empty());
  // 8 × 6400 = 51,200 native samples, four chunks of 12,800. Each yields 256 stereo samples,
  // together just one pipeline block.
  EXPECT_EQ(without.audio().size(), 2u * 4u * 256u);
  // What comes after a reset is processed normally.
  with_reset.feed(8);
  // The same amount as the fixture that was never reset, so nothing old is left over and nothing
  // new is lost.
  EXPECT_EQ(with_reset.audio().size(), 2u * 4u * 256u);
}

TEST(RtlReceivePath, ResetKeepsMeterCountAveragingAndPipeline) {
  PathFixture f(48'000, FakeSignal{});
  f.feed(1);
  const std::uint64_t meter = f.radio.path->meter_counter;
  // The check after the reset means something only if the count was already above zero.
  ASSERT_GT(meter, 0u);
  f.feed(1);
  ASSERT_FALSE(f.radio.path->spectrum.average.empty());
  f.radio.reset_front_end();
  EXPECT_EQ(f.radio.path->spectrum_counter, 0u);
  EXPECT_GT(f.radio.path->meter_counter, 0u);
  EXPECT_FALSE(f.radio.path->spectrum.average.empty());
}

TEST(RtlReceivePath, WithoutAudioOutputMetersAndFramesStillFlow) {
  PathFixture f(2'400'000, FakeSignal{});
  f.radio.audio_tx.reset();
  f.feed(100);
  EXPECT_GE(f.meters(), 1u);
  EXPECT_GE(f.frames().size(), 1u);
}

TEST(RtlMeter, LevelFractionAndAgc) {
  PathFixture f(48'000, FakeSignal{});
  auto& full = std::get<RxPipeline::Full>(f.radio.path->pipeline.variant());
  // The fraction is (level + calibration + 121) / 108, held within 0 to 1. For −80 with 14 of
  // calibration that is 55 / 108, about 0.51. The level in dBm is not limited: 10 + 5 stays 15
  // while the fraction stops at 1.
  for (const auto& [level, cal, fraction] : {std::tuple{-121.0, 0.0, 0.0}, std::tuple{-13.0, 0.0, 1.0},
                                             std::tuple{-80.0, 14.0, (-66.0 + 121.0) / 108.0},
                                             std::tuple{-200.0, 0.0, 0.0}, std::tuple{10.0, 5.0, 1.0}}) {
    // Written straight into the pipeline, so the formula is checked without feeding any signal.
    full.level_db = level;
    const RtlMeter m = rtl_meter(f.radio.path->pipeline, cal);
    EXPECT_DOUBLE_EQ(m.level_dbm, level + cal);
    EXPECT_DOUBLE_EQ(m.s_fraction, fraction);
    EXPECT_EQ(m.agc_gain_db, dsp::RxChain::agc_gain_db(full.rx.chain.blocks()));
  }
}

}  // namespace
}  // namespace tamrix::radio
