/*
 * Drives the settings window with simulated clicks, typing and frames, then checks what it stored,
 * which commands reached the sink and which requests it returned. The fixture holds the state that
 * its draw function hands to the window body, so tests and window work on the same objects. After
 * a test changes that state by hand, it has to draw a frame before the observed items show the
 * change. Controls that store a value and send a command go through run_table, which repeats each
 * case connected and disconnected. The MIDI learn logic also has a test that calls it directly,
 * with no window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "clip_check.hpp"
#include "headless_ui.hpp"
#include "recording_sink.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/settings_window.hpp"
#include "tamrix/ui/settings_window/keyer_rows.hpp"
#include "tamrix/ui/strings.hpp"
#include "../src/host/utf8.hpp"

namespace tamrix::ui::settings_window {
namespace {

using testing::HeadlessUi;
using testing::RecordingSink;
using types::RadioCommand;
namespace cmd = types::cmd;
using Clock = std::chrono::steady_clock;

// Spectrum and System are left out because they start open, as the section order test below
// checks. A section added here must be one that can be found as a header from the first layout.
constexpr const char* kSections[] = {"Profiles",        "Remote proxy", "CAT Control (rigctld)", "Appearance",
                                     "Audio Devices",   "DSP Pipeline", "Calibration",           "Filter Settings",
                                     "TX Options",      "CW Keyer"};

// GoogleTest builds a new fixture for each test, so open sections, stored values and sent commands
// do not carry over. Items found through ui describe a frame that was already drawn, not the
// current values of the members.
struct SettingsTest : ::testing::Test {
  HeadlessUi ui{{1400, 6000}};
  viewmodel::ViewState view;
  SettingsForm form;
  KeyerUiState keyer;
  controls::MidiLearnState learn;
  SettingsWindowState state;
  RadioFacts radio{.connected = true};
  RecordingSink sink;
  // Stays at the clock's epoch, so time does not pass between frames. A test that needs elapsed
  // time sets its start points relative to this value instead of waiting.
  Clock::time_point now{};
  // Overwritten by each draw. A request raised in one frame is lost once another frame follows, so
  // tests that look for one wrap draw and copy it out inside the wrapper.
  SettingsRequests last;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({1400, 6000});
    ImGui::Begin("settings", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    last = settings_window_body({view, form, keyer, learn, state, radio, sink, now, &ui.fonts()});
    ImGui::End();
  };

  // The device lists are filled before the first layout because the Audio Devices section is not
  // drawn at all when both are empty. The layout then gives the first find something to look
  // through.
  SettingsTest() {
    form.audio_outputs = {{"Speakers", true}, {"USB Codec", false}};
    form.audio_inputs = {{"Mic", false}};
    ui.layout(draw);
  }
  void frame() { ui.frame(draw); }
  // A click toggles a header, so one that is already open is left alone. The last frame draws the
  // section's contents, which makes them available to find. A failed ASSERT leaves only this
  // helper, and the calling test runs on.
  void open(std::string_view header) {
    const testing::ObservedItem* h = ui.find(header);
    ASSERT_NE(h, nullptr) << header;
    if (!h->selected) ui.click(header, draw);
    frame();
  }
  void open_all() {
    for (const char* s : kSections) open(s);
  }
  // The extra frame lets rows that depend on the clicked control settle before the test looks at
  // them. Tests that care about the frame of the click itself call ui.click directly.
  void click(std::string_view label) {
    ASSERT_TRUE(ui.click(label, draw)) << label;
    frame();
  }
  void type_into(std::string_view field, std::string_view typed) {
    ASSERT_TRUE(ui.type_into(field, typed, draw)) << field;
  }
  // The first click opens the popup, and its entries can be found only after a frame has drawn
  // them. The second click then picks the entry by its full label.
  void pick(std::string_view combo, std::string_view entry) {
    ASSERT_TRUE(ui.click(combo, draw)) << combo;
    frame();
    ASSERT_TRUE(ui.click(entry, draw)) << combo << " / " << entry;
    frame();
  }
  // ASSERT macros need a void function, so a missing item is reported with EXPECT and returned as
  // false. The recorded failure keeps EXPECT_FALSE(enabled(...)) from passing on a label that is
  // no longer drawn.
  bool enabled(std::string_view label) {
    const testing::ObservedItem* it = ui.find(label);
    EXPECT_NE(it, nullptr) << label;
    return it && it->enabled;
  }
};

// The window at its default width (400 points at any screen from 424 wide; this screen is tall
// so that every section fits open), every section open, the longest codec chosen: no text runs
// past the window, and the window is opaque.
TEST_F(SettingsTest, EverySectionIsWholeAtTheDefaultWidth) {
  // The other tests draw the body inside a window of their own. This one calls settings_window
  // itself, because the width and the background belong to that outer window.
  HeadlessUi tall{{1200, 6000}};
  bool open = true;
  auto window = [&] { settings_window(open, {1200, 6000}, {view, form, keyer, learn, state, radio, sink, now, &tall.fonts()}); };
  tall.layout(window);
  for (const char* section : kSections) {
    const testing::ObservedItem* h = tall.find(section);
    ASSERT_NE(h, nullptr) << section;
    if (!h->selected) ASSERT_TRUE(tall.click(section, window)) << section;
    tall.frame(window);
  }
  form.proxy.codec = 4;  // "Adaptive PCM (filter-sized, lossless on CW/SSB)"
  testing::ClipCheck clip;
  tall.layout(window);
  // One control from the keyer section and one from the proxy section must be present. Otherwise a
  // section that failed to open would have no text to clip and the check below would pass for
  // nothing.
  ASSERT_NE(tall.find("Dah pin:"), nullptr);
  ASSERT_NE(tall.find("##proxy_codec"), nullptr);
  EXPECT_TRUE(clip.faults().empty()) << clip.report();
  EXPECT_EQ(testing::window_background_alpha(std::string(kSettingsWindowTitle).c_str()), 255);
}

// ---- the rule every section follows while disconnected ----

enum class Rule { Copy, Direct, Always };

// One user action with its expected outcome. The action uses the fixture's helpers, so its section
// must already be open. The sent command is compared as a whole, which also covers the values the
// action did not touch.
struct ControlCase {
  const char* what;
  Rule rule;
  std::function<void(SettingsTest&)> act;
  // Whether the live state holds the new value.
  std::function<bool(const viewmodel::ViewState&, const SettingsForm&)> stored;
  RadioCommand sent;
};

// Each case runs connected and disconnected on a fresh state: connected it stores and sends;
// disconnected a copy control keeps nothing, a direct one stores without sending, an "always"
// one stores and sends.
void run_table(SettingsTest& t, const std::vector<ControlCase>& cases,
               const std::function<void(viewmodel::ViewState&)>& prepare = {}) {
  // Opening the sections once is enough, since the loop replaces the view state but not the UI,
  // and the headers keep their open state there.
  t.open_all();
  for (const ControlCase& c : cases) {
    for (bool connected : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (connected ? " connected" : " disconnected"));
      // The reset comes before prepare, or it would wipe out what prepare sets. Of the form only
      // the output device is cleared, as it is the one form field that the cases change.
      t.view = viewmodel::ViewState{};
      if (prepare) prepare(t.view);
      t.form.audio_output_device.reset();
      t.radio.connected = connected;
      t.frame();
      // Cleared after the frame that shows the fresh state, so anything sent while drawing it is
      // not counted against the action.
      t.sink.clear();
      c.act(t);
      const bool kept = connected || c.rule != Rule::Copy;
      const bool sends = connected || c.rule == Rule::Always;
      EXPECT_EQ(c.stored(t.view, t.form), kept);
      if (sends) {
        ASSERT_FALSE(t.sink.commands.empty());
        // Other commands may come first, but the expected one must be last and must appear exactly
        // once. A control that sent its value again in the frame after the edit would fail the
        // count.
        EXPECT_EQ(t.sink.commands.back(), c.sent);
        EXPECT_EQ(std::count(t.sink.commands.begin(), t.sink.commands.end(), c.sent), 1);
      } else {
        EXPECT_TRUE(t.sink.commands.empty());
      }
      // A copy control shows the stored value again in the next frame.
      t.frame();
      EXPECT_EQ(c.stored(t.view, t.form), kept);
    }
  }
}

TEST_F(SettingsTest, WindowFrameSectionsInOrderWithTheirDefaultState) {
  std::vector<std::string> headers;
  // Items form the outer loop, so the list follows the order on screen. With the names outside it
  // would follow the names and prove nothing about order. The plus or minus records whether the
  // header is open.
  for (const auto& it : ui.items())
    for (const char* s : {"Profiles", "Remote proxy", "CAT Control (rigctld)", "Appearance", "Spectrum", "Audio Devices",
                          "DSP Pipeline", "Calibration", "Filter Settings", "TX Options", "CW Keyer", "System"})
      if (it.label == s) headers.push_back(it.label + (it.selected ? "+" : "-"));
  EXPECT_EQ(headers, (std::vector<std::string>{"Profiles-", "Remote proxy-", "CAT Control (rigctld)-", "Appearance-",
                                               "Spectrum+", "Audio Devices-", "DSP Pipeline-", "Calibration-",
                                               "Filter Settings-", "TX Options-", "CW Keyer-", "System+"}));
  click("⌨ Keybindings…");
  // The wrapper adds an entry for each frame that carries the request. The count of one checked
  // below therefore shows both that the button works and that its request does not linger into
  // later frames of the click.
  ui.click("⌨ Keybindings…", [&] {
    draw();
    if (last.open_keybindings) headers.push_back("kb");
  });
  ui.click("📻 Bands…", [&] {
    draw();
    if (last.open_band_editor) headers.push_back("bands");
  });
  EXPECT_EQ(std::count(headers.begin(), headers.end(), "kb"), 1);
  EXPECT_EQ(std::count(headers.begin(), headers.end(), "bands"), 1);

  // Without sound cards the section is not there at all; with outputs only it has one row.
  form.audio_inputs.clear();
  // The outputs alone keep the section alive. It has to be open here, or the missing input row
  // would prove nothing.
  open("Audio Devices");
  EXPECT_NE(ui.find("##settings_audio_output"), nullptr);
  EXPECT_EQ(ui.find("##settings_audio_input"), nullptr);
  form.audio_outputs.clear();
  frame();
  EXPECT_EQ(ui.find("Audio Devices"), nullptr);
}

TEST_F(SettingsTest, ProfilesRaiseTheirRequests) {
  open("Profiles");
  EXPECT_EQ(ui.find("##settings_profile_picker")->label, "##settings_profile_picker");
  EXPECT_FALSE(enabled("Delete"));
  EXPECT_FALSE(enabled("Save profile"));
  // Blanks alone count as no name, so the button stays off just as it does for an empty field.
  form.new_profile_name = "   ";
  frame();
  EXPECT_FALSE(enabled("Save profile"));

  // A click may draw more than one frame, and each replaces last. Copying only the requests that
  // are set keeps the one that was raised, whichever frame it came in.
  std::optional<std::string> save, sw, del;
  auto record = [&] {
    draw();
    if (last.save_as) save = last.save_as;
    if (last.switch_to) sw = last.switch_to;
    if (last.delete_profile) del = last.delete_profile;
  };
  form.new_profile_name = "  Contest  ";
  frame();
  ASSERT_TRUE(ui.click("Save profile", record));
  EXPECT_EQ(save, "  Contest  ");  // the caller trims

  // Enter in the field saves too.
  save.reset();
  form.new_profile_name.clear();
  // The click gives the field the keyboard focus that the typed text and the Enter key need.
  ASSERT_TRUE(ui.click("##settings_profile_name", record));
  ui.type("Portable");
  ui.frame(record);
  // Typing alone must not save. The name goes out only with the Enter key that follows.
  EXPECT_FALSE(save);
  ui.press_key(GLFW_KEY_ENTER, record);
  EXPECT_EQ(save, "Portable");

  form.profile_names = {"Contest", "Portable"};
  form.active_profile = "Contest";
  frame();
  EXPECT_TRUE(enabled("Delete"));
  ASSERT_TRUE(ui.click("##settings_profile_picker", record));
  // The popup's entries are drawn in this frame, and the find below depends on it.
  ui.frame(record);
  ASSERT_NE(ui.find("Contest"), nullptr);
  EXPECT_TRUE(ui.find("Contest")->selected);
  ASSERT_TRUE(ui.click("Contest", record));  // the active one again re-applies it
  EXPECT_EQ(sw, "Contest");
  ASSERT_TRUE(ui.click("Delete", record));
  EXPECT_EQ(del, "Contest");
}

TEST_F(SettingsTest, ResetAsksOnceMoreBeforeItActs) {
  ASSERT_NE(ui.find("Reset All Settings"), nullptr);
  click("Reset All Settings");
  // The first click only puts the question, with its Cancel and Confirm buttons, in place of an
  // immediate reset.
  EXPECT_TRUE(sink.commands.empty());
  click("Cancel##reset");
  EXPECT_TRUE(sink.commands.empty());
  click("Reset All Settings");
  bool confirmed = false;
  ui.click("Confirm reset", [&] {
    draw();
    // Accumulated with |= because a later frame of the same click may already return false again.
    confirmed |= last.reset_confirmed;
  });
  EXPECT_TRUE(confirmed);
  // The window hands the confirmed reset to its caller as a request and sends no command of its
  // own. After the next frame the plain button is back, so another reset has to be confirmed anew.
  EXPECT_TRUE(sink.commands.empty());
  frame();
  EXPECT_NE(ui.find("Reset All Settings"), nullptr);
}

TEST_F(SettingsTest, AudioDspAndFilterSections) {
  using types::DspProfile;
  using types::FilterSize;
  // A filter command carries both edges though only one was typed, so these cases also fix the
  // defaults at 100 to 3000 for RX and 100 to 2900 for TX. Typing 250 as the RX low edge gives 250
  // to 3000. Typing 3200 there stops at 3000, typing -50 as the high edge stops at 100, and a TX
  // low edge of 3500 stops at 2900.
  run_table(*this, {
      {"output device", Rule::Always, [](SettingsTest& t) { t.pick("##settings_audio_output", "USB Codec"); },
       [](const auto&, const SettingsForm& f) { return f.audio_output_device == "USB Codec"; },
       cmd::SetAudioOutputDevice{std::string("USB Codec")}},
      {"backend", Rule::Direct, [](SettingsTest& t) { t.pick("##settings_dsp_backend", "Lite F32 - Low Power"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.dsp_profile == DspProfile::lite_f32(63); },
       cmd::SetDspProfile{DspProfile::lite_f32(63)}},
      {"sample rate", Rule::Always, [](SettingsTest& t) { t.pick("##settings_sample_rate", "192 kHz"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.sample_rate == 192000; }, cmd::SetSampleRate{192000}},
      {"rx low edge", Rule::Copy, [](SettingsTest& t) { t.type_into("##rx_low", "250"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.filter_low == 250; },
       cmd::SetRxFilterCustom{0, 250, 3000}},
      {"tx high edge", Rule::Copy, [](SettingsTest& t) { t.type_into("##tx_high", "2700"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.tx_filter_high == 2700; },
       cmd::SetTxFilter{100, 2700}},
      // An edge typed past the other one stops at it when it is used.
      {"rx low above high", Rule::Copy, [](SettingsTest& t) { t.type_into("##rx_low", "3200"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.filter_low == 3000 && v.filter_high == 3000; },
       cmd::SetRxFilterCustom{0, 3000, 3000}},
      {"rx high below low", Rule::Copy, [](SettingsTest& t) { t.type_into("##rx_high", "-50"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.filter_low == 100 && v.filter_high == 100; },
       cmd::SetRxFilterCustom{0, 100, 100}},
      {"tx low above high", Rule::Copy, [](SettingsTest& t) { t.type_into("##tx_low", "3500"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.tx_filter_low == 2900 && v.tx_filter_high == 2900; },
       cmd::SetTxFilter{2900, 2900}},
      {"rx fft size", Rule::Direct, [](SettingsTest& t) { t.pick("##settings_rx_filt_size", "8192"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.rx_filter_size == FilterSize::S8192; },
       cmd::SetRxFilterSize{FilterSize::S8192}},
  });
}

TEST_F(SettingsTest, AudioDeviceChoicesAndRates) {
  open("DSP Pipeline");
  open("Filter Settings");
  open("Audio Devices");
  pick("##settings_audio_output", "USB Codec");
  pick("##settings_audio_output", "USB Codec");  // the same again sends nothing more
  pick("##settings_audio_output", "System Default");
  // Three picks give two commands. The repeated one changes nothing and is not sent, and "System
  // Default" travels as an empty optional instead of a device name.
  EXPECT_EQ(sink.commands, (std::vector<RadioCommand>{cmd::SetAudioOutputDevice{std::string("USB Codec")},
                                                      cmd::SetAudioOutputDevice{std::nullopt}}));
  // Opens the list without choosing, so that its entries can be inspected. The flag set in the
  // fixture's constructor is what adds "(default)" to the Speakers entry.
  ASSERT_TRUE(ui.click("##settings_audio_output", draw));
  frame();
  EXPECT_NE(ui.find("Speakers (default)"), nullptr);
  EXPECT_TRUE(ui.find("System Default")->selected);

  EXPECT_EQ(rate_text(48000), "48 kHz");
  // A rate that is not a whole number of kHz is shown in Hz, so no digits are lost.
  EXPECT_EQ(rate_text(1234567), "1234567 Hz");
  // With a single rate on offer there is nothing to choose, so the combo is greyed and a note says
  // why.
  view.radio_sample_rates = {250000};
  view.sample_rate = 250000;
  view.dsp_profile = types::DspProfile::lite_q15(63);
  frame();
  EXPECT_FALSE(enabled("##settings_sample_rate"));
  EXPECT_NE(ui.find("This radio runs at one fixed rate, so the panadapter span is fixed too."), nullptr);
  // A dongle's one rate is what shows, not the window's stored rate.
  view.radio_sample_rates = {2'400'000};
  view.sample_rate = 48000;
  frame();
  // 2400000 from the radio's list wins over the 48000 in the view, and it reads as 2400 kHz.
  EXPECT_EQ(ui.find("##settings_sample_rate")->inner_text, "2400 kHz");
  EXPECT_FALSE(enabled("##settings_sample_rate"));
  EXPECT_FALSE(enabled("##settings_rx_filt_size"));
  EXPECT_FALSE(enabled("##settings_tx_filt_size"));
}

TEST_F(SettingsTest, TxOptionsSection) {
  // Protection starts off here, so the click turns it on. CESSB is on in a fresh view state, so
  // its click turns it off and the expected command carries false.
  run_table(*this, {
      {"tune power", Rule::Direct, [](SettingsTest& t) { t.type_into("##tune_power", "42"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.tune_power == 42; }, cmd::SetTunePower{42}},
      {"cessb", Rule::Direct, [](SettingsTest& t) { t.click("CESSB (Controlled Envelope SSB)"); },
       [](const viewmodel::ViewState& v, const auto&) { return !v.cessb_enabled; }, cmd::SetCessb{false}},
      {"swr protect", Rule::Direct, [](SettingsTest& t) { t.click("SWR protection (auto TX cutoff)"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.swr_protect_enabled; },
       cmd::SetSwrProtectionEnabled{true}},
  }, [](viewmodel::ViewState& v) { v.swr_protect_enabled = false; });
  // A separate table, because the threshold and dwell rows can be edited only while protection is
  // on. Values out of range are stored and sent at the nearest limit: 99 becomes 10.0, 1.2 becomes
  // 1.5 and a dwell of 5000 becomes 2000.
  run_table(*this, {
      {"threshold above range", Rule::Direct, [](SettingsTest& t) { t.type_into("##swr_threshold", "99"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.swr_protect_threshold == 10.0; },
       cmd::SetSwrProtectionThreshold{10.0}},
      {"threshold below range", Rule::Direct, [](SettingsTest& t) { t.type_into("##swr_threshold", "1.2"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.swr_protect_threshold == 1.5; },
       cmd::SetSwrProtectionThreshold{1.5}},
      {"dwell", Rule::Direct, [](SettingsTest& t) { t.type_into("##swr_dwell", "5000"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.swr_protect_dwell_ms == 2000; },
       cmd::SetSwrProtectionDwellMs{2000}},
  }, [](viewmodel::ViewState& v) { v.swr_protect_enabled = true; });
}

TEST_F(SettingsTest, TxOptionsGreyOut) {
  open("TX Options");
  view.dsp_profile = types::DspProfile::lite_usdx();
  radio.reverse_power = false;
  view.swr_protect_enabled = false;
  frame();
  EXPECT_FALSE(enabled("CESSB (Controlled Envelope SSB)"));
  EXPECT_FALSE(enabled("SWR protection (auto TX cutoff)"));
  EXPECT_FALSE(enabled("##swr_threshold"));
  ui.mouse_move(ui.find("SWR protection (auto TX cutoff)")->center());
  // Two frames, because the explanation is a tooltip, a window of its own that ImGui keeps hidden
  // in its first frame. The mouse has to rest on a disabled control for it.
  frame();
  frame();
  EXPECT_NE(ui.find("This radio has no reverse-power measurement, so there is no SWR to protect against."), nullptr);
  radio.reverse_power = true;
  frame();
  click("SWR protection (auto TX cutoff)");  // on: the rows turn usable in the same frame
  EXPECT_TRUE(enabled("##swr_threshold"));
  EXPECT_TRUE(enabled("##swr_dwell"));
}

TEST_F(SettingsTest, SpectrumAndCalibrationSections) {
  // Gains are rounded to whole dB: 3.6 becomes 4, 6.4 becomes 6, and -2.5 becomes -3 where
  // truncation would give -2. The values 2.5 and 0.5 are exact in a float, so comparing with == is
  // sound. The prepare step turns the TX audio gain on after each reset, since its row is not
  // drawn otherwise.
  run_table(*this, {
      {"palette", Rule::Always, [](SettingsTest& t) { t.pick("##spectrum_palette", "Viridis"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.waterfall_palette == types::WaterfallPalette::Viridis; },
       cmd::SetWaterfallPalette{types::WaterfallPalette::Viridis}},
      {"gamma", Rule::Always, [](SettingsTest& t) { t.type_into("##spectrum_gamma", "2.5"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.spectrum_gamma == 2.5f; }, cmd::SetSpectrumGamma{2.5f}},
      {"smoothing", Rule::Always, [](SettingsTest& t) { t.type_into("##spectrum_smoothing", "0.5"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.spectrum_smoothing == 0.5f; },
       cmd::SetSpectrumSmoothing{0.5f}},
      {"qrg offset", Rule::Copy, [](SettingsTest& t) { t.type_into("##qrg_offset", "-120"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.qrg_offset_hz == -120; }, cmd::SetQrgOffset{-120}},
      {"adc gain rounds up", Rule::Always, [](SettingsTest& t) { t.type_into("##adc_gain_cal", "3.6"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.adc_gain_calibration_db == 4.0; },
       cmd::SetAdcGainCalibration{4.0}},
      {"adc gain half away from zero", Rule::Always, [](SettingsTest& t) { t.type_into("##adc_gain_cal", "-2.5"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.adc_gain_calibration_db == -3.0; },
       cmd::SetAdcGainCalibration{-3.0}},
      {"tx audio gain", Rule::Copy, [](SettingsTest& t) { t.type_into("##tx_audio_gain", "6.4"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.tx_audio_gain_db == 6.0; }, cmd::SetTxAudioGain{6.0}},
  }, [](viewmodel::ViewState& v) { v.tx_audio_gain_supported = true; });
  // Radios without the capability show no TX audio gain.
  view.tx_audio_gain_supported = false;
  frame();
  // The table left the Calibration section open, so the missing field means that the row is
  // hidden, not that its section is closed.
  EXPECT_EQ(ui.find("##tx_audio_gain"), nullptr);
}

TEST_F(SettingsTest, ProxyRigctlAndAppearanceEditTheForm) {
  open_all();
  pick("##proxy_rate", "3 Hz");
  pick("##proxy_codec", "Opus 32 kbps (voice)");
  pick("##proxy_bins", "1024");
  // The three picks land in the form as numbers: codec entry 2, 1024 bins and a rate of 3. The
  // other two fields keep their defaults.
  EXPECT_EQ(form.proxy, (ProxyFields{"", 2, true, 1024, 3}));
  EXPECT_NE(ui.find("Connect via a proxy-discovered device to apply."), nullptr);
  radio.via_proxy = true;
  frame();
  EXPECT_NE(ui.find("Live — changes take effect immediately."), nullptr);
  EXPECT_TRUE(sink.commands.empty());  // the application sends the proxy configuration

  click("Enable rigctld server");
  EXPECT_TRUE(form.rigctl_enabled);
  // The section says what the application reports of the server, not what the fields hold.
  EXPECT_EQ(ui.find("Listening on 127.0.0.1:4532"), nullptr);
  form.rigctl_status = "Not listening: port 4532 is already in use";
  frame();
  EXPECT_NE(ui.find("Not listening: port 4532 is already in use"), nullptr);
  form.rigctl_status = "Listening on 127.0.0.1:4532";
  form.rigctl_listening = true;
  frame();
  EXPECT_NE(ui.find("Listening on 127.0.0.1:4532"), nullptr);
  // The status text is still set, so its absence in the next frame shows that the switch alone
  // hides it.
  form.rigctl_enabled = false;
  frame();
  EXPECT_EQ(ui.find("Listening on 127.0.0.1:4532"), nullptr);
  form.rigctl_enabled = true;
  // 0 and 70000 lie outside 1 to 65535, "45a2" has a letter among its digits and the last text has
  // no digits at all. A leading plus sign and surrounding spaces are accepted.
  for (const char* bad : {"0", "70000", "45a2", ""}) EXPECT_TRUE(rigctl_port_problem(bad)) << bad;
  for (const char* good : {"4532", "+4532", " 4533 ", "65535", "1"}) EXPECT_FALSE(rigctl_port_problem(good)) << good;
  form.rigctl_port_text = "45a2";
  frame();
  EXPECT_NE(ui.find("Not a port: enter a number from 1 to 65535"), nullptr);

  click("🌙 Dark");
  EXPECT_EQ(view.ui_theme, types::UiTheme::Dark);
}

// ---- CW keyer ----

TEST_F(SettingsTest, KeyerSection) {
  using types::KeyerMode;
  // Adapts a test on the keyer record to the two-argument form that ControlCase::stored needs.
  auto config_is = [](auto pred) {
    return [pred](const viewmodel::ViewState& v, const SettingsForm&) { return pred(v.keyer_config); };
  };
  // Starts from a default record and applies one edit. As the whole record is compared, a case
  // fails if its control also changes some other keyer field.
  auto with = [](auto edit) {
    types::KeyerConfig c;
    edit(c);
    return RadioCommand(cmd::SetKeyerConfig{c});
  };
  // Entries are brought into range before they are stored and sent: a pitch of 777 goes down to
  // 750 and 2600 to 2000, a rise time of 0 becomes 1 and 40 becomes 15, a speed of 99 becomes 60
  // and a delay of -30 becomes -20. The prepare step fills the port list, or the serial port combo
  // would have no such entry to pick.
  run_table(*this, {
      {"pitch rounds down", Rule::Direct, [](SettingsTest& t) { t.type_into("##cw_pitch", "777"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.cw_pitch == 750; }, cmd::SetCwPitch{750}},
      {"pitch upper limit", Rule::Direct, [](SettingsTest& t) { t.type_into("##cw_pitch", "2600"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.cw_pitch == 2000; }, cmd::SetCwPitch{2000}},
      {"rise time 0", Rule::Direct, [](SettingsTest& t) { t.type_into("##cw_rise_time", "0"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.cw_rise_time_ms == 1; }, cmd::SetCwRiseTimeMs{1}},
      {"rise time 40", Rule::Direct, [](SettingsTest& t) { t.type_into("##cw_rise_time", "40"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.cw_rise_time_ms == 15; }, cmd::SetCwRiseTimeMs{15}},
      {"keyer off", Rule::Direct, [](SettingsTest& t) { t.click("Enable CW Keyer"); },
       [](const viewmodel::ViewState& v, const auto&) { return !v.keyer_enabled; }, cmd::SetKeyerEnabled{false}},
      {"practice", Rule::Direct, [](SettingsTest& t) { t.click("Practice Mode (sidetone only, no TX)"); },
       [](const viewmodel::ViewState& v, const auto&) { return v.keyer_practice; }, cmd::SetKeyerPractice{true}},
      {"mode", Rule::Direct, [](SettingsTest& t) { t.pick("##keyer_mode", "Single Paddle"); },
       config_is([](const types::KeyerConfig& c) { return c.mode == KeyerMode::SinglePaddle; }),
       with([](types::KeyerConfig& c) { c.mode = KeyerMode::SinglePaddle; })},
      {"speed", Rule::Direct, [](SettingsTest& t) { t.type_into("##keyer_speed", "99"); },
       config_is([](const types::KeyerConfig& c) { return c.speed_wpm == 60; }),
       with([](types::KeyerConfig& c) { c.speed_wpm = 60; })},
      {"dit pin", Rule::Direct, [](SettingsTest& t) { t.pick("##keyer_dit_pin", "DCD"); },
       config_is([](const types::KeyerConfig& c) { return c.dit_pin == types::KeyLine::DCD; }),
       with([](types::KeyerConfig& c) { c.dit_pin = types::KeyLine::DCD; })},
      {"serial port", Rule::Direct, [](SettingsTest& t) { t.pick("##keyer_serial_port", "/dev/ttyUSB0"); },
       config_is([](const types::KeyerConfig& c) { return c.serial_port == "/dev/ttyUSB0"; }),
       with([](types::KeyerConfig& c) { c.serial_port = "/dev/ttyUSB0"; })},
      {"sidetone delay", Rule::Direct, [](SettingsTest& t) { t.type_into("##keyer_sidetone_delay", "-30"); },
       config_is([](const types::KeyerConfig& c) { return c.sidetone_delay_ms == -20; }),
       with([](types::KeyerConfig& c) { c.sidetone_delay_ms = -20; })},
  }, [this](viewmodel::ViewState&) { keyer.serial_ports = {"/dev/ttyUSB0"}; });
}

TEST_F(SettingsTest, KeyerRowsFollowTheSwitchesAndModes) {
  open("CW Keyer");
  view.keyer_enabled = false;
  frame();
  EXPECT_FALSE(enabled("Practice Mode (sidetone only, no TX)"));
  EXPECT_FALSE(enabled("##keyer_speed"));
  click("Enable CW Keyer");
  EXPECT_TRUE(enabled("##keyer_speed"));

  // Dynamic ratio: the ratio rows in the frame of the click, the weight gone from the next.
  ASSERT_NE(ui.find("##keyer_weight"), nullptr);
  // Uses ui.click instead of the fixture's click, whose extra frame would hide whether the ratio
  // rows appear in the frame of the click itself.
  ASSERT_TRUE(ui.click("Dynamic Ratio", draw));
  EXPECT_NE(ui.find("##keyer_ratio_low"), nullptr);
  frame();
  EXPECT_EQ(ui.find("##keyer_weight"), nullptr);
  // The two speeds must stay at least 1 apart, and here they are exactly that. Low can go no
  // higher than 31 - 1 = 30, so typing 50 leaves 30. High can go no lower than 30 + 1 = 31, so
  // typing 20 leaves 31.
  view.keyer_config.dynamic_ratio_low_wpm = 30;
  view.keyer_config.dynamic_ratio_high_wpm = 31;
  frame();
  type_into("##keyer_ratio_low", "50");
  EXPECT_EQ(view.keyer_config.dynamic_ratio_low_wpm, 30);
  type_into("##keyer_ratio_high", "20");
  EXPECT_EQ(view.keyer_config.dynamic_ratio_high_wpm, 31);
  // The same rule near the top of the range: high can go no lower than 79 + 1 = 80, so typing 10
  // leaves it at 80.
  view.keyer_config.dynamic_ratio_low_wpm = 79;
  view.keyer_config.dynamic_ratio_high_wpm = 80;
  frame();
  type_into("##keyer_ratio_high", "10");
  EXPECT_EQ(view.keyer_config.dynamic_ratio_high_wpm, 80);

  EXPECT_NE(ui.find("##keyer_paddle_memory"), nullptr);
  // A straight key has neither timing nor paddle memory rows. The section is still open, so the
  // missing items come from the mode.
  view.keyer_config.mode = types::KeyerMode::Straight;
  frame();
  EXPECT_EQ(ui.find("Timing:"), nullptr);
  EXPECT_EQ(ui.find("##keyer_paddle_memory"), nullptr);
  view.keyer_config.mode = types::KeyerMode::Ultimatic;
  frame();
  EXPECT_NE(ui.find("##keyer_paddle_memory"), nullptr);

  // "(none)" stores no port.
  view.keyer_config.serial_port = "/dev/ttyS0";
  frame();
  pick("##keyer_serial_port", "(none)");
  EXPECT_EQ(view.keyer_config.serial_port, std::nullopt);
  click("↺##serial");
  // The window only raises this flag for its caller. Nothing in the test lowers it, so it is still
  // set after the extra frame that click draws.
  EXPECT_TRUE(keyer.refresh_serial_ports);
}

TEST_F(SettingsTest, SeveralKeyerChangesInOneFrameSendOneConfig) {
  view.cw_pitch = 750;  // the radio retunes its sidetone to the record's pitch
  open("CW Keyer");
  sink.clear();
  // A macro typed into and a learn completing in one frame.
  ASSERT_TRUE(ui.click("##keyer_macro0", draw));
  // Set up after the click on the macro field, because the click draws frames and the learn would
  // already complete in one of them. A start 600 ms back is past the settle time, so the next
  // frame finishes it.
  learn.mode = kLearnDah;
  learn.started_at = now - std::chrono::milliseconds(600);
  learn.seen = {{types::MidiMessageKind::ControlChange, true, 2, 7, 64}};
  ui.type("\u00e9<mycall> tu");
  // Only the commands of the one frame that follows are to be counted.
  sink.clear();
  frame();
  const std::string& macro = view.keyer_config.macros[0];
  // Letters are stored in upper case and the accented one is dropped, which the ASCII check below
  // confirms. A search is used instead of equality, so text already in the field does no harm.
  EXPECT_NE(macro.find("<MYCALL> TU"), std::string::npos) << macro;
  EXPECT_TRUE(std::all_of(macro.begin(), macro.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
  // The macro edit and the learned binding go out together in one command that carries the whole
  // record. One command for each change would make this count 2.
  ASSERT_EQ(sink.commands.size(), 1u);
  ASSERT_TRUE(sink.commands[0].is<cmd::SetKeyerConfig>());
  EXPECT_EQ(sink.commands[0].get_if<cmd::SetKeyerConfig>()->value, view.keyer_config);
  EXPECT_EQ(sink.commands[0].get_if<cmd::SetKeyerConfig>()->value.sidetone_freq, 750u);
  // Channel 2 and controller 7 come from the captured message. Its value of 64 is not part of the
  // binding.
  EXPECT_EQ(view.keyer_config.midi_dah, (types::MidiBinding{2, types::MidiMessageKind::ControlChange, 7}));
}

TEST(KeyerMidiLearn, NotePreferredAfterTheSettleTimeRepeatsOnce) {
  using types::MidiMessageKind;
  const Clock::time_point t0{};
  controls::MidiLearnState learn;
  types::KeyerConfig c;
  controls::midi_learn_capture(learn, {MidiMessageKind::ControlChange, true, 1, 7, 1}, t0);
  EXPECT_TRUE(learn.seen.empty());  // idle: ignored
  learn.mode = kLearnDit;
  controls::midi_learn_capture(learn, {MidiMessageKind::ControlChange, true, 1, 7, 1}, t0);
  // Same kind, channel and number as before with only the value changed from 1 to 9, so it adds no
  // entry. The note that follows makes the count 2.
  controls::midi_learn_capture(learn, {MidiMessageKind::ControlChange, true, 1, 7, 9}, t0);  // a repeat
  controls::midi_learn_capture(learn, {MidiMessageKind::NoteOn, true, 3, 60, 100}, t0 + std::chrono::milliseconds(200));
  EXPECT_EQ(learn.seen.size(), 2u);
  // The settle time runs from the first message at t0, not from the note at 200 ms. At 499 ms it
  // is still too early, and the learn completes at t0 plus the settle time although the note is
  // younger than that.
  EXPECT_FALSE(keyer::complete_midi_learn(c, learn, t0 + std::chrono::milliseconds(499)));
  EXPECT_TRUE(keyer::complete_midi_learn(c, learn, t0 + kMidiLearnSettle));
  // The note wins over the controller that came first. It goes to the dit binding because that is
  // what the learn was started for.
  EXPECT_EQ(c.midi_dit, (types::MidiBinding{3, MidiMessageKind::NoteOn, 60}));
  // Completion clears the mode, the captured messages and the start time, so the next learn cannot
  // pick up messages from this one.
  EXPECT_EQ(learn.mode, controls::kMidiLearnIdle);
  EXPECT_TRUE(learn.seen.empty());
  EXPECT_FALSE(learn.started_at);
}

TEST_F(SettingsTest, LearnButtonsStartAndCancel) {
  open("CW Keyer");
  EXPECT_NE(ui.find("(not set)"), nullptr);
  // Both buttons show the same text. The part after ## tells them apart for ImGui and for find,
  // and it is not drawn.
  click("Assign…##learn0");
  EXPECT_EQ(learn.mode, kLearnDit);
  click("Assign…##learn1");  // moves to Dah and starts again
  EXPECT_EQ(learn.mode, kLearnDah);
  // Only the button of the binding being learned turns into a cancel button, and it keeps its
  // suffix, so the click has to name the new text.
  click("Waiting… (Cancel)##learn1");
  EXPECT_EQ(learn.mode, controls::kMidiLearnIdle);
  view.keyer_config.midi_dit = types::MidiBinding{5, types::MidiMessageKind::NoteOn, 61};
  frame();
  EXPECT_NE(ui.find("NoteOn 61, Ch 5"), nullptr);
}

// Every character of every label the window draws, all sections open, is baked into the fonts.
TEST_F(SettingsTest, EveryDrawnGlyphIsInTheStringsTable) {
  // Brings the optional TX audio gain row into view so that its label is checked as well.
  view.tx_audio_gain_supported = true;
  open_all();
  // Must be in ascending order, since the lookup below is a binary search.
  const std::vector<char32_t> baked = ui_code_points();
  std::size_t checked = 0;
  for (const auto& it : ui.items()) {
    // Text from ## on is an ID that is not drawn. Without ## find returns npos, and substr then
    // keeps the whole label.
    const std::string_view shown = std::string_view(it.label).substr(0, it.label.find("##"));
    for_each_code_point(shown, [&](char32_t c) {
      // Printable ASCII is skipped, so only the symbols and special punctuation are looked up and
      // counted.
      if (c >= 0x20 && c <= 0x7e) return;
      ++checked;
      EXPECT_TRUE(std::binary_search(baked.begin(), baked.end(), c))
          << "U+" << std::hex << static_cast<unsigned>(c) << " in " << it.label;
    });
  }
  // Guards against passing for nothing: if the labels were missing or the filter skipped too much,
  // no lookup would fail but the count would stay low.
  EXPECT_GT(checked, 5u);
}

}  // namespace
}  // namespace tamrix::ui::settings_window
