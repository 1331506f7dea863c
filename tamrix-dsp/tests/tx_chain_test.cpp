// The transmit chain as a whole and the TxDsp processor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/bandpass.hpp"
#include "tamrix/dsp/tx/alc.hpp"
#include "tamrix/dsp/tx/cessb.hpp"
#include "tamrix/dsp/tx/compressor.hpp"
#include "tamrix/dsp/tx/leveler.hpp"
#include "tamrix/dsp/tx/modulator.hpp"
#include "tamrix/dsp/tx/stft_compressor.hpp"
#include "tamrix/dsp/tx/tx_chain.hpp"
#include "tamrix/dsp/tx/tx_eq.hpp"
#include "tamrix/dsp/tx/tx_mic.hpp"
#include "tx_signals.hpp"

namespace tamrix::dsp {
namespace {

using namespace txtest;
using mc = Mode;

constexpr std::size_t kBlock = 1024;

// Microphone tone through the chain block by block; returns the output after `skip` samples.
std::vector<Complex> run_chain(TxChain& chain, double f, double amplitude, std::size_t n, std::size_t skip) {
  // The samples past the last whole block would stay unprocessed in the result, so callers pass n
  // as a multiple of kBlock.
  auto v = mic_tone(f, n, amplitude);
  for (std::size_t i = 0; i + kBlock <= n; i += kBlock) chain.process(std::span(v).subspan(i, kBlock));
  // Dropping the first samples leaves out filter delay and settling: with n = 48 blocks and skip =
  // 16 blocks, 32 blocks or 32768 samples remain to be measured.
  return {v.begin() + std::ptrdiff_t(skip), v.end()};
}

TEST(TxChain, ThirteenStagesInOrder) {
  TxChain chain(mc::USB, 48000, kBlock);
  const char* names[] = {"MicMeter", "MicAutoGain", "Vox", "EQ", "BPF", "RealGainComp", "Leveler",
                         "StftCompressor", "Compressor", "ALC", "CESSB", "Modulator", "AlcMeter"};
  // An ASSERT, because the loop below indexes kStageCount entries and would run past a shorter
  // list.
  ASSERT_EQ(chain.blocks().size(), TxChain::kStageCount);
  for (std::size_t i = 0; i < TxChain::kStageCount; ++i) EXPECT_EQ(chain.blocks()[i]->name(), names[i]) << i;
  EXPECT_NE(chain.find<MicMeter>(), nullptr);
  // Both meters share the base TxPowerMeter, so this checks that find() tells them apart by type
  // instead of returning the first meter for both.
  EXPECT_NE(static_cast<Block*>(chain.find<AlcMeter>()), static_cast<Block*>(chain.find<MicMeter>()));
  EXPECT_EQ(chain.find<BandPassFilter>()->block_size(), kBlock);
}

TEST(TxChain, BandPassFollowsTheModeTable) {
  struct Case {
    Mode mode;
    double low, high;
  } cases[] = {{mc::LSB, 100, 2900}, {mc::USB, 100, 2900}, {mc::DIGL, 100, 2900}, {mc::DIGU, 100, 2900},
               {mc::DSB, 50, 5000},  {mc::AM, 50, 5000},   {mc::SAM, 50, 5000},   {mc::DRM, 50, 5000},
               {mc::FM, 50, 8000},   {mc::CWL, 50, 20000}, {mc::CWU, 50, 20000},  {mc::SPEC, 50, 20000},
               {mc::TUNE, 50, 20000}, {mc::WFM, 50, 20000}};
  // The band edges stay positive for the lower sideband modes too; the side of the carrier is
  // settled later in the chain, by the mode that the Modulator and ALC are also checked for.
  for (const auto& c : cases) {
    TxChain chain(c.mode, 48000, 512);
    const auto* bpf = chain.find<BandPassFilter>();
    EXPECT_EQ(bpf->low_hz(), c.low) << int(c.mode);
    EXPECT_EQ(bpf->high_hz(), c.high) << int(c.mode);
    EXPECT_EQ(chain.find<Modulator>()->mode(), c.mode);
    EXPECT_EQ(chain.find<ALC>()->mode(), c.mode);
  }
}

TEST(TxChain, MicrophoneToneBecomesTheSidebandOfTheMode) {
  // The sign is the side of the carrier on which the tone must appear: +1000 Hz for USB and DIGU,
  // -1000 Hz for LSB and DIGL.
  for (auto [mode, sign] : {std::pair{mc::USB, 1.0}, {mc::LSB, -1.0}, {mc::DIGU, 1.0}, {mc::DIGL, -1.0}}) {
    TxChain chain(mode, 48000, kBlock);
    const auto out = run_chain(chain, 1000, 0.3, 48 * kBlock, 16 * kBlock);
    // The analytic signal at half amplitude, doubled again: the tone's own level.
    EXPECT_NEAR(tone_amplitude(out, sign * 1000), 0.3, 0.01) << int(mode);
    EXPECT_LT(tone_amplitude(out, -sign * 1000), 1e-4) << int(mode);
  }
}

TEST(TxChain, AmCarriesTheToneOnBothSidebands) {
  TxChain chain(mc::AM, 48000, kBlock);
  // The output is 0.5 + 0.4 * cos, so the envelope moves between 0.1 and 0.9. A real tone of 0.4
  // splits into two halves of 0.2 at +1000 and -1000 Hz.
  const auto out = run_chain(chain, 1000, 0.4, 48 * kBlock, 16 * kBlock);
  EXPECT_NEAR(tone_amplitude(out, 0), 0.5, 1e-3);
  EXPECT_NEAR(tone_amplitude(out, 1000), 0.2, 0.005);
  EXPECT_NEAR(tone_amplitude(out, -1000), 0.2, 0.005);
  // With a real carrier and real audio the two sidebands mirror each other and the imaginary part
  // is exactly zero.
  for (const auto& x : out) ASSERT_EQ(x.imag(), 0.0);
}

TEST(TxChain, FmDeviatesByTheAudioLevel) {
  TxChain chain(mc::FM, 48000, kBlock);
  const auto out = run_chain(chain, 1000, 0.5, 32 * kBlock, 16 * kBlock);
  double peak = 0.0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    ASSERT_NEAR(std::abs(out[i]), 1.0, 1e-9);
    // The angle between neighbouring samples, scaled by the rate, is the instantaneous frequency
    // in Hz. At 2500 Hz it is about 0.33 rad per sample, far from the wrap at pi, so std::arg is
    // unambiguous.
    peak = std::max(peak, std::arg(out[i] * std::conj(out[i - 1])) * 48000 / kTwoPi);
  }
  EXPECT_NEAR(peak, 2500.0, 25.0);  // 0.5 of the 5 kHz full-scale deviation
}

TEST(TxChain, CwKeysTheCarrierWithRaisedCosineEdges) {
  TxChain chain(mc::CWU, 48000, kBlock);
  chain.find<Modulator>()->set_key_down(true);
  auto v = mic_tone(700, kBlock, 0.8);  // the microphone plays no part
  chain.process(v);
  // The default rise of 8 ms is 384 samples at 48 kHz. The ramp has already advanced one step at
  // the first sample, hence i + 1, and it reaches full level at i = 383.
  for (std::size_t i = 0; i < 384; ++i)
    ASSERT_NEAR(v[i].real(), 0.5 * (1 - std::cos(std::numbers::pi * double(i + 1) / 384)), 1e-9);
  for (std::size_t i = 384; i < kBlock; ++i) ASSERT_NEAR(v[i].real(), 1.0, 1e-9);
  chain.find<Modulator>()->set_key_down(false);
  // Feeds the previous output back in as microphone input, which does no harm since CW ignores it.
  // The falling edge mirrors the rising one: half level at sample 191 and exactly zero at 383.
  chain.process(v);
  EXPECT_NEAR(v[191].real(), 0.5, 1e-9);
  EXPECT_EQ(v[383].real(), 0.0);
}

TEST(TxChain, TuneIsAConstantCarrierWhateverTheMicrophone) {
  TxChain chain(mc::TUNE, 48000, kBlock);
  // Nothing is skipped: the carrier must be at full level from the very first sample, without a
  // settling time.
  const auto out = run_chain(chain, 1000, 0.9, 4 * kBlock, 0);
  for (const auto& x : out) ASSERT_EQ(x, Complex(1.0, 0.0));
  // The output meter sees full power.
  EXPECT_NEAR(chain.find<AlcMeter>()->peak_power(), 1.0, 1e-12);
}

TEST(TxChain, LoudSpeechIsHeldAtFullScale) {
  TxChain chain(mc::USB, 48000, kBlock);
  chain.set_compressor_enabled(true);
  chain.set_compressor_threshold(-20);
  const auto out = run_chain(chain, 1000, 0.9, 48 * kBlock, 16 * kBlock);
  // +10 dB of compressed make-up on a 0.9 tone is stopped by the ALC and the clipper.
  EXPECT_LT(peak_abs(out), 1.02);
  // The lower bound catches a limiter that holds the peak by turning the signal down too far.
  EXPECT_GT(peak_abs(out), 0.9);
}

// Voiced syllables: a 130 Hz harmonic series under a 4 Hz envelope, with pauses.
std::vector<Complex> speech_like(std::size_t n, double level) {
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / kFs;
    // Only the positive half of the 4 Hz sine is kept, giving syllables of 125 ms with gaps of the
    // same length. The fmod gate then silences the last half second of each 1.5 s, which makes
    // longer pauses for the detectors.
    const double syllable = std::max(0.0, std::sin(kTwoPi * 4 * t)) * (std::fmod(t, 1.5) < 1.0 ? 1 : 0);
    double x = 0;
    // Harmonics fall off as 1/h and reach 20 * 130 = 2600 Hz, inside the 2900 Hz transmit band.
    // The h * h phase offsets keep the harmonics from all peaking together.
    for (int h = 1; h <= 20; ++h) x += std::sin(kTwoPi * 130 * h * t + h * h) / h;
    v[i] = {level * syllable * x, 0.0};
  }
  return v;
}

TEST(TxChain, EveryStageOnKeepsSpeechFiniteOneSidedAndWithinFullScale) {
  for (auto mode : {mc::USB, mc::LSB}) {
    TxChain chain(mode, 48000, kBlock);
    chain.set_mic_auto_gain(true);
    chain.set_vox_enabled(true);
    chain.set_eq_enabled(true);
    chain.set_eq_gains(-3, 6, 3);
    chain.set_leveler(true, -18, 12);
    chain.set_compressor_enabled(true);
    chain.set_compressor_threshold(-20);
    auto* stft = chain.find<StftCompressor>();
    // The anchors are out of frequency order on purpose of the check: the stage must cope with
    // 2800 Hz ahead of 300 Hz.
    const StftAnchor a[] = {{2800, 6, 2}, {300, 3, 0}, {1500, 9, 0}};
    stft->set_settings(a, true, 0, 0);
    stft->set_enabled(true);

    auto v = speech_like(96 * kBlock, 0.05);
    for (std::size_t i = 0; i < v.size(); i += kBlock) chain.process(std::span(v).subspan(i, kBlock));
    // The buffer may end in the gap between two syllables, where VOX is held by its hang time
    // alone, so either state counts as working.
    EXPECT_TRUE(chain.find<Vox>()->keyed() || chain.find<Vox>()->hang_count() > 0);
    // The first 32 blocks are left out so that the slow gain stages have settled on the quiet
    // input before levels are judged.
    const auto tail = std::span(v).subspan(32 * kBlock);
    for (const auto& x : tail) ASSERT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag()));
    // ALC and clipper hold full scale; the final filter of the clipper may overshoot a little.
    EXPECT_LT(peak_abs(tail), 1.05);
    EXPECT_GT(peak_abs(tail), 0.3);  // the dynamics brought a quiet microphone up
    // Energy on the wanted side of the carrier only.
    double wanted = 0, other = 0;
    // Steps through the harmonics from 130 to 2860 Hz, the places where a voice with this pitch
    // has its energy.
    for (double f = 130; f < 2900; f += 130) {
      const double s = mode == mc::USB ? f : -f;
      wanted += tone_amplitude(tail, s);
      other += tone_amplitude(tail, -s);
    }
    // The unwanted side must total less than one hundredth of the wanted side, about 40 dB down.
    EXPECT_LT(other, 0.01 * wanted) << int(mode);
  }
}

TEST(TxChain, SettersReachTheirStages) {
  TxChain chain(mc::USB, 48000, kBlock);
  chain.set_leveler(true, -12, 6);
  const auto* lev = chain.find<Leveler>();
  EXPECT_TRUE(lev->enabled());
  // -12 dB is 10^(-12/20) = 0.2512 as an amplitude, and the 6 dB maximum gain below is 10^(6/20) =
  // 1.9953.
  EXPECT_NEAR(lev->target(), 0.25118864315095801, 1e-15);
  EXPECT_NEAR(lev->max_gain(), 1.9952623149688795, 1e-15);

  chain.set_compressor_threshold(-20);
  chain.set_compressor_ratio(0.5);
  const auto* comp = chain.find<Compressor>();
  // A ratio below 1 would expand instead of compress, so 0.5 is raised to 1.
  EXPECT_EQ(comp->ratio(), 1.0);
  EXPECT_NEAR(20 * std::log10(comp->makeup()), 20.0, 1e-12);

  chain.set_alc_max_level(-3);
  // The ceiling is stored as an amplitude: -3 dB becomes about 0.708.
  EXPECT_NEAR(chain.find<ALC>()->ceiling(), std::pow(10, -3.0 / 20), 1e-15);
  chain.set_alc_enabled(false);
  EXPECT_FALSE(chain.find<ALC>()->enabled());
  chain.set_cessb_enabled(false);
  EXPECT_FALSE(chain.find<CESSB>()->enabled());
  chain.set_vox_enabled(true);
  EXPECT_TRUE(chain.find<Vox>()->enabled());
  chain.set_mic_auto_gain(true);
  EXPECT_TRUE(chain.find<MicAutoGain>()->enabled());
  chain.set_eq_enabled(true);
  chain.set_eq_gains(1, 2, 3);
  const auto* eq = chain.find<EQ>();
  EXPECT_TRUE(eq->enabled());
  EXPECT_EQ(eq->high_db(), 3.0);
}

TEST(TxChain, TxFilterTakesMagnitudesInAnyOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // a and b are the edges as given, low and high the expected result: signs are dropped and the
    // edges sorted, so -2900, -100 becomes 100, 2900. A NaN edge takes the value of the other one,
    // so NaN, 2400 gives 2400 for both.
    double a, b, low, high;
  } cases[] = {{-2900, -100, 100, 2900}, {100, 2900, 100, 2900}, {2700, 300, 300, 2700},
               {nan, 2400, 2400, 2400}, {-200, nan, 200, 200}};
  for (const auto& c : cases) {
    TxChain chain(mc::LSB, 48000, kBlock);
    chain.set_tx_filter(c.a, c.b);
    const auto* bpf = chain.find<BandPassFilter>();
    // The clipper has filters of its own after the band-pass; they must follow the same edges, or
    // clipping products would be limited to the wrong band.
    const auto* cessb = chain.find<CESSB>();
    EXPECT_EQ(bpf->low_hz(), c.low);
    EXPECT_EQ(bpf->high_hz(), c.high);
    EXPECT_EQ(cessb->first_filter().low_hz(), c.low);
    EXPECT_EQ(cessb->second_filter().high_hz(), c.high);
  }
  TxChain chain(mc::USB, 48000, kBlock);
  chain.set_tx_filter(nan, nan);  // no edge at all: the filters stay
  EXPECT_EQ(chain.find<BandPassFilter>()->low_hz(), 100.0);
}

TEST(TxChain, SettersIgnoreAMissingStage) {
  TxChain chain(mc::USB, 48000, kBlock);
  auto& blocks = chain.blocks();
  // Index 6 relies on the order checked in ThirteenStagesInOrder; the ASSERT below stops the test
  // if another stage was removed.
  blocks.erase(blocks.begin() + 6);  // the Leveler
  ASSERT_EQ(chain.find<Leveler>(), nullptr);
  // With no Leveler to find, the setter has to do nothing, and the remaining stages must still
  // process a block.
  chain.set_leveler(true, -10, 10);
  auto v = mic_tone(1000, kBlock, 0.1);
  chain.process(v);
  // Neither the setter nor process() may put the removed stage back.
  EXPECT_EQ(blocks.size(), TxChain::kStageCount - 1);
}

TEST(TxChain, RateChangeReachesEveryStage) {
  TxChain chain(mc::USB, 48000, kBlock);
  // The hang is held in samples, not in time: 24000 samples are 0.5 s at 48 kHz but 0.125 s at 192
  // kHz, and the count stays as set across the rate change.
  chain.find<Vox>()->set_hang_samples(24000);
  chain.set_sample_rate(192000);
  EXPECT_EQ(chain.sample_rate(), 192000u);
  EXPECT_EQ(chain.find<Vox>()->hang_samples(), 24000u);
  EXPECT_EQ(chain.find<BandPassFilter>()->sample_rate(), 192000u);
  EXPECT_EQ(chain.find<StftCompressor>()->sample_rate(), 192000u);
  EXPECT_EQ(chain.find<Modulator>()->sample_rate(), 192000u);
  EXPECT_EQ(chain.find<EQ>()->sample_rate(), 192000u);
}

TEST(TxDsp, ConstructionDefaults) {
  TxDsp dsp(mc::USB, 48000, kBlock);
  EXPECT_EQ(dsp.mode, mc::USB);
  EXPECT_EQ(dsp.sample_rate, 48000u);
  EXPECT_EQ(dsp.block_size, kBlock);
  EXPECT_EQ(dsp.frequency_hz, 7100000u);
  EXPECT_EQ(dsp.output_gain, 1.0);
  EXPECT_EQ(dsp.mic_level_db, -400.0);
  EXPECT_EQ(dsp.out_level_db, -400.0);
  EXPECT_EQ(dsp.alc_gain_db, 0.0);
  EXPECT_EQ(dsp.cw_rise_ms, 8.0);
  EXPECT_FALSE(dsp.active);
  EXPECT_EQ(dsp.chain.blocks().size(), TxChain::kStageCount);
}

TEST(TxDsp, SetModeRebuildsAndRestoresTheClampedRiseTime) {
  struct Case {
    // Requested rise time in milliseconds and the expected one in seconds. The range is 1 to 15
    // ms, so 30 becomes 15, 0.5 becomes 1 and 5 is kept.
    double ms, rise_s;
  } cases[] = {{30, 0.015}, {0.5, 0.001}, {5, 0.005}};
  for (const auto& c : cases) {
    TxDsp dsp(mc::USB, 48000, kBlock);
    // Both stages are switched on so that the rebuild has a visible effect: the checks at the end
    // expect them off again.
    dsp.chain.set_compressor_enabled(true);
    dsp.chain.find<StftCompressor>()->set_enabled(true);
    // Writing the field does not touch the chain by itself here; set_mode() carries it over to the
    // new Modulator.
    dsp.cw_rise_ms = c.ms;
    dsp.set_mode(mc::CWU, 512);
    EXPECT_EQ(dsp.mode, mc::CWU);
    EXPECT_EQ(dsp.block_size, 512u);
    // Looked up after set_mode(), because the rebuild replaces the stages and an earlier pointer
    // would not refer to the new Modulator.
    const auto* mod = dsp.chain.find<Modulator>();
    EXPECT_EQ(mod->mode(), mc::CWU);
    EXPECT_DOUBLE_EQ(mod->rise_s(), c.rise_s);
    // The ramp position runs from 0 to 1, so the step is one over the rise in samples: 15 ms at 48
    // kHz is 720 samples and a step of 1/720.
    EXPECT_DOUBLE_EQ(mod->ramp_step(), 1.0 / (c.rise_s * 48000));
    // Every other setting is back to its construction value.
    EXPECT_FALSE(dsp.chain.find<Compressor>()->enabled());
    EXPECT_FALSE(dsp.chain.find<StftCompressor>()->enabled());
    EXPECT_EQ(dsp.chain.find<BandPassFilter>()->block_size(), 512u);
    // 20000 Hz is the upper edge for CWU, so the filter was rebuilt for the new mode and not
    // carried over from USB with its 2900 Hz.
    EXPECT_EQ(dsp.chain.find<BandPassFilter>()->high_hz(), 20000.0);
  }
}

}  // namespace
}  // namespace tamrix::dsp
