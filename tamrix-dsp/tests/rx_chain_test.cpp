/*
 * Checks the receive chain both as a bare list of stages and inside a full receiver that holds the
 * stored settings and an optional rate converter. IQ passes through the converter, if there is
 * one, and then through the chain; each works in place and returns how many samples are valid,
 * which can be fewer than went in. Settings are written to the receiver's fields and reach the
 * stages through apply_settings() or rebuild(). Filters, gain control and squelch keep their state
 * between blocks, so the signal tests feed a continuous stream and measure only its settled end.
 */
#include "tamrix/dsp/rx/rx_chain.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "tamrix/base/log.hpp"
#include "tamrix/dsp/nr/nr_block.hpp"
#include "tamrix/dsp/primitives/bandpass.hpp"
#include "tamrix/dsp/rx/agc.hpp"
#include "tamrix/dsp/rx/demodulator.hpp"
#include "tamrix/dsp/rx/front_stages.hpp"
#include "tamrix/dsp/rx/squelch.hpp"
#include "tamrix/dsp/rx/tone_stages.hpp"
#include "test_signals.hpp"

namespace tamrix::dsp {
namespace {

using testing::kTwoPi;

TEST(RxChain, TwelveStagesInOrderForEveryMode) {
  // Ten of the twelve stages share one name, so names can't prove the order. The casts below pin
  // the type at each position.
  const std::vector<std::string_view> names{"Unnamed", "Unnamed", "BPF",     "Unnamed", "Unnamed", "Squelch",
                                            "Unnamed", "Unnamed", "Unnamed", "Unnamed", "Unnamed", "Unnamed"};
  for (Mode m : types::all_variants<Mode>()) {
    RxChain chain(m, 48000, 1024);
    ASSERT_EQ(chain.blocks().size(), 12u);
    EXPECT_EQ(chain.sample_rate(), 48000u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(chain.blocks()[i]->name(), names[i]) << int(m) << " " << i;
    const auto& b = chain.blocks();
    EXPECT_TRUE(dynamic_cast<const FreqShift*>(b[0].get()));
    EXPECT_TRUE(dynamic_cast<const NoiseBlanker*>(b[1].get()));
    EXPECT_TRUE(dynamic_cast<const BandPassFilter*>(b[2].get()));
    EXPECT_TRUE(dynamic_cast<const LevelMeter*>(b[3].get()));
    EXPECT_TRUE(dynamic_cast<const Demodulator*>(b[4].get()));
    EXPECT_TRUE(dynamic_cast<const Squelch*>(b[5].get()));
    EXPECT_TRUE(dynamic_cast<const Agc*>(b[6].get()));
    EXPECT_TRUE(dynamic_cast<const NrBlock*>(b[7].get()));
    EXPECT_TRUE(dynamic_cast<const AutoNotch*>(b[8].get()));
    EXPECT_TRUE(dynamic_cast<const RxEq*>(b[9].get()));
    EXPECT_TRUE(dynamic_cast<const SuperhetEmulator*>(b[10].get()));
    EXPECT_TRUE(dynamic_cast<const OutputGain*>(b[11].get()));
  }
}

TEST(RxChain, InitialValuesFollowTheModeAndRate) {
  RxChain usb(Mode::USB, 48000, 1024);
  const auto* bpf = find_stage<BandPassFilter>(usb.blocks());
  EXPECT_EQ(bpf->low_hz(), 150.0);
  EXPECT_EQ(bpf->high_hz(), 2850.0);
  // The filter length grows with the rate: 2048 taps at 48 kHz and 8192 at 192 kHz both span about
  // 42.7 ms.
  EXPECT_EQ(bpf->num_taps(), 2048u);
  EXPECT_EQ(bpf->block_size(), 1024u);

  RxChain wfm(Mode::WFM, 192000, 1024);
  bpf = find_stage<BandPassFilter>(wfm.blocks());
  EXPECT_EQ(bpf->low_hz(), -110000.0);
  EXPECT_EQ(bpf->high_hz(), 110000.0);
  EXPECT_EQ(bpf->num_taps(), 8192u);

  for (Mode m : types::all_variants<Mode>()) {
    RxChain c(m, 48000, 256);
    // The two CW modes differ only in the sign of the beat oscillator; every other mode leaves it
    // at zero.
    const double want = m == Mode::CWL ? -600.0 : m == Mode::CWU ? 600.0 : 0.0;
    EXPECT_EQ(find_stage<Demodulator>(c.blocks())->bfo_hz(), want) << int(m);
    const auto* sq = find_stage<Squelch>(c.blocks());
    EXPECT_EQ(sq->fm(), m == Mode::FM);
    EXPECT_EQ(sq->allowed(), !(m == Mode::DIGL || m == Mode::DIGU || m == Mode::DRM || m == Mode::SPEC || m == Mode::TUNE));
    const auto* agc = find_stage<Agc>(c.blocks());
    EXPECT_EQ(agc->mode(), AgcMode::Medium);
    // 960 samples are 20 ms at 48 kHz. In a bare chain this holds for the CW modes too; their zero
    // look-ahead is checked further down, after settings have been applied.
    EXPECT_EQ(agc->lookahead_samples(), 960u);
  }
}

TEST(RxChain, BuildingLogsTheNoiseReductionLine) {
  // The sink has to exist before the chain, since the line is logged during construction.
  tamrix::log::CaptureSink cap("info");
  RxChain chain(Mode::AM, 48000, 512);
  bool found = false;
  for (const auto& r : cap.entries())
    if (r.target == "tamrix_dsp::nr" && r.message == "NrBlock: initialized with 'neural-nr' feature ENABLED") found = true;
  EXPECT_TRUE(found);
}

TEST(RxChain, AccessorsFindTheirStages) {
  RxChain empty;
  // With no gain stage in the list the accessor reports 0 dB, the same as a gain of 1, and the
  // setter below has to cope with finding no stage.
  EXPECT_EQ(RxChain::agc_gain_db(empty.blocks()), 0.0);
  RxChain::set_freq_shift(empty.blocks(), 100.0);  // nothing to do

  RxChain chain(Mode::USB, 48000, 1024);
  EXPECT_EQ(RxChain::agc_gain_db(chain.blocks()), 0.0);  // gain 1
  RxChain::set_freq_shift(chain.blocks(), 1200.0);
  const auto* fs = find_stage<FreqShift>(chain.blocks());
  EXPECT_EQ(fs->offset_hz(), 1200.0);
  // The increment is in radians per sample: 2π · 1200 / 48000 ≈ 0.157.
  EXPECT_DOUBLE_EQ(fs->increment(), 1200.0 * kTwoPi / 48000.0);

  // A weak constant signal gives the gain control a reason to leave 1, so the decibel conversion
  // is checked on a value other than zero.
  std::vector<Complex> v(4096, Complex(1e-3, 0));
  chain.process(v);
  const auto* agc = find_stage<Agc>(chain.blocks());
  EXPECT_DOUBLE_EQ(RxChain::agc_gain_db(chain.blocks()), 20.0 * std::log10(agc->gain()));
}

TEST(RealParts, ToFloat) {
  const std::vector<Complex> v{{0.5, 9}, {-1.25, 3}};
  // The values are exact in binary, so float equality is valid. The imaginary parts must leave no
  // trace.
  EXPECT_EQ(real_parts_to_f32(v), (std::vector<float>{0.5f, -1.25f}));
  EXPECT_TRUE(real_parts_to_f32({}).empty());
}

// One row of the table: the mode asked for and the input rate, then the mode, converter factor and
// chain rate that must result.
struct RateCase {
  Mode mode;
  std::uint32_t input;
  Mode effective;
  std::uint64_t factor;  // 0: no converter
  std::uint32_t chain_rate;
};

TEST(FullRxChain, RebuildRateTable) {
  // Wide FM needs a 192 kHz chain and falls back to FM below that: 96 kHz is halved to 48 kHz and
  // runs as FM. Factors are whole numbers, so the chain rate isn't always 48 kHz: 250000 / 5 =
  // 50000. A rate of 44100 is used as it is, and a rate of 0 must build without a converter.
  const RateCase cases[] = {
      {Mode::WFM, 96000, Mode::FM, 2, 48000},   {Mode::WFM, 384000, Mode::WFM, 2, 192000},
      {Mode::WFM, 192000, Mode::WFM, 0, 192000}, {Mode::USB, 48000, Mode::USB, 0, 48000},
      {Mode::WFM, 48000, Mode::FM, 0, 48000},   {Mode::AM, 2400000, Mode::AM, 50, 48000},
      {Mode::USB, 384000, Mode::USB, 8, 48000}, {Mode::CWU, 0, Mode::CWU, 0, 0},
      {Mode::AM, 44100, Mode::AM, 0, 44100},    {Mode::LSB, 250000, Mode::LSB, 5, 50000},
  };
  for (const auto& c : cases) {
    FullRxChain rx(c.mode, c.input, 256);
    EXPECT_EQ(rx.effective_mode, c.effective) << c.input;
    EXPECT_EQ(rx.ddc.has_value(), c.factor != 0) << c.input;
    // The factor is only read if a converter exists; its absence has already been checked against
    // factor 0.
    if (rx.ddc) {
      EXPECT_EQ(rx.ddc->factor(), c.factor) << c.input;
    }
    EXPECT_EQ(rx.chain_rate, c.chain_rate) << c.input;
    EXPECT_EQ(rx.chain.sample_rate(), c.chain_rate) << c.input;
    EXPECT_EQ(find_stage<Demodulator>(rx.chain.blocks())->mode(), c.effective);
  }
}

TEST(FullRxChain, WideFmRunsTheStagesAfterTheDemodulatorAtAQuarterInStereo) {
  FullRxChain rx(Mode::WFM, 384000, 512);
  // 384 kHz is halved by the converter to 192 kHz, at which the demodulator works. It hands on one
  // sample in four, so the later stages must be set to 48 kHz or their time constants and filters
  // would be off by that factor.
  EXPECT_EQ(find_stage<Demodulator>(rx.chain.blocks())->sample_rate(), 192000u);
  EXPECT_EQ(find_stage<Agc>(rx.chain.blocks())->sample_rate(), 48000.0);
  EXPECT_EQ(find_stage<Squelch>(rx.chain.blocks())->sample_rate(), 48000u);
  EXPECT_EQ(find_stage<NrBlock>(rx.chain.blocks())->sample_rate(), 48000u);
  EXPECT_EQ(find_stage<RxEq>(rx.chain.blocks())->sample_rate(), 48000u);
  EXPECT_TRUE(find_stage<RxEq>(rx.chain.blocks())->has_second_channel());
  EXPECT_TRUE(find_stage<AutoNotch>(rx.chain.blocks())->stereo());
  // Stages before the demodulator keep the chain rate.
  EXPECT_EQ(find_stage<FreqShift>(rx.chain.blocks())->sample_rate(), 192000u);

  // Leaving WFM: a rebuild in FM turns stereo off again.
  rx.requested_mode = Mode::FM;
  // Writing requested_mode alone changes nothing in the stages; the rebuild carries it over.
  // Stages are looked up again afterwards rather than through earlier pointers.
  RxChain::rebuild(rx);
  EXPECT_FALSE(find_stage<RxEq>(rx.chain.blocks())->has_second_channel());
  EXPECT_EQ(find_stage<Agc>(rx.chain.blocks())->sample_rate(), 48000.0);
}

TEST(FullRxChain, CwBfoSignFollowsTheMode) {
  FullRxChain cwl(Mode::CWL, 48000, 256);
  cwl.cw_pitch_hz = 700;
  // Pushes the stored fields into the existing stages without building a new chain.
  RxChain::apply_settings(cwl);
  EXPECT_EQ(find_stage<Demodulator>(cwl.chain.blocks())->bfo_hz(), -700.0);
  EXPECT_EQ(find_stage<Demodulator>(cwl.chain.blocks())->cw_pitch_hz(), 700.0);
  EXPECT_DOUBLE_EQ(find_stage<Demodulator>(cwl.chain.blocks())->bfo_increment(), -700.0 * kTwoPi / 48000.0);

  FullRxChain cwu(Mode::CWU, 48000, 256);
  // The sign of the stored pitch is ignored: -700 still gives +700 here, because the mode alone
  // decides on which side the oscillator lies.
  cwu.cw_pitch_hz = -700;
  RxChain::apply_settings(cwu);
  EXPECT_EQ(find_stage<Demodulator>(cwu.chain.blocks())->bfo_hz(), 700.0);
  // CW timing: no look-ahead.
  EXPECT_TRUE(find_stage<Agc>(cwu.chain.blocks())->cw_timing());
  EXPECT_EQ(find_stage<Agc>(cwu.chain.blocks())->lookahead_samples(), 0u);

  FullRxChain usb(Mode::USB, 48000, 256);
  usb.cw_pitch_hz = 700;
  RxChain::apply_settings(usb);
  // The pitch setting stays without effect on the oscillator outside CW.
  EXPECT_EQ(find_stage<Demodulator>(usb.chain.blocks())->bfo_hz(), 0.0);
  EXPECT_FALSE(find_stage<Agc>(usb.chain.blocks())->cw_timing());
}

TEST(FullRxChain, StoredSettingsSurviveARebuild) {
  FullRxChain rx(Mode::USB, 48000, 1024);
  rx.filter_low_hz = 300;
  rx.filter_high_hz = 2400;
  rx.superhet_enabled = true;
  rx.superhet_strength = 3.0;
  rx.squelch_enabled = true;
  rx.squelch_level = 0.4;
  rx.deemphasis = Deemphasis::Us75;
  // The new rate calls for a converter that wasn't there before: 192000 / 4 = 48000. The settings
  // above must survive the change.
  rx.input_rate = 192000;
  RxChain::rebuild(rx);
  const auto& b = rx.chain.blocks();
  EXPECT_EQ(find_stage<BandPassFilter>(b)->low_hz(), 300.0);
  EXPECT_EQ(find_stage<BandPassFilter>(b)->high_hz(), 2400.0);
  EXPECT_TRUE(find_stage<SuperhetEmulator>(b)->enabled());
  // The stored 3.0 reaches the stage limited to 1.0.
  EXPECT_EQ(find_stage<SuperhetEmulator>(b)->strength(), 1.0);
  EXPECT_TRUE(find_stage<Squelch>(b)->active());
  EXPECT_EQ(find_stage<Squelch>(b)->level(), 0.4);
  EXPECT_EQ(find_stage<Demodulator>(b)->fm_deemphasis(), Deemphasis::Us75);
  ASSERT_TRUE(rx.ddc.has_value());
  EXPECT_EQ(rx.ddc->factor(), 4u);
}

// Runs IQ at the input rate through the converter and the chain in blocks of `block`.
std::vector<Complex> run_full(FullRxChain& rx, const std::vector<Complex>& iq, std::size_t block) {
  std::vector<Complex> audio;
  std::vector<Complex> buf;
  // The last block may be shorter than the others. State stays in rx, so a second call with the
  // same receiver continues the stream.
  for (std::size_t off = 0; off < iq.size(); off += block) {
    buf.assign(iq.begin() + static_cast<std::ptrdiff_t>(off),
               iq.begin() + static_cast<std::ptrdiff_t>(std::min(iq.size(), off + block)));
    std::size_t n = buf.size();
    // The converter writes its output over the start of the buffer. Samples from n on are stale,
    // so only the first n go to the chain.
    if (rx.ddc) n = rx.ddc->process(buf, buf);
    // The count is taken again because wide FM returns fewer samples than it was given.
    n = rx.chain.process(std::span<Complex>(buf.data(), n));
    audio.insert(audio.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return audio;
}

TEST(FullRxChain, UsbThroughTheWholeChainGivesTheToneAtTheAgcTarget) {
  FullRxChain rx(Mode::USB, 48000, 1024);
  const auto iq = testing::complex_tone(1000, 48000, 48000 * 3, 1e-3);
  const auto audio = run_full(rx, iq, 1024);
  ASSERT_EQ(audio.size(), iq.size());
  std::span<const Complex> tail(audio.data() + audio.size() - 48000, 48000);
  EXPECT_NEAR(testing::zero_crossing_frequency(tail, 48000), 1000.0, 0.5);
  // 0.2512 is 10^(-12/20), a level of -12 dB. Lifting the tone from 1e-3 takes a gain of about
  // 251, or 48 dB, and only the last of three seconds is measured so that the gain has settled.
  EXPECT_NEAR(testing::real_tone_amplitude(tail, 1000, 48000), 0.2512, 0.01);
  // A mono mode must leave the imaginary part exactly zero, as wide FM uses it for the difference
  // channel.
  for (const auto& s : tail) ASSERT_EQ(s.imag(), 0.0);
}

TEST(FullRxChain, AmAtOneNinetyTwoKilohertzThroughConverterAndChain) {
  FullRxChain rx(Mode::AM, 192000, 256);
  std::vector<Complex> iq(192000 * 2);
  for (std::size_t i = 0; i < iq.size(); ++i) {
    const double t = static_cast<double>(i) / 192000.0;
    // The carrier has a fixed phase of 0.7 rad, so a demodulator that took the real part instead
    // of the envelope would give a wrong level.
    iq[i] = 0.01 * (1.0 + 0.5 * std::sin(kTwoPi * 1000 * t)) * std::polar(1.0, 0.7);
  }
  const auto audio = run_full(rx, iq, 1024);
  ASSERT_EQ(audio.size(), iq.size() / 4);
  std::span<const Complex> tail(audio.data() + audio.size() - 24000, 24000);
  // The envelope peak (1.5 x carrier) is held at the target; the 1 kHz tone is a third of it.
  EXPECT_NEAR(testing::real_tone_amplitude(tail, 1000, 48000), 0.2512 / 3.0, 0.006);
}

TEST(FullRxChain, FmSquelchThroughTheChainClosesOnNoiseAndOpensOnACarrier) {
  FullRxChain rx(Mode::FM, 48000, 1024);
  rx.squelch_enabled = true;
  rx.squelch_level = 0.5;
  RxChain::apply_settings(rx);
  const auto* sq = find_stage<Squelch>(rx.chain.blocks());

  const auto noise = run_full(rx, testing::random_complex(48000, 11, 0.1), 1024);
  EXPECT_FALSE(sq->is_open());
  std::span<const Complex> muted(noise.data() + noise.size() - 4800, 4800);
  // A closed squelch must give exact zeros, not just a low level.
  for (const auto& s : muted) ASSERT_EQ(s, Complex{});

  std::vector<Complex> carrier(48000);
  double ph = 0.0;
  for (std::size_t i = 0; i < carrier.size(); ++i) {
    // The phase is the running sum of the frequency deviation, wrapped to ±π so that it stays
    // small and accurate. The tone swings the carrier by ±3 kHz.
    ph = std::remainder(ph + kTwoPi * 3000 * std::sin(kTwoPi * 1000 * static_cast<double>(i) / 48000) / 48000, kTwoPi);
    carrier[i] = std::polar(0.1, ph);
  }
  // The same receiver goes on from the noise, so the squelch has to open from its closed state.
  const auto audio = run_full(rx, carrier, 1024);
  EXPECT_TRUE(sq->is_open());
  std::span<const Complex> tail(audio.data() + audio.size() - 24000, 24000);
  EXPECT_NEAR(testing::zero_crossing_frequency(tail, 48000), 1000.0, 1.0);
}

// A carrier with no modulation (a station keyed before it speaks, or pausing between words)
// leaves little noise and little output: it opens the squelch and keeps it open.
TEST(FullRxChain, FmSquelchOpensOnAQuietCarrierAndStaysOpenInPauses) {
  struct Case {
    const char* name;
    double noise;     // per component, against a carrier of 0.1
    bool modulated;   // a 1 kHz tone at 3 kHz deviation first, then the plain carrier
  };
  for (const Case& c : {Case{"clean", 0.0, false}, Case{"a little noise", 0.01, false}, Case{"pause", 0.01, true}}) {
    FullRxChain rx(Mode::FM, 48000, 1024);
    rx.squelch_enabled = true;
    rx.squelch_level = 0.5;
    RxChain::apply_settings(rx);
    const auto* sq = find_stage<Squelch>(rx.chain.blocks());
    // Noise closes the squelch first; otherwise an initially open one could pass without ever
    // detecting the carrier.
    run_full(rx, testing::random_complex(48000, 11, 0.1), 1024);
    ASSERT_FALSE(sq->is_open()) << c.name;

    const auto noise = testing::random_complex(96000, 12, c.noise > 0 ? c.noise : 1.0);
    std::vector<Complex> iq(96000);
    double ph = 0.0;
    for (std::size_t i = 0; i < iq.size(); ++i) {
      // In the modulated case the deviation drops to zero after one second. The phase carries on
      // from its last value, so the pause begins without a jump that could look like noise.
      const double dev = c.modulated && i < 48000 ? 3000 * std::sin(kTwoPi * 1000 * static_cast<double>(i) / 48000) : 0.0;
      ph = std::remainder(ph + kTwoPi * dev / 48000, kTwoPi);
      iq[i] = std::polar(0.1, ph) + (c.noise > 0 ? noise[i] : Complex{});
    }
    bool closed = false;  // at any block after the first half second
    // One block per call, so that the squelch can be looked at between blocks and a brief closure
    // isn't missed.
    for (std::size_t off = 0; off + 1024 <= iq.size(); off += 1024) {
      run_full(rx, std::vector<Complex>(iq.begin() + static_cast<std::ptrdiff_t>(off),
                                        iq.begin() + static_cast<std::ptrdiff_t>(off + 1024)),
               1024);
      // The first block checked starts at sample 24576. In the modulated case this covers the
      // tone, the change to the plain carrier and the pause.
      if (off >= 24000 && !sq->is_open()) closed = true;
    }
    EXPECT_TRUE(sq->is_open()) << c.name;
    EXPECT_FALSE(closed) << c.name;
  }
}

TEST(FullRxChain, WideFmAt384KilohertzGivesStereoPairsAt48) {
  FullRxChain rx(Mode::WFM, 384000, 512);
  std::vector<Complex> iq(384000);
  double ph = 0.0;
  for (std::size_t i = 0; i < iq.size(); ++i) {
    const double t = static_cast<double>(i) / 384000.0;
    ph = std::remainder(ph + kTwoPi * 75000 * 0.5 * std::sin(kTwoPi * 1000 * t) / 384000.0, kTwoPi);
    iq[i] = std::polar(0.1, ph);
  }
  const auto audio = run_full(rx, iq, 1024);
  // One output sample for eight inputs: 2 from the converter times 4 after the demodulator. A
  // stereo pair is one complex sample, so stereo doesn't change the count.
  EXPECT_EQ(audio.size(), iq.size() / 8);
  std::span<const Complex> tail(audio.data() + audio.size() - 12000, 12000);
  EXPECT_NEAR(testing::zero_crossing_frequency(tail, 48000), 1000.0, 1.0);
  EXPECT_GT(testing::real_tone_amplitude(tail, 1000, 48000), 0.2);
}

// Broadcast stereo at full deviation (+-75 kHz): 90 % programme, 10 % pilot, the difference on
// the 38 kHz subcarrier locked to the pilot. Only the left (or right) channel carries a tone.
// The phase is the exact integral of the multiplex, as a transmitter makes it: a running sum at
// the sample rate would be the very inverse of the discriminator and hide its response.
std::vector<Complex> stereo_multiplex(double fs, std::size_t n, double tone_hz, double left, double right) {
  // The difference signal is a product of sines, which splits into two sidebands around 38 kHz. A
  // 1 kHz tone puts lo at 37 kHz and hi at 39 kHz.
  const double wa = kTwoPi * tone_hz, wp = kTwoPi * 19000, lo = 2 * wp - wa, hi = 2 * wp + wa;
  // exp(j w t) for the four frequencies, each turned on by its one-sample step.
  Complex za(1.0), zp(1.0), zlo(1.0), zhi(1.0);
  const Complex ra = std::polar(1.0, wa / fs), rp = std::polar(1.0, wp / fs), rlo = std::polar(1.0, lo / fs),
                rhi = std::polar(1.0, hi / fs);
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Integrals of sin(wa t), sin(wa t) sin(2 wp t) and cos(wp t).
    const double sum = -za.real() / wa;
    // sin(a) · sin(b) = ½(cos(b - a) - cos(b + a)), and integrating each cosine divides its sine
    // by its own frequency.
    const double diff = 0.5 * (zlo.imag() / lo - zhi.imag() / hi);
    const double pilot = zp.imag() / wp;
    // With one channel at 1 the parts add up to at most 0.45 + 0.45 + 0.1 = 1, the full ±75 kHz.
    // The difference is subtracted because the pilot is a cosine: doubling its phase as a sine, wp
    // t + 90°, gives -sin(2 wp t). Flipping that sign would swap left and right.
    v[i] = std::polar(1.0, kTwoPi * 75000 * (0.45 * (left + right) * sum - 0.45 * (left - right) * diff + 0.1 * pilot));
    // The phasors advance after use, so sample 0 has phase 0.
    za *= ra;
    zp *= rp;
    zlo *= rlo;
    zhi *= rhi;
  }
  return v;
}

// Runs IQ through the chain in calls of 4096 chain-rate samples, as the radio feeds it.
std::vector<Complex> run_wide_fm(FullRxChain& rx, const std::vector<Complex>& in) {
  // Scaled by the factor so that the converter gives 4096 samples per call whatever the input
  // rate. A factor of 13 takes 53248 input samples.
  const std::size_t per_call = 4 * 1024 * (rx.ddc ? rx.ddc->factor() : 1);
  std::vector<Complex> audio, block;
  // A remainder shorter than a full call is dropped, so callers count from the end of the audio
  // actually returned.
  for (std::size_t off = 0; off + per_call <= in.size(); off += per_call) {
    block.assign(in.begin() + static_cast<std::ptrdiff_t>(off), in.begin() + static_cast<std::ptrdiff_t>(off + per_call));
    std::size_t n = rx.ddc ? rx.ddc->process(block, block) : block.size();
    n = rx.chain.process(std::span<Complex>(block.data(), n));
    audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return audio;
}

// The audio rate isn't always 48 kHz: 2.4 MHz / 13 / 4 is about 46154 Hz. Measuring at 48 kHz
// would look for the tone at the wrong frequency.
double audio_rate(const FullRxChain& rx) { return (rx.ddc ? rx.ddc->output_rate() : rx.input_rate) / 4.0; }

// Separation in dB of the wanted channel over the other, at the chain's audio output.
double stereo_separation(std::uint32_t rate, double tone_hz, bool left) {
  FullRxChain rx(Mode::WFM, rate, 1024);
  const auto audio = run_wide_fm(rx, stereo_multiplex(rate, 12 * rate / 10, tone_hz, left ? 1 : 0, left ? 0 : 1));
  // The last 0.4 s: pilot locked, stereo detected and blended in. Left = sum + difference.
  const double fa = audio_rate(rx);
  const auto tail = static_cast<std::size_t>(0.4 * fa);
  std::vector<Complex> l(tail), r(tail);
  for (std::size_t i = 0; i < tail; ++i) {
    const Complex x = audio[audio.size() - tail + i];
    l[i] = Complex(x.real() + x.imag(), 0.0);
    r[i] = Complex(x.real() - x.imag(), 0.0);
  }
  const double wanted = testing::real_tone_amplitude(left ? l : r, tone_hz, fa);
  const double other = testing::real_tone_amplitude(left ? r : l, tone_hz, fa);
  return testing::db(wanted / other);
}

// At every rate the radio delivers, the converter keeps the station's sidebands and the
// difference channel comes out at the sum's gain (2.4 MHz runs at 2.4 MHz / 13).
TEST(RxChain, WideFmStereoSeparatesAtFullDeviation) {
  for (std::uint32_t rate : {192000u, 384000u, 768000u, 1536000u, 2400000u})
    for (double f : {1000.0, 3000.0, 6000.0}) {
      // If the difference comes out at g times the sum, the separation is (1 + g) / (1 - g). 30 dB
      // is a ratio of 31.6, which needs g of at least about 0.94.
      EXPECT_GE(stereo_separation(rate, f, true), 30.0) << rate << " Hz in, left tone " << f;
      // Testing the right channel as well catches a swapped sign, which would make left and right
      // trade places.
      EXPECT_GE(stereo_separation(rate, f, false), 30.0) << rate << " Hz in, right tone " << f;
    }
}

// Wide FM's converter passes more of the band than the other modes' does; an equal-power
// station on the next channel (200 kHz away, +-75 kHz) must still stay out of the audio.
TEST(RxChain, WideFmRejectsTheNextChannel) {
  constexpr double fs = 768000, wa = kTwoPi * 1000, wb = kTwoPi * 1700;
  std::vector<Complex> iq(614400);
  for (std::size_t i = 0; i < iq.size(); ++i) {
    const double t = static_cast<double>(i) / fs;
    // The phase is the integral of 75000 · sin(wa t), hence the minus cosine over wa.
    const double wanted = -kTwoPi * 75000 * std::cos(wa * t) / wa;
    // The 200 kHz offset is reduced to a fraction of a cycle before it is multiplied by 2π, which
    // keeps the large phase accurate. The neighbour carries 1.7 kHz, so any leak is distinct from
    // the wanted 1 kHz.
    const double next = kTwoPi * std::remainder(200000 * t, 1.0) - kTwoPi * 75000 * std::cos(wb * t) / wb;
    iq[i] = std::polar(1.0, std::remainder(wanted, kTwoPi)) + std::polar(1.0, std::remainder(next, kTwoPi));
  }
  FullRxChain rx(Mode::WFM, 768000, 1024);
  const auto audio = run_wide_fm(rx, iq);
  // Least-squares fit of DC and the wanted tone over the last 0.2 s; the rest is noise and
  // distortion, the other station's tone included.
  const std::size_t n = 9600, start = audio.size() - n;
  double mean = 0.0, c = 0.0, q = 0.0;
  // 9600 samples are exactly 200 cycles of the tone at 48 kHz. Over whole cycles the mean, cosine
  // and sine are orthogonal, so these plain sums already are the least-squares fit; another length
  // would break that.
  for (std::size_t i = 0; i < n; ++i) mean += audio[start + i].real() / n;
  for (std::size_t i = 0; i < n; ++i) {
    const double ph = kTwoPi * 1000 * static_cast<double>(i) / 48000;
    c += 2 * (audio[start + i].real() - mean) * std::cos(ph) / n;
    q += 2 * (audio[start + i].real() - mean) * std::sin(ph) / n;
  }
  double residual = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double ph = kTwoPi * 1000 * static_cast<double>(i) / 48000;
    const double e = audio[start + i].real() - mean - c * std::cos(ph) - q * std::sin(ph);
    residual += e * e / n;
  }
  // hypot(c, q) is the tone's amplitude whatever its phase, and dividing by √2 gives its RMS. 50
  // dB lets the residual reach about 0.3 % of it.
  EXPECT_GE(testing::db(std::hypot(c, q) / std::sqrt(2.0) / std::sqrt(residual)), 50.0);
}

}  // namespace
}  // namespace tamrix::dsp
