// The window's state and the radio's, in the whole window, headless, on the built-in emulator on
// loopback, when the operator is quicker than the radio: a band and a mode picked before the
// radio answers the band, changes made while the radio holds the last state back.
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

// A session with the emulator, on 20 m USB, settled.
class QuickOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::start_loopback_emulator(w.h.rt.handle(), 0x61);
    ASSERT_TRUE(started);
    emulator = std::move(started->task);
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
    w.app->connect_selected_device(testing::discovered_hermes_lite(started->address, 0x61));
    ASSERT_TRUE(eventually([&] {
      w.frame();
      return display().rx_frequency == 14'074'000u && display().rx_mode == Mode::USB;
    }));
    w.frames(100);
  }
  void TearDown() override {
    w.end();
    if (emulator.valid()) emulator.abort();
  }
  viewmodel::ViewState& view() { return w.app->settings.view; }
  const frame::DisplayRecord& display() { return w.app->frame_state.display; }
  void frames_for(std::chrono::milliseconds t) {
    const auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) w.frame();
  }
  // The radio asked to report both states as it holds them, and the reports taken.
  void radio_reports() {
    ASSERT_TRUE(w.app->session.radio_tx->commands.try_send(types::cmd::SetRxFilterSize{view().rx_filter_size}).ok());
    ASSERT_TRUE(w.app->session.radio_tx->commands.try_send(types::cmd::SetTxFilterSize{view().tx_filter_size}).ok());
    frames_for(500ms);
  }

  testing::AppWindow w;
  runtime::TaskHandle<void> emulator;
};

TEST_F(QuickOperator, ABandAndAModePickedBeforeTheRadioAnswersTheBandEndOnTheModePicked) {
  const viewmodel::ViewState& v = view();
  const frame::DisplayRecord& d = display();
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
    frames_for(1500ms);
    ASSERT_NO_FATAL_FAILURE(radio_reports());
    EXPECT_EQ(v.mode, c.mode);
    EXPECT_TRUE(fits(c.mode, v.filter_low, v.filter_high)) << v.filter_low << " " << v.filter_high;
    EXPECT_TRUE(fits(c.mode, v.tx_filter_low, v.tx_filter_high)) << v.tx_filter_low << " " << v.tx_filter_high;
  }
}

// Three changes within the second in which the radio holds a whole state back after applying
// the one before, a filter preset among them (its report shows the radio's state without the
// held change): all three end on the radio and in the window.
TEST_F(QuickOperator, ChangesMadeWhileTheRadioHoldsAStateBackAllReachIt) {
  viewmodel::ViewState& v = view();
  const bool anf = v.anf_enabled, nb = v.nb_enabled;
  const types::AgcMode agc = v.agc_mode == types::AgcMode::Fast ? types::AgcMode::Slow : types::AgcMode::Fast;
  frames_for(1500ms);  // the connect's states applied, their second over
  v.anf_enabled = !anf;
  w.frames(4);
  frames_for(100ms);  // applied at once
  v.nb_enabled = !nb;
  w.frames(4);  // held back
  std::string preset;
  for (const auto& item : w.ui.items())
    if (item.label.find("##preset") != std::string::npos && !item.selected) preset = item.label;
  ASSERT_FALSE(preset.empty());
  ASSERT_TRUE(press(w, preset));
  frames_for(200ms);  // its report in
  v.agc_mode = agc;
  w.frames(4);
  frames_for(1500ms);
  ASSERT_NO_FATAL_FAILURE(radio_reports());
  EXPECT_EQ(v.anf_enabled, !anf);
  EXPECT_EQ(v.nb_enabled, !nb);
  EXPECT_EQ(v.agc_mode, agc);
}

}  // namespace
}  // namespace tamrix::gui
