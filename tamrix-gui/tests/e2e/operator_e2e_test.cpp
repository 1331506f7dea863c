// What the operator is told in the real window when a voice message or a profile cannot do what
// was asked: the console on the Xvfb window, on the built-in emulator, driven by the X server's
// pointer and keyboard. The screenshots are kept with the test artifacts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <numbers>

#include "console_harness.hpp"
#include "tamrix/audio/wav.hpp"
#include "tamrix/ui/meters/meters.hpp"

namespace tamrix::gui {
namespace {

using namespace e2e;

void write_tone_wav(const std::filesystem::path& path, double seconds) {
  auto r = audio::WavRecorder::start(path, 48000);
  ASSERT_TRUE(r) << r.error();
  std::vector<float> s(static_cast<std::size_t>(48000 * seconds));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000));
  r->push(s);
  ASSERT_TRUE(std::move(*r).finish());
}

// Scrolls the side panel with the wheel until the widget lies wholly in its visible part.
void scroll_to(Console& c, std::string_view label) {
  constexpr float kPanelTop = 690, kPanelBottom = 795;
  scroll_side_panel_to(c, label, kPanelTop, kPanelBottom, {600, 760});
}

void tap(Console& c, const char* keysym) {
  c.pointer().key(keysym, true);
  for (int i = 0; i < 5; ++i) c.frame();
  c.pointer().key(keysym, false);
  for (int i = 0; i < 5; ++i) c.frame();
}

TEST(OperatorEndToEnd, RefusedVoiceMessageAndUnsavedProfileAreShown) {
  ConfigFolder config;
  ASSERT_NO_FATAL_FAILURE(write_tone_wav(config.dir / "tamrix-gui" / "recordings" / "voice-msg-1.wav", 1.0));
  log::CaptureSink log("info,tamrix_emu=warn");
  Console c(log);
  ASSERT_TRUE(c.ok());
  App& app = c.app();
  ASSERT_TRUE(c.click("Emulator (Off)"));
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().connected; })) << dump(log);

  // The console starts in CWU: Send says why nothing goes out, and never reads "Sending…".
  ASSERT_TRUE(c.click("Monitor/Rec"));
  ASSERT_NO_FATAL_FAILURE(scroll_to(c, "Send##side_voice0"));
  log.clear();
  ASSERT_TRUE(c.click("Send##side_voice0"));
  ASSERT_NO_FATAL_FAILURE(scroll_to(c, "Record RX##side_rx_rec"));
  const std::string refusal = "voice message 1 not sent: the radio is in CW; switch to a voice mode first";
  EXPECT_TRUE(c.frames_until([&] { return c.items().find(refusal) != nullptr; }, 300)) << c.items().labels();
  EXPECT_EQ(c.items().find("Sending…##side_voice0"), nullptr);
  EXPECT_FALSE(log.contains("MOX -> true"));
  EXPECT_TRUE(write_png(artifacts() / "operator-voice-message-in-cw.png", c.frame_and_read({{0, 0}, {1200, 800}})));

  // A profile that cannot reach the disk (a folder in the temporary file's place) is not shown
  // as saved.
  ASSERT_TRUE(c.click("⚙ Settings"));
  ASSERT_TRUE(c.click("Profiles"));
  const std::filesystem::path blocker = config.settings().string() + ".tmp";
  std::filesystem::create_directories(blocker);
  ASSERT_TRUE(c.click("##settings_profile_name"));
  tap(c, "p");
  ASSERT_TRUE(c.click("Save profile"));
  const std::string unsaved = "Profile \"p\" not saved: " + config.settings().string() + " could not be written";
  EXPECT_TRUE(c.frames_until([&] { return c.items().find(unsaved) != nullptr; }, 300)) << c.items().labels();
  EXPECT_FALSE(app.settings.current_profile_name);
  EXPECT_TRUE(write_png(artifacts() / "operator-profile-not-saved.png", c.frame_and_read({{0, 0}, {1200, 800}})));
  std::filesystem::remove(blocker);
  c.close();
}

// A voice message sent with Repeat when the operator disconnects: on the next connection its
// button reads "Send" again, not "Sending…" with nothing on the air.
TEST(OperatorEndToEnd, AMessageSentWhenTheRadioGoesIsNotShownAsSendingAfterwards) {
  ConfigFolder config;
  ASSERT_NO_FATAL_FAILURE(write_tone_wav(config.dir / "tamrix-gui" / "recordings" / "voice-msg-1.wav", 1.0));
  log::CaptureSink log("info,tamrix_emu=info");
  Console c(log);
  ASSERT_TRUE(c.ok());
  App& app = c.app();
  ASSERT_TRUE(c.click("Emulator (Off)"));
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().connected; })) << dump(log);
  ASSERT_TRUE(c.click("mode_select"));
  ASSERT_TRUE(c.click("USB"));
  ASSERT_TRUE(c.click("Monitor/Rec"));
  ASSERT_NO_FATAL_FAILURE(scroll_to(c, "Send##side_voice0"));
  ASSERT_TRUE(c.click("Repeat##side_voice_repeat"));
  log.clear();
  ASSERT_TRUE(c.click("Send##side_voice0"));
  ASSERT_TRUE(c.frames_until_logged("MOX -> true")) << dump(log);
  ASSERT_TRUE(c.click("Disconnect"));
  EXPECT_TRUE(c.frames_until_logged("MOX -> false")) << dump(log);
  ASSERT_TRUE(c.click("Emulator (Off)"));
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().connected; })) << dump(log);
  ASSERT_TRUE(c.click("Monitor/Rec"));
  ASSERT_NO_FATAL_FAILURE(scroll_to(c, "M1 (saved)##side_voice0"));
  EXPECT_EQ(c.items().find("Sending…##side_voice0"), nullptr);
  EXPECT_NE(c.items().find("Send##side_voice0"), nullptr);
  const ItemLog::Item* stop = c.items().find("Stop##side_voice_stop");
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(stop->enabled);
  EXPECT_TRUE(write_png(artifacts() / "operator-after-reconnect.png", c.frame_and_read({{0, 0}, {1200, 800}})));
  c.close();
}

// The health the link dot shows ("client ↔ radio: …"), empty when no dot is drawn.
std::string link_dot(const Console& c) {
  for (const char* health : {"OK", "slow / quiet", "down"}) {
    const std::string line = std::string("client ↔ radio: ") + health;
    if (c.items().find(line)) return line;
  }
  return {};
}

// The radio goes (the emulator stops streaming) and the console looks for it again: all that
// time the link dot does not say OK, and it does again once the radio is back and streams.
TEST(OperatorEndToEnd, TheLinkDotIsNotOkWhileTheLostRadioIsLookedForAgain) {
  ConfigFolder config;
  log::CaptureSink log("info,tamrix_emu=warn");
  AppServices services;
  services.run_options.timing.backoff_unit = 250ms;  // quicker attempts; the silence limit stays
  Console c(log, std::move(services));
  ASSERT_TRUE(c.ok());
  App& app = c.app();
  constexpr int kUntilWallBound = std::numeric_limits<int>::max();  // losing a link takes seconds
  runtime::TaskHandle<void> emulator = connect_own_emulator(app);
  ASSERT_TRUE(emulator.valid());
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().connected; })) << dump(log);
  const protocol::SocketAddr at = app.session.status->snapshot().device->addr;
  const std::string ok = "client ↔ radio: OK";
  ASSERT_TRUE(c.frames_until([&] { return link_dot(c) == ok; })) << link_dot(c);
  // The radio streams: the meter has a reading from it.
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().rx_meter.dbm < 0; })) << dump(log);
  EXPECT_TRUE(write_png(artifacts() / "operator-streaming.png", c.frame_and_read({{0, 0}, {1200, 800}})));

  emulator.abort();
  (void)emulator.join_for(30s);
  auto status_has = [&](std::string_view text) {
    return app.session.status_text && app.session.status_text->find(text) != std::string::npos;
  };
  ASSERT_TRUE(c.frames_until([&] { return status_has("Reconnecting"); }, kUntilWallBound)) << dump(log);
  // Every frame from the first attempt to the third: each attempt is an event from the radio's
  // loop, none of them a sign of the radio.
  std::set<std::string> shown;
  ASSERT_TRUE(c.frames_until([&] {
    shown.insert(link_dot(c));
    return status_has("attempt 3,");
  }, kUntilWallBound)) << dump(log);
  EXPECT_EQ(shown, std::set<std::string>{"client ↔ radio: down"});
  EXPECT_EQ(app.session.status->snapshot().rx_meter.dbm, ui::meters::kSMeterFloorDbm) << "the meter kept its last reading";
  const ItemLog::Item* dot = c.items().find(link_dot(c));
  ASSERT_NE(dot, nullptr);
  EXPECT_TRUE(write_png(artifacts() / "operator-reconnecting-status-row.png",
                        c.frame_and_read({{0, std::max(dot->rect.min.y - 40, 0.0f)}, {1200, dot->rect.max.y + 40}})));
  EXPECT_TRUE(write_png(artifacts() / "operator-reconnecting.png", c.frame_and_read({{0, 0}, {1200, 800}})));

  // The radio back where it was: found again, and the dot follows once it streams.
  auto socket = emu::bind_emulator_socket(at);
  ASSERT_TRUE(socket) << socket.error().message();
  emulator = app.runtime.spawn(emu::run_emulator_task(std::move(socket).value(), emu::EmulatorIdentity{},
                                                      app.emulator_settings, std::make_shared<emu::SharedEcho>()));
  EXPECT_TRUE(c.frames_until([&] { return !app.session.status_text && link_dot(c) == ok; }, kUntilWallBound))
      << link_dot(c) << "\n" << dump(log);
  c.close();
  emulator.abort();
}

}  // namespace
}  // namespace tamrix::gui
