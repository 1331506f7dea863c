/*
 * Feeds synthetic baseband signals through the demodulator one mode at a time and measures what
 * comes out: tone amplitude, pitch, noise, lock and stereo state. Most tests build a signal, pass
 * it through run(), which processes it in place block by block and gathers the valid samples, and
 * then measure the result. Where filters or loops need time to settle, last() restricts the
 * measurement to the end of the output. A demodulator keeps its state between calls, so tests that
 * compare settings or starting conditions use separate instances.
 */
#include "tamrix/dsp/rx/demodulator.hpp"

#include <gtest/gtest.h>

#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

using testing::kTwoPi;

// Runs a demodulator over a signal in blocks of 1024 and returns the output samples.
std::vector<Complex> run(Demodulator& d, std::vector<Complex> in, std::size_t block = 1024) {
  std::vector<Complex> out;
  for (std::size_t off = 0; off < in.size(); off += block) {
    // The final block may be shorter: 48000 samples make 46 blocks of 1024 and one of 896.
    std::span<Complex> b(in.data() + off, std::min(block, in.size() - off));
    d.process(b);
    // The output overwrites the start of the block and can be shorter than the input. Wide FM
    // turns 1024 samples into 256, and the rest of the block must not be collected.
    const std::size_t n = d.output_len(b.size());
    out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

// Returns a view, so the vector has to be a named one that outlives it, and n must not exceed its
// size or the subtraction wraps.
std::span<const Complex> last(const std::vector<Complex>& v, std::size_t n) { return {v.data() + v.size() - n, n}; }

// A frequency-modulated carrier: instantaneous frequency dev_hz * m(t).
template <class Mod>
std::vector<Complex> fm_signal(double fs, std::size_t n, double dev_hz, Mod m) {
  std::vector<Complex> v(n);
  double ph = 0.3;
  for (std::size_t i = 0; i < n; ++i) {
    ph += kTwoPi * dev_hz * m(static_cast<double>(i) / fs) / fs;
    // Wrapping to within half a turn of zero leaves the signal unchanged and keeps the phase
    // small, so a long signal loses no precision.
    ph = std::remainder(ph, kTwoPi);
    v[i] = std::polar(1.0, ph);
  }
  return v;
}

TEST(Demodulator, UsbToneBecomesRealAudio) {
  Demodulator d(Mode::USB, 48000);
  const auto out = run(d, testing::complex_tone(1000, 48000, 48000));
  for (const auto& s : out) ASSERT_EQ(s.imag(), 0.0);
  EXPECT_NEAR(testing::zero_crossing_frequency(out, 48000), 1000.0, 0.5);
  EXPECT_NEAR(testing::real_tone_amplitude(out, 1000, 48000), 1.0, 1e-6);
}

TEST(Demodulator, CwCarriersGiveThePitchOnBothSides) {
  for (Mode m : {Mode::CWU, Mode::CWL}) {
    Demodulator d(m, 48000);
    // The sign has to be checked here, because the pitch measured from zero crossings is 600 Hz
    // for either direction of shift.
    EXPECT_EQ(d.bfo_hz(), m == Mode::CWU ? 600.0 : -600.0);
    // A constant is a carrier at 0 Hz, so the audible tone comes entirely from the oscillator.
    const auto out = run(d, std::vector<Complex>(48000, Complex(0.5, 0.0)));
    EXPECT_NEAR(testing::zero_crossing_frequency(out, 48000), 600.0, 0.5) << int(m);
    EXPECT_NEAR(testing::real_tone_amplitude(out, 600, 48000), 0.5, 1e-3);
  }
  Demodulator usb(Mode::USB, 48000);
  EXPECT_EQ(usb.bfo_hz(), 0.0);
}

TEST(Demodulator, FmDeviationOfFiveKilohertzGivesUnitAudio) {
  Demodulator d(Mode::FM, 48000);
  const auto sig = fm_signal(48000, 48000, 5000, [](double t) { return std::sin(kTwoPi * 1000 * t); });
  const auto out = run(d, sig);
  EXPECT_NEAR(testing::real_tone_amplitude(last(out, 24000), 1000, 48000), 1.0, 0.02);
  for (const auto& s : out) ASSERT_EQ(s.imag(), 0.0);
  // A clean signal leaves little above the voice band.
  EXPECT_LT(d.noise_rms() / std::max(d.signal_rms(), 1e-12), 0.1);

  Demodulator quiet(Mode::FM, 48000);
  // A carrier of constant phase has no frequency deviation at all, so the noise level can be
  // compared with exactly zero.
  run(quiet, std::vector<Complex>(9600, Complex(1, 0)));
  EXPECT_EQ(quiet.noise_rms(), 0.0);

  Demodulator noisy(Mode::FM, 48000);
  run(noisy, testing::random_complex(48000, 5));
  EXPECT_GT(noisy.noise_rms() / std::max(noisy.signal_rms(), 1e-12), 0.5);
}

TEST(Demodulator, FmDeemphasisCutsTreble) {
  Demodulator flat(Mode::FM, 48000), deemph(Mode::FM, 48000);
  deemph.set_fm_deemphasis(Deemphasis::Us75);
  const auto sig = fm_signal(48000, 48000, 3000, [](double t) { return std::sin(kTwoPi * 3000 * t); });
  const auto a = run(flat, sig), b = run(deemph, sig);
  const double ga = testing::real_tone_amplitude(last(a, 24000), 3000, 48000);
  const double gb = testing::real_tone_amplitude(last(b, 24000), 3000, 48000);
  // 75 us: corner at 2122 Hz, about -4.8 dB at 3 kHz.
  EXPECT_NEAR(testing::db(gb / ga), -4.8, 0.6);
}

TEST(Demodulator, SamPullsInAFiftyHertzOffsetAndRemovesDc) {
  Demodulator d(Mode::SAM, 48000);
  std::vector<Complex> sig(96000);
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    // The envelope is a carrier of 1 plus a tone of 0.5, turning at 50 Hz from a phase of 1
    // radian. After lock the tone should remain at 0.5 and the carrier's constant 1 should be
    // gone.
    sig[i] = (1.0 + 0.5 * std::sin(kTwoPi * 1000 * t)) * std::polar(1.0, kTwoPi * 50 * t + 1.0);
  }
  const auto out = run(d, sig);
  // The loop frequency is in radians per sample: 50 Hz is about 0.00654, and the tolerance of one
  // percent is 0.5 Hz.
  EXPECT_NEAR(d.pll_freq(), kTwoPi * 50 / 48000, 0.01 * kTwoPi * 50 / 48000);
  const auto tail = last(out, 24000);
  EXPECT_NEAR(testing::real_tone_amplitude(tail, 1000, 48000), 0.5, 0.01);
  double mean = 0.0;
  for (const auto& s : tail) mean += s.real();
  // The tail holds 500 whole cycles of the tone, which average to zero, so the mean shows just the
  // remaining DC.
  EXPECT_LT(std::abs(mean / 24000.0), 0.01);
}

TEST(Demodulator, AmIsTheMagnitudeOverBlocksOfAnyLength) {
  const auto in = testing::random_complex(37, 5);
  // The lengths include ones that are no multiple of 4 or 8, so a loop working in groups must also
  // get its remainder right, such as 13 = 8 + 4 + 1.
  for (std::size_t n : {1u, 4u, 8u, 13u, 37u}) {
    Demodulator am(Mode::AM, 48000);
    std::vector<Complex> v(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    am.process(v);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(v[i].real(), std::abs(in[i]), 1e-15 * std::abs(in[i])) << n << " " << i;
      EXPECT_EQ(v[i].imag(), 0.0);
    }
  }
}

TEST(Demodulator, AmSpecAndTune) {
  Demodulator am(Mode::AM, 48000), spec(Mode::SPEC, 48000), tune(Mode::TUNE, 48000);
  std::vector<Complex> v{{3, 4}, {-1, 0}, {0, -2}};
  auto a = v, s = v, t = v;
  am.process(a);
  spec.process(s);
  tune.process(t);
  // The inputs have whole-number magnitudes, such as 5 for (3, 4), so exact comparison works. SPEC
  // leaves its block as it was and TUNE silences it.
  EXPECT_EQ(a, (std::vector<Complex>{{5, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(s, v);
  EXPECT_EQ(t, std::vector<Complex>(3));
}

// Wide FM at 192 kHz, +-75 kHz full deviation: multiplex = pilot * cos(psi) - side * sin(1 kHz)
// * sin(2 psi). The phase is the exact integral of the multiplex, as a transmitter makes it; a
// running sum at 192 kHz would be the discriminator's own inverse and hide the droop it gives
// the 38 kHz subcarrier.
std::vector<Complex> wfm_signal(std::size_t n, double pilot, double side, std::size_t start = 0) {
  const double wp = kTwoPi * 19000, wa = kTwoPi * 1000, lo = 2 * wp - wa, hi = 2 * wp + wa;
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(start + i) / 192000.0;
    // The product of the two sines is half the difference of cosines at 37 and 39 kHz, and each
    // term is integrated in closed form. Time counts from start, so successive calls continue one
    // signal without a phase jump.
    const double integral = pilot * std::sin(wp * t) / wp - side * 0.5 * (std::sin(lo * t) / lo - std::sin(hi * t) / hi);
    v[i] = std::polar(1.0, std::remainder(0.3 + kTwoPi * 75000 * integral, kTwoPi));
  }
  return v;
}

TEST(Demodulator, WfmMonoWithoutPilotHasNoDifference) {
  Demodulator d(Mode::WFM, 192000);
  EXPECT_EQ(d.output_len(1024), 256u);
  const auto sig = fm_signal(192000, 96000, 75000, [](double t) { return 0.5 * std::sin(kTwoPi * 1000 * t); });
  const auto out = run(d, sig);
  EXPECT_EQ(out.size(), 96000u / 4);
  EXPECT_FALSE(d.stereo_detected());
  EXPECT_EQ(d.stereo_blend(), 0.0);
  for (const auto& s : out) ASSERT_EQ(s.imag(), 0.0);
  EXPECT_GT(testing::real_tone_amplitude(last(out, 12000), 1000, 48000), 0.4);
}

TEST(Demodulator, WfmStereoDetectorFollowsThePilotWithHysteresis) {
  // Pilot level is half the pilot's share of the deviation: 0.1 -> 0.05, 0.028 -> 0.014,
  // 0.016 -> 0.008.
  Demodulator d(Mode::WFM, 192000);
  // With 75 us de-emphasis the 1 kHz difference tone would drop from 0.3 to about 0.27, outside
  // the tolerance below.
  d.set_wfm_deemphasis(Deemphasis::Off);
  std::size_t t = 0;
  auto feed = [&](std::size_t n, double pilot, double side) {
    auto out = run(d, wfm_signal(n, pilot, side, t));
    t += n;
    return out;
  };
  feed(4800, 0.1, 0.0);  // 25 ms: the 50 ms attack has not reached one half yet
  EXPECT_FALSE(d.stereo_detected());
  feed(19200 - 4800, 0.1, 0.0);  // 100 ms
  EXPECT_TRUE(d.stereo_detected());
  feed(192000 - 19200, 0.1, 0.0);
  EXPECT_NEAR(d.pilot_level(), 0.05, 0.003);
  const auto stereo = feed(192000, 0.1, 0.3);
  EXPECT_GT(d.stereo_blend(), 0.99);
  // The difference channel carries the side signal; the sum stays empty.
  EXPECT_NEAR(testing::real_tone_amplitude(last(stereo, 12000), 1000, 48000), 0.0, 0.01);
  // The difference channel is in the imaginary part. Correlating with both cosine and sine makes
  // the amplitude independent of the tone's phase, and 12000 samples are 250 whole cycles, so the
  // sum has no leftover.
  double q = 0.0;
  {
    const auto tail = last(stereo, 12000);
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const double ph = kTwoPi * 1000 * static_cast<double>(i) / 48000.0;
      re += tail[i].imag() * std::cos(ph);
      im += tail[i].imag() * std::sin(ph);
    }
    q = 2.0 * std::hypot(re, im) / static_cast<double>(tail.size());
  }
  EXPECT_NEAR(q, 0.3, 0.01);

  feed(192000, 0.028, 0.0);  // between the thresholds: stays on
  EXPECT_TRUE(d.stereo_detected());
  feed(192000, 0.016, 0.0);  // below 0.011: releases
  EXPECT_FALSE(d.stereo_detected());

  // The same pilot of 0.028 kept the other detector on. Starting from off it must stay off, so the
  // history decides between the thresholds.
  Demodulator fresh(Mode::WFM, 192000);
  run(fresh, wfm_signal(192000, 0.028, 0.0));  // between the thresholds: never switches on
  EXPECT_FALSE(fresh.stereo_detected());
  EXPECT_EQ(fresh.stereo_blend(), 0.0);
}

TEST(Demodulator, SampleRateChangeRecomputesTheBfo) {
  Demodulator d(Mode::CWU, 48000);
  d.set_bfo_hz(700);
  EXPECT_DOUBLE_EQ(d.bfo_increment(), 700 * kTwoPi / 48000);
  d.set_sample_rate(96000);
  // The pitch is kept in hertz and the step derived from it: doubling the rate halves the step. A
  // stale step would sound at 1400 Hz.
  EXPECT_DOUBLE_EQ(d.bfo_increment(), 700 * kTwoPi / 96000);
  const auto out = run(d, std::vector<Complex>(96000, Complex(1, 0)));
  EXPECT_NEAR(testing::zero_crossing_frequency(out, 96000), 700.0, 0.5);
}

TEST(DemodulatorDeathTest, RefusesAnUnknownMode) {
  // The cast forces the first value past the valid range of 0 to 13. The constructor must end the
  // process with this text, which the death test checks in a child process.
  EXPECT_DEATH(Demodulator(static_cast<Mode>(14), 48000), "fourteen modes");
}

}  // namespace
}  // namespace tamrix::dsp
