// Tune mic in the real window against the built-in emulator, as an operator uses it: a
// microphone that speaks a recorded call in real time, the button, the countdown, the analysis
// (the window keeps drawing), the two proposals, Accept and Decline, and the clips and modes it
// refuses; a disconnect and the window closing while it works.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "console_harness.hpp"
#include "paced_mic.hpp"
#include "tamrix/ui/tune_mic.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using namespace e2e;
namespace tm = ui::tune_mic;

// The spoken call of the tuner's fixtures (espeak-ng, 48 kHz, peak -6 dBFS), scaled.
std::vector<float> spoken_call(float gain) {
  std::ifstream in(TAMRIX_TUNE_VOICE, std::ios::binary);
  std::vector<float> out;
  unsigned char b[2];
  while (in.read(reinterpret_cast<char*>(b), 2))
    out.push_back(gain * static_cast<float>(static_cast<std::int16_t>(b[0] | b[1] << 8)) / 32768.0f);
  return out;
}

// A microphone that plays its clip over and over (a short pause between). The clip may be
// swapped while it runs.
struct ClipMic {
  std::mutex m;
  std::vector<float> clip;
  PacedMic device{[this](std::span<float> period, std::uint64_t first) {
    std::lock_guard l(m);
    for (std::size_t i = 0; i < period.size(); ++i) period[i] = clip.empty() ? 0.0f : clip[(first + i) % clip.size()];
  }};

  void play(std::vector<float> c) {
    std::lock_guard l(m);
    clip = std::move(c);
    clip.insert(clip.end(), 9600, 0.0f);
  }
};

struct Session {
  ConfigFolder config;
  log::CaptureSink log{"info,tamrix_radio=debug"};
  ClipMic mic;
  std::unique_ptr<Console> c;

  Session() {
    AppServices services;
    services.run_options.start_mic = mic.device.starter();
    c = std::make_unique<Console>(log, std::move(services));
  }
  App& app() { return c->app(); }
  const tm::TuneUiState& state() { return app().tune_job.state; }
  template <class S>
  bool in() {
    return std::holds_alternative<S>(state());
  }
  double radio_mic_gain() {
    return app().rigctl.rig_state->read([](const rigctl::RigctlSnapshot& s) { return s.mic_gain_db; });
  }
};

// Tune mic pressed, the countdown shown, and frames counted until the state leaves capturing
// and analysing.
struct TuneRun {
  int capture_frames = 0;
  int analysis_frames = 0;
};
TuneRun tune(Session& s, const std::function<void()>& while_analysing = {}) {
  TuneRun r;
  Console& c = *s.c;
  EXPECT_TRUE(c.click("Tune mic"));
  EXPECT_TRUE(c.frames_until([&] { return c.items().find("Tune mic — capturing") != nullptr || s.in<tm::Capturing>(); }));
  c.frames_until([&] {
    ++r.capture_frames;
    return !s.in<tm::Capturing>();
  });
  if (while_analysing && s.in<tm::Analysing>()) while_analysing();
  // At an operator's frame rate: a software renderer drawing flat out would take the cores the
  // analysis runs on.
  c.frames_until([&] {
    ++r.analysis_frames;
    std::this_thread::sleep_for(30ms);
    return !s.in<tm::Analysing>();
  });
  return r;
}

TEST(TuneMicEndToEnd, ProposalsAcceptedAndDeclinedAndTheClipsAndModesItRefuses) {
  Session s;
  ASSERT_TRUE(s.c->ok());
  Console& c = *s.c;
  App& app = s.app();
  ASSERT_NO_FATAL_FAILURE(switch_emulator_on(c, s.log));
  ASSERT_NO_FATAL_FAILURE(choose_mode(c, "USB"));
  ASSERT_TRUE(c.frames_until([&] { return app.frame_state.display.rx_mode == types::Mode::USB; }));
  ASSERT_TRUE(c.click("TX-Audio"));
  app.settings.view.compressor_enabled = true;
  app.settings.view.leveler_enabled = true;
  c.frames_until([&] { return false; }, 5);

  // A quiet talker (peak -26 dBFS): about five seconds captured, analysed while the window draws
  // and the mode changes, two different proposals.
  s.mic.play(spoken_call(0.1f));
  s.log.clear();
  const TuneRun run = tune(s, [&] { choose_mode(c, "LSB"); });
  ASSERT_TRUE(s.in<tm::Done>()) << (s.in<tm::Error>() ? std::get<tm::Error>(s.state()).message : "") << dump(s.log);
  EXPECT_TRUE(s.log.contains("capture started: 5000 ms = 240000 samples")) << dump(s.log);
  EXPECT_GT(run.capture_frames, 20);
  EXPECT_GT(run.analysis_frames, 5) << "the window stopped drawing while the job ran";
  const tx_tune::TuneOutcome outcome = std::get<tm::Done>(s.state()).outcome;
  std::cerr << "frames: " << run.capture_frames << " capturing, " << run.analysis_frames << " analysing; loudness "
            << tx_tune::params_debug(outcome.loudness.params) << " improved=" << outcome.loudness.improved << "; fidelity "
            << tx_tune::params_debug(outcome.fidelity.params) << " improved=" << outcome.fidelity.improved << "\n";
  EXPECT_NE(outcome.loudness.params, outcome.fidelity.params);
  ASSERT_TRUE(outcome.loudness.improved) << "more gain is louder for a quiet talker";
  EXPECT_GT(outcome.loudness.metrics.loudness_db, outcome.current_metrics.loudness_db);
  for (tm::Objective o : {tm::Objective::Loudness, tm::Objective::Fidelity}) {
    const bool improved = outcome.target(o).improved;
    const std::string name = o == tm::Objective::Loudness ? "Loudness" : "Fidelity";
    ASSERT_TRUE(c.click(improved ? name : name + " (no change)"));
    EXPECT_EQ(c.items().find("Accept (" + name + ")") != nullptr, improved) << name;
  }
  write_png(artifacts() / "tune-mic-recommendation.png", c.frame_and_read(Rect{{0, 0}, {1200, 800}}));

  // Declined: nothing moves. The same proposal is then put back (one analysis is minutes on two
  // cores) and accepted.
  const viewmodel::ViewState before = app.settings.view;
  const tm::Done done = std::get<tm::Done>(s.state());
  ASSERT_TRUE(c.click("Decline"));
  EXPECT_TRUE(s.in<tm::Idle>());
  c.frames_until([&] { return false; }, 10);
  EXPECT_EQ(app.settings.view.mic_gain_db, before.mic_gain_db);
  EXPECT_EQ(app.settings.view.compressor_threshold_db, before.compressor_threshold_db);
  EXPECT_EQ(app.settings.view.compressor_ratio, before.compressor_ratio);
  EXPECT_EQ(app.settings.view.leveler_target_db, before.leveler_target_db);
  EXPECT_EQ(app.settings.view.leveler_max_gain_db, before.leveler_max_gain_db);
  EXPECT_EQ(s.radio_mic_gain(), before.mic_gain_db);
  app.tune_job.state = done;
  c.frames_until([&] { return false; }, 3);

  // Accept (Loudness): exactly the proposal in the settings, and in the radio.
  ASSERT_TRUE(c.click("Loudness"));
  ASSERT_TRUE(c.click("Accept (Loudness)"));
  EXPECT_TRUE(s.in<tm::Idle>());
  const tx_tune::Params& p = outcome.loudness.params;
  const viewmodel::ViewState& v = app.settings.view;
  EXPECT_EQ(v.mic_gain_db, p.mic_gain_db);
  EXPECT_EQ(v.compressor_threshold_db, p.compressor_threshold_db);
  EXPECT_EQ(v.compressor_ratio, p.compressor_ratio);
  EXPECT_EQ(v.leveler_target_db, p.leveler_target_db);
  EXPECT_EQ(v.leveler_max_gain_db, p.leveler_max_gain_db);
  EXPECT_TRUE(c.frames_until([&] { return s.radio_mic_gain() == p.mic_gain_db; }))
      << "the radio reports " << s.radio_mic_gain() << " dB, the proposal was " << p.mic_gain_db;

  // Clips it refuses, each with its reason in the error window.
  std::mt19937 gen(3);
  std::normal_distribution<float> hiss(0.0f, 0.1f);
  std::vector<float> noise(96000);
  for (float& x : noise) x = hiss(gen);
  std::vector<float> clipped = spoken_call(1.0f);
  for (float& x : clipped) x = std::clamp(8.0f * x, -1.0f, 1.0f);
  const struct {
    const char* what;
    std::vector<float> clip;
    const char* reason;
  } refused[] = {
      {"a dead microphone", {}, "the clip is silent"},
      {"clipped speech", clipped, "the clip is clipped"},
      {"steady noise", noise, "no speech above its noise floor"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    s.mic.play(r.clip);
    (void)tune(s);
    ASSERT_TRUE(s.in<tm::Error>());
    EXPECT_NE(std::get<tm::Error>(s.state()).message.find(r.reason), std::string::npos)
        << std::get<tm::Error>(s.state()).message;
    ASSERT_TRUE(c.click("OK"));
    EXPECT_TRUE(s.in<tm::Idle>());
  }

  // In CW the operator is asked to switch the mode.
  s.mic.play(spoken_call(0.1f));
  ASSERT_NO_FATAL_FAILURE(choose_mode(c, "CWU"));
  ASSERT_TRUE(c.frames_until([&] { return app.settings.view.mode == types::Mode::CWU; }));
  (void)tune(s);
  ASSERT_TRUE(s.in<tm::Error>());
  EXPECT_NE(std::get<tm::Error>(s.state()).message.find("(got CWU)"), std::string::npos);
  EXPECT_NE(std::get<tm::Error>(s.state()).advice.find("Switch the transmit mode"), std::string::npos);
  ASSERT_TRUE(c.click("OK"));
  ASSERT_NO_FATAL_FAILURE(choose_mode(c, "USB"));
  ASSERT_TRUE(c.frames_until([&] { return app.settings.view.mode == types::Mode::USB; }));

  // The radio disconnected while it captures: no clip comes; the countdown's window closes to
  // idle, and Tune mic works again on the next connection.
  ASSERT_TRUE(c.click("Tune mic"));
  ASSERT_TRUE(c.frames_until([&] { return s.in<tm::Capturing>(); }));
  ASSERT_TRUE(c.click("Disconnect"));
  ASSERT_TRUE(c.frames_until([&] { return !app.session.status->snapshot().connected; }));
  const auto countdown_over = std::chrono::steady_clock::now() + 6s;
  c.frames_until([&] { return std::chrono::steady_clock::now() > countdown_over; });
  EXPECT_TRUE(s.in<tm::Capturing>());
  ImGuiWindow* countdown = ImGui::FindWindowByName("Tune mic — capturing");
  ASSERT_NE(countdown, nullptr);
  const float title = countdown->TitleBarHeight();
  ASSERT_TRUE(c.click_at({countdown->Pos.x + countdown->Size.x - ImGui::GetStyle().FramePadding.x - title * 0.5f,
                          countdown->Pos.y + title * 0.5f}));
  EXPECT_TRUE(c.frames_until([&] { return s.in<tm::Idle>(); }, 50));

  // The window closed while a job runs: the console ends, nothing hangs.
  ASSERT_NO_FATAL_FAILURE(switch_emulator_on(c, s.log));
  ASSERT_TRUE(c.click("TX-Audio"));
  ASSERT_TRUE(c.click("Tune mic"));
  ASSERT_TRUE(c.frames_until([&] { return s.in<tm::Analysing>(); })) << dump(s.log);
  c.close();
}

}  // namespace
}  // namespace tamrix::gui
