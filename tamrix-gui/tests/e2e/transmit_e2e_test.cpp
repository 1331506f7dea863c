// Transmitting on the built-in emulator in the real window, as an operator does: a microphone
// that delivers speech in real time (a capture thread of the test's own), keyed and unkeyed in
// SSB, VOX on silence and on speech, TUNE, a mode chosen while tuning, and the microphone pulled
// while keyed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <span>

#include "console_harness.hpp"
#include "paced_mic.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

// A microphone that delivers syllable-like bursts of tone, until it is stopped or pulled.
struct SpeakingMic {
  std::atomic<bool> silent{false};
  PacedMic device{[this](std::span<float> period, std::uint64_t first) {
    for (std::size_t i = 0; i < period.size(); ++i) {
      const double t = static_cast<double>(first + i) / 48000.0;
      const double syllable = std::fmod(t, 0.4) < 0.25 ? 1.0 : 0.0;
      period[i] = silent ? 0.0f
                         : static_cast<float>(0.3 * syllable * std::sin(2 * M_PI * 700 * t) *
                                              (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
  }};
};

void connect(Console& c, log::CaptureSink& log) {
  App& app = c.app();
  ASSERT_TRUE(c.click("Emulator (Off)"));
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().connected; })) << dump(log);
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("Disconnect") != nullptr; }, 300));
}

double forward(App& app) { return app.session.status->snapshot().tx_meters.forward_w; }

// One operator's session at the window size given.
void transmit_session(int w, int h) {
  ConfigFolder config;
  log::CaptureSink log("info");
  SpeakingMic mic;
  AppServices services;
  services.run_options.start_mic = mic.device.starter();
  Console c(log, std::move(services));
  ASSERT_TRUE(c.ok());
  App& app = c.app();
  glfwSetWindowSize(c.host().native_window(), w, h);
  ASSERT_TRUE(c.frames_until([&] { return std::lround(ImGui::GetIO().DisplaySize.x) == w; }));
  ASSERT_NO_FATAL_FAILURE(connect(c, log));
  ASSERT_NO_FATAL_FAILURE(choose_mode(c, "USB"));
  ASSERT_TRUE(c.frames_until([&] { return app.frame_state.display.rx_mode == types::Mode::USB; }));

  // VOX before any over: silence keys nothing, speech keys the transmitter, VOX off lets go.
  log.clear();
  mic.silent = true;
  ASSERT_TRUE(c.click("TX-Audio"));
  ASSERT_TRUE(c.click("VOX##side_vox"));
  ASSERT_TRUE(c.frames_until([&] { return mic.device.opens.load() == 1; })) << "VOX opened no microphone\n" << dump(log);
  const auto quiet_until = std::chrono::steady_clock::now() + 1s;
  c.frames_until([&] { return std::chrono::steady_clock::now() >= quiet_until; });
  EXPECT_FALSE(log.contains("MOX -> true")) << "VOX keyed on silence";
  mic.silent = false;
  EXPECT_TRUE(c.frames_until([&] { return app.frame_state.display.ptt && log.contains("MOX -> true"); })) << dump(log);
  ASSERT_TRUE(c.click("VOX##side_vox"));
  EXPECT_TRUE(c.frames_until([&] { return !app.frame_state.display.ptt && log.contains("MOX -> false"); })) << dump(log);

  // Voice: keyed, the emulator hears power; unkeyed, it stops.
  log.clear();
  ASSERT_TRUE(c.click("RX###txrx"));
  ASSERT_TRUE(c.frames_until([&] { return app.frame_state.display.ptt && log.contains("MOX -> true"); })) << dump(log);
  EXPECT_TRUE(c.frames_until([&] { return forward(app) > 0.05; })) << "no forward power from speech: " << forward(app);
  const Rect screen{{0, 0}, {static_cast<float>(w), static_cast<float>(h)}};
  write_png(artifacts() / fmt::format("transmit-voice-{}x{}.png", w, h), c.frame_and_read(screen));
  ASSERT_TRUE(c.click("TX###txrx"));
  EXPECT_TRUE(c.frames_until([&] { return !app.frame_state.display.ptt && log.contains("MOX -> false"); })) << dump(log);

  // TUNE, then another mode chosen while the carrier is up.
  log.clear();
  ASSERT_TRUE(c.click("TUNE"));
  ASSERT_TRUE(c.frames_until([&] { return log.contains("MOX -> true"); })) << dump(log);
  EXPECT_TRUE(c.frames_until([&] { return forward(app) > 0.05; })) << "no forward power from TUNE";
  ASSERT_NO_FATAL_FAILURE(choose_mode(c, "LSB"));
  EXPECT_TRUE(c.frames_until([&] { return log.contains("MOX -> false"); })) << "still keyed after the mode change\n" << dump(log);
  EXPECT_TRUE(c.frames_until([&] { return !app.settings.view.tune_enabled; }));
  EXPECT_EQ(app.settings.view.mode, types::Mode::LSB);

  // The microphone pulled while keyed: the window says so, and the transmitter stays as keyed.
  log.clear();
  app.session.status_text.reset();
  ASSERT_TRUE(c.click("RX###txrx"));
  ASSERT_TRUE(c.frames_until([&] { return log.contains("MOX -> true"); })) << dump(log);
  mic.device.pulled = true;
  EXPECT_TRUE(c.frames_until([&] {
    return app.session.status_text && app.session.status_text->find("stopped delivering sound") != std::string::npos;
  })) << dump(log);
  write_png(artifacts() / fmt::format("transmit-mic-pulled-{}x{}.png", w, h), c.frame_and_read(screen));
  EXPECT_TRUE(app.frame_state.display.ptt);
  ASSERT_TRUE(c.click("TX###txrx"));
  EXPECT_TRUE(c.frames_until([&] { return log.contains("MOX -> false"); })) << dump(log);

  // Keyed once more with the device gone: refused to open, said so; then the window closes while keyed.
  log.clear();
  ASSERT_TRUE(c.click("RX###txrx"));
  EXPECT_TRUE(c.frames_until([&] {
    return app.session.status_text && app.session.status_text->find("not there") != std::string::npos;
  })) << dump(log);
  ASSERT_TRUE(c.frames_until([&] { return log.contains("MOX -> true"); })) << dump(log);
  c.close();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!log.contains("MOX -> false") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log.contains("MOX -> false"));
}

TEST(TransmitEndToEnd, VoiceTuneAModeChosenWhileTuningAndAPulledMicrophone) {
  for (const auto& [w, h] : {std::pair{1200, 800}, std::pair{800, 600}}) {
    SCOPED_TRACE(w);
    transmit_session(w, h);
  }
}

}  // namespace
}  // namespace tamrix::gui
