/*
 * Checks the control panels from the data inward: copying the radio's display record into the live
 * state, keeping a memory for each band, then the control strip and the warning banners in
 * headless windows. The copy and the band tracking are plain functions called once per step, and
 * both compare with values remembered from the last call, so the order of changes and calls is
 * what these tests exercise. The window tests change shared state, run a frame, and read back the
 * drawn items, the state and the commands sent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "banner_fixture.hpp"
#include "clip_check.hpp"
#include "headless_ui.hpp"
#include "recording_sink.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/panels/panels.hpp"
#include "tamrix/ui/spectrum/view.hpp"

namespace tamrix::ui::panels {
namespace {

using testing::HeadlessUi;
using types::Mode;
using types::RadioCommand;
namespace cmd = types::cmd;

using testing::RecordingSink;

// ---- display record into the live state ----

struct CopyTest : ::testing::Test {
  ViewState view;
  meters::MeterState meter;
  LastCopiedBytes last;
  DisplayRecordView record;
  void copy() { copy_display_record(record, view, meter, last); }
};

// The radio repeats its record on each frame, often with a value older than the operator's last
// move. A reported byte is taken only when it differs from the one copied before, not when it
// differs from the view; otherwise the sliders would spring back while the operator moves them.
TEST_F(CopyTest, RepeatedOneByteValuesKeepTheOperatorsChange) {
  record.rf_gain_pct = 50;
  record.squelch_pct = 0;
  view.rf_gain_pct = 70;  // the operator's change
  view.squelch_pct = 30;
  for (int frame = 0; frame < 3; ++frame) copy();
  EXPECT_EQ(view.rf_gain_pct, 70);
  EXPECT_EQ(view.squelch_pct, 30);

  record.rf_gain_pct = 60;  // the radio reports a new value
  copy();
  EXPECT_EQ(view.rf_gain_pct, 60);
  // The report stays at 60, which has been copied once already, so the operator's 20 stands.
  view.rf_gain_pct = 20;
  copy();
  EXPECT_EQ(view.rf_gain_pct, 20);
  record.squelch_pct = 40;
  copy();
  EXPECT_EQ(view.squelch_pct, 40);
}

TEST_F(CopyTest, CapabilitiesWidthsRatesAndReceiveOnlyRanges) {
  CapabilityBlock caps = kDefaultCapabilityBlock;
  // The two bytes join into one mask with the first as the low half: 0xFF and 0xDF give the 0xDFFF
  // checked below.
  caps[0] = 0xFF;
  caps[1] = 0xDF;  // no WFM
  caps[cap_byte::kSplit] = 0;
  caps[cap_byte::kDualWatch] = 0;
  caps[cap_byte::kCoupler] = 0;
  record.capabilities = caps;
  const std::vector<types::ModeWidths> widths{{Mode::USB, {1800, 2400}}, {Mode::CWU, {500}}};
  const std::vector<std::uint32_t> rates{48000, 96000};
  const std::vector<FrequencyRange> rx_only{{0, 1000000}, {14000000, 14350000}};
  record.filter_widths = widths;
  record.sample_rates = rates;
  record.rx_only_bands = rx_only;
  record.rx_frequency = 14350000;  // the upper edge counts
  copy();
  EXPECT_EQ(view.supported_modes, 0xDFFF);
  EXPECT_FALSE(view.split_supported);
  EXPECT_FALSE(view.dual_watch_supported);
  EXPECT_TRUE(view.vfo_select_supported);
  EXPECT_TRUE(view.rit_supported);
  EXPECT_TRUE(view.xit_supported);
  EXPECT_TRUE(view.attenuator_supported);
  EXPECT_FALSE(meter.has_coupler);
  EXPECT_TRUE(meter.has_reflected);
  EXPECT_EQ(view.radio_filter_widths, widths);
  EXPECT_EQ(view.radio_sample_rates, rates);
  EXPECT_FALSE(view.band_tx_allowed);

  // One hertz past the upper edge lies in neither receive-only range, so transmitting is allowed
  // again.
  record.rx_frequency = 14350001;
  copy();
  EXPECT_TRUE(view.band_tx_allowed);
  // An empty list replaces the old one. Keeping the earlier widths and rates would offer choices
  // the record no longer names.
  record.filter_widths = {};
  record.sample_rates = {};
  copy();
  EXPECT_TRUE(view.radio_filter_widths.empty());
  EXPECT_TRUE(view.radio_sample_rates.empty());
}

TEST_F(CopyTest, LevelControlsTheRadioOffers) {
  CapabilityBlock caps = kDefaultCapabilityBlock;
  copy();  // nothing reported yet: no RF gain, no sound-card gain, squelch outside the data modes
  EXPECT_FALSE(view.rf_gain_supported);
  EXPECT_FALSE(view.tx_audio_gain_supported);
  EXPECT_TRUE(view.squelch_supported);
  EXPECT_FALSE(view.squelch_in_data_modes);

  // The gain limits are signed decibels kept in unsigned bytes: −20 is stored as 236 and has to be
  // read back as a signed byte to give −20 again.
  caps[cap_byte::kRfGainMinDb] = static_cast<std::uint8_t>(-20);
  caps[cap_byte::kRfGainMaxDb] = 10;
  caps[cap_byte::kRfGain] = 1;
  caps[cap_byte::kTxAudioGain] = 1;
  caps[cap_byte::kSquelch] = 2;  // only 1 means a squelch
  caps[cap_byte::kSquelchInDataModes] = 1;
  record.capabilities = caps;
  copy();
  EXPECT_EQ(view.rf_gain_min_db, -20);
  EXPECT_EQ(view.rf_gain_max_db, 10);
  EXPECT_TRUE(view.rf_gain_supported);
  EXPECT_TRUE(view.tx_audio_gain_supported);
  EXPECT_FALSE(view.squelch_supported);
  EXPECT_TRUE(view.squelch_in_data_modes);
}

// ---- band tracking ----

TEST(BandTracking, LeavingABandSavesItsMemory) {
  ViewState v;
  v.frequency = v.band_frequency_mark = 7150000;
  v.vfo_b_frequency = 7155000;
  v.current_band_id = "40m";
  v.mode = Mode::LSB;
  v.split = true;

  track_band(v);  // not moved: nothing
  EXPECT_TRUE(v.band_memories_v2.empty());

  v.frequency = 7160000;  // within the band
  track_band(v);
  EXPECT_TRUE(v.band_memories_v2.empty());
  EXPECT_EQ(v.band_frequency_mark, 7160000u);

  v.frequency = 9000000;  // outside every band
  track_band(v);
  ASSERT_EQ(v.band_memories_v2.count("40m"), 1u);
  EXPECT_EQ(v.band_memories_v2.at("40m"), (types::BandMemory{7160000, 7155000, true, Mode::LSB}));
  EXPECT_FALSE(v.current_band_id);

  v.frequency = 9100000;  // still outside: nothing to save
  track_band(v);
  EXPECT_EQ(v.band_memories_v2.size(), 1u);

  // No band is current at this point, so entering 20m sets the band and saves nothing.
  v.frequency = 14020000;
  track_band(v);
  EXPECT_EQ(v.current_band_id, std::optional<std::string>("20m"));
  EXPECT_EQ(v.band_memories_v2.size(), 1u);  // 9.1 MHz lies in no band
}

// The lower edge is given as 10.15 MHz and the upper as 10.10 MHz. Taken in that order nothing
// could lie between them, so the lookup has to accept either order, both on entering the band and
// on leaving it.
TEST(BandTracking, ABandWithItsEdgesSwappedStillHoldsWhatLiesBetween) {
  ViewState v;
  v.band_table.bands = {{"custom-1", "Mine", 10'150'000, 10'100'000, 10'120'000, Mode::CWU, true}};
  v.frequency = 10'120'000;
  // A mark unlike the frequency makes the first call look the band up; with equal values it would
  // return without doing anything.
  v.band_frequency_mark = 0;
  track_band(v);
  EXPECT_EQ(v.current_band_id, std::optional<std::string>("custom-1"));
  v.frequency = 10'160'000;
  track_band(v);
  EXPECT_FALSE(v.current_band_id);
  EXPECT_EQ(v.band_memories_v2.at("custom-1").vfo_a_freq, 10'120'000u);
}

// ---- the strip in a window ----

struct StripTest : ::testing::Test {
  HeadlessUi ui;
  ViewState view;
  spectrum::SpectrumView spectrum{nullptr};
  meters::MeterState meter;
  DisplayRecordView record;
  LastCopiedBytes last;
  RecordingSink sink;
  bool contents_drawn = false;
  bool with_contents = true;
  float width = 1200;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({width, 800});
    ImGui::Begin("strip", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    control_strip({.fonts = ui.fonts(),
                   .view = view,
                   .spectrum = &spectrum,
                   .meter = meter,
                   .record = record,
                   .last_copied = last,
                   .sink = sink,
                   .connected = true,
                   .tab_contents = with_contents ? std::function<void()>([this] { contents_drawn = true; })
                                                 : std::function<void()>()});
    ImGui::End();
  };
  void frame() { ui.frame(draw); }
  void key_press(int key) { ui.press_key(key, draw); }
};

// Typing a frequency is a jump, so movement still waiting in the spectrum view has to be dropped:
// a fling or a pending tune left over from 7 MHz would pull the radio away from the new frequency.
// Only Enter does this, as the entry may still be given up while typing. The entry is in
// kilohertz: 14020 becomes 14020000 Hz.
TEST_F(StripTest, TuningIntoAnotherBandByEntry) {
  view.frequency = view.band_frequency_mark = 7150000;
  view.vfo_b_frequency = 7150000;
  view.current_band_id = "40m";
  view.mode = Mode::LSB;
  spectrum.fling = spectrum::Fling{.step = 1000, .velocity = 2.0f, .span = 48000};
  spectrum.tune_accumulator = 0.4;
  spectrum.pending_tune = 7151000;
  ui.layout(draw);
  EXPECT_TRUE(contents_drawn);
  ASSERT_TRUE(ui.click("  7.150.000", draw));
  frame();
  ui.type("14020");
  frame();
  EXPECT_TRUE(spectrum.fling.has_value());  // nothing retuned yet
  key_press(GLFW_KEY_ENTER);
  EXPECT_EQ(view.frequency, 14020000u);
  EXPECT_FALSE(spectrum.fling.has_value());
  EXPECT_FALSE(spectrum.pending_tune.has_value());
  EXPECT_EQ(spectrum.tune_accumulator, 0.0);
  // The jump runs through the band tracking too: 40m is saved with the frequency from before the
  // entry, and 20m becomes current.
  ASSERT_EQ(view.band_memories_v2.count("40m"), 1u);
  EXPECT_EQ(view.band_memories_v2.at("40m").vfo_a_freq, 7150000u);
  EXPECT_EQ(view.current_band_id, std::optional<std::string>("20m"));
  EXPECT_EQ(view.band_frequency_mark, 14020000u);
  // Searched for anywhere in the list, as a retune may send other commands beside this one.
  EXPECT_NE(std::find(sink.commands.begin(), sink.commands.end(), RadioCommand(cmd::SetRxFrequency{0, 14020000})),
            sink.commands.end());
}

// A tab that exists only in CW cannot stay chosen in USB. The fallback is written into the view,
// so the stored choice becomes 0 and not just the tab drawn. In CW the choice of 5 is left alone.
TEST_F(StripTest, CwTabFallsBackOutsideCw) {
  view.mode = Mode::USB;
  view.settings_tab = 6;
  ui.layout(draw);
  EXPECT_EQ(view.settings_tab, 0);
  ASSERT_NE(ui.find("DSP-RX"), nullptr);
  EXPECT_TRUE(ui.find("DSP-RX")->selected);
  EXPECT_EQ(ui.find("Keyer"), nullptr);
  view.mode = Mode::CWU;
  view.settings_tab = 5;
  frame();
  EXPECT_EQ(view.settings_tab, 5);
  EXPECT_NE(ui.find("CW Macros"), nullptr);
}

// Without contents to show, the row of tabs goes and the rest of the strip stays. Giving contents
// again brings the tabs back on the next frame.
TEST_F(StripTest, NoTabsWithoutContents) {
  with_contents = false;
  ui.layout(draw);
  for (const char* tab : {"DSP-RX", "Filter", "Display"}) EXPECT_EQ(ui.find(tab), nullptr) << tab;
  EXPECT_NE(ui.find("Band:"), nullptr);  // the bar itself is all there
  with_contents = true;
  frame();
  EXPECT_NE(ui.find("DSP-RX"), nullptr);
  EXPECT_TRUE(contents_drawn);
}

// ---- banners ----

using testing::BannerTest;

// The body holds `backup` by reference, so setting it later changes the next frame. Exactly one of
// the two backup lines is shown, depending on whether a path is there.
TEST_F(BannerTest, SettingsLoadErrorTexts) {
  std::optional<std::string> backup;
  bool wipe = false, dismiss = false;
  body = [&] { settings_load_error_panel("/cfg/settings.json", "line 3, column 7: bad", backup, wipe, dismiss); };
  ui.layout(draw);
  EXPECT_TRUE(shown("Settings file at /cfg/settings.json couldn't be loaded: line 3, column 7: bad."));
  EXPECT_TRUE(shown(kBackupFailedLine));
  EXPECT_EQ(std::string(kBackupFailedLine).find("next save will overwrite"), std::string::npos);
  EXPECT_TRUE(shown("Defaults are active."));
  for (const auto& item : ui.items()) EXPECT_EQ(item.label.rfind("Backed up to", 0), std::string::npos);

  backup = "/cfg/settings.json.bad";
  ui.frame(draw);
  EXPECT_TRUE(shown("Backed up to /cfg/settings.json.bad."));
  EXPECT_FALSE(shown(kBackupFailedLine));
}

// Each button only raises its own flag, and acting on it is up to the caller. That is why
// `dismiss` must still be false after the wipe click.
TEST_F(BannerTest, WipeThenDismissButtons) {
  bool wipe = false, dismiss = false;
  body = [&] { settings_load_error_panel("p", "e", std::nullopt, wipe, dismiss); };
  ui.layout(draw);
  const testing::ObservedItem* w = ui.find("Wipe all settings");
  const testing::ObservedItem* d = ui.find("Dismiss");
  ASSERT_NE(w, nullptr);
  ASSERT_NE(d, nullptr);
  // "Wipe all settings" first in reading order (the row wraps).
  EXPECT_TRUE(w->min.y < d->min.y || (w->min.y == d->min.y && w->min.x < d->min.x));
  ASSERT_TRUE(ui.click("Wipe all settings", draw));
  EXPECT_TRUE(wipe);
  EXPECT_FALSE(dismiss);
  ASSERT_TRUE(ui.click("Dismiss", draw));
  EXPECT_TRUE(dismiss);
}

TEST_F(BannerTest, SwrAndStatusBanners) {
  // One decimal is shown, so a trip at 3.04 reads "3.0 > 3.0". NaN prints as "nan" and still gives
  // a complete line.
  EXPECT_EQ(swr_trip_line(3.04, 3.0), "\u26a0  TX cut: SWR 3.0 > 3.0");
  EXPECT_EQ(swr_trip_line(std::nan(""), 3.0), "\u26a0  TX cut: SWR nan > 3.0");
  bool reset = false, dismiss = false;
  // A status text with a printf directive is shown as it stands.
  body = [&] {
    swr_trip_banner(3.04, 3.0, reset);
    status_banner("radio says %s %n 100%", dismiss);
  };
  ui.layout(draw);
  EXPECT_TRUE(shown("\u26a0  TX cut: SWR 3.0 > 3.0"));
  EXPECT_TRUE(shown("Error: radio says %s %n 100%"));
  ASSERT_TRUE(ui.click("Reset", draw));
  EXPECT_TRUE(reset);
  EXPECT_FALSE(dismiss);
  ASSERT_TRUE(ui.click("Dismiss", draw));
  EXPECT_TRUE(dismiss);
}

// A serial open error with its cause is wider than the window at its smallest: the banner
// wraps it and keeps its button on the window.
TEST(StatusBannerWidth, LongErrorWrapsBeforeTheButton) {
  HeadlessUi ui{{800, 600}};
  const std::string error =
      "Could not open the CAT port /dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00"
      "-port0: Permission denied (add your user to the dialout group and log in again)";
  bool dismiss = false;
  auto draw = [&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({800, 600});
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    status_banner(error, dismiss);
    status_notice(error, dismiss);
    ImGui::End();
  };
  // Made before the layout, so that it is in place for the frames it reports on.
  testing::ClipCheck clip;
  ui.layout(draw);
  const testing::ObservedItem* line = ui.find("Error: " + error);
  ASSERT_NE(line, nullptr);
  // A single line is about one font size high, so more than twice that can only come from
  // wrapping.
  EXPECT_GT(line->max.y - line->min.y, 2 * ImGui::GetFontSize()) << "not wrapped";
  EXPECT_TRUE(clip.faults().empty()) << clip.report();
  ASSERT_TRUE(ui.click("Dismiss", draw));
  EXPECT_TRUE(dismiss);
}

}  // namespace
}  // namespace tamrix::ui::panels
