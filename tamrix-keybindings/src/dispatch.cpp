/*
 * Computes the radio commands for a press or a fader position from a snapshot of the console.
 * ActionContext::from_view takes the snapshot; dispatch_action then handles presses, while
 * current_value and dispatch_value_action are the reading and setting side of faders and encoders.
 * The helpers work out the new frequency, band, mode or filter and return finished commands
 * without changing the snapshot. Sums are made in wider types or saturate, and results are clamped
 * before they are narrowed. Apart from the band table, built once, nothing is kept between calls.
 */
#include "tamrix/keybindings/dispatch.hpp"

#include "tamrix/types/command.hpp"

#include <algorithm>
#include <limits>

#include "tamrix/base/numeric.hpp"
#include "tamrix/types/band.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::keybindings {

namespace cmd = types::cmd;
using types::ActionKind;
using types::AgcMode;
using types::FilterPreset;
using types::Mode;

namespace {

// Bounds the steps of both RIT and XIT, in either direction.
constexpr std::int32_t kRitLimitHz = 9999;
constexpr std::int32_t kRitStepHz = 10;
constexpr std::uint8_t kMaxAttenuationDb = 61;
// Also the quietest level that unmuting comes back to.
constexpr double kVolumeStep = 0.05;
constexpr double kVolumeMin = cmd::SetVolume::kMin;
constexpr double kVolumeMax = cmd::SetVolume::kMax;
// The keys may step below the command's floor; the radio holds it.
constexpr double kMicGainMinDb = -12.0;
constexpr double kMicGainMaxDb = cmd::SetMicGain::kMax;
constexpr int kDriveStep = 5;
constexpr std::uint8_t kDriveMax = cmd::SetTxDrive::kMax;
constexpr int kMinWpm = cmd::SetKeyerSpeed::kMin;
constexpr int kMaxWpm = cmd::SetKeyerSpeed::kMax;
constexpr std::int64_t kMinFilterWidthHz = 50;
constexpr std::int64_t kMaxFilterWidthHz = 6000;
constexpr std::size_t kFixedPresets = 10;  // F1..F10; the variable ones are not stepped through
constexpr std::uint8_t kFallbackPreset = 4;  // F5

// The order in which the mode keys walk, wrapping at both ends. A mode missing here can still be
// the current one; mode_step then picks a fixed place to enter the cycle.
constexpr Mode kModeCycle[] = {Mode::LSB, Mode::USB, Mode::AM,   Mode::FM,   Mode::CWU, Mode::CWL,
                               Mode::DSB, Mode::SAM, Mode::DIGL, Mode::DIGU, Mode::WFM};

// The AGC mode after each one, indexed by AgcMode code: Fast -> Medium -> Slow -> Long -> Fixed -> Fast.
constexpr AgcMode kAgcNext[] = {AgcMode::Fast, AgcMode::Fixed, AgcMode::Long, AgcMode::Slow, AgcMode::Medium};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, since the sum itself would already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A zero step (only from a hand-made snapshot) counts as 1 Hz rather than dividing by zero.
std::uint64_t step_up(std::uint64_t f, std::uint64_t s) {
  s = std::max<std::uint64_t>(s, 1);
  // Adds a whole step, then drops the remainder, so the result lands on a multiple of the step.
  // With a step of 1000, 7 074 300 becomes 7 075 300 and then 7 075 000, while 7 074 000 moves a
  // full step to 7 075 000.
  const std::uint64_t r = saturating_add(f, s);
  return r - r % s;
}

// Goes to the next multiple strictly below f. With a step of 1000, 7 074 300 loses 299 + 1 and
// gives 7 074 000; 7 074 000 itself loses 999 + 1 and gives 7 073 000. Below one step the result
// is 0, which also keeps f - 1 from wrapping.
std::uint64_t step_down(std::uint64_t f, std::uint64_t s) {
  s = std::max<std::uint64_t>(s, 1);
  if (f < s) return 0;
  return f - ((f - 1) % s + 1);
}

// Ten times the normal step, held at the largest value instead of wrapping to a small one.
std::uint64_t coarse(std::uint64_t s) {
  return s > std::numeric_limits<std::uint64_t>::max() / 10 ? std::numeric_limits<std::uint64_t>::max() : s * 10;
}

// Any active_vfo other than 0 means B, the same reading as in active_frequency, so the VFO that
// was read is the one that gets written.
RadioCommand vfo_frequency(const ActionContext& c, std::uint64_t f) {
  if (c.active_vfo == 0) return cmd::SetVfoAFrequency{f};
  return cmd::SetVfoBFrequency{f};
}

const std::vector<types::BandDef>& band_table() {
  // Built on the first call and kept, so the references handed out stay valid.
  static const types::BandTable table = types::BandTable::default_table();
  return table.bands;
}

// The band holding f, else the nearest one (the earlier on a tie).
std::size_t current_band(std::uint64_t f) {
  const auto& bands = band_table();
  std::size_t best = 0;
  std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const types::BandDef& b = bands[i];
    // Both edges belong to the band. Outside it, the distance always subtracts the smaller number
    // from the larger, because unsigned values would wrap.
    if (b.freq_low <= f && f <= b.freq_high) return i;
    const std::uint64_t d = f < b.freq_low ? b.freq_low - f : f - b.freq_high;
    if (d < best_distance) {
      best_distance = d;
      best = i;
    }
  }
  return best;
}

// Stops at the first and last band instead of wrapping, and needs a table that is not empty
// because of n - 1. From a frequency between bands the step counts from the nearest band, so that
// one is passed over in favour of its neighbour. The new band brings its default frequency and one
// mode for both receive and transmit.
std::vector<RadioCommand> band_change(const ActionContext& c, bool up) {
  const std::size_t n = band_table().size();
  const std::size_t i = current_band(c.active_frequency());
  const std::size_t target = up ? std::min(i + 1, n - 1) : (i == 0 ? 0 : i - 1);
  const types::BandDef& b = band_table()[target];
  return {vfo_frequency(c, b.default_freq), cmd::SetRxMode{0, b.default_mode}, cmd::SetTxMode{b.default_mode}};
}

std::vector<RadioCommand> mode_step(const ActionContext& c, bool next) {
  constexpr std::size_t n = std::size(kModeCycle);
  const auto* it = std::find(std::begin(kModeCycle), std::end(kModeCycle), static_cast<Mode>(c.mode));
  Mode m;
  if (it == std::end(kModeCycle)) {
    // A mode outside the cycle enters it at USB going forward and at WFM going back.
    m = next ? Mode::USB : Mode::WFM;
  } else {
    const auto i = static_cast<std::size_t>(it - std::begin(kModeCycle));
    // Adding n before subtracting keeps the unsigned index from wrapping below 0: LSB, index 0,
    // gives (0 + 11 - 1) % 11 = 10, which is WFM.
    m = kModeCycle[next ? (i + 1) % n : (i + n - 1) % n];
  }
  return {cmd::SetRxMode{0, m}, cmd::SetTxMode{m}};
}

// Gives receiver and transmitter the same edges. The half width is a whole number, so an odd width
// loses 1 Hz: centre 1500 and width 2401 give 300 to 2700. Edges beyond 32 bits are held at the
// limit.
std::vector<RadioCommand> filter_edges(std::int64_t centre, std::int64_t width) {
  const auto low = saturating_cast<std::int32_t>(centre - width / 2);
  const auto high = saturating_cast<std::int32_t>(centre + width / 2);
  return {cmd::SetRxFilterCustom{0, low, high}, cmd::SetTxFilter{low, high}};
}

// A step never moves the width the wrong way: a filter already wider than the largest width
// (AM, FM) stays as wide on "wider", and one narrower than the smallest stays on "narrower".
std::vector<RadioCommand> filter_width_step(const ActionContext& c, bool wider) {
  // Widened to 64 bits so that neither the sum nor the difference of the edges can overflow.
  const std::int64_t low = c.filter_low;
  const std::int64_t high = c.filter_high;
  const std::int64_t centre = (low + high) / 2;
  // Edges in the wrong order count as a width of 0.
  const std::int64_t w = std::max<std::int64_t>(high - low, 0);
  // A tenth of the width, but at least 50 Hz, so narrow filters still move. From 300 to 2700, the
  // centre is 1500, the width 2400 and the step 240: wider gives 2640, or 180 to 2820, and
  // narrower gives 2160, or 420 to 2580.
  const std::int64_t step = std::max<std::int64_t>(w / 10, kMinFilterWidthHz);
  const std::int64_t nw = wider ? std::max(w, std::min(w + step, kMaxFilterWidthHz))
                                : std::min(w, std::max(w - step, kMinFilterWidthHz));
  return filter_edges(centre, nw);
}

std::vector<RadioCommand> preset_step(const ActionContext& c, bool next) {
  // A variable preset is treated as F5, so from there next goes to F6 and previous to F4. F10 and
  // F1 are neighbours in the cycle.
  const std::size_t i = c.filter_preset < kFixedPresets ? c.filter_preset : kFallbackPreset;
  const std::size_t target = next ? (i + 1) % kFixedPresets : (i + kFixedPresets - 1) % kFixedPresets;
  const auto preset = static_cast<FilterPreset>(target);
  std::vector<RadioCommand> out{cmd::SetRxFilterPreset{0, preset}};
  // The transmitter gets the preset as explicit edges. When the mode code is not valid or the mode
  // has no preset table, only the receive preset goes out.
  if (auto mode = types::from_code<Mode>(c.mode)) {
    if (auto table = types::filter_presets_for_mode(*mode, c.click_tune_offset)) {
      const types::FilterPresetEntry& e = (*table)[preset];
      out.push_back(cmd::SetTxFilter{e.low, e.high});
    }
  }
  return out;
}

// A code outside the table goes to Medium.
AgcMode next_agc(std::uint8_t code) { return code < std::size(kAgcNext) ? kAgcNext[code] : AgcMode::Medium; }

// The sum is made in 64 bits, so an extreme offset cannot overflow before the clamp. Near the
// limit a step is cut short: 9995 up gives 9999, and the next step down gives 9989.
std::int32_t rit_step(std::int32_t offset, int direction) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{offset} + direction * kRitStepHz, -kRitLimitHz, kRitLimitHz));
}

// Integer value from a fader or encoder: truncated (not-a-number as 0), then clamped.
template <class T>
T integer_value(double x, std::int64_t lo, std::int64_t hi) {
  // Saturating to 64 bits first matters because casting an out-of-range double straight to an
  // integer is undefined. The final narrowing relies on lo and hi fitting T.
  return static_cast<T>(std::clamp(saturating_cast<std::int64_t>(x), lo, hi));
}

}  // namespace

std::uint64_t tune_step_hz(std::uint64_t index) {
  // An index past the table gives the default step of 1000 Hz.
  return index < std::size(viewmodel::kTuneStepHz) ? viewmodel::kTuneStepHz[index] : 1000;
}

ActionContext ActionContext::from_view(const viewmodel::ViewState& v) {
  ActionContext c;
  c.vfo_freq = {v.frequency, v.vfo_b_frequency};
  c.active_vfo = v.vfo_b_active ? 1 : 0;
  // The namespace is needed: inside this class the plain name finds the member tune_step_hz, not
  // the function.
  c.tune_step_hz = keybindings::tune_step_hz(v.tune_step_idx);
  c.volume = v.volume;
  c.unmute_volume = v.volume;
  c.mic_gain_db = v.mic_gain_db;
  c.agc_fixed_gain = v.agc_fixed_gain_db;
  c.vox_threshold = v.vox_threshold_db;
  c.filter_low = v.filter_low;
  c.filter_high = v.filter_high;
  c.click_tune_offset = v.click_tune_offset;
  c.cw_pitch_hz = v.cw_pitch;
  c.rit_hz = v.rit_offset_hz;
  c.xit_hz = v.xit_offset_hz;
  c.tx_drive = v.tx_drive;
  c.rx_attenuation_db = v.rx_attenuation;
  c.wpm = v.keyer_config.speed_wpm;
  c.mode = types::code(v.mode);
  c.filter_preset = v.filter ? types::code(*v.filter) : kFallbackPreset;
  c.agc_mode = types::code(v.agc_mode);
  // Keeps only whether noise reduction is on, not which mode it was in.
  c.nr_on = v.nr_mode != types::NrMode::Off;
  c.keyer_enabled = v.keyer_enabled;
  c.rit_on = v.rit_enabled;
  c.xit_on = v.xit_enabled;
  c.nb_on = v.nb_enabled;
  c.anf_on = v.anf_enabled;
  c.split = v.split;
  c.ptt = v.ptt;
  c.tune = v.tune_enabled;
  return c;
}

// Every command holds a new absolute value worked out from the snapshot, never a relative change.
// A second press therefore needs a snapshot that already shows the first one's effect; otherwise
// it sends the same value again.
std::vector<RadioCommand> dispatch_action(const types::Action& action, const ActionContext& c) {
  const std::uint64_t f = c.active_frequency();
  const std::uint64_t s = c.tune_step_hz;
  switch (action.kind) {
    case ActionKind::FreqUp: return {vfo_frequency(c, step_up(f, s))};
    case ActionKind::FreqDown: return {vfo_frequency(c, step_down(f, s))};
    case ActionKind::FreqUpCoarse: return {vfo_frequency(c, step_up(f, coarse(s)))};
    case ActionKind::FreqDownCoarse: return {vfo_frequency(c, step_down(f, coarse(s)))};
    case ActionKind::BandUp: return band_change(c, true);
    case ActionKind::BandDown: return band_change(c, false);
    case ActionKind::VfoToggleAB: return {cmd::SetActiveVfo{c.active_vfo == 0 ? types::Vfo::B : types::Vfo::A}};
    case ActionKind::VfoSwap: return {cmd::VfoSwap{}};
    case ActionKind::VfoEqualize: return {cmd::VfoEqualize{}};
    case ActionKind::SplitToggle: return {cmd::ToggleSplit{!c.split}};
    // The toggle sends the offset along unchanged, so it is back when RIT is switched on again.
    case ActionKind::RitToggle: return {cmd::SetRit{!c.rit_on, c.rit_hz}};
    // Stepping the offset also switches RIT on, so the change takes effect at once.
    case ActionKind::RitUp: return {cmd::SetRit{true, rit_step(c.rit_hz, +1)}};
    case ActionKind::RitDown: return {cmd::SetRit{true, rit_step(c.rit_hz, -1)}};
    // Clearing sets the offset to 0 but leaves RIT on or off as it was. The XIT cases follow the
    // same pattern.
    case ActionKind::RitClear: return {cmd::SetRit{c.rit_on, 0}};
    case ActionKind::XitToggle: return {cmd::SetXit{!c.xit_on, c.xit_hz}};
    case ActionKind::XitUp: return {cmd::SetXit{true, rit_step(c.xit_hz, +1)}};
    case ActionKind::XitDown: return {cmd::SetXit{true, rit_step(c.xit_hz, -1)}};
    case ActionKind::XitClear: return {cmd::SetXit{c.xit_on, 0}};
    case ActionKind::ModeNext: return mode_step(c, true);
    case ActionKind::ModePrev: return mode_step(c, false);
    case ActionKind::FilterWider: return filter_width_step(c, true);
    case ActionKind::FilterNarrower: return filter_width_step(c, false);
    case ActionKind::FilterPresetNext: return preset_step(c, true);
    case ActionKind::FilterPresetPrev: return preset_step(c, false);
    case ActionKind::AgcCycle: return {cmd::SetAgc{0, next_agc(c.agc_mode)}};
    case ActionKind::NbToggle: return {cmd::SetNbEnabled{0, !c.nb_on}};
    // Switching on always selects Nr1, whichever mode was in use before.
    case ActionKind::NrToggle: return {cmd::SetNrMode{0, c.nr_on ? types::NrMode::Off : types::NrMode::Nr1}};
    case ActionKind::AnfToggle: return {cmd::SetAnfEnabled{0, !c.anf_on}};
    case ActionKind::RxAttenUp:
      // The addition happens in int, so it can pass the limit and be cut back before it is
      // narrowed: 61 + 1 = 62 becomes 61.
      return {cmd::SetRxAttenuation{static_cast<std::uint8_t>(std::min(c.rx_attenuation_db + 1, int{kMaxAttenuationDb}))}};
    case ActionKind::RxAttenDown:
      return {cmd::SetRxAttenuation{static_cast<std::uint8_t>(c.rx_attenuation_db == 0 ? 0 : c.rx_attenuation_db - 1)}};
    case ActionKind::VolumeUp: return {cmd::SetVolume{clamp_total(c.volume + kVolumeStep, kVolumeMin, kVolumeMax)}};
    case ActionKind::VolumeDown: return {cmd::SetVolume{clamp_total(c.volume - kVolumeStep, kVolumeMin, kVolumeMax)}};
    case ActionKind::Mute:
      // Anything above 0.001 counts as audible and goes to 0. Otherwise the remembered volume
      // returns, raised to at least 0.05, so that unmuting is heard even when the remembered value
      // was 0.
      return {cmd::SetVolume{c.volume > 0.001 ? 0.0 : clamp_total(c.unmute_volume, kVolumeStep, kVolumeMax)}};
    case ActionKind::PttToggle: return {cmd::SetPtt{!c.ptt}};
    case ActionKind::PttOn: return {cmd::SetPtt{true}};
    case ActionKind::PttOff: return {cmd::SetPtt{false}};
    case ActionKind::TuneToggle: return {cmd::SetTune{!c.tune}};
    case ActionKind::MicGainUp: return {cmd::SetMicGain{clamp_total(c.mic_gain_db + 1.0, kMicGainMinDb, kMicGainMaxDb)}};
    case ActionKind::MicGainDown: return {cmd::SetMicGain{clamp_total(c.mic_gain_db - 1.0, kMicGainMinDb, kMicGainMaxDb)}};
    case ActionKind::TxDriveUp:
      return {cmd::SetTxDrive{static_cast<std::uint8_t>(std::min(c.tx_drive + kDriveStep, int{kDriveMax}))}};
    case ActionKind::TxDriveDown:
      // Less than one full step left goes to 0: a drive of 3 gives 0, not a negative number that
      // would wrap in 8 bits.
      return {cmd::SetTxDrive{static_cast<std::uint8_t>(c.tx_drive < kDriveStep ? 0 : c.tx_drive - kDriveStep)}};
    // Computed wider than 8 bits: at the bounds the speed stays put instead of wrapping.
    case ActionKind::WpmUp: return {cmd::SetKeyerSpeed{static_cast<std::uint8_t>(std::clamp(c.wpm + 1, kMinWpm, kMaxWpm))}};
    case ActionKind::WpmDown: return {cmd::SetKeyerSpeed{static_cast<std::uint8_t>(std::clamp(c.wpm - 1, kMinWpm, kMaxWpm))}};
    case ActionKind::CwMacro: {
      const bool cw = c.mode == types::code(Mode::CWL) || c.mode == types::code(Mode::CWU);
      // A slot beyond the keyer's eight macros (from a hand-edited file) sends nothing.
      const auto slot = action.macro_index();
      // Three conditions must hold together: a CW mode, the keyer enabled and a valid slot.
      // Failing any of them gives an empty list, not an error.
      if (!cw || !c.keyer_enabled || !slot) return {};
      return {cmd::SendCwMacro{*slot}};
    }
    // Value and application actions end up here, so a caller can pass any kind and just gets no
    // commands.
    default: return {};
  }
}

// Gives the starting point in the same unit that dispatch_value_action expects, so an encoder can
// add its movement to this and send the sum back.
double current_value(ActionKind action, const ActionContext& c) {
  switch (action) {
    case ActionKind::FrequencyTune: return static_cast<double>(c.active_frequency());
    case ActionKind::RitOffset: return c.rit_hz;
    case ActionKind::XitOffset: return c.xit_hz;
    // Subtracts in 64 bits, since two far-apart 32-bit edges could overflow.
    case ActionKind::FilterWidth: return static_cast<double>(std::int64_t{c.filter_high} - c.filter_low);
    case ActionKind::RxAttenuation: return c.rx_attenuation_db;
    case ActionKind::AgcFixedGain: return c.agc_fixed_gain;
    case ActionKind::Volume: return c.volume;
    case ActionKind::MicGain: return c.mic_gain_db;
    case ActionKind::TxDrive: return c.tx_drive;
    case ActionKind::VoxThreshold: return c.vox_threshold;
    case ActionKind::Wpm: return c.wpm;
    case ActionKind::CwPitch: return c.cw_pitch_hz;
    default: return 0.0;
  }
}

std::vector<RadioCommand> dispatch_value_action(ActionKind action, const ActionContext& c, double x) {
  switch (action) {
    // A negative value saturates to 0 instead of wrapping to a huge frequency.
    case ActionKind::FrequencyTune: return {vfo_frequency(c, saturating_cast<std::uint64_t>(x))};
    // Moving the offset also switches RIT on, as the step keys do; XIT below is alike.
    case ActionKind::RitOffset: return {cmd::SetRit{true, saturating_cast<std::int32_t>(x)}};
    case ActionKind::XitOffset: return {cmd::SetXit{true, saturating_cast<std::int32_t>(x)}};
    case ActionKind::FilterWidth: {
      const std::int64_t centre = (std::int64_t{c.filter_low} + c.filter_high) / 2;
      // Keeps the present centre and moves both edges. With 300 to 2700 and a value of 1000, the
      // centre stays at 1500 and the edges become 1000 and 2000. A value below 50, negative ones
      // included, gives a width of 50 Hz.
      return filter_edges(centre, std::max(saturating_cast<std::int64_t>(x), kMinFilterWidthHz));
    }
    // Uses the same upper limit as the attenuation keys, so fader and keys cover one range.
    case ActionKind::RxAttenuation: return {cmd::SetRxAttenuation{integer_value<std::uint8_t>(x, 0, kMaxAttenuationDb)}};
    case ActionKind::AgcFixedGain: return {cmd::SetAgcFixedGain{0, x}};
    case ActionKind::Volume: return {cmd::SetVolume{clamp_total(x, kVolumeMin, kVolumeMax)}};
    case ActionKind::MicGain: return {cmd::SetMicGain{x}};
    case ActionKind::TxDrive: return {cmd::SetTxDrive{integer_value<std::uint8_t>(x, cmd::SetTxDrive::kMin, cmd::SetTxDrive::kMax)}};
    case ActionKind::VoxThreshold: return {cmd::SetVoxThreshold{clamp_total(x, cmd::SetVoxThreshold::kMin, cmd::SetVoxThreshold::kMax)}};
    case ActionKind::Wpm: return {cmd::SetKeyerSpeed{integer_value<std::uint8_t>(x, kMinWpm, kMaxWpm)}};
    case ActionKind::CwPitch: return {cmd::SetCwPitch{integer_value<std::uint32_t>(x, 0, 20'000)}};
    // Actions that are not driven by a value give no commands.
    default: return {};
  }
}

}  // namespace tamrix::keybindings
