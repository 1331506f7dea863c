// A band and a mode picked in the whole window, headless, on the built-in emulator on loopback,
// faster than the radio answers the band: what the window shows and what the radio reports
// end on the mode picked last, the passbands on its sideband.
#include <gtest/gtest.h>

#include <string_view>

#include "app_window.hpp"
#include "eventually.hpp"
#include "tamrix/types/filter.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using types::Mode;

// A press and release on what the last frame drew, with no frames before it.
bool press(testing::AppWindow& w, std::string_view label) {
  const auto* item = w.ui.find(label);
  if (item == nullptr) return false;
  w.ui.mouse_move(item->center());
  w.frame();
  w.ui.mouse_button(0, true);
  w.frame();
  w.ui.mouse_button(0, false);
  w.frame();
  return true;
}

bool fits(Mode mode, std::int32_t low, std::int32_t high) {
  std::int32_t l = low, h = high;
  return !types::conform_filter_edges(mode, l, h);
}

TEST(BandAndMode, PickedBeforeTheRadioAnswersTheBandEndOnTheModePicked) {
  testing::AppWindow w;
  auto started = testing::start_loopback_emulator(w.h.rt.handle(), 0x61);
  ASSERT_TRUE(started);
  runtime::TaskHandle<void> emulator = std::move(started->task);
  ProfileSettings record;
  record.inner.frequency = 14'074'000;
  record.inner.vfo_b_frequency = 14'074'000;
  record.inner.mode = Mode::USB;
  record.inner.current_band_id = "20m";
  PersistedRoot root;
  root.active_key = "client|mac:02:10:20:30:40:61";
  root.radios[*root.active_key] = record;
  w.h.write_settings(root);
  AppServices s = w.h.services();
  s.run_options.start_playback = testing::no_sound_card;
  w.app = create_app(AppCreation{w.ui.context(), ui::RepaintHandle{}, w.h.gpu, "test adapter"}, std::move(s));
  w.app->connpanel.discovery = testing::empty_network();
  App& app = *w.app;
  const viewmodel::ViewState& v = app.settings.view;
  const frame::DisplayRecord& d = app.frame_state.display;
  app.connect_selected_device(testing::discovered_hermes_lite(started->address, 0x61));
  ASSERT_TRUE(eventually([&] {
    w.frame();
    return d.rx_frequency == 14'074'000u && d.rx_mode == Mode::USB;
  }));
  w.frames(100);

  struct Case {
    const char* band;
    std::uint64_t hz;
    Mode mode;
  };
  const Case cases[] = {
      {"40m", 7'074'000, Mode::USB}, {"20m", 14'074'000, Mode::LSB}, {"80m", 3'573'000, Mode::USB},
      {"15m", 21'074'000, Mode::LSB}, {"40m", 7'074'000, Mode::LSB}, {"10m", 28'074'000, Mode::LSB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.band << " then " << types::name(c.mode));
    ASSERT_TRUE(press(w, c.band));
    ASSERT_TRUE(press(w, "##mode_select"));
    w.frame();  // the list is placed once it has been measured
    ASSERT_TRUE(press(w, types::name(c.mode)));
    ASSERT_EQ(v.mode, c.mode);
    ASSERT_TRUE(eventually([&] {
      w.frame();
      return d.rx_frequency == c.hz && d.rx_mode == c.mode && v.mode == c.mode;
    }, 10s));
    // Long enough for the radio's answers to both and any whole state after them.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) w.frame();
    // The radio asked to report both states as it holds them.
    ASSERT_TRUE(app.session.radio_tx->commands.try_send(types::cmd::SetRxFilterSize{v.rx_filter_size}).ok());
    ASSERT_TRUE(app.session.radio_tx->commands.try_send(types::cmd::SetTxFilterSize{v.tx_filter_size}).ok());
    const auto after = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < after) w.frame();
    EXPECT_EQ(v.mode, c.mode);
    EXPECT_TRUE(fits(c.mode, v.filter_low, v.filter_high)) << v.filter_low << " " << v.filter_high;
    EXPECT_TRUE(fits(c.mode, v.tx_filter_low, v.tx_filter_high)) << v.tx_filter_low << " " << v.tx_filter_high;
  }
  w.end();
  emulator.abort();
}

}  // namespace
}  // namespace tamrix::gui
