// The central spectrum panel and the "TX monitor" window in headless frames of their records: the
// placeholder without a radio, a click on the panadapter reaching the radio's queue, and the
// monitor window fed from the session's monitor stream.
#include <gtest/gtest.h>

#include "app_support.hpp"
#include "panadapter_rig.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::gui::testing {
namespace {

namespace cmd = types::cmd;

std::vector<std::uint64_t> rx_frequencies(const std::vector<types::RadioCommand>& cs) {
  std::vector<std::uint64_t> out;
  for (const auto& c : cs)
    if (const auto* f = std::get_if<cmd::SetRxFrequency>(&c)) out.push_back(f->freq);
  return out;
}

// 48 kHz around 7.074 MHz, as the radio sends it.
SpectrumFrame a_frame() {
  SpectrumFrame f;
  f.center_hz = 7'074'000;
  f.span_hz = 48'000;
  f.bins.assign(256, -100.0f);
  return f;
}

TEST(CentralPanel, PlaceholderWithoutARadio) {
  PanadapterRig rig;
  rig.frames(2);
  EXPECT_NE(rig.ui.find("Discover and connect to a device to begin"), nullptr);
  EXPECT_EQ(rig.ui.find("spec_swipe_tune"), nullptr);
}

// A radio that sends no spectrum (a CAT rig without its sound card) after one that did: the axis
// of the earlier one is not offered for tuning.
TEST(CentralPanel, ANewRadioWithoutSpectrumGetsNoStaleAxis) {
  AppHarness h;
  auto app = h.make();
  ASSERT_NE(app->panadapter.spectrum, nullptr);
  ui::spectrum::SpectrumView& view = *app->panadapter.spectrum;
  std::optional<ui::spectrum::Instant> last;
  ui::spectrum::intake_main_frame(view, last, a_frame(), [] { return std::chrono::steady_clock::now(); });
  ASSERT_TRUE(view.axis_known);
  app->connect_selected_device(attached_device("0.0.0.0:0", "FT-991A (CAT) [0]"));
  EXPECT_FALSE(view.axis_known);
  ASSERT_TRUE(h.opener->wait_opened(0, std::chrono::seconds(60)));
  app->disconnect();
}

TEST(CentralPanel, AClickOnThePanadapterTunesTheRadio) {
  PanadapterRig rig;
  rig.open_session();
  rig.rig.settings.view.tune_step_idx = 4;  // 1 kHz
  ASSERT_TRUE(rig.session.rx_spectrum.try_send(a_frame()).ok());
  rig.frames(2);
  const ui::testing::ObservedItem* area = rig.ui.find("spec_swipe_tune");
  ASSERT_NE(area, nullptr);
  (void)rig.sent();
  // 48 kHz around 7.074 MHz: 1200 Hz right of the centre is the next kilohertz up.
  const float x = area->min.x + (0.5f + 1200.0f / 48000.0f) * (area->max.x - area->min.x);
  rig.ui.mouse_move({x, area->min.y + 20});
  rig.ui.mouse_button(0, true);
  rig.frame();
  rig.ui.mouse_button(0, false);
  rig.frame();
  EXPECT_EQ(rig.rig.settings.view.frequency, 7'075'000u);
  EXPECT_EQ(rx_frequencies(rig.sent()), std::vector<std::uint64_t>{7'075'000});
}

TEST(TxMonitorWindow, ShowsTheMonitorStreamWhileTheSettingIsOn) {
  PanadapterRig rig;
  rig.open_session();
  rig.frames(2);
  EXPECT_EQ(rig.ui.find("waiting for monitor audio…"), nullptr);

  // The range follows the transmit edges, whatever mode the window started in.
  rig.rig.settings.view.tx_filter_low = 100;
  rig.rig.settings.view.tx_filter_high = 2900;
  rig.rig.settings.view.monitor_show_spectrum_window = true;
  rig.frames(2);
  EXPECT_NE(rig.ui.find("waiting for monitor audio…"), nullptr);
  EXPECT_EQ(rig.tx_monitor.spectrum.max_hz, 5800.0f);  // twice the 2900 Hz transmit edge

  ASSERT_TRUE(rig.session.monitor_spectrum.try_send(SpectrumFrame{std::vector<float>(2048, -30.0f), 0, 0, 48'000}));
  rig.frame();
  EXPECT_EQ(rig.ui.find("waiting for monitor audio…"), nullptr);
  EXPECT_NE(rig.ui.find("0 dBFS"), nullptr);
  EXPECT_NE(rig.ui.find("5.8k"), nullptr);
}

}  // namespace
}  // namespace tamrix::gui::testing
