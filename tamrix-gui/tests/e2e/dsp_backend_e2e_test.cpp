// The window in each processing back end, as the operator picks it in the settings window: a
// switch the chosen back end cannot act on is greyed wherever the window offers it, and a click
// on it changes nothing. The console on the Xvfb window, on the built-in emulator, driven by the
// X server's pointer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "console_harness.hpp"

namespace tamrix::gui {
namespace {

using namespace e2e;

struct Backend {
  const char* name;
  const char* entry;  // as the DSP Pipeline list names it
  bool cessb;         // the back end's transmitter shapes the envelope
};

TEST(DspBackendEndToEnd, CessbIsOfferedOnlyWhereTheTransmitterHasIt) {
  ConfigFolder config;
  log::CaptureSink log("info,tamrix_emu=warn");
  Console c(log);
  ASSERT_TRUE(c.ok());
  App& app = c.app();
  ASSERT_NO_FATAL_FAILURE(switch_emulator_on(c, log));

  const Backend backends[] = {{"usdx", "Lite uSDX - SSB Learning Example", false},
                              {"f32", "Lite F32 - Low Power", true},
                              {"full", "Full (f64) - Best Quality", true}};
  // The settings window lies over the side panel: it is shut while the panel is used.
  ASSERT_TRUE(c.click("⚙ Settings"));
  ASSERT_TRUE(c.click("Spectrum"));  // open at first: shut, so that the sections below fit
  ASSERT_TRUE(c.click("DSP Pipeline"));
  ASSERT_TRUE(c.click("TX Options"));
  for (const Backend& b : backends) {
    SCOPED_TRACE(b.entry);
    if (!app.connpanel.show_settings) ASSERT_TRUE(c.click("⚙ Settings"));
    ASSERT_TRUE(c.click("##settings_dsp_backend"));
    ASSERT_TRUE(c.click(b.entry));
    ASSERT_TRUE(c.frames_until([&] { return c.items().find(b.entry) == nullptr; }));  // the list has closed
    for (int i = 0; i < 4; ++i) c.frame();
    const auto* in_settings = c.items().find("CESSB (Controlled Envelope SSB)");
    ASSERT_TRUE(in_settings) << c.items().labels();
    EXPECT_EQ(in_settings->enabled, b.cessb) << "the settings window";
    ASSERT_TRUE(c.click("⚙ Settings"));
    ASSERT_TRUE(c.frames_until([&] { return c.items().find("CESSB (Controlled Envelope SSB)") == nullptr; }));

    ASSERT_TRUE(c.click("TX-Audio"));
    const auto* tabs = c.items().find("TX-Audio");
    ASSERT_TRUE(tabs);
    ASSERT_NO_FATAL_FAILURE(scroll_side_panel_to(c, "CESSB##side_cessb", tabs->rect.max.y, 795, {400, 775}));
    const auto* in_panel = c.items().find("CESSB##side_cessb");
    ASSERT_TRUE(in_panel);
    EXPECT_EQ(in_panel->enabled, b.cessb) << "the side panel";
    const bool before = app.settings.view.cessb_enabled;
    // Pressed where it is drawn: the harness's click waits for a greyed widget to come alive.
    ASSERT_TRUE(c.click_at({(in_panel->rect.min.x + in_panel->rect.max.x) / 2, (in_panel->rect.min.y + in_panel->rect.max.y) / 2}));
    for (int i = 0; i < 4; ++i) c.frame();
    EXPECT_EQ(app.settings.view.cessb_enabled, b.cessb ? !before : before) << "a click on the side panel's CESSB";
    EXPECT_TRUE(write_png(artifacts() / fmt::format("dsp-backend-{}.png", b.name), c.frame_and_read({{0, 0}, {1200, 800}})));
    if (b.cessb) ASSERT_TRUE(c.click("CESSB##side_cessb"));  // back as it was
  }
  c.close();
}

// The NR pill's pop-up is a second door to the noise reduction that the DSP-RX tab greys outside
// the full chain: in a Lite back end its list and sliders are greyed too, and pressing the list
// neither opens it nor changes the mode; in the full chain they work.
TEST(DspBackendEndToEnd, TheNoiseReductionPopUpIsGreyedWhereTheBackEndHasNone) {
  ConfigFolder config;
  log::CaptureSink log("info,tamrix_emu=warn");
  Console c(log);
  ASSERT_TRUE(c.ok());
  App& app = c.app();
  ASSERT_NO_FATAL_FAILURE(switch_emulator_on(c, log));

  const std::pair<const char*, types::DspProfile> backends[] = {{"f32", types::DspProfile::lite_f32(63)},
                                                                {"q15", types::DspProfile::lite_q15(63)},
                                                                {"usdx", types::DspProfile::lite_usdx()},
                                                                {"full", types::DspProfile::full()}};
  for (const auto& [name, profile] : backends) {
    SCOPED_TRACE(name);
    const bool full = profile == types::DspProfile::full();
    app.settings.view.dsp_profile = profile;
    ASSERT_TRUE(c.click("NR·Off"));
    ASSERT_TRUE(c.frames_until([&] { return c.items().find("##nr_mode_pop") != nullptr; }));
    for (const char* control : {"##nr_mode_pop", "##nr_strength", "##nr_reduction"}) {
      const auto* item = c.items().find(control);
      ASSERT_TRUE(item) << c.items().labels();
      EXPECT_EQ(item->enabled, full) << control;
    }
    const Rect list = c.items().find("##nr_mode_pop")->rect;
    ASSERT_TRUE(c.click_at({(list.min.x + list.max.x) / 2, (list.min.y + list.max.y) / 2}));
    const bool opened = c.frames_until([&] { return c.items().find("NR1 (spectral)") != nullptr; }, 20);
    EXPECT_EQ(opened, full) << "a press on the mode list";
    EXPECT_TRUE(write_png(artifacts() / fmt::format("dsp-backend-nr-popup-{}.png", name), c.frame_and_read({{0, 0}, {1200, 800}})));
    if (opened) ASSERT_TRUE(c.click_at({(list.min.x + list.max.x) / 2, (list.min.y + list.max.y) / 2}));
    EXPECT_EQ(app.settings.view.nr_mode, types::NrMode::Off);
    ASSERT_TRUE(c.click("NR·Off"));  // shut
    ASSERT_TRUE(c.frames_until([&] { return c.items().find("##nr_mode_pop") == nullptr; }));
  }
  c.close();
}

}  // namespace
}  // namespace tamrix::gui
