/*
 * Checks the road from an operator's action to radio commands. ActionContext is a snapshot of the
 * console, built by base() here or by from_view from a ViewState. A press goes through
 * dispatch_action, which works out the commands from that snapshot; an encoder or fader reads
 * current_value, maps the MIDI value with EncoderConfig::map_value and passes the result to
 * dispatch_value_action. Both dispatchers return a command list, which is compared whole, so order
 * and length count as well as content. Each table row starts from a fresh context, so rows cannot
 * influence one another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tamrix/types/command.hpp"
#include "tamrix/keybindings/dispatch.hpp"
#include "tamrix/viewmodel/view_state.hpp"

using namespace tamrix::keybindings;
using namespace tamrix::types;
using Commands = std::vector<RadioCommand>;

namespace {

// Serves the failure messages only: every command is followed by a semicolon, and an empty list
// gives an empty string.
std::string text(const Commands& cmds) {
  std::string out;
  for (const RadioCommand& c : cmds) out += fmt::format("{}; ", c);
  return out;
}

// A console on 20 m, USB, VFO A active, 1 kHz steps.
ActionContext base() {
  // Flags not set below, such as split, ptt, nr_on and rit_on, must start out false: rows like
  // "split on" and "RIT on" expect the first toggle to send true.
  ActionContext c;
  // VFO A is not a multiple of the step, so one press in either direction rounds to a neighbouring
  // multiple instead of adding or taking a full 1000 Hz.
  c.vfo_freq = {14'074'123, 7'000'000};
  c.active_vfo = 0;
  // The coarse actions use ten times this step: from 14'074'123 they land on 14'080'000 and
  // 14'070'000, both multiples of 10'000.
  c.tune_step_hz = 1000;
  c.volume = 0.5;
  c.unmute_volume = 0.5;
  c.mic_gain_db = 10;
  c.agc_fixed_gain = 20;
  c.vox_threshold = -40;
  c.filter_low = 100;
  c.filter_high = 3000;
  c.click_tune_offset = 1500;
  c.cw_pitch_hz = 600;
  // Both offsets are non-zero while RIT and XIT are off. Toggling carries the stored offset along
  // (RIT on sends 100), and stepping also switches the function on (XIT down sends true with -60).
  c.rit_hz = 100;
  c.xit_hz = -50;
  c.tx_drive = 128;
  c.rx_attenuation_db = 10;
  c.wpm = 20;
  c.mode = code(Mode::USB);
  // The presets and modes are stored as numeric codes, not enum values, which lets a row put in a
  // code no enum member need have, such as AGC mode 9.
  c.filter_preset = code(FilterPreset::F5);
  c.agc_mode = code(AgcMode::Medium);
  // The keyer is on but the mode is USB, so a macro still sends nothing until a row changes the
  // mode to CWU or CWL.
  c.keyer_enabled = true;
  return c;
}

// One row: setup alters a fresh base() context, then action is dispatched on it. An empty expected
// list means that no command at all may come out, not that the result goes unchecked.
struct Case {
  const char* name;
  Action action;
  std::function<void(ActionContext&)> setup;
  Commands expected;
};

// Fills the setup column of rows that need no change. Leaving the std::function empty instead
// would make the call in the loop throw std::bad_function_call.
void none(ActionContext&) {}

}  // namespace

// Steps stay inside fixed limits instead of wrapping: attenuation ends at 61 even from 255, mic
// gain at -12 and 40, drive at 0 and 255, keyer speed at 5 and 60. A code outside a cycle still
// gives an answer: from DRM the next mode is USB and the previous WFM, and AGC code 9 goes to
// Medium, as Fast does.
TEST(DispatchAction, ActionAndContextToCommands) {
  auto of = Action::of;
  // With a step of 1000, 14'074'123 goes up to 14'075'000 and down to 14'074'000; from 14'074'000
  // itself, down gives 14'073'000. Near the 64-bit maximum, up stops at the largest multiple of
  // 1000 that fits, so it cannot wrap to a low frequency. For bands, 15 MHz counts as 20 m, the
  // nearest, so band up gives 17 m; 0 Hz counts as 160 m, so band up gives 3'573'000. Each band
  // change also sets the receive and transmit modes.
  const Case cases[] = {
      // Frequency steps land on multiples of the step.
      {"up", of(ActionKind::FreqUp), none, {cmd::SetVfoAFrequency{14'075'000}}},
      {"down", of(ActionKind::FreqDown), none, {cmd::SetVfoAFrequency{14'074'000}}},
      {"down from a multiple", of(ActionKind::FreqDown), [](auto& c) { c.vfo_freq[0] = 14'074'000; },
       {cmd::SetVfoAFrequency{14'073'000}}},
      {"up from a multiple", of(ActionKind::FreqUp), [](auto& c) { c.vfo_freq[0] = 14'074'000; },
       {cmd::SetVfoAFrequency{14'075'000}}},
      {"down below one step", of(ActionKind::FreqDown), [](auto& c) { c.vfo_freq[0] = 999; },
       {cmd::SetVfoAFrequency{0}}},
      {"down at zero", of(ActionKind::FreqDown), [](auto& c) { c.vfo_freq[0] = 0; }, {cmd::SetVfoAFrequency{0}}},
      {"up saturates", of(ActionKind::FreqUp),
       [](auto& c) { c.vfo_freq[0] = std::numeric_limits<std::uint64_t>::max() - 3; },
       {cmd::SetVfoAFrequency{std::numeric_limits<std::uint64_t>::max() / 1000 * 1000}}},
      {"coarse up", of(ActionKind::FreqUpCoarse), none, {cmd::SetVfoAFrequency{14'080'000}}},
      {"coarse down", of(ActionKind::FreqDownCoarse), none, {cmd::SetVfoAFrequency{14'070'000}}},
      {"VFO B active", of(ActionKind::FreqUp), [](auto& c) { c.active_vfo = 1; }, {cmd::SetVfoBFrequency{7'001'000}}},
      // Bands: nearest band outside every band, no wrap at either end.
      {"band up between 20 and 17 m", of(ActionKind::BandUp), [](auto& c) { c.vfo_freq[0] = 15'000'000; },
       {cmd::SetVfoAFrequency{18'100'000}, cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}}},
      {"band down on 160 m", of(ActionKind::BandDown), [](auto& c) { c.vfo_freq[0] = 1'900'000; },
       {cmd::SetVfoAFrequency{1'840'000}, cmd::SetRxMode{0, Mode::LSB}, cmd::SetTxMode{Mode::LSB}}},
      {"band up on 70 cm", of(ActionKind::BandUp), [](auto& c) { c.vfo_freq[0] = 440'000'000; },
       {cmd::SetVfoAFrequency{433'500'000}, cmd::SetRxMode{0, Mode::FM}, cmd::SetTxMode{Mode::FM}}},
      {"band down from 20 m on VFO B", of(ActionKind::BandDown),
       [](auto& c) {
         // VFO A of the base context lies in 20 m too, so it is the SetVfoBFrequency command that
         // proves the active VFO is the one moved. The receive mode still goes to receiver 0.
         c.active_vfo = 1;
         c.vfo_freq[1] = 14'200'000;
       },
       {cmd::SetVfoBFrequency{10'136'000}, cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}}},
      {"band up far below every band", of(ActionKind::BandUp), [](auto& c) { c.vfo_freq[0] = 0; },
       {cmd::SetVfoAFrequency{3'573'000}, cmd::SetRxMode{0, Mode::LSB}, cmd::SetTxMode{Mode::LSB}}},
      // VFOs, split, RIT and XIT.
      {"toggle to B", of(ActionKind::VfoToggleAB), none, {cmd::SetActiveVfo{Vfo::B}}},
      {"toggle to A", of(ActionKind::VfoToggleAB), [](auto& c) { c.active_vfo = 1; }, {cmd::SetActiveVfo{Vfo::A}}},
      {"swap", of(ActionKind::VfoSwap), none, {cmd::VfoSwap{}}},
      {"equalize", of(ActionKind::VfoEqualize), none, {cmd::VfoEqualize{}}},
      {"split on", of(ActionKind::SplitToggle), none, {cmd::ToggleSplit{true}}},
      {"split off", of(ActionKind::SplitToggle), [](auto& c) { c.split = true; }, {cmd::ToggleSplit{false}}},
      {"RIT on", of(ActionKind::RitToggle), none, {cmd::SetRit{true, 100}}},
      {"RIT up", of(ActionKind::RitUp), none, {cmd::SetRit{true, 110}}},
      {"RIT down at the limit", of(ActionKind::RitDown), [](auto& c) { c.rit_hz = -9995; }, {cmd::SetRit{true, -9999}}},
      {"RIT clear keeps it on", of(ActionKind::RitClear), [](auto& c) { c.rit_on = true; }, {cmd::SetRit{true, 0}}},
      {"XIT off", of(ActionKind::XitToggle), [](auto& c) { c.xit_on = true; }, {cmd::SetXit{false, -50}}},
      {"XIT up at the limit", of(ActionKind::XitUp), [](auto& c) { c.xit_hz = 9999; }, {cmd::SetXit{true, 9999}}},
      {"XIT down", of(ActionKind::XitDown), none, {cmd::SetXit{true, -60}}},
      {"XIT clear keeps it off", of(ActionKind::XitClear), none, {cmd::SetXit{false, 0}}},
      // Modes.
      {"mode next from CWL", of(ActionKind::ModeNext), [](auto& c) { c.mode = code(Mode::CWL); },
       {cmd::SetRxMode{0, Mode::DSB}, cmd::SetTxMode{Mode::DSB}}},
      {"mode next from DRM", of(ActionKind::ModeNext), [](auto& c) { c.mode = code(Mode::DRM); },
       {cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}}},
      {"mode prev from DRM", of(ActionKind::ModePrev), [](auto& c) { c.mode = code(Mode::DRM); },
       {cmd::SetRxMode{0, Mode::WFM}, cmd::SetTxMode{Mode::WFM}}},
      {"mode next wraps", of(ActionKind::ModeNext), [](auto& c) { c.mode = code(Mode::WFM); },
       {cmd::SetRxMode{0, Mode::LSB}, cmd::SetTxMode{Mode::LSB}}},
      {"mode prev wraps", of(ActionKind::ModePrev), [](auto& c) { c.mode = code(Mode::LSB); },
       {cmd::SetRxMode{0, Mode::WFM}, cmd::SetTxMode{Mode::WFM}}},
      {"mode prev from AM", of(ActionKind::ModePrev), [](auto& c) { c.mode = code(Mode::AM); },
       {cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}}},
      // Filter width: centre 1550, width 2900, step 290.
      {"wider", of(ActionKind::FilterWider), none, {cmd::SetRxFilterCustom{0, -45, 3145}, cmd::SetTxFilter{-45, 3145}}},
      {"narrower", of(ActionKind::FilterNarrower), none,
       {cmd::SetRxFilterCustom{0, 245, 2855}, cmd::SetTxFilter{245, 2855}}},
      {"narrow filter steps by 50", of(ActionKind::FilterNarrower),
       [](auto& c) {
         // The centre is 625 and the width 100. A tenth of that would be 10, so the minimum step
         // of 50 applies and leaves 600 to 650.
         c.filter_low = 575;
         c.filter_high = 675;
       },
       {cmd::SetRxFilterCustom{0, 600, 650}, cmd::SetTxFilter{600, 650}}},
      {"wider stops at 6000", of(ActionKind::FilterWider),
       [](auto& c) {
         // The width is 5800 and a tenth is 580, which would make 6380; the cap brings it to 6000
         // around centre 0.
         c.filter_low = -2900;
         c.filter_high = 2900;
       },
       {cmd::SetRxFilterCustom{0, -3000, 3000}, cmd::SetTxFilter{-3000, 3000}}},
      {"wider never narrows a wide filter", of(ActionKind::FilterWider),
       [](auto& c) {
         // This width of 10'000 is already past the 6000 cap. Applying the cap blindly would
         // shrink the filter on a "wider" press, so the edges must stay put.
         c.filter_low = -5000;
         c.filter_high = 5000;
       },
       {cmd::SetRxFilterCustom{0, -5000, 5000}, cmd::SetTxFilter{-5000, 5000}}},
      {"narrower never widens a tiny filter", of(ActionKind::FilterNarrower),
       [](auto& c) {
         // The mirror case: a width of 20 is below the 50 minimum, and raising it to that minimum
         // would widen the filter on a "narrower" press.
         c.filter_low = 600;
         c.filter_high = 620;
       },
       {cmd::SetRxFilterCustom{0, 600, 620}, cmd::SetTxFilter{600, 620}}},
      {"lower sideband centre", of(ActionKind::FilterNarrower),
       [](auto& c) {
         // Negative edges follow the same arithmetic: centre -1500, width 2700, step 270, so the
         // new width of 2430 reaches 1215 to each side.
         c.filter_low = -2850;
         c.filter_high = -150;
       },
       {cmd::SetRxFilterCustom{0, -2715, -285}, cmd::SetTxFilter{-2715, -285}}},
      // Presets: F5 -> F6 with the USB table's edges; Var1 counts as F5; wrap within F1..F10.
      {"preset next", of(ActionKind::FilterPresetNext), none,
       {cmd::SetRxFilterPreset{0, FilterPreset::F6}, cmd::SetTxFilter{100, 2800}}},
      {"preset prev from Var1", of(ActionKind::FilterPresetPrev), [](auto& c) { c.filter_preset = code(FilterPreset::Var1); },
       {cmd::SetRxFilterPreset{0, FilterPreset::F4}, cmd::SetTxFilter{100, 3400}}},
      {"preset next wraps", of(ActionKind::FilterPresetNext), [](auto& c) { c.filter_preset = code(FilterPreset::F10); },
       {cmd::SetRxFilterPreset{0, FilterPreset::F1}, cmd::SetTxFilter{100, 5100}}},
      {"preset prev wraps, WFM has no table", of(ActionKind::FilterPresetPrev),
       [](auto& c) {
         // Without a table for WFM there are no edges to send, so the list holds the preset
         // command alone and no SetTxFilter.
         c.filter_preset = code(FilterPreset::F1);
         c.mode = code(Mode::WFM);
       },
       {cmd::SetRxFilterPreset{0, FilterPreset::F10}}},
      // Receive DSP.
      {"AGC Fast -> Medium", of(ActionKind::AgcCycle), [](auto& c) { c.agc_mode = code(AgcMode::Fast); },
       {cmd::SetAgc{0, AgcMode::Medium}}},
      {"AGC Medium -> Slow", of(ActionKind::AgcCycle), none, {cmd::SetAgc{0, AgcMode::Slow}}},
      {"AGC Long -> Fixed", of(ActionKind::AgcCycle), [](auto& c) { c.agc_mode = code(AgcMode::Long); },
       {cmd::SetAgc{0, AgcMode::Fixed}}},
      {"AGC Fixed -> Fast", of(ActionKind::AgcCycle), [](auto& c) { c.agc_mode = code(AgcMode::Fixed); },
       {cmd::SetAgc{0, AgcMode::Fast}}},
      {"AGC unknown -> Medium", of(ActionKind::AgcCycle), [](auto& c) { c.agc_mode = 9; },
       {cmd::SetAgc{0, AgcMode::Medium}}},
      {"NB on", of(ActionKind::NbToggle), none, {cmd::SetNbEnabled{0, true}}},
      {"NR on", of(ActionKind::NrToggle), none, {cmd::SetNrMode{0, NrMode::Nr1}}},
      {"NR off", of(ActionKind::NrToggle), [](auto& c) { c.nr_on = true; }, {cmd::SetNrMode{0, NrMode::Off}}},
      {"ANF off", of(ActionKind::AnfToggle), [](auto& c) { c.anf_on = true; }, {cmd::SetAnfEnabled{0, false}}},
      {"atten up", of(ActionKind::RxAttenUp), none, {cmd::SetRxAttenuation{11}}},
      {"atten up at 61", of(ActionKind::RxAttenUp), [](auto& c) { c.rx_attenuation_db = 61; }, {cmd::SetRxAttenuation{61}}},
      {"atten up beyond 8 bits", of(ActionKind::RxAttenUp), [](auto& c) { c.rx_attenuation_db = 255; },
       {cmd::SetRxAttenuation{61}}},
      {"atten down at 0", of(ActionKind::RxAttenDown), [](auto& c) { c.rx_attenuation_db = 0; }, {cmd::SetRxAttenuation{0}}},
      // Audio.
      {"volume up at the top", of(ActionKind::VolumeUp), [](auto& c) { c.volume = 0.98; }, {cmd::SetVolume{1.0}}},
      {"volume down at the bottom", of(ActionKind::VolumeDown), [](auto& c) { c.volume = 0.01; }, {cmd::SetVolume{0.0}}},
      {"mute", of(ActionKind::Mute), none, {cmd::SetVolume{0.0}}},
      {"unmute", of(ActionKind::Mute),
       [](auto& c) {
         // Mute decides by the current volume: at 0 it restores unmute_volume, while the base
         // context at 0.5 is sent to 0.
         c.volume = 0;
         c.unmute_volume = 0.7;
       },
       {cmd::SetVolume{0.7}}},
      {"unmute to at least 0.05", of(ActionKind::Mute),
       [](auto& c) {
         // A volume this close to zero already counts as muted. Restoring the equally tiny stored
         // volume would leave the radio practically silent, hence the floor of 0.05.
         c.volume = 0.0005;
         c.unmute_volume = 0.0005;
       },
       {cmd::SetVolume{0.05}}},
      // Transmit.
      {"PTT toggle on", of(ActionKind::PttToggle), none, {cmd::SetPtt{true}}},
      {"PTT toggle off", of(ActionKind::PttToggle), [](auto& c) { c.ptt = true; }, {cmd::SetPtt{false}}},
      {"PTT on", of(ActionKind::PttOn), [](auto& c) { c.ptt = true; }, {cmd::SetPtt{true}}},
      {"PTT off", of(ActionKind::PttOff), none, {cmd::SetPtt{false}}},
      {"tune on", of(ActionKind::TuneToggle), none, {cmd::SetTune{true}}},
      {"mic up at 40", of(ActionKind::MicGainUp), [](auto& c) { c.mic_gain_db = 39.5; }, {cmd::SetMicGain{40}}},
      {"mic down at -12", of(ActionKind::MicGainDown), [](auto& c) { c.mic_gain_db = -12; }, {cmd::SetMicGain{-12}}},
      {"drive up", of(ActionKind::TxDriveUp), none, {cmd::SetTxDrive{133}}},
      {"drive up above 250", of(ActionKind::TxDriveUp), [](auto& c) { c.tx_drive = 251; }, {cmd::SetTxDrive{255}}},
      {"drive up at 250", of(ActionKind::TxDriveUp), [](auto& c) { c.tx_drive = 250; }, {cmd::SetTxDrive{255}}},
      {"drive down below 5", of(ActionKind::TxDriveDown), [](auto& c) { c.tx_drive = 4; }, {cmd::SetTxDrive{0}}},
      // Keyer speed saturates at its bounds, never wrapping through 255.
      {"wpm up", of(ActionKind::WpmUp), none, {cmd::SetKeyerSpeed{21}}},
      {"wpm up at 60", of(ActionKind::WpmUp), [](auto& c) { c.wpm = 60; }, {cmd::SetKeyerSpeed{60}}},
      {"wpm up at 255", of(ActionKind::WpmUp), [](auto& c) { c.wpm = 255; }, {cmd::SetKeyerSpeed{60}}},
      {"wpm down at 5", of(ActionKind::WpmDown), [](auto& c) { c.wpm = 5; }, {cmd::SetKeyerSpeed{5}}},
      {"wpm down at 0", of(ActionKind::WpmDown), [](auto& c) { c.wpm = 0; }, {cmd::SetKeyerSpeed{5}}},
      // Macros only in CW with the keyer on.
      {"macro in USB", Action::cw_macro(2), none, {}},
      {"macro in CWU", Action::cw_macro(2), [](auto& c) { c.mode = code(Mode::CWU); }, {cmd::SendCwMacro{2}}},
      {"macro in CWL", Action::cw_macro(7), [](auto& c) { c.mode = code(Mode::CWL); }, {cmd::SendCwMacro{7}}},
      {"macro with keyer off", Action::cw_macro(0),
       [](auto& c) {
         // The mode alone would allow the macro, as the CWU row above shows; only the keyer flag
         // holds it back here.
         c.mode = code(Mode::CWU);
         c.keyer_enabled = false;
       },
       {}},
      {"macro slot beyond eight", Action::cw_macro(9), [](auto& c) { c.mode = code(Mode::CWU); }, {}},
      // Value actions and those of the application give nothing on a press.
      {"encoder action", of(ActionKind::FrequencyTune), none, {}},
      {"fader action", of(ActionKind::Volume), none, {}},
      {"tuning step", of(ActionKind::TuneStepUp), none, {}},
      {"hold to talk", of(ActionKind::PttPushToTalk), none, {}},
      {"paddle", of(ActionKind::CwDit), none, {}},
      {"zoom", of(ActionKind::SpectrumZoomIn), none, {}},
  };
  for (const Case& k : cases) {
    // A new context for every row, because setup changes it in place.
    ActionContext c = base();
    k.setup(c);
    const Commands got = dispatch_action(k.action, c);
    EXPECT_EQ(got, k.expected) << k.name << ": got " << text(got) << " expected " << text(k.expected);
  }
}

TEST(DispatchAction, ZeroStepDoesNotDivideByZero) {
  ActionContext c = base();
  // Integer division by zero is undefined behaviour, so a zero step has to be replaced before any
  // rounding. It acts as a step of 1 Hz: 14'074'123 becomes 14'074'124 or 14'074'122.
  c.tune_step_hz = 0;
  EXPECT_EQ(dispatch_action(Action::of(ActionKind::FreqUp), c), (Commands{cmd::SetVfoAFrequency{14'074'124}}));
  EXPECT_EQ(dispatch_action(Action::of(ActionKind::FreqDown), c), (Commands{cmd::SetVfoAFrequency{14'074'122}}));
}

TEST(ActionContextBuilder, FromTheViewState) {
  tamrix::viewmodel::ViewState v;
  v.frequency = 3'573'000;
  v.vfo_b_frequency = 3'580'000;
  // Makes VFO B the active one, so active_frequency() must return 3'580'000 and not the main
  // frequency.
  v.vfo_b_active = true;
  v.tune_step_idx = 2;
  v.volume = 0.3;
  // With no filter chosen in the view, the context falls back to the F5 preset.
  v.filter = std::nullopt;
  // The context keeps only whether noise reduction is on, so Nr3 becomes true. NrToggle therefore
  // cannot bring back Nr3; switching on sends Nr1.
  v.nr_mode = NrMode::Nr3;
  v.tune_enabled = true;
  v.keyer_config.speed_wpm = 25;
  v.mode = Mode::LSB;
  v.agc_mode = AgcMode::Fast;
  v.rit_enabled = true;
  v.rit_offset_hz = -120;
  const ActionContext c = ActionContext::from_view(v);
  EXPECT_EQ(c.active_frequency(), 3'580'000u);
  EXPECT_EQ(c.tune_step_hz, 100u);
  EXPECT_EQ(c.volume, 0.3);
  // A new context takes the current volume as the one to restore after a mute.
  EXPECT_EQ(c.unmute_volume, 0.3);
  EXPECT_EQ(c.filter_preset, code(FilterPreset::F5));
  EXPECT_TRUE(c.nr_on);
  EXPECT_TRUE(c.tune);
  EXPECT_TRUE(c.rit_on);
  EXPECT_EQ(c.rit_hz, -120);
  EXPECT_EQ(c.wpm, 25);
  EXPECT_EQ(c.mode, code(Mode::LSB));
  EXPECT_EQ(c.agc_mode, code(AgcMode::Fast));
  // Compared with the view's own default instead of a number, so changing that default does not
  // break this test.
  EXPECT_EQ(c.click_tune_offset, v.click_tune_offset);

  // Indexes 0 to 7 are the real steps; 8 and 9 lie past the table and give the 1000 Hz fallback.
  const std::uint64_t steps[] = {1, 10, 100, 500, 1000, 10'000, 100'000, 1'000'000, 1000, 1000};
  for (std::uint64_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(tune_step_hz(i), steps[i]) << i;
  // The largest index must reach the fallback too, so the bounds check has to hold for the full
  // 64-bit value.
  EXPECT_EQ(tune_step_hz(std::numeric_limits<std::uint64_t>::max()), 1000u);
}

TEST(CurrentValue, ReadsTheActionsField) {
  ActionContext c = base();
  // FrequencyTune must follow the active VFO, so it reads 7'000'000 and not VFO A's 14'074'123.
  c.active_vfo = 1;
  EXPECT_EQ(current_value(ActionKind::FrequencyTune, c), 7'000'000.0);
  // The offset is read even though RIT is off in the base context, so an encoder continues from
  // the stored 100.
  EXPECT_EQ(current_value(ActionKind::RitOffset, c), 100.0);
  EXPECT_EQ(current_value(ActionKind::XitOffset, c), -50.0);
  // No field holds the width; it is the difference of the edges, 3000 - 100.
  EXPECT_EQ(current_value(ActionKind::FilterWidth, c), 2900.0);
  EXPECT_EQ(current_value(ActionKind::RxAttenuation, c), 10.0);
  EXPECT_EQ(current_value(ActionKind::AgcFixedGain, c), 20.0);
  EXPECT_EQ(current_value(ActionKind::Volume, c), 0.5);
  EXPECT_EQ(current_value(ActionKind::MicGain, c), 10.0);
  EXPECT_EQ(current_value(ActionKind::TxDrive, c), 128.0);
  EXPECT_EQ(current_value(ActionKind::VoxThreshold, c), -40.0);
  EXPECT_EQ(current_value(ActionKind::Wpm, c), 20.0);
  EXPECT_EQ(current_value(ActionKind::CwPitch, c), 600.0);
  // An action without a value reads as 0.0.
  EXPECT_EQ(current_value(ActionKind::FreqUp, c), 0.0);
}

// The value given is the new setting, not a change to the old one. Whole-number settings drop the
// fraction towards zero, so -123.9 becomes -123. The limits differ from those of a press: RIT and
// XIT stop only at the 32-bit range, not at 9999, and the filter width has the minimum of 50 but
// no 6000 cap. The tighter offset limit comes from the encoder's own range in map_value.
TEST(DispatchValueAction, ClampsPerAction) {
  struct Row {
    ActionKind action;
    double x;
    Commands expected;
  };
  // Converting NaN or an out-of-range double to an integer is undefined behaviour in C++, so the
  // dispatcher must settle such values first. NaN gives a RIT offset of 0 and, for the keyer, the
  // lowest speed of 5.
  const double nan = std::nan("");
  const Row rows[] = {
      {ActionKind::FrequencyTune, 7'074'000.7, {cmd::SetVfoAFrequency{7'074'000}}},
      {ActionKind::FrequencyTune, -5, {cmd::SetVfoAFrequency{0}}},
      {ActionKind::FrequencyTune, 1e30, {cmd::SetVfoAFrequency{std::numeric_limits<std::uint64_t>::max()}}},
      {ActionKind::RitOffset, -123.9, {cmd::SetRit{true, -123}}},
      {ActionKind::RitOffset, nan, {cmd::SetRit{true, 0}}},
      {ActionKind::XitOffset, 5e12, {cmd::SetXit{true, std::numeric_limits<std::int32_t>::max()}}},
      {ActionKind::FilterWidth, 1000, {cmd::SetRxFilterCustom{0, 1050, 2050}, cmd::SetTxFilter{1050, 2050}}},
      {ActionKind::FilterWidth, 10, {cmd::SetRxFilterCustom{0, 1525, 1575}, cmd::SetTxFilter{1525, 1575}}},
      {ActionKind::FilterWidth, 1e300,
       {cmd::SetRxFilterCustom{0, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
        cmd::SetTxFilter{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}}},
      {ActionKind::RxAttenuation, 70, {cmd::SetRxAttenuation{61}}},
      {ActionKind::RxAttenuation, -3, {cmd::SetRxAttenuation{0}}},
      {ActionKind::AgcFixedGain, 55.5, {cmd::SetAgcFixedGain{0, 55.5}}},
      {ActionKind::Volume, 1.5, {cmd::SetVolume{1.0}}},
      {ActionKind::MicGain, 12.5, {cmd::SetMicGain{12.5}}},
      {ActionKind::TxDrive, 300, {cmd::SetTxDrive{255}}},
      {ActionKind::VoxThreshold, -70, {cmd::SetVoxThreshold{-60}}},
      {ActionKind::VoxThreshold, 0, {cmd::SetVoxThreshold{-10}}},
      {ActionKind::Wpm, 2, {cmd::SetKeyerSpeed{5}}},
      {ActionKind::Wpm, nan, {cmd::SetKeyerSpeed{5}}},
      {ActionKind::Wpm, 99, {cmd::SetKeyerSpeed{60}}},
      {ActionKind::CwPitch, 25'000, {cmd::SetCwPitch{20'000}}},
      {ActionKind::CwPitch, 650.9, {cmd::SetCwPitch{650}}},
      {ActionKind::FreqUp, 5, {}},
      {ActionKind::TuneStepUp, 5, {}},
  };
  for (const Row& r : rows) {
    const Commands got = dispatch_value_action(r.action, base(), r.x);
    EXPECT_EQ(got, r.expected) << static_cast<int>(r.action) << " x=" << r.x << ": got " << text(got);
  }
}

// The whole road of one MIDI value: map it onto the action's range, then dispatch.
TEST(DispatchValueAction, EncodersOverEveryMidiValue) {
  // The context is never updated in the loop, so every MIDI value acts on the same start, RIT 100,
  // and the steps do not add up.
  const ActionContext c = base();
  const EncoderConfig fader{EncoderMode::Absolute, {0, 1, 0.05}};  // Volume
  const EncoderConfig rit{EncoderMode::Relative, {-9999, 9999, 10}};
  for (int v = 0; v <= 127; ++v) {
    const auto mv = static_cast<std::uint8_t>(v);
    const double vol = fader.map_value(mv, current_value(ActionKind::Volume, c));
    // A fader sets the position outright: 0 gives 0.0, 127 gives 1.0, and neither the current
    // volume of 0.5 nor the 0.05 step in the range has any effect.
    EXPECT_EQ(dispatch_value_action(ActionKind::Volume, c, vol), (Commands{cmd::SetVolume{v / 127.0}})) << v;

    // A relative encoder sends a signed 7-bit number: 1 to 63 turn up, 65 to 127 stand for -63 to
    // -1, and 0 and 64 mean no movement. The offsets therefore run from 100 - 630 = -530 to 100 +
    // 630 = 730, well inside the range, so the loop never meets a limit.
    const int delta = v >= 1 && v <= 63 ? v : (v >= 65 ? v - 128 : 0);
    const double off = rit.map_value(mv, current_value(ActionKind::RitOffset, c));
    EXPECT_EQ(dispatch_value_action(ActionKind::RitOffset, c, off), (Commands{cmd::SetRit{true, 100 + 10 * delta}}))
        << v;
  }
  // 127 lowers RIT by one step, 64 changes nothing; the encoder stops at the range's ends.
  EXPECT_EQ(rit.map_value(127, 100), 90);
  EXPECT_EQ(rit.map_value(64, 100), 100);
  // 63 steps of 10 would reach 10'620, past the end of the range.
  EXPECT_EQ(rit.map_value(63, 9990), 9999);

  const EncoderConfig wpm{EncoderMode::Relative, {5, 60, 1}};
  ActionContext slow = c;
  slow.wpm = 5;
  // One step down from 5 would be 4. The encoder's range already stops it at 5, the same lower
  // bound that dispatch_value_action applies.
  EXPECT_EQ(dispatch_value_action(ActionKind::Wpm, slow, wpm.map_value(127, current_value(ActionKind::Wpm, slow))),
            (Commands{cmd::SetKeyerSpeed{5}}));
}
