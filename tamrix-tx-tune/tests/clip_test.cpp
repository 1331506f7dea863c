// Clips the tuner is handed, good and bad, through the start of a job.
#include "tamrix/tx_tune/clip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "tamrix/tx_tune/instrumented.hpp"
#include "tamrix/tx_tune/job.hpp"

namespace tamrix::tx_tune {
namespace {

using Kind = TuneError::Kind;

// tests/data/make_voice_fixture.sh: a spoken call, 2.1 s at 48 kHz, peak -6 dBFS.
std::vector<float> spoken_call() {
  // A file that cannot be opened yields an empty vector; the size check in the test that uses it
  // catches that.
  std::ifstream in(TAMRIX_TEST_DATA "/voice_48k_s16.raw", std::ios::binary);
  std::vector<float> out;
  unsigned char b[2];
  // Each sample is two bytes, low byte first, and the cast to 16 bits restores the sign: bytes 00
  // C0 make 0xC000, which is -16384 and so -0.5. An odd byte at the end fails the read and is
  // dropped.
  while (in.read(reinterpret_cast<char*>(b), 2))
    out.push_back(static_cast<float>(static_cast<std::int16_t>(b[0] | b[1] << 8)) / 32768.0f);
  return out;
}

// Voiced sound: f0 120 Hz with harmonics to 3 kHz under a 4 Hz syllable envelope.
std::vector<float> voiced(double seconds, std::uint32_t rate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    // Runs to k = 25, exactly 3000 Hz. The phase of 0.7 k keeps the harmonics from all starting in
    // step.
    for (int k = 1; 120.0 * k <= 3000.0; ++k) v += std::sin(2.0 * std::numbers::pi * 120.0 * k * t + 0.7 * k) / k;
    // The envelope is zero at t = 0 and full at 0.125 s, then repeats every 0.25 s, so the clip
    // has quiet dips between its loud parts as speech does.
    out[i] = static_cast<float>(0.08 * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 4.0 * t)) * v);
  }
  return out;
}

std::vector<float> noise(double seconds, double rms, double limit = 10.0) {
  // The fixed seed makes each call with the same arguments return the same samples, so a level
  // measured in a test also holds for the clip that is refused.
  std::mt19937 gen(7);
  std::normal_distribution<double> d(0.0, rms);
  std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
  // The default limit of 10 lies far outside the levels used here and changes nothing. With an rms
  // of 0.7 and a limit of 1, about 15 % of the samples land on full scale.
  for (float& s : out) s = static_cast<float>(std::clamp(d(gen), -limit, limit));
  return out;
}

TxState usb() {
  TxState tx;
  tx.mode = Mode::USB;
  tx.filter_low = 100;
  tx.filter_high = 2900;
  return tx;
}

TEST(TuneClipTest, EachClipIsAcceptedOrRefusedForItsCause) {
  const std::vector<float> call = spoken_call();
  // Proves that the recording was found, and that the 0.2 s slice taken below, up to sample 33600,
  // stays inside it.
  ASSERT_GT(call.size(), 96000u);
  std::vector<float> clicked = call;
  // Six full-scale samples in more than 96000 are under 0.01 % of the clip, so a lone click must
  // not count as clipping.
  for (std::size_t i = 0; i < 6; ++i) clicked[call.size() / 2 + i] = i % 2 ? -1.0f : 1.0f;  // a loud click
  std::vector<float> hot = call;
  // A factor of 8 is 18 dB: the peak of about 0.5 would reach 4 and is cut to 1.
  for (float& s : hot) s = std::clamp(8.0f * s, -1.0f, 1.0f);  // 18 dB too much gain

  struct Case {
    const char* what;
    std::vector<float> clip;
    std::uint32_t rate;
    std::optional<Kind> refused;  // none: accepted
  };
  // The length cases sit on both sides of the 1.0 s minimum, which is itself accepted, as is the
  // lowest rate of 8 kHz. The synthetic clips are generated at the rate they claim, so the rate is
  // the only thing that differs between them.
  const Case cases[] = {
      {"spoken call", call, 48000, std::nullopt},
      {"spoken call with a loud click", clicked, 48000, std::nullopt},
      {"silence (a dead microphone)", std::vector<float>(96000, 0.0f), 48000, Kind::Silent},
      {"noise at -60 dBFS", noise(2.0, 0.001), 48000, Kind::Silent},
      {"clipped noise", noise(2.0, 0.7, 1.0), 48000, Kind::Clipped},
      {"spoken call 18 dB too hot", hot, 48000, Kind::Clipped},
      {"steady noise at -20 dBFS", noise(2.0, 0.1), 48000, Kind::NoSpeech},
      {"0.2 s", std::vector<float>(call.begin() + 24000, call.begin() + 33600), 48000, Kind::ClipTooShort},
      {"0.99 s", voiced(0.99, 48000), 48000, Kind::ClipTooShort},
      {"1.0 s", voiced(1.0, 48000), 48000, std::nullopt},
      {"no rate", voiced(1.5, 48000), 0, Kind::UnsupportedRate},
      {"4 kHz", voiced(1.5, 4000), 4000, Kind::UnsupportedRate},
      {"8 kHz", voiced(1.5, 8000), 8000, std::nullopt},
      {"44.1 kHz", voiced(1.5, 44100), 44100, std::nullopt},
      {"192 kHz", voiced(1.5, 192000), 192000, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = prepare_tune_job(usb(), c.clip, c.rate);
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<TuneError>(r)) << c.what;
      EXPECT_EQ(std::get<TuneError>(r).kind, *c.refused) << c.what << ": " << std::get<TuneError>(r).message();
      continue;
    }
    // The streamed message is evaluated only when the check fails, and then the variant does hold
    // an error.
    ASSERT_TRUE(std::holds_alternative<TuneJob>(r)) << c.what << ": " << std::get<TuneError>(r).message();
    const TuneJob& job = std::get<TuneJob>(r);
    // Every accepted clip is judged at the chain's rate, whatever rate it came at.
    EXPECT_EQ(job.sample_rate, kChainRate) << c.what;
    EXPECT_EQ(job.setup.sample_rate, kChainRate) << c.what;
    const double seconds = static_cast<double>(c.clip.size()) / c.rate;
    // Padding to whole blocks may lengthen the clip by less than one block: 1.5 s is 72000
    // samples, which become 71 blocks of 1024, or 72704.
    EXPECT_NEAR(static_cast<double>(job.setup.clip.size()), seconds * kChainRate, kRunBlock) << c.what;
  }
}

TEST(TuneClipTest, RefusalsNameTheirCauseWithTheMeasuredFigures) {
  auto refusal = [](std::span<const float> clip, std::uint32_t rate) {
    // Throws if the clip is accepted after all, which fails the test.
    return std::get<TuneError>(prepare_tune_job(usb(), clip, rate)).message();
  };
  // Digital silence has no finite level in dB, so the measurement stops at a floor of -120 dBFS.
  EXPECT_EQ(refusal(std::vector<float>(96000, 0.0f), 48000),
            "the clip is silent — check the microphone (speech level -120.0 dBFS, peak -120.0 dBFS)");
  const std::vector<float> hiss = noise(2.0, 0.001);
  // The expected text is built from measured levels, since the exact noise samples depend on the
  // standard library's normal distribution.
  const ClipLevels l = measure_clip_levels(hiss, 48000);
  EXPECT_NEAR(l.speech_db, -60.0, 1.0);
  EXPECT_NEAR(l.noise_db, -60.0, 1.0);
  EXPECT_EQ(refusal(hiss, 48000), fmt::format("the clip is silent — check the microphone (speech level {:.1f} dBFS, "
                                              "peak {:.1f} dBFS)",
                                              l.speech_db, l.peak_db));
  const std::vector<float> square(96000, 1.0f);
  EXPECT_EQ(refusal(square, 48000),
            "the clip is clipped or too loud (100.00 % of samples at full scale, peak 0.0 dBFS)");
  EXPECT_EQ(refusal(std::vector<float>(9600, 0.1f), 48000), "the clip is too short (0.20 s; at least 1.0 s is needed)");
  EXPECT_EQ(refusal(voiced(1.5, 48000), 0), "the clip has no sample rate");
  EXPECT_EQ(refusal(voiced(1.5, 4000), 4000), "the clip's sample rate of 4000 Hz is outside 8000 to 384000 Hz");
  const std::vector<float> hum = noise(2.0, 0.1);
  const ClipLevels h = measure_clip_levels(hum, 48000);
  EXPECT_EQ(refusal(hum, 48000), fmt::format("the clip holds no speech above its noise floor (speech level {:.1f} "
                                             "dBFS, noise floor {:.1f} dBFS)",
                                             h.speech_db, h.noise_db));
}

TEST(TuneClipTest, LevelsSkipNonFiniteSamplesAndCountTheTail) {
  // Three whole frames of 960 samples, 20 ms each at 48 kHz, and ten samples left over.
  std::vector<float> clip(960 * 3 + 10, 0.0f);
  clip[5] = NAN;
  clip[6] = INFINITY;
  clip.back() = -1.0f;  // in the tail shorter than a frame
  const ClipLevels l = measure_clip_levels(clip, 48000);
  EXPECT_EQ(l.peak_db, 0.0);
  // Only the last sample counts as full scale, the infinity does not, yet the share is taken over
  // all 2890 samples: about 0.035 %.
  EXPECT_NEAR(l.full_scale_percent, 100.0 / static_cast<double>(clip.size()), 1e-12);
  // The tail feeds the peak and the full-scale count but not the speech level, which stays at its
  // floor.
  EXPECT_EQ(l.speech_db, -120.0);
}

TEST(TuneClipTest, AClipAtAnotherRateKeepsItsPitchAtTheChainRate) {
  for (std::uint32_t rate : {8000u, 44100u, 192000u}) {
    std::vector<float> tone(static_cast<std::size_t>(1.5 * rate));
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate));
    auto resampled = to_chain_rate(tone, rate);
    ASSERT_TRUE(resampled.ok());
    std::vector<std::complex<double>> s(resampled->begin(), resampled->end());
    const std::vector<double> p = tx_spectrum(s, kChainRate);
    const auto top = static_cast<std::size_t>(std::max_element(p.begin(), p.end()) - p.begin());
    // The limit is about one bin, 48000 / 4096 = 11.7 Hz. Samples at 44.1 kHz passed on
    // unconverted would show the tone near 1088 Hz and fail.
    EXPECT_NEAR(static_cast<double>(top) * kChainRate / kWelchSize, 1000.0, 12.0) << rate;
    EXPECT_NEAR(static_cast<double>(resampled->size()), 1.5 * kChainRate, 64.0) << rate;
  }
}

}  // namespace
}  // namespace tamrix::tx_tune
