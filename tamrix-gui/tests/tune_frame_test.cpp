// The TX auto-tune in the application's frames: the capture request, the clip arriving as a
// radio event, polling the job, and an accepted proposal reaching the radio.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "frame_support.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::gui {
namespace {

using testing::FrameRig;
namespace cmd = types::cmd;
namespace ev = radio::ev;
namespace tm = ui::tune_mic;

// A voice-like test signal: 25 harmonics of 120 Hz, up to 3000 Hz, each weaker by 1/k, under an
// envelope that swings between 0 and 1 four times a second. The factor 0.02 keeps it very quiet,
// which the loudness check below depends on. One second gives 48000 samples.
std::vector<float> voice_clip(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = i / 48000.0;
    double v = 0.0;
    for (int k = 1; k <= 25; ++k) v += std::sin(2.0 * std::numbers::pi * 120.0 * k * t) / k;
    out[i] = static_cast<float>(0.02 * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 4.0 * t)) * v);
  }
  return out;
}

std::string_view name_of(const types::RadioCommand& c) {
  return std::visit([](const auto& alt) { return std::decay_t<decltype(alt)>::kName; }, c.base());
}

TEST(TuneMicFrame, ClipRunsTheJobAndTheAcceptedProposalGoesOutAsTheTransmitState) {
  FrameRig rig;
  App& app = *rig.app;
  app.settings.view.mode = types::Mode::USB;
  app.settings.view.tx_filter_low = 100;
  app.settings.view.tx_filter_high = 2900;
  app.settings.view.compressor_enabled = false;
  app.settings.view.leveler_enabled = false;
  app.settings.view.mic_gain_db = 0.0;
  rig.open_session();
  // Lets the opening of the session settle; what it sent is then thrown away, so the checks below
  // see only commands that come from the tuning.
  rig.frames(3);
  (void)rig.sent();

  std::vector<std::string> sent;
  auto collect = [&] {
    for (const types::RadioCommand& c : rig.sent()) sent.emplace_back(name_of(c));
  };
  // One bare application frame, handed to click so that it can redraw the window while it looks
  // for the button and presses it.
  auto draw = [&] {
    ui::FrameContext fc{{}, rig.keys_down, false, ImVec2(1200, 800), ui::RepaintHandle{}};
    app.update(fc);
  };

  tm::start_capture(app.tune_job, rig.clock);
  rig.frame();
  std::vector<types::RadioCommand> first = rig.sent();
  // Fatal on a mismatch, because the next lines read first[0].
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].get_if<cmd::CaptureMicInput>());
  EXPECT_EQ(first[0].get_if<cmd::CaptureMicInput>()->duration_ms, 5000u);
  EXPECT_TRUE(rig.ui.find("Speak normally — 5.0s left"));

  rig.send(ev::MicCaptured{voice_clip(1.0), 48000});
  rig.frame();
  ASSERT_TRUE(std::holds_alternative<tm::Analysing>(app.tune_job.state));
  // The job is polled from the frames, so frames must keep running while it works. With 20 ms of
  // sleep a round, 3000 rounds allow at least 60 s before the assertion below fails.
  for (int i = 0; i < 3000 && std::holds_alternative<tm::Analysing>(app.tune_job.state); ++i) {
    rig.frame();
    collect();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::holds_alternative<tm::Done>(app.tune_job.state));
  const tm::Done& done = std::get<tm::Done>(app.tune_job.state);
  ASSERT_TRUE(done.outcome.loudness.improved);  // a very quiet clip: more gain is louder
  // Copied out now: done refers into the job's state, and accepting the proposal replaces that
  // state with Idle.
  const double proposed_gain = done.outcome.loudness.params.mic_gain_db;
  EXPECT_NE(proposed_gain, 0.0);

  rig.frame();
  ASSERT_TRUE(rig.ui.click("Accept (Loudness)", draw));
  EXPECT_TRUE(std::holds_alternative<tm::Idle>(app.tune_job.state));
  EXPECT_EQ(app.settings.view.mic_gain_db, proposed_gain);
  // The next frames' transmit-state difference carries it to the radio.
  std::vector<types::RadioCommand> after;
  for (int i = 0; i < 5; ++i) {
    rig.frame();
    for (types::RadioCommand& c : rig.sent()) after.push_back(std::move(c));
  }
  // Points into after, so it is set only once that vector has stopped growing. With several
  // matches the last one counts.
  const cmd::ApplyTxState* applied = nullptr;
  for (const types::RadioCommand& c : after) {
    sent.emplace_back(name_of(c));
    if (const auto* a = c.get_if<cmd::ApplyTxState>()) applied = a;
  }
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->value.mic_gain_db, proposed_gain);
  EXPECT_FALSE(applied->value.ptt);
  // Nothing else went to the radio: above all nothing that keys it.
  for (const std::string& n : sent) EXPECT_EQ(n, "ApplyTxState");
}

// The clip event arrives without start_capture having been called; an empty clip alone must bring
// the job to its error state and show the message.
TEST(TuneMicFrame, EmptyClipShowsTheErrorWindow) {
  FrameRig rig;
  rig.open_session();
  rig.frames(2);
  rig.send(ev::MicCaptured{{}, 48000});
  rig.frames(2);
  ASSERT_TRUE(std::holds_alternative<tm::Error>(rig.app->tune_job.state));
  EXPECT_TRUE(rig.ui.find("Mic capture produced no samples — is a microphone available?"));
}

}  // namespace
}  // namespace tamrix::gui

