/*
 * Runs the transmit signal path on one of several interchangeable back ends held in the variant
 * v_: the Full stage chain, a float or Q15 Lite transmitter, or the small uSDX modulator.
 * build_tx_pipeline picks the back end from the DSP profile, and apply_tx_state then pushes a
 * complete transmit state through the individual setters. process takes blocks with the microphone
 * in the real part and overwrites them in place with the I/Q to send. Each setter dispatches on
 * the back end held, and one that has no such setting drops the call. Level, key and VOX queries
 * read what the last processing or feed_vox call left behind.
 */
#include "tamrix/radio/tx_pipeline.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/bandpass.hpp"
#include "tamrix/dsp/tx/alc.hpp"
#include "tamrix/dsp/tx/modulator.hpp"
#include "tamrix/dsp/tx/stft_compressor.hpp"
#include "tamrix/dsp/tx/tx_mic.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/rx_pipeline.hpp"

namespace tamrix::radio {

namespace {

using types::Mode;

using tamrix::Overload;

// An unsupported setting is not an error to the caller: it leaves a trace line and the pipeline
// carries on unchanged.
void refuse(const char* what) { TAMRIX_TRACE(kBackendTarget, "{}", what); }
constexpr const char* kNoCwPitch = "Lite backend: CW pitch not supported";

// One warning per process, whichever Lite pipeline asks first.
std::atomic<bool> g_spectral_warned{false};

// Tests the low three bits of the mode's code, so codes 0 and 8 would both select the lower
// sideband and code 1 would not.
bool usdx_lsb(Mode m) { return (types::code(m) & 7) == 0; }

// Reserves the three work buffers up front, so that process_lite can resize them without
// allocating as long as a block is no longer than block_size. A longer block still works, at the
// price of an allocation in the audio path.
template <class Tx>
TxPipeline::Lite<Tx> make_lite(std::uint64_t taps, Mode mode, std::uint64_t block_size) {
  TxPipeline::Lite<Tx> l{Tx(taps), {}, {}, {}};
  l.tx.set_mode(mode);
  l.mic.reserve(block_size);
  l.i.reserve(block_size);
  l.q.reserve(block_size);
  return l;
}

// The Lite transmitters want separate real arrays, so the block is split and rejoined around the
// call. The imaginary part of the input is ignored. The buffers live in the Lite record and keep
// their capacity from one block to the next.
template <class Tx>
void process_lite(TxPipeline::Lite<Tx>& l, std::span<Iq> block) {
  const std::size_t n = block.size();
  l.mic.resize(n);
  l.i.resize(n);
  l.q.resize(n);
  for (std::size_t k = 0; k < n; ++k) l.mic[k] = static_cast<float>(block[k].real());
  l.tx.process(l.mic, l.i, l.q);
  for (std::size_t k = 0; k < n; ++k) block[k] = Iq(l.i[k], l.q[k]);
}

// The floor keeps silence from becoming minus infinity. It joins the curve without a step, as
// 10*log10(1e-40) is exactly -400.
double power_db(double p) { return p <= 1e-40 ? -400.0 : 10.0 * std::log10(p); }

// An inactive chain sends zeros rather than passing the microphone through, and returns before the
// meters are read, so the cached levels keep their earlier values.
void process_full(TxPipeline::Full& f, std::span<Iq> block) {
  dsp::TxDsp& d = f.dsp;
  if (!d.active) {
    std::fill(block.begin(), block.end(), Iq{});
    return;
  }
  d.chain.process(block);
  // Levels are copied out after the chain has run, so they describe this block. The microphone
  // figure is a mean and the output figure a peak. A stage that is not found leaves its cached
  // value as it was.
  if (const auto* m = d.chain.find<dsp::MicMeter>()) d.mic_level_db = power_db(m->mean_power());
  if (const auto* m = d.chain.find<dsp::AlcMeter>()) d.out_level_db = power_db(m->peak_power());
  if (const auto* a = d.chain.find<dsp::ALC>()) d.alc_gain_db = gain_to_db(a->gain());
  // Output gain comes after the ALC and its meter, so out_level_db does not include it. A gain
  // within 1e-10 of one skips the multiplication.
  if (std::abs(d.output_gain - 1.0) > 1e-10)
    for (auto& x : block) x *= d.output_gain;
  // The operator's drive reaches the radio as its drive word; TUNE's power never does (the word
  // keeps the operator's drive), so the carrier itself carries it, as in the Lite back ends.
  if (d.mode == dsp::Mode::TUNE)
    for (auto& x : block) x *= f.drive;
}

// Reaches one stage of the Full chain by its type, for settings made on the stage itself rather
// than through a setter of the chain.
template <class T, class Fn>
void with(TxPipeline::Full& f, Fn&& fn) {
  dsp::with_stage<T>(f.dsp.chain.blocks(), std::forward<Fn>(fn));
}

}  // namespace

// This filter sees every 48 kHz sample, while the modulator core takes one in kRatio.
// Band-limiting before that reduction keeps higher audio from folding back into the voice band.
UsdxModulator::UsdxModulator()
    : lowpass(std::move(dsp_lite::FirFilter::create(dsp_lite::design_lite_lowpass(65, 4700.0f, 48000.0f))).value()) {}

void UsdxModulator::process(std::span<Iq> block) noexcept {
  if (tune) {
    // The modulator makes sidebands of the microphone; TUNE has none, so its carrier is made here.
    std::fill(block.begin(), block.end(), Iq(gain, 0.0f));
    return;
  }
  for (auto& sample : block) {
    const float y = lowpass.process(static_cast<float>(sample.real()));
    // The last target becomes the start of the new segment before a new target is computed. The
    // output therefore trails the core by one step, which is what gives the interpolation both its
    // end points.
    if (phase == 0) {
      prev_i = next_i;
      prev_q = next_q;
      // Two recursions that remove a constant offset: for a steady y, s1 settles at y/5, w at 2.2y
      // and s2 at w, so v falls to zero. The order matters, since w needs the old s1 and s2 needs
      // the new w. From a zero state, y = 3 gives w = 6, s1 = 1, s2 = 2 and v = 4.
      const float w = 2.0f * y + s1;
      s1 = (y - 2.0f * s1) / 3.0f;
      s2 = (2.0f * s2 + w) / 3.0f;
      const float v = w - s2;
      const std::uint32_t r = ring_index;
      ring[r] = v;
      ring_index = (ring_index + 1) & 15;
      // R(d) is the value from d core steps ago, with R(0) the one just stored. The unsigned
      // subtraction wraps and the mask brings it back into the ring: r = 2 and d = 9 give slot 9.
      auto R = [&](std::uint32_t d) { return ring[(r - d) & 15]; };
      const float h =
          ((R(9) - R(7)) * 16.0f + (R(11) - R(5)) * 21.0f + (R(13) - R(3)) * 8.0f + (R(15) - R(1)) * 2.0f) / 64.0f +
          (R(9) - R(7));
      next_i = 2.0f * delay[delay_index];
      delay[delay_index] = v;
      delay_index = (delay_index + 1) & 7;
      // The sign of Q alone decides which sideband is cancelled.
      next_q = lsb ? -h : h;
    }
    // At phase 0 the output is exactly prev. The value next is reached one step later, when it has
    // become prev, so segments join without a jump.
    const float t = static_cast<float>(phase) / static_cast<float>(kRatio);
    const float i = prev_i + (next_i - prev_i) * t;
    const float q = prev_q + (next_q - prev_q) * t;
    phase = phase + 1 == kRatio ? 0 : phase + 1;
    sample = Iq(i * gain, q * gain);
  }
}

// The generic arm serves both Lite transmitters; the uSDX modulator has its own arm because it
// works on the I/Q block directly.
void TxPipeline::process(std::span<Iq> block) {
  if (block.empty()) return;
  std::visit(Overload{[&](Full& f) { process_full(f, block); }, [&](LiteUsdx& u) { u.process(block); },
                      [&](auto& l) { process_lite(l, block); }},
             v_);
}

// Brings a pipeline in line with a complete transmit state. For Full it also sets the active flag,
// without which process_full sends zeros.
void TxPipeline::apply_tx_state(const types::TxState& tx, std::uint16_t tx_filter_size, double cw_pitch_hz) {
  auto* full = std::get_if<Full>(&v_);
  if (full) full->dsp.frequency_hz = tx.frequency;
  set_cw_pitch(cw_pitch_hz);
  // The drive setting is a byte scale: 255 becomes 1.0 and 51 becomes 0.2.
  set_drive(tx.drive / 255.0);
  if (full) full->dsp.active = true;
  set_leveler(tx.leveler_enabled, tx.leveler_target_db, tx.leveler_max_gain_db);
  set_tx_filter(tx.filter_low, tx.filter_high);
  set_tx_filter_size(tx_filter_size);
  set_cessb(tx.cessb_enabled);
  set_compressor_threshold(tx.compressor_threshold_db);
  set_compressor_ratio(tx.compressor_ratio);
  set_spectral_compressor(tx.spectral_compressor);
  // In the Full chain the two compressors exclude each other: with compression on, the mode
  // enables one and disables the other, and with it off both are disabled.
  const bool spectral = tx.compressor_mode == types::CompressorMode::Spectral;
  set_spectral_enabled(tx.compressor_enabled && spectral);
  // The Lite back ends have no spectral compressor: their time-domain one stands in for it.
  set_compressor_enabled(full ? tx.compressor_enabled && !spectral : tx.compressor_enabled);
  set_eq_enabled(tx.eq_enabled);
  set_eq_gains(tx.eq_low_db, tx.eq_mid_db, tx.eq_high_db);
  if (full) set_mic_auto_gain(tx.mic_auto_gain);
  set_vox_enabled(tx.vox_enabled);
  // The state holds a linear threshold but the setter takes decibels and converts back. The lower
  // bound keeps a threshold of zero away from the logarithm.
  set_vox_threshold_db(gain_to_db(std::max(tx.vox_threshold, 1e-10)));
  set_vox_hang_ms(tx.vox_delay_ms);
  set_cw_rise_time(tx.cw_rise_time_ms);
  set_alc_enabled(tx.alc_enabled);
  if (full) set_alc_max_level(tx.alc_max_level_db);
}

// The uSDX modulator keeps no mode, just the two flags derived from it; build_tx_pipeline sets the
// same pair, so a change to one belongs in the other.
void TxPipeline::set_mode(Mode mode) {
  std::visit(Overload{[&](Full& f) { f.dsp.set_mode(mode, f.dsp.block_size); },
                      [&](LiteUsdx& u) {
                        u.lsb = usdx_lsb(mode);
                        u.tune = mode == Mode::TUNE;
                      },
                      [&](auto& l) { l.tx.set_mode(mode); }},
             v_);
}

void TxPipeline::set_cw_pitch(double hz) {
  if (auto* f = std::get_if<Full>(&v_))
    f->cw_pitch_hz = hz;
  else
    refuse(kNoCwPitch);
}

// Full merely stores the value, which process_full applies to the TUNE carrier. The Q15 arm rounds
// the gain to a step of 1/32768, so 0.5 becomes 16384 and goes back as 0.5. Its limit of 0.999 is
// there because 1.0 would be 32768, one more than a 16-bit integer holds.
void TxPipeline::set_drive(double d) {
  std::visit(Overload{[&](Full& f) { f.drive = clamp_total(d, 0.0, 1.0); },
                      [&](LiteF32& l) { l.tx.set_out_gain(static_cast<float>(clamp_total(d, 0.0, 1.0))); },
                      [&](LiteQ15& l) {
                        const auto q = saturating_cast<std::int16_t>(clamp_total(d, 0.0, 0.999) * 32768.0);
                        l.tx.set_out_gain(static_cast<float>(q) / 32768.0f);
                      },
                      [&](LiteUsdx& u) { u.gain = static_cast<float>(d); }},
             v_);
}

// The Lite transmitters get the maximum gain held within 0 to 60 dB; the Full chain receives it as
// given.
void TxPipeline::set_leveler(bool on, double target_db, double max_gain_db) {
  std::visit(Overload{[&](Full& f) { f.dsp.chain.set_leveler(on, target_db, max_gain_db); }, [](LiteUsdx&) {},
                      [&](auto& l) {
                        l.tx.set_leveler(on, static_cast<float>(target_db),
                                         static_cast<float>(clamp_total(max_gain_db, 0.0, 60.0)));
                      }},
             v_);
}

void TxPipeline::set_tx_filter(std::int32_t low_hz, std::int32_t high_hz) {
  std::visit(Overload{[&](Full& f) { f.dsp.chain.set_tx_filter(low_hz, high_hz); }, [](LiteUsdx&) {},
                      [&](auto& l) { l.tx.set_filter(static_cast<float>(low_hz), static_cast<float>(high_hz)); }},
             v_);
}

// The requested length is raised to kMinFilterTaps if it is shorter.
void TxPipeline::set_tx_filter_size(std::uint32_t taps) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return refuse("Lite backend: set_tx_filter_size not supported");
  with<dsp::BandPassFilter>(*f, [&](dsp::BandPassFilter& b) { b.set_taps(std::max(taps, kMinFilterTaps)); });
}

void TxPipeline::set_cessb(bool on) {
  std::visit(Overload{[&](Full& f) { f.dsp.chain.set_cessb_enabled(on); }, [](LiteUsdx&) {},
                      [&](auto& l) { l.tx.set_cessb_enabled(on); }},
             v_);
}

// The light compressors take both too (NaN leaves the other value as it is).
void TxPipeline::set_compressor_threshold(double db) {
  std::visit(Overload{[&](Full& f) { f.dsp.chain.set_compressor_threshold(db); }, [](LiteUsdx&) {},
                      [&](auto& l) { l.tx.set_compressor(static_cast<float>(db), std::nanf("")); }},
             v_);
}
void TxPipeline::set_compressor_ratio(double ratio) {
  std::visit(Overload{[&](Full& f) { f.dsp.chain.set_compressor_ratio(ratio); }, [](LiteUsdx&) {},
                      [&](auto& l) { l.tx.set_compressor(std::nanf(""), static_cast<float>(ratio)); }},
             v_);
}

// Anchors are copied into a fixed array on the stack, so no allocation is made, and the span
// passes on just the n that are in use.
void TxPipeline::set_spectral_compressor(const types::SpectralCompressorSettings& s) {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return;
  std::array<dsp::StftAnchor, types::SpectralCompressorSettings::kMaxAnchors> anchors{};
  const std::size_t n = s.used_anchor_count();
  for (std::size_t k = 0; k < n; ++k)
    anchors[k] = {s.anchors[k].frequency_hz, s.anchors[k].comp_gain_db, s.anchors[k].eq_gain_db};
  with<dsp::StftCompressor>(*f, [&](dsp::StftCompressor& c) {
    c.set_settings(std::span(anchors.data(), n), s.eq_enabled, s.pre_gain_db, s.post_gain_db);
  });
}

void TxPipeline::set_spectral_enabled(bool on) {
  if (auto* f = std::get_if<Full>(&v_)) {
    with<dsp::StftCompressor>(*f, [&](dsp::StftCompressor& c) { c.set_enabled(on); });
    return;
  }
  // The exchange returns the old flag, so of several threads asking at once just one logs.
  // Switching the compressor off does not use up the warning, because on is tested first.
  if (on && !g_spectral_warned.exchange(true))
    TAMRIX_WARN(kRadioTarget,
                "Lite DSP backend: spectral compressor is not available; falling back to the time-domain compressor.");
}

void TxPipeline::set_compressor_enabled(bool on) {
  std::visit(Overload{[&](Full& f) { f.dsp.chain.set_compressor_enabled(on); }, [](LiteUsdx&) {},
                      [&](auto& l) { l.tx.set_compressor_enabled(on); }},
             v_);
}

void TxPipeline::set_eq_enabled(bool on) {
  std::visit(Overload{[&](Full& f) { f.dsp.chain.set_eq_enabled(on); }, [](LiteUsdx&) {},
                      [&](auto& l) { l.tx.set_eq_enabled(on); }},
             v_);
}

void TxPipeline::set_eq_gains(double low_db, double mid_db, double high_db) {
  std::visit(Overload{[&](Full& f) { f.dsp.chain.set_eq_gains(low_db, mid_db, high_db); }, [](LiteUsdx&) {},
                      [&](auto& l) {
                        l.tx.set_eq_gains(static_cast<float>(low_db), static_cast<float>(mid_db),
                                          static_cast<float>(high_db));
                      }},
             v_);
}

void TxPipeline::set_mic_auto_gain(bool on) {
  if (auto* f = std::get_if<Full>(&v_)) f->dsp.chain.set_mic_auto_gain(on);
}

// The Lite call sets switch and threshold together, so the present threshold is read and handed
// back. Q15 holds it as an integer, which has to be scaled first: 16384 becomes 0.5.
void TxPipeline::set_vox_enabled(bool on) {
  std::visit(Overload{[&](Full& f) { f.dsp.chain.set_vox_enabled(on); }, [](LiteUsdx&) {},
                      [&](LiteF32& l) { l.tx.set_vox(on, l.tx.vox_threshold()); },
                      [&](LiteQ15& l) { l.tx.set_vox(on, static_cast<float>(l.tx.vox_threshold()) / 32768.0f); }},
             v_);
}

// The mirror of set_vox_enabled: here the present on/off state is handed back with the new
// threshold.
void TxPipeline::set_vox_threshold_db(double db) {
  const double linear = db_to_gain(db);
  std::visit(Overload{[&](Full& f) { with<dsp::Vox>(f, [&](dsp::Vox& v) { v.set_threshold(linear); }); },
                      [](LiteUsdx&) {}, [&](auto& l) { l.tx.set_vox(l.tx.vox_enabled(), static_cast<float>(linear)); }},
             v_);
}

// The Full stage counts its hang in samples: 500 ms at 48000 Hz is 24000.
void TxPipeline::set_vox_hang_ms(double ms) {
  std::visit(Overload{[&](Full& f) {
                        const double samples = static_cast<double>(f.dsp.sample_rate) * ms / 1000.0;
                        with<dsp::Vox>(f, [&](dsp::Vox& v) { v.set_hang_samples(saturating_cast<std::uint64_t>(samples)); });
                      },
                      [](LiteUsdx&) {}, [&](auto& l) { l.tx.set_vox_hang_ms(static_cast<float>(ms)); }},
             v_);
}

// The Full back end keeps the time in its DSP record as well as giving it to the modulator stage.
void TxPipeline::set_cw_rise_time(double ms) {
  std::visit(Overload{[&](Full& f) {
                        f.dsp.cw_rise_ms = ms;
                        with<dsp::Modulator>(f, [&](dsp::Modulator& m) { m.set_rise_time_ms(ms); });
                      },
                      [](LiteUsdx&) {}, [&](auto& l) { l.tx.set_cw_rise_ms(static_cast<float>(ms)); }},
             v_);
}

void TxPipeline::set_alc_enabled(bool on) {
  std::visit(Overload{[&](Full& f) { f.dsp.chain.set_alc_enabled(on); }, [](LiteUsdx&) {},
                      [&](auto& l) { l.tx.set_alc_enabled(on); }},
             v_);
}

void TxPipeline::set_alc_max_level(double db) {
  if (auto* f = std::get_if<Full>(&v_)) f->dsp.chain.set_alc_max_level(db);
}

// Reaches the Full modulator alone; the other back ends ignore it without a trace line.
void TxPipeline::set_fm_deviation(double hz) {
  if (auto* f = std::get_if<Full>(&v_)) with<dsp::Modulator>(*f, [&](dsp::Modulator& m) { m.set_fm_deviation_hz(hz); });
}

void TxPipeline::set_carrier_level(double level) {
  if (auto* f = std::get_if<Full>(&v_)) with<dsp::Modulator>(*f, [&](dsp::Modulator& m) { m.set_carrier_level(level); });
}

void TxPipeline::set_cw_key(bool down) {
  std::visit(Overload{[&](Full& f) { with<dsp::Modulator>(f, [&](dsp::Modulator& m) { m.set_key_down(down); }); },
                      [](LiteUsdx&) {}, [&](auto& l) { l.tx.set_cw_key(down); }},
             v_);
}

// Answers for the Full chain alone and is false for a Lite transmitter even with its key down;
// is_keyed covers those too.
bool TxPipeline::cw_key_down() const {
  const auto* f = std::get_if<Full>(&v_);
  if (!f) return false;
  const auto* m = f->dsp.chain.find<dsp::Modulator>();
  return m && m->key_down();
}

// An empty result means there is no envelope to read, which differs from an envelope of zero.
std::optional<double> TxPipeline::cw_envelope() const {
  const auto* f = std::get_if<Full>(&v_);
  if (!f) return std::nullopt;
  const auto* m = f->dsp.chain.find<dsp::Modulator>();
  return m ? std::optional<double>(m->envelope()) : std::nullopt;
}

// Stays true after key-up until the envelope has decayed, so that the tail of a CW element still
// counts as keyed. The float envelopes end at 1e-6, the Q15 one below a single integer step.
bool TxPipeline::is_keyed() const {
  return std::visit(Overload{[](const Full& f) {
                               const auto* m = f.dsp.chain.find<dsp::Modulator>();
                               return m && (m->key_down() || m->envelope() > 1e-6);
                             },
                             [](const LiteF32& l) { return l.tx.key_down() || l.tx.cw_envelope() > 1e-6f; },
                             [](const LiteQ15& l) { return l.tx.key_down() || l.tx.cw_envelope() >= 1; },
                             [](const LiteUsdx&) { return false; }},
                    v_);
}

// The sign comes from the mode alone, whatever the sign of the stored pitch: 600 and -600 both
// give -600 in CWL and +600 in other modes. The mode is not checked for being CW.
std::optional<double> TxPipeline::cw_tone_hz() const {
  const auto* f = std::get_if<Full>(&v_);
  if (!f) return std::nullopt;
  const double p = std::abs(f->cw_pitch_hz);
  return f->dsp.mode == dsp::Mode::CWL ? -p : p;
}

// Full returns the figure cached by process_full; the Lite arms convert their running average on
// each call. In Q15 an average of 1 reads about -45 dB, and zero drops straight to the floor of
// -200. The uSDX modulator has no meter and reports -400.
double TxPipeline::mic_level_db() const {
  return std::visit(Overload{[](const Full& f) { return f.dsp.mic_level_db; },
                             [](const LiteF32& l) {
                               const double r = l.tx.mic_avg();
                               return r <= 1e-20 ? -200.0 : 10.0 * std::log10(r);
                             },
                             [](const LiteQ15& l) {
                               const double r = l.tx.mic_avg() / 32767.0;
                               return r <= 1e-10 ? -200.0 : 10.0 * std::log10(r);
                             },
                             [](const LiteUsdx&) { return -400.0; }},
                    v_);
}

// Works as mic_level_db does, but the figures are not alike across back ends: Full reports a peak,
// the Lite transmitters an average.
double TxPipeline::output_level_db() const {
  return std::visit(Overload{[](const Full& f) { return f.dsp.out_level_db; },
                             [](const LiteF32& l) {
                               const double r = l.tx.out_avg();
                               return r <= 1e-20 ? -200.0 : 10.0 * std::log10(r);
                             },
                             [](const LiteQ15& l) {
                               const double r = l.tx.out_avg() / 32767.0;
                               return r <= 1e-10 ? -200.0 : 10.0 * std::log10(r);
                             },
                             [](const LiteUsdx&) { return -400.0; }},
                    v_);
}

bool TxPipeline::vox_active() const {
  return std::visit(Overload{[](const Full& f) {
                               const auto* v = f.dsp.chain.find<dsp::Vox>();
                               return v && v->keyed();
                             },
                             [](const LiteUsdx&) { return false; }, [](const auto& l) { return l.tx.vox_active(); }},
                    v_);
}

// Lets VOX listen to audio that is not being transmitted; the samples are read and left unchanged.
// The Full stage is given them just while VOX is enabled.
void TxPipeline::feed_vox(std::span<const Iq> samples) {
  std::visit(Overload{[&](Full& f) {
                        with<dsp::Vox>(f, [&](dsp::Vox& v) {
                          if (v.enabled()) v.detect(samples);
                        });
                      },
                      [](LiteUsdx&) {},
                      // The light transmitters' detector runs only in their block step, which
                      // receive never reaches: without this their VOX could never key.
                      [&](auto& l) {
                        // A piece on the stack avoids an allocation for any block length. A block
                        // of 600 samples goes through as 256, 256 and 88, and the span covers just
                        // the part that was filled.
                        std::array<float, 256> chunk;  // [size: one piece of the block]
                        for (std::size_t k = 0; k < samples.size(); k += chunk.size()) {
                          const std::size_t n = std::min(chunk.size(), samples.size() - k);
                          for (std::size_t j = 0; j < n; ++j) chunk[j] = static_cast<float>(samples[k + j].real());
                          l.tx.detect_vox(std::span<const float>(chunk.data(), n));
                        }
                      }},
             v_);
}

// The cached levels are cleared along with the chain, as otherwise the meters would show the last
// transmission until the next active block. The other back ends are left as they are.
void TxPipeline::reset() {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return;
  f->dsp.chain.reset();
  f->dsp.mic_level_db = -400.0;
  f->dsp.out_level_db = -400.0;
  f->dsp.alc_gain_db = 0.0;
}

// Resets the stages one by one so that the VOX detector keeps its state. A full reset would
// discard what feed_vox had built up, such as the detection that is keying the transmitter. The
// cached levels are cleared as in reset.
void TxPipeline::reset_keeping_vox() {
  auto* f = std::get_if<Full>(&v_);
  if (!f) return;
  for (auto& stage : f->dsp.chain.blocks())
    if (!dynamic_cast<dsp::Vox*>(stage.get())) stage->reset();
  f->dsp.mic_level_db = -400.0;
  f->dsp.out_level_db = -400.0;
  f->dsp.alc_gain_db = 0.0;
}

// The profile's base type selects the back end, and the new pipeline starts in the given mode. The
// Full chain is built for 48000 Hz.
TxPipeline build_tx_pipeline(const types::DspProfile& profile, Mode mode, std::uint64_t block_size) {
  const auto& p = profile.base();
  if (std::holds_alternative<types::dsp_profile::Full>(p))
    return TxPipeline(TxPipeline::Full{dsp::TxDsp(mode, 48000, block_size)});
  if (const auto* f = std::get_if<types::dsp_profile::LiteF32>(&p))
    return TxPipeline(make_lite<dsp_lite::LiteTxF32>(f->filter_taps, mode, block_size));
  if (const auto* q = std::get_if<types::dsp_profile::LiteQ15>(&p))
    return TxPipeline(make_lite<dsp_lite::LiteTxQ15>(q->filter_taps, mode, block_size));
  // Reached by every profile that the tests above do not match, so a newly added profile type
  // would end up here without any compile error.
  UsdxModulator u;
  u.lsb = usdx_lsb(mode);
  u.tune = mode == Mode::TUNE;
  return TxPipeline(std::move(u));
}

}  // namespace tamrix::radio
