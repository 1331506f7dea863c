/*
 * Feeds complex tones in fixed-size chunks through the sample-rate converter and judges the output
 * by its length, its content at chosen frequencies and its repeatability after a reset. The
 * converter appends to the output vector and keeps filter history between chunks, so one run must
 * pass a continuous signal in order.
 */
#include "tamrix/dsp/resample/iq_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

using testing::complex_tone;

// Feeds `chunks` chunks of a complex tone and returns everything the converter produced.
std::vector<Complex> convert_tone(IqResampler& r, double f, std::size_t chunks, std::size_t start_chunk = 0) {
  std::vector<Complex> out;
  // Room for the rate-scaled length of each chunk plus 512 samples of slack.
  out.reserve(chunks * (r.chunk() * r.output_rate() / r.input_rate() + 512));
  for (std::size_t c = 0; c < chunks; ++c) {
    // The start index counts samples over all chunks, so the tone runs on without a phase jump at
    // chunk borders.
    const auto in = complex_tone(f, r.input_rate(), r.chunk(), 0.5, (start_chunk + c) * r.chunk());
    r.process(in, out);
  }
  return out;
}

// Amplitude of the complex component at frequency f (single-bin DFT).
double complex_tone_amplitude(std::span<const Complex> v, double f, double fs) {
  // Turning the signal back by f leaves that component constant, and the mean keeps it while
  // others largely average out. The sign of f tells a tone from its mirror image.
  Complex acc{};
  for (std::size_t i = 0; i < v.size(); ++i)
    acc += v[i] * std::polar(1.0, -testing::kTwoPi * f * static_cast<double>(i) / fs);
  return std::abs(acc) / static_cast<double>(v.size());
}

TEST(IqResampler, KeepsTheRateOverManyChunks) {
  struct Case {
    std::uint32_t in;
    std::uint64_t chunk;
  };
  for (const Case c : {Case{2'048'000, 11'008}, Case{1'024'000, 5'376}, Case{250'000, 1'280}, Case{72'000, 512}}) {
    IqResampler r(c.in, 48'000, c.chunk);
    const std::size_t chunks = 40;
    const auto out = convert_tone(r, 1000.0, chunks);
    // Kept as a fraction because the ratio need not come out whole: 40 chunks of 1280 at 250 kHz
    // give 9830.4 samples.
    const double expected = static_cast<double>(chunks * c.chunk) * 48'000.0 / c.in;
    // The converter holds back at most its filter delay.
    EXPECT_LE(static_cast<double>(out.size()), expected) << c.in;
    EXPECT_GT(static_cast<double>(out.size()), expected - 2048.0) << c.in;
  }
}

TEST(IqResampler, ToneKeepsFrequencySignAndLevel) {
  IqResampler r(2'048'000, 48'000, 11'008);
  for (const double f : {3000.0, -7000.0}) {
    // Clears the first tone's tail so that it cannot leak into the second measurement.
    r.reset();
    const auto out = convert_tone(r, f, 60);
    ASSERT_GT(out.size(), 8000u);
    // Skip the start-up transient; a -f image would mean I and Q were mixed up.
    const std::span<const Complex> steady(out.data() + 4000, out.size() - 4000);
    EXPECT_NEAR(complex_tone_amplitude(steady, f, 48'000), 0.5, 0.01) << f;
    EXPECT_LT(complex_tone_amplitude(steady, -f, 48'000), 1e-3) << f;
  }
}

TEST(IqResampler, RejectsWhatLiesAboveTheNewNyquist) {
  IqResampler r(1'024'000, 48'000, 5'376);
  // The new Nyquist limit is 24 kHz; without filtering, 100 kHz would fold down to 100 - 2 * 48 =
  // 4 kHz.
  const auto out = convert_tone(r, 100'000.0, 30);
  ASSERT_GT(out.size(), 4000u);
  EXPECT_LT(testing::rms_abs(std::span<const Complex>(out).subspan(2000)), 1e-3);
}

TEST(IqResampler, ResetForgetsTheHistory) {
  IqResampler fresh(250'000, 48'000, 1'280);
  const auto a = convert_tone(fresh, 2000.0, 12);

  IqResampler used(250'000, 48'000, 1'280);
  // Seven chunks make 1720.32 output samples, so the converter stops between two output instants.
  // The reset must clear that position as well as the filter history for the runs to match
  // exactly.
  convert_tone(used, -9000.0, 7);
  used.reset();
  const auto b = convert_tone(used, 2000.0, 12);

  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) ASSERT_EQ(a[k], b[k]) << k;
}

}  // namespace
}  // namespace tamrix::dsp
