// The status bar in headless frames, and its texts: codec table, rate classes, CW strip rows.
#include <gtest/gtest.h>

#include "headless_ui.hpp"
#include "records_rig.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/cw_reader_front.hpp"
#include "tamrix/gui/rigctl_record.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using ui::testing::HeadlessUi;

runtime::Task<void> idle_until_aborted() {
  for (;;) co_await runtime::sleep_for(std::chrono::hours(1));
}

// The records the bar reaches, without the rest of the window.
class Bar : public ::testing::Test {
 protected:
  // The theme is applied before the first frame, from the same setting the theme button changes.
  Bar() { ui::theme::apply_theme(ui.context(), rig.settings.view.ui_theme); }

  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size);
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    StatusBarInputs in = status_bar_inputs(session, status, cw_reader, size);
    in.s_meter = [this] { ++s_meter_draws; };
    if (stand_in_overlay) in.overlay_row = [this](const StatusBarRowInputs& r) { last_row = r; };
    // Handed over anew in each frame, so a test can change the channels between two frames.
    in.cw_channels = cw_channels;
    status_bar_area({session, panel, rig.settings, rigctl, radio.queues, runtime, ui::RepaintHandle{}}, in);
    ImGui::End();
  }
  std::function<void()> drawer() {
    return [this] { draw(); };
  }

  HeadlessUi ui;
  runtime::Runtime rt = runtime::Runtime::create().value();
  // Members are initialised in declaration order: the handle needs the runtime above it, and the
  // session reference below needs the radio rig.
  runtime::RuntimeHandle runtime = rt.handle();
  testing::SettingsRig rig;
  testing::SessionRig radio;
  SessionRecord& session = radio.session;
  ConnectionPanelState panel;
  RigctlRecord rigctl;
  CwReaderFront cw_reader;
  RadioStatus status;  // as this frame's status step read it
  ImVec2 size{1200, 800};
  int s_meter_draws = 0;
  std::optional<StatusBarRowInputs> last_row;
  std::vector<CwStripChannel> cw_channels;
  bool stand_in_overlay = true;
};

// Checks that one click drops the sender, the connection and the emulator task together, and that
// Stop still arrives although the command queue has no room at the time of the click.
TEST_F(Bar, DisconnectStopsTheRadioAndTheEmulator) {
  log::CaptureSink cap("info");
  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(1);
  ASSERT_TRUE(tx.try_send(types::cmd::VfoSwap{}));  // full: a single try-send would lose Stop
  auto lane = std::make_shared<radio::SafetyLane>();
  session.radio_tx = RadioTx{tx, lane};
  session.connection = NetworkConnection{};
  session.status->update([](RadioStatus& s) { s.connected = true; });
  // The test keeps its own handle, because the click empties the panel's and the join below still
  // needs one.
  runtime::TaskHandle<void> emulator = runtime.spawn(idle_until_aborted());
  panel.emulator_task = emulator;
  ui.layout(drawer());
  EXPECT_NE(ui.find("Emu Settings"), nullptr);
  ASSERT_TRUE(ui.click("⚙ Settings", drawer()));
  EXPECT_TRUE(panel.show_settings);

  ASSERT_TRUE(ui.click("Disconnect", drawer()));
  EXPECT_FALSE(session.radio_tx);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(session.connection));
  EXPECT_FALSE(panel.emulator_task);
  EXPECT_TRUE(cap.contains("Emulator stopped on disconnect."));
  auto joined = emulator.join_for(30s);
  EXPECT_FALSE(joined);
  EXPECT_EQ(joined.error(), runtime::JoinError::Aborted);

  EXPECT_TRUE(lane->stop_requested());
  // The first receive takes the VfoSwap that filled the only slot. Stop can follow only if it was
  // kept waiting for that slot, so the second receive is the one that proves it.
  auto first = rx.recv_for(60s);
  auto second = rx.recv_for(60s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(second.value().is<types::cmd::Stop>());
  ui.frame(drawer());
  EXPECT_EQ(ui.find("Emu Settings"), nullptr);
}

TEST_F(Bar, ThreeThemeClicksReturnToTheStart) {
  rig.settings.view.ui_theme = types::UiTheme::Dark;
  ui.layout(drawer());
  const types::UiTheme seen[] = {types::UiTheme::Light, types::UiTheme::System, types::UiTheme::Dark};
  // Each entry is the face shown before click i, while seen[i] is the theme after it: the moon
  // stands for Dark and its click gives Light. The label changes with the theme, so the next click
  // must look for a new one.
  const char* icons[] = {"🌙##theme", "☀##theme", "🖥##theme"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ui.click(icons[i], drawer())) << i;
    EXPECT_EQ(rig.settings.view.ui_theme, seen[i]) << i;
    ui.frame(drawer());  // the new face shows from the next frame
  }
  // The hover text names the theme and the next one.
  ui.mouse_move(ui.find("🌙##theme")->center());
  ui.frame(drawer());
  ui.frame(drawer());
  EXPECT_NE(ui.find("Theme: Dark — click for Light"), nullptr);
}

// The limit is strict: at 699 points the meter callback runs, at exactly 700 it does not. The
// counter is cleared in between so that the narrow frames do not count for the wide ones.
TEST_F(Bar, TheSMeterOnlyBelow700Points) {
  size = {699, 800};
  ui.layout(drawer());
  EXPECT_GT(s_meter_draws, 0);
  s_meter_draws = 0;
  size = {700, 800};
  ui.layout(drawer());
  EXPECT_EQ(s_meter_draws, 0);
}

TEST_F(Bar, CodecTextOnlyInARemoteSessionAndFreshness) {
  session.connection = NetworkConnection{};
  session.last_event_at = std::chrono::steady_clock::now();
  ui.layout(drawer());
  ASSERT_TRUE(last_row);
  EXPECT_EQ(last_row->codec_text, "");
  EXPECT_EQ(last_row->freshness.first, 0);
  EXPECT_FALSE(last_row->freshness.second);

  // The last event is still recent here, so class 3 comes from the missing connection and not from
  // age.
  session.connection = std::monostate{};
  ui.frame(drawer());
  EXPECT_EQ(last_row->freshness.first, 3) << "no connection: not classified";
}

TEST_F(Bar, CwReaderStripInCwModesWithTheReaderOn) {
  rig.settings.view.mode = types::Mode::CWU;
  rig.settings.view.cw_reader_enabled = true;
  ui.layout(drawer());
  EXPECT_NE(ui.find("CW reader ▏ listening…"), nullptr);
  // The channels are given with the higher pitch first, so the order found on screen must come
  // from sorting. A speed of 0 leaves the WPM part out of the label.
  cw_channels = {{"CQ TEST", 700, 22}, {"DE K1ABC", 550, 0}};
  ui.frame(drawer());
  const ui::testing::ObservedItem* low = ui.find("CW @550 Hz ▏ DE K1ABC");
  const ui::testing::ObservedItem* high = ui.find("CW 22 WPM @700 Hz ▏ CQ TEST");
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->min.y, high->min.y);
  // The reader stays enabled and the channels stay filled, so the mode alone takes the strip away.
  rig.settings.view.mode = types::Mode::USB;
  ui.frame(drawer());
  EXPECT_EQ(ui.find("CW @550 Hz ▏ DE K1ABC"), nullptr);
}

// Runs the row that the other tests replace. The connected flag is set both in the frame's copy
// and in the session's shared status, which also carries the device that the label is made from.
TEST_F(Bar, TheWindowsOwnOverlayRowAndTheConnectionLabel) {
  stand_in_overlay = false;
  session.connection = NetworkConnection{};
  session.last_event_at = std::chrono::steady_clock::now();
  status.connected = true;
  protocol::DiscoveredDevice d;
  d.addr = protocol::SocketAddr::v4(127, 0, 0, 1, 50123);
  d.board = protocol::HpsdrBoard::HermesLite;
  session.status->update([&](RadioStatus& s) {
    s.connected = true;
    s.device = d;
  });
  ui.layout(drawer());
  EXPECT_NE(ui.find("HermesLite (127.0.0.1:50123)"), nullptr);
  EXPECT_NE(ui.find("Disconnect"), nullptr);
}

// ---- texts ----

TEST(StatusBarTexts, CodecTable) {
  // 48,000 samples of 16 bits make 768 kbps, shown as 770; µ-law has half the bits, 384, shown as
  // 385.
  EXPECT_EQ(codec_text(ProxyAudioCodec::Pcm, 0), "PCM 16 · 48 kHz · 770 kbps");
  EXPECT_EQ(codec_text(ProxyAudioCodec::Ulaw, 0), "µ-law · 48 kHz · 385 kbps");
  EXPECT_EQ(codec_text(ProxyAudioCodec::Opus32, 0), "Opus · 32 kbps");
  EXPECT_EQ(codec_text(ProxyAudioCodec::Opus64, 0), "Opus · 64 kbps");
  EXPECT_EQ(codec_text(ProxyAudioCodec::AdaptivePcm, 2), "Adaptive · 3 kHz · 48 kbps");
  EXPECT_EQ(codec_text(ProxyAudioCodec::AdaptivePcm, 0), "Adaptive · 1 kHz · 24 kbps");
  EXPECT_EQ(codec_text(ProxyAudioCodec::AdaptivePcm, 6), "Adaptive · 12 kHz · 192 kbps");
  EXPECT_EQ(codec_text(ProxyAudioCodec::AdaptivePcm, 9), "Adaptive · 12 kHz · 192 kbps") << "capped at class 6";
}

// The highest audio frequency times 2.2 is the rate needed, and the smallest class that reaches it
// is chosen. The edge farther from zero counts whatever its sign, so LSB from -2800 to -100 needs
// 2800 · 2.2 = 6160. The pitch is added in CW only: USB to 1300 with pitch 600 still needs just
// 2860.
TEST(StatusBarTexts, RateClasses) {
  using types::Mode;
  struct Case {
    Mode mode;
    std::int32_t low, high;
    std::uint32_t pitch;
    std::uint8_t rate_class;
  };
  const Case cases[] = {
      {Mode::USB, 100, 1300, 600, 2},     // 1300 · 2.2 = 2860 → 3000
      {Mode::USB, 100, 1364, 600, 3},     // 3000.8 → 4000
      {Mode::LSB, -2800, -100, 600, 5},   // 6160 → 8000
      {Mode::AM, -3000, 3000, 600, 5},    // 6600 → 8000
      {Mode::CWU, -250, 250, 600, 1},     // (600 + 250) · 2.2 = 1870 → 2000
      {Mode::USB, 0, 0, 0, 0},            // at least 1 Hz
      {Mode::WFM, -100000, 100000, 0, 6}, // beyond the table
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_rate_class(c.mode, c.low, c.high, c.pitch), c.rate_class) << c.low << " " << c.high;
}

TEST(StatusBarTexts, CwStripRows) {
  EXPECT_EQ(cw_strip_rows({}), (std::vector<CwStripRow>{{"CW reader ▏ listening…", ""}}));
  // A single channel needs no pitch to tell it apart, so the row leaves it out; without a speed
  // either, the plain reader label is used.
  EXPECT_EQ(cw_strip_rows({{"TEST", 600, 20}}), (std::vector<CwStripRow>{{"CW 20 WPM ▏ ", "TEST"}}));
  EXPECT_EQ(cw_strip_rows({{"TEST", 600, 0}}), (std::vector<CwStripRow>{{"CW reader ▏ ", "TEST"}}));
  // A and C share 700 Hz and must keep their given order, while B at 550 moves to the front
  // although it came second.
  const auto rows = cw_strip_rows({{"A", 700, 0}, {"B", 550, 18}, {"C", 700, 25}});
  EXPECT_EQ(rows, (std::vector<CwStripRow>{{"CW 18 WPM @550 Hz ▏ ", "B"}, {"CW @700 Hz ▏ ", "A"}, {"CW 25 WPM @700 Hz ▏ ", "C"}}))
      << "by pitch, equal pitches in their order";

  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('A' + i % 26));
  const auto cut = cw_strip_rows({{hundred, 600, 20}});
  // Of 100 characters the last 96 remain: the row drops the oldest text at the front and keeps the
  // newest.
  EXPECT_EQ(cut[0].text, hundred.substr(4));
}

// The count is in code points, not bytes. The last three of "aéb€c" are "b€c", which take five
// bytes as the euro sign alone has three; cutting by bytes could split a character. Asking for
// more than there is gives the whole text.
TEST(StatusBarTexts, CutsOnCodePointBoundaries) {
  EXPECT_EQ(last_code_points("abc", 5), "abc");
  EXPECT_EQ(last_code_points("abc", 2), "bc");
  EXPECT_EQ(last_code_points("", 3), "");
  EXPECT_EQ(last_code_points("aéb€c", 3), "b€c");
  EXPECT_EQ(last_code_points("aéb€c", 4), "éb€c");
  EXPECT_EQ(last_code_points("x🙂y", 2), "🙂y");
}

}  // namespace
}  // namespace tamrix::gui
