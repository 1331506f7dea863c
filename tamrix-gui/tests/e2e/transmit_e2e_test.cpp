// Transmitting on the built-in emulator in the real window, as an operator does: a microphone
// that delivers speech in real time (a capture thread of the test's own), keyed and unkeyed in
// SSB, VOX on silence and on speech, TUNE, a mode chosen while tuning, and the microphone pulled
// while keyed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "console_harness.hpp"
#include "tamrix/audio/ring.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

// A microphone that delivers syllable-like bursts of tone at 48 kHz, 10 ms a period, in real
// time, as a capture device does, until it is stopped or pulled.
struct PacedMic {
  std::atomic<bool> pulled{false};
  std::atomic<bool> silent{false};
  std::atomic<int> opens{0};
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> devices;
  std::mutex m;

  ~PacedMic() {
    pulled = true;
    for (auto& t : threads) t.join();
  }
  radio::MicStarter starter() {
    return [this](std::optional<std::string> device) -> runtime::Task<radio::MicStart> {
      {
        std::lock_guard l(m);
        devices.push_back(device);
      }
      ++opens;
      if (pulled) return answer(radio::MicStart{std::string("the device is not there")});
      auto [stop_tx, stop_rx] = runtime::Channel<audio::EngineThreadStop>::unbounded();
      auto [end_tx, end_rx] = runtime::Channel<audio::EngineThreadStop>::bounded(1);
      auto [w, r] = audio::make_ring<float>(38400);
      threads.emplace_back([this, w = std::move(w), stop = std::move(stop_rx), end = std::move(end_tx)]() mutable {
        std::vector<float> period(480);
        std::uint64_t n = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t k = 0;; ++k) {
          auto got = stop.try_recv();
          if (got.ok() || got.error() == runtime::TryRecvError::Closed) break;
          if (pulled) break;
          for (float& x : period) {
            const double t = static_cast<double>(n++) / 48000.0;
            const double syllable = std::fmod(t, 0.4) < 0.25 ? 1.0 : 0.0;
            x = silent ? 0.0f : static_cast<float>(0.3 * syllable * std::sin(2 * M_PI * 700 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
          }
          w.push(std::span<const float>(period));
          std::this_thread::sleep_until(t0 + std::chrono::microseconds(10'000 * (k + 1)));
        }
        (void)end;
      });
      return answer(radio::MicStart{radio::MicStarted{std::move(r), radio::AudioControl(std::move(stop_tx), std::move(end_rx))}});
    };
  }
  static runtime::Task<radio::MicStart> answer(radio::MicStart s) { co_return s; }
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
  PacedMic mic;
  AppServices services;
  services.run_options.start_mic = mic.starter();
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
  ASSERT_TRUE(c.frames_until([&] { return mic.opens.load() == 1; })) << "VOX opened no microphone\n" << dump(log);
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
  mic.pulled = true;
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
