// What a person sees at the window's default size, 1200 × 800, and at its smallest, 800 × 600:
// the console in this process on the real Xvfb window, every side tab and every window shown in
// turn, a screenshot of each (test-artifacts/window-layout/), and for each the clip check of the
// test harness — no widget's text may run past its window, its grid column or its frame. The
// spectrum area is measured on every tab: it keeps its share of the window's height, and no tab
// moves the control bar.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>

#include <imgui_internal.h>

#include "clip_check.hpp"
#include "console_harness.hpp"
#include "tamrix/gui/main_panels.hpp"
#include "tamrix/ui/keybindings_window.hpp"
#include "tamrix/ui/tune_mic.hpp"

namespace tamrix::gui {
namespace {

using namespace e2e;

constexpr int kDrawnBound = 600;

struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{1200, 800}, {800, 600}};

std::string size_name(Size s) { return fmt::format("{}x{}", s.w, s.h); }
void PrintTo(const Size& s, std::ostream* os) { *os << size_name(s); }

bool resize(Console& c, Size s) {
  glfwSetWindowSize(c.host().native_window(), s.w, s.h);
  return c.frames_until([&] {
    int w = 0, h = 0;
    glfwGetWindowSize(c.host().native_window(), &w, &h);
    return w == s.w && h == s.h && ImGui::GetIO().DisplaySize.x == static_cast<float>(s.w) &&
           ImGui::GetIO().DisplaySize.y == static_cast<float>(s.h);
  }, kDrawnBound);
}

void shoot(Console& c, Size s, const std::string& name) {
  const Pixels screen = c.frame_and_read(Rect{{0, 0}, {static_cast<float>(s.w), static_cast<float>(s.h)}});
  const auto shot = artifacts() / "window-layout" / (size_name(s) + "-" + name + ".png");
  EXPECT_TRUE(write_png(shot, screen)) << shot;
}

// A few frames for the toolkit to lay out what was just shown, then the check over one frame.
::testing::AssertionResult whole(Console& c, ui::testing::ClipCheck& clip, const std::string& what) {
  for (int i = 0; i < 4; ++i) c.frame();
  clip.clear();
  c.frame();
  if (clip.items_seen() == 0) return ::testing::AssertionFailure() << what << ": nothing was drawn";
  if (!clip.faults().empty()) return ::testing::AssertionFailure() << what << ": text is cut" << clip.report();
  return ::testing::AssertionSuccess();
}

// The side panel's scroll area lies on the screen (the main window itself has no scroll bar).
::testing::AssertionResult side_panel_on_screen(Console& c, Size s) {
  ImGui::SetCurrentContext(c.host().imgui_context());
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (!w->WasActive || std::string_view(w->Name).find("##control_strip_body") == std::string_view::npos) continue;
    if (w->Rect().Max.y > static_cast<float>(s.h) + 1.0f)
      return ::testing::AssertionFailure() << "the side panel ends at " << w->Rect().Max.y << ", below the window's "
                                           << s.h << " points";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no side panel was drawn";
}

// The widget lies wholly in the visible part of the connection panel.
::testing::AssertionResult in_connection_panel(Console& c, std::string_view label) {
  const auto* item = c.items().find(label);
  if (!item) return ::testing::AssertionFailure() << "no \"" << label << "\" was drawn";
  ImGui::SetCurrentContext(c.host().imgui_context());
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (!w->WasActive || std::string_view(w->Name).find("##connection_panel") == std::string_view::npos) continue;
    const ImRect r = w->Rect();
    if (item->rect.min.y < r.Min.y || item->rect.max.y > r.Max.y)
      return ::testing::AssertionFailure() << "\"" << label << "\" at " << item->rect.min.y << " to " << item->rect.max.y
                                           << ", outside the panel's visible " << r.Min.y << " to " << r.Max.y;
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no connection panel was drawn";
}

void connect_emulator(Console& c, log::CaptureSink& log) {
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("Emulator (Off)") != nullptr; }, kDrawnBound));
  ASSERT_TRUE(c.click("Emulator (Off)"));
  ASSERT_TRUE(c.frames_until([&] { return c.app().session.status->snapshot().connected; })) << dump(log);
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("spec_swipe_tune") != nullptr; }, kDrawnBound));
}

// The control bar's top and the spectrum's height, once they hold over several frames: just
// after connecting, the radio's first reports and the status rows can still move them for a few
// frames on a loaded machine. Each layout seen before that is printed.
std::optional<std::pair<float, float>> settled_layout(Console& c) {
  auto now = [&]() -> std::optional<std::pair<float, float>> {
    const auto* spectrum = c.items().find("spec_swipe_tune");
    const auto* bar = c.items().find("mode_select");
    if (!spectrum || !bar) return std::nullopt;
    return std::pair{bar->rect.min.y, spectrum->rect.height()};
  };
  std::optional<std::pair<float, float>> last;
  int same = 0;
  const bool held = c.frames_until([&] {
    const auto seen = now();
    if (seen && seen == last) return ++same >= 5;
    if (seen && last)
      std::fprintf(stderr, "layout moved: control bar %.0f -> %.0f, spectrum %.0f -> %.0f\n", last->first, seen->first,
                   last->second, seen->second);
    last = seen;
    same = 0;
    return false;
  }, kDrawnBound);
  return held ? last : std::nullopt;
}

constexpr const char* kTabNames[] = {"dsp-rx", "filter", "tx-audio", "monitor-rec", "display", "keyer", "cw-macros"};

// A console in a window of the size under test, with a settings folder of its own.
class WindowLayout : public ::testing::TestWithParam<Size> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(resize(c, size));
  }
  const Size size = GetParam();
  ConfigFolder config;
  log::CaptureSink log{"info"};
  Console c{log};
};

// Every side tab, in CW so that the keyer tabs are there too: the panadapter and waterfall hold
// at least half the window's height at 1200 × 800 and a third at 800 × 600, on every tab alike,
// and the control bar stays where it is.
TEST_P(WindowLayout, SpectrumKeepsItsShareAndNoTabMovesTheBar) {
  ASSERT_NO_FATAL_FAILURE(connect_emulator(c, log));
  App& app = c.app();
  app.settings.view.mode = types::Mode::CWU;
  ui::testing::ClipCheck clip;
  const auto settled = settled_layout(c);
  ASSERT_TRUE(settled) << "the layout never held still for five frames";
  const float bar_y = settled->first, spectrum_h = settled->second;
  const float share = spectrum_share(static_cast<float>(size.h));
  for (std::uint8_t tab = 0; tab < std::size(kTabNames); ++tab) {
    app.settings.view.settings_tab = tab;
    EXPECT_TRUE(whole(c, clip, fmt::format("tab {} at {}", kTabNames[tab], size_name(size))));
    EXPECT_TRUE(side_panel_on_screen(c, size));
    const auto* spectrum = c.items().find("spec_swipe_tune");
    const auto* bar = c.items().find("mode_select");
    ASSERT_TRUE(spectrum && bar) << c.items().labels();
    const float h = spectrum->rect.height();
    std::fprintf(stderr, "%s tab %s: spectrum %.0f points of %d, control bar at %.0f\n", size_name(size).c_str(),
                 kTabNames[tab], h, size.h, bar->rect.min.y);
    EXPECT_GE(h, share * static_cast<float>(size.h)) << kTabNames[tab];
    EXPECT_EQ(bar->rect.min.y, bar_y) << "tab " << kTabNames[tab] << " moved the control bar";
    EXPECT_EQ(h, spectrum_h) << "tab " << kTabNames[tab] << " changed the spectrum's height";
    shoot(c, size, std::string("tab-") + kTabNames[tab]);
  }
  c.close();
}

// Each window at its default size over the connected console, and the connection panel's parts
// before a radio is connected.
TEST_P(WindowLayout, EveryWindowIsWholeAtItsDefaultSize) {
  App& app = c.app();
  ui::testing::ClipCheck clip;

  EXPECT_TRUE(whole(c, clip, "the connection panel"));
  EXPECT_TRUE(side_panel_on_screen(c, size));
  shoot(c, size, "connection-panel");
  app.connpanel.local_radios_open = true;
  EXPECT_TRUE(whole(c, clip, "the radios editor"));
  EXPECT_TRUE(side_panel_on_screen(c, size)) << "with the radios editor open";
  app.session.status_text = "Discover at IP: radio.local is not a valid IPv4 address (invalid IPv4 address syntax)";
  EXPECT_TRUE(whole(c, clip, "the radios editor and a status banner"));
  EXPECT_TRUE(side_panel_on_screen(c, size)) << "with the radios editor open and a status banner";
  shoot(c, size, "radios-editor-banner");
  app.session.status_text.reset();
  shoot(c, size, "radios-editor");
  app.connpanel.local_radios_open = false;
  // A connection being set up below a grid of radios: its progress row and Cancel are in view.
  ASSERT_TRUE(c.click("Local proxy"));
  protocol::DiscoveredDevice found;
  found.board = protocol::HpsdrBoard::HermesLite;
  found.firmware = 73;
  found.receivers = 2;
  for (std::uint8_t i = 0; i < 4; ++i) {
    found.addr = protocol::SocketAddr::v4(192, 168, 1, static_cast<std::uint8_t>(20 + i), 1024);
    app.frame_state.discovery.devices.push_back(protocol::GenericDevice::from_discovered(found));
  }
  app.session.connecting = true;
  EXPECT_TRUE(whole(c, clip, "the progress row below a grid"));
  EXPECT_TRUE(side_panel_on_screen(c, size));
  EXPECT_TRUE(in_connection_panel(c, "Cancel"));
  shoot(c, size, "connecting");
  app.session.connecting = false;
  app.frame_state.discovery.devices.clear();
  app.connpanel.connection_mode = ConnectionMode::Cloud;
  EXPECT_TRUE(whole(c, clip, "the Cloud tab"));
  EXPECT_TRUE(side_panel_on_screen(c, size));
  shoot(c, size, "cloud-tab");
  app.connpanel.connection_mode = ConnectionMode::Direct;

  ASSERT_NO_FATAL_FAILURE(connect_emulator(c, log));
  struct Shown {
    const char* name;
    std::function<void(bool)> show;
  };
  const std::vector<Shown> windows{
      {"settings", [&](bool on) { app.connpanel.show_settings = on; }},
      {"keybindings", [&](bool on) { app.keys.window_open = on; }},
      {"key-capture",
       [&](bool on) {
         app.keys.window_open = on;
         if (on)
           app.keys.window.capture = ui::BindingCapture::start(types::Action::of(types::ActionKind::Mute), types::TriggerSlot::Primary);
         else
           app.keys.window.capture.reset();
       }},
      {"band-editor", [&](bool on) { app.settings_window.band_editor_open = on; }},
      {"emulator-settings", [&](bool on) { app.connpanel.show_emulator_settings = on; }},
      {"tx-monitor", [&](bool on) { app.settings.view.monitor_show_spectrum_window = on; }},
      {"tune-mic-error",
       [&](bool on) {
         if (on)
           app.tune_job.state = ui::tune_mic::Error{
               "Auto-tune failed: the microphone capture held no speech (peak below -50 dBFS); check the input device "
               "and its level, then try again."};
         else
           app.tune_job.state = ui::tune_mic::Idle{};
       }},
  };
  // The quick-setting pop-ups of the status bar's pills, opened and closed by a click as a
  // person does.
  const std::pair<const char*, const char*> pills[] = {{"NB", "nb"}, {"NR·Off", "nr"}, {"AGC·Med", "agc"}, {"18 WPM", "wpm"}};
  for (const auto& [pill, shot] : pills) {
    if (!c.frames_until([&] { return c.items().find(pill) != nullptr; }, kDrawnBound)) {
      ADD_FAILURE() << "no pill \"" << pill << "\": " << c.items().labels();
      continue;
    }
    ASSERT_TRUE(c.click(pill));
    EXPECT_TRUE(whole(c, clip, fmt::format("the {} pop-up at {}", pill, size_name(size))));
    shoot(c, size, fmt::format("popup-{}", shot));
    ASSERT_TRUE(c.click(pill));
  }
  // The control bar's drop-down lists, opened by a click and closed by a click elsewhere.
  for (const char* menu : {"mode_select", "tune_step"}) {
    ASSERT_TRUE(c.click(menu));
    EXPECT_TRUE(whole(c, clip, fmt::format("the {} list at {}", menu, size_name(size))));
    shoot(c, size, fmt::format("menu-{}", menu));
    ASSERT_TRUE(c.click_at({static_cast<float>(size.w) - 10, 12}));  // the empty end of the title line
  }
  for (const Shown& w : windows) {
    w.show(true);
    EXPECT_TRUE(whole(c, clip, fmt::format("the {} window at {}", w.name, size_name(size))));
    shoot(c, size, w.name);
    w.show(false);
    c.frame();
  }
  c.close();
}

// A banner that comes or goes moves no button of the status bar or the control bar: a click
// aimed before it appeared (the second press on TX that unkeys) lands where it was aimed.
TEST_P(WindowLayout, BannersMoveNoButton) {
  ASSERT_NO_FATAL_FAILURE(connect_emulator(c, log));
  ASSERT_TRUE(settled_layout(c)) << "the layout never held still for five frames";
  App& app = c.app();
  app.session.status_text.reset();
  app.session.status_notice.reset();
  const char* const kButtons[] = {"txrx", "Disconnect", "mode_select"};
  auto places = [&] {
    std::vector<std::pair<float, float>> at;
    for (const char* b : kButtons) {
      const auto* item = c.items().find(b);
      at.emplace_back(item ? item->rect.min.x : -1.0f, item ? item->rect.min.y : -1.0f);
    }
    return at;
  };
  for (int i = 0; i < 4; ++i) c.frame();
  const auto without = places();
  for (const auto& [x, y] : without) ASSERT_GE(y, 0.0f) << c.items().labels();

  struct Banner {
    const char* name;
    const char* button;  // the banner's own button, which says it is drawn
    std::function<void(bool)> show;
  };
  const std::vector<Banner> banners{
      {"mic-failure", "Dismiss",
       [&](bool on) {
         if (on) app.session.status_text = "Microphone failed: mic start: No input device selected — transmitting silence";
         else app.session.status_text.reset();
       }},
      {"disconnected-notice", "Dismiss",
       [&](bool on) {
         if (on) app.session.status_notice = "Disconnected";
         else app.session.status_notice.reset();
       }},
      {"swr-trip", "Reset",
       [&](bool on) {
         if (on) app.frame_state.swr_trip = frame::SwrTripInfo{3.04, 3.0};
         else app.frame_state.swr_trip.reset();
       }},
      {"settings-load-error", "Wipe all settings",
       [&](bool on) {
         if (on)
           app.settings.settings_load_error = SettingsLoadError{"/home/op/.config/tamrix-gui/settings.json",
                                                                "expected a value at line 3, column 7", std::nullopt};
         else
           app.settings.settings_load_error.reset();
       }},
  };
  for (const Banner& b : banners) {
    b.show(true);
    ASSERT_TRUE(c.frames_until([&] { return c.items().find(b.button) != nullptr; }, kDrawnBound)) << b.name;
    for (int i = 0; i < 4; ++i) c.frame();
    const auto* shown = c.items().find(b.button);
    const auto* spectrum = c.items().find("spec_swipe_tune");
    ASSERT_TRUE(shown && spectrum) << c.items().labels();
    EXPECT_LE(shown->rect.max.y, spectrum->rect.min.y) << b.name << ": the banner lies over the spectrum";
    EXPECT_EQ(places(), without) << b.name << " moved a button of the status bar or the control bar";
    shoot(c, size, std::string("banner-") + b.name);
    b.show(false);
    for (int i = 0; i < 4; ++i) c.frame();
    EXPECT_EQ(places(), without) << b.name << " going moved a button";
  }
  c.close();
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowLayout, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<Size>& i) { return size_name(i.param); });

// The windows as a layout saved at 1200 × 800 leaves them (the settings window at its full
// height, the others moved down to the bottom edge), then the console at 800 × 600: each is
// whole on the screen, its bottom edge and resize grip within reach.
TEST(WindowPlacement, WindowsStayOnScreenWhenTheConsoleShrinks) {
  ConfigFolder config;
  log::CaptureSink log("info");
  Console c(log);
  ASSERT_TRUE(c.ok());
  constexpr Size kLarge{1200, 800}, kSmall{800, 600};
  ASSERT_TRUE(resize(c, kLarge));
  App& app = c.app();
  app.connpanel.show_settings = true;
  app.keys.window_open = true;
  app.settings_window.band_editor_open = true;
  const char* const kTitles[] = {"Settings", "Keybindings", "Band editor"};
  auto window = [&](std::string_view title) -> ImGuiWindow* {
    ImGui::SetCurrentContext(c.host().imgui_context());
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if (w->WasActive && !(w->Flags & ImGuiWindowFlags_ChildWindow) &&
          (title == "Settings" ? std::string_view(w->Name) == title : std::string_view(w->Name).find(title) != std::string_view::npos))
        return w;
    return nullptr;
  };
  ASSERT_TRUE(c.frames_until([&] {
    return std::all_of(std::begin(kTitles), std::end(kTitles), [&](const char* t) { return window(t) != nullptr; });
  }, kDrawnBound));
  for (int i = 0; i < 4; ++i) c.frame();
  for (const char* t : {"Keybindings", "Band editor"}) {
    ImGuiWindow* w = window(t);
    ImGui::SetWindowPos(w, {w->Pos.x, static_cast<float>(kLarge.h) - w->SizeFull.y});
  }
  for (int i = 0; i < 4; ++i) c.frame();
  ASSERT_TRUE(resize(c, kSmall));
  for (int i = 0; i < 4; ++i) c.frame();
  for (const char* t : kTitles) {
    const ImGuiWindow* w = window(t);
    ASSERT_TRUE(w) << t;
    std::fprintf(stderr, "%s: %.0f,%.0f to %.0f,%.0f\n", t, w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
    EXPECT_GE(w->Pos.x, 0.0f) << t;
    EXPECT_GE(w->Pos.y, 0.0f) << t;
    EXPECT_LE(w->Pos.x + w->Size.x, static_cast<float>(kSmall.w)) << t << " runs off the right edge";
    EXPECT_LE(w->Pos.y + w->Size.y, static_cast<float>(kSmall.h)) << t << " runs off the bottom edge";
  }
  shoot(c, kSmall, "windows-after-shrinking");
  c.close();
}

}  // namespace
}  // namespace tamrix::gui
