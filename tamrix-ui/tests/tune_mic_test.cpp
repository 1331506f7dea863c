/*
 * Runs the tune-mic window through its states in a headless toolkit and checks what it shows, what
 * it writes to the view and what it sends. The state is a variant in TuneMicState: tests either
 * set it directly or feed a clip to on_mic_captured, which starts a real background job or refuses
 * the clip. Drawing a frame is what picks up a finished job, so tests have to keep drawing while
 * they wait. A second fixture draws the results body alone, and the last test calls the text and
 * colour rules without drawing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <thread>

#include "clip_check.hpp"
#include "headless_ui.hpp"
#include "host/utf8.hpp"
#include "tamrix/ui/fonts.hpp"
#include "recording_sink.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/tune_mic.hpp"

namespace tamrix::ui::tune_mic {
namespace {

using testing::HeadlessUi;
using testing::RecordingSink;
using tx_tune::Params;
using tx_tune::StageRow;
namespace cmd = types::cmd;

// Makes one target's result with fixed curves and metrics. Just the parameters and the improved
// flag vary, so a test tells the targets apart by their parameters.
TargetResult target_result(Params p, bool improved) {
  TargetResult t;
  t.envelope = {0.1f, 0.4f, 0.3f};
  t.spectrum = {-80.0f, -40.0f, -60.0f, -100.0f};
  t.params = p;
  t.metrics = {-0.6, 12.0, -40.0, -14.0};
  t.improved = improved;
  return t;
}

// Builds a finished outcome without running a job. Everything but the four flags is fixed, so two
// calls with the same arguments compare equal, which the target-switching test relies on.
TuneOutcome outcome(bool compressor, bool leveler, bool loud_improved = true, bool fid_improved = true) {
  TuneOutcome o;
  o.tx.mode = types::Mode::USB;
  o.tx.compressor_enabled = compressor;
  o.tx.leveler_enabled = leveler;
  o.tx.alc_enabled = true;
  // The order is mic gain, compressor threshold and ratio, then leveler target and maximum gain.
  // The proposals below differ from these values so that a change shows in each target.
  o.current_params = {0.0, -20.0, 3.0, -18.0, 12.0};
  o.current_metrics = {-1.0, 15.0, -40.2, -20.0};
  o.current_envelope = {0.1f, 0.2f, 0.2f};
  o.current_spectrum = {-90.0f, -50.0f, -70.0f, -100.0f};
  o.loudness = target_result({7.0, -18.0, 3.0, -16.0, 18.0}, loud_improved);
  o.fidelity = target_result({-3.0, -25.0, 2.0, -20.0, 6.0}, fid_improved);
  o.filter_high_hz = 2900.0;
  o.sample_rate = 48000;
  // A row given no mean carries a peak alone; with a mean it also gets a fixed 6.0 as its third
  // figure.
  auto row = [](std::string name, double peak, std::optional<double> mean = {}, std::optional<double> sd = {}) {
    return StageRow{mean, sd, mean ? std::optional<double>(6.0) : std::nullopt, std::move(name), peak};
  };
  // The EQ's -240 dB peak stands for silence, which the results show as a dash rather than a
  // number.
  o.current_stages = {row("EQ", -240.0), row("Leveler", -3.0, 1.0, 4.0), row("Compressor", 0.0, -4.0, 1.0),
                      row("ALC", 1.0, -0.2, 0.1), row("Modulator", 1.5)};
  o.loudness.stages = o.fidelity.stages = o.current_stages;
  return o;
}

// A voice-like clip at 48 kHz that the tuner accepts: 25 harmonics of 120 Hz, reaching 3000 Hz,
// each at 1/k of the first. The raised cosine swells and fades them four times a second between 0
// and full level, so the clip has loud parts and pauses as speech does.
std::vector<float> voice_clip(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = i / 48000.0;
    double v = 0.0;
    for (int k = 1; k <= 25; ++k) v += std::sin(2.0 * std::numbers::pi * 120.0 * k * t) / k;
    out[i] = static_cast<float>(0.05 * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 4.0 * t)) * v);
  }
  return out;
}

// Holds the window's state, view and sink across frames. The draw function reads now each time it
// runs, so a test moves the clock by assigning to now and drawing again, without waiting.
struct TuneMicWindowTest : ::testing::Test {
  HeadlessUi ui;
  TuneMicState s;
  viewmodel::ViewState view;
  RecordingSink sink;
  Clock::time_point t0 = Clock::now();
  Clock::time_point now = t0;
  // Each delay the window asks to be redrawn after, in order, so that a test can check the pace of
  // the countdown.
  std::vector<Clock::duration> repaints;
  std::function<void()> draw = [this] {
    tune_mic_frame(s, view, sink, {now, {1200, 800}, [this](Clock::duration d) { repaints.push_back(d); }, nullptr});
  };
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
  template <class T>
  bool in() const {
    return std::holds_alternative<T>(s.state);
  }
  // Frames until the job leaves Analysing.
  void run_until_done() {
    // Gives up after 3000 waits of 20 ms, about a minute, and returns with the state still
    // Analysing. Callers therefore assert the state they expect afterwards.
    for (int i = 0; i < 3000 && in<Analysing>(); ++i) {
      ui.frame(draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(TuneMicWindowTest, CaptureAsksForTheClipOnceAndNothingKeysTheRadio) {
  start_capture(s, t0);
  ui.layout(draw);
  ASSERT_EQ(sink.commands.size(), 1u);
  const auto* c = sink.commands[0].get_if<cmd::CaptureMicInput>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->duration_ms, 5000u);
  // Cleared when the command goes out, so further frames do not ask for the clip again.
  EXPECT_FALSE(s.capture_requested);
  EXPECT_TRUE(shown("Speak normally — 5.0s left"));
  EXPECT_TRUE(shown("PTT is NOT asserted — this is offline analysis only."));
  // While capturing, the window asks for a redraw every 33 ms, about 30 a second, to keep the
  // countdown moving.
  EXPECT_EQ(repaints.back(), std::chrono::milliseconds(33));

  // At 7.5 s into a 5 s capture the time left would be -2.5 s; the text stops at 0.0.
  now = t0 + std::chrono::milliseconds(7500);
  ui.frame(draw);
  EXPECT_TRUE(shown("Speak normally — 0.0s left"));

  // The clip arrives and the job runs to its recommendation; Accept then Decline.
  on_mic_captured(s, outcome(false, false).tx, voice_clip(1.0), 48000, now);
  ASSERT_TRUE(in<Analysing>());
  ui.layout(draw);
  EXPECT_TRUE(shown("Analysing..."));
  run_until_done();
  ASSERT_TRUE(in<Done>());
  ui.layout(draw);
  EXPECT_TRUE(shown("Optimise for:"));
  EXPECT_TRUE(shown("Decline"));
  ui.click("Decline", draw);
  EXPECT_TRUE(in<Idle>());

  // Only the capture request ever left the window: no PTT, no keying, no transmit state.
  EXPECT_TRUE(sink.ptt.empty());
  EXPECT_EQ(sink.commands.size(), 1u);
  EXPECT_EQ(sink.requests, 0);
}

TEST_F(TuneMicWindowTest, RefusedClipsShowTheirCauseAndWhatToDoUntilOk) {
  types::TxState tx = outcome(false, false).tx;
  // An empty clip is refused at once: the state goes straight to Error and no job is started.
  on_mic_captured(s, tx, {}, 48000, now);
  ui.layout(draw);
  EXPECT_TRUE(shown("Mic capture produced no samples — is a microphone available?"));
  EXPECT_TRUE(
      shown("Check that the microphone is connected, switched on, not muted and chosen as the transmit audio input, "
            "then press \"Tune mic\" again and speak."));
  ASSERT_TRUE(in<Error>());
  EXPECT_EQ(std::get<Error>(s.state).cause->kind, tx_tune::TuneError::Kind::EmptyClip);
  ui.click("OK", draw);
  EXPECT_TRUE(in<Idle>());

  on_mic_captured(s, tx, std::vector<float>(96000, 0.0f), 48000, now);  // a dead microphone
  ui.layout(draw);
  // Digital silence has no finite level in dB, so both figures show the floor of -120.0.
  EXPECT_TRUE(
      shown("Auto-tune failed: the clip is silent — check the microphone (speech level -120.0 dBFS, peak -120.0 "
            "dBFS)"));
  EXPECT_EQ(std::get<Error>(s.state).cause->kind, tx_tune::TuneError::Kind::Silent);

  std::vector<float> hot = voice_clip(1.0);
  // The clip peaks a little above 0.09, so forty times that is well past full scale and the clamp
  // leaves the flat tops that count as clipping.
  for (float& x : hot) x = std::clamp(40.0f * x, -1.0f, 1.0f);
  on_mic_captured(s, tx, hot, 48000, now);
  ui.layout(draw);
  ASSERT_TRUE(in<Error>());
  EXPECT_EQ(std::get<Error>(s.state).cause->kind, tx_tune::TuneError::Kind::Clipped);
  EXPECT_TRUE(
      shown("Lower the microphone or sound-card capture level, or speak a little farther from the microphone, then "
            "press \"Tune mic\" again."));

  // The clip is one that tunes well in USB, so the refusal comes from the mode alone.
  tx.mode = types::Mode::CWU;
  on_mic_captured(s, tx, voice_clip(1.0), 48000, now);
  ui.layout(draw);
  EXPECT_TRUE(shown("Auto-tune failed: auto-tune is only supported for SSB voice modes (got CWU)"));
  EXPECT_TRUE(shown("Switch the transmit mode to LSB, USB, DIGL or DIGU, then press \"Tune mic\" again."));
  EXPECT_TRUE(shown("OK"));
}

TEST_F(TuneMicWindowTest, AnErrorFromTheRunningJobKeepsItsKind) {
  // The error is put into the job's slot by hand, with no worker running, as if a job had just
  // failed. The next layout takes it out and changes the state.
  auto shared = std::make_shared<tx_tune::TuneShared>();
  tx_tune::TuneError failed;
  failed.kind = tx_tune::TuneError::Kind::JobFailed;
  failed.detail = "std::bad_alloc";
  shared->slot = failed;
  s.state = Analysing{tx_tune::TuneHandle(shared), now};
  ui.layout(draw);
  ASSERT_TRUE(in<Error>());
  // The whole error is compared, so its detail has to survive along with its kind.
  EXPECT_EQ(std::get<Error>(s.state).cause, failed);
  EXPECT_TRUE(shown("Auto-tune failed: the tune job stopped: std::bad_alloc"));
  EXPECT_TRUE(shown("Press \"Tune mic\" to try again; the log holds the details."));
  ui.click("OK", draw);
  EXPECT_TRUE(in<Idle>());
}

TEST_F(TuneMicWindowTest, AcceptWritesOnlyTheFieldsTheJobVaried) {
  struct Case {
    bool compressor, leveler;
  };
  // Neither stage, the compressor alone and the leveler alone: a stage that was off when the job
  // ran must keep its settings in the view.
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    view = {};
    view.compressor_enabled = true;  // switched on while the job ran: not what the outcome says
    const viewmodel::ViewState before = view;
    s.state = Done{outcome(c.compressor, c.leveler), Objective::Loudness};
    ui.layout(draw);
    ASSERT_TRUE(ui.click("Accept (Loudness)", draw));
    EXPECT_TRUE(in<Idle>());
    // The mic gain is written in each of the cases, as it does not depend on a switch.
    EXPECT_EQ(view.mic_gain_db, 7.0);
    EXPECT_EQ(view.compressor_threshold_db, c.compressor ? -18.0 : before.compressor_threshold_db);
    EXPECT_EQ(view.compressor_ratio, c.compressor ? 3.0 : before.compressor_ratio);
    EXPECT_EQ(view.leveler_target_db, c.leveler ? -16.0 : before.leveler_target_db);
    EXPECT_EQ(view.leveler_max_gain_db, c.leveler ? 18.0 : before.leveler_max_gain_db);
  }
}

// The recommendation at its default size on the default and the smallest screen: opaque, and
// every character it shows ("σ", "≤" among them) has a glyph rather than "?".
TEST(TuneMicWindowLook, RecommendationIsOpaqueAndEveryCharacterHasAGlyph) {
  for (const ImVec2 screen : {ImVec2{1200, 800}, ImVec2{800, 600}}) {
    HeadlessUi ui{screen};
    TuneMicState s;
    viewmodel::ViewState view;
    RecordingSink sink;
    s.state = Done{outcome(true, true), Objective::Loudness};
    auto draw = [&] { tune_mic_frame(s, view, sink, {Clock::now(), screen, [](Clock::duration) {}, &ui.fonts()}); };
    testing::ClipCheck clip;
    ui.layout(draw);
    // The layout's earlier frames may be cut while the window settles, so their faults are dropped
    // and just the next frame is judged.
    clip.clear();
    ui.frame(draw);
    EXPECT_TRUE(clip.faults().empty()) << screen.x << "x" << screen.y << clip.report();
    EXPECT_EQ(testing::window_background_alpha("Tune mic — recommendation"), 255);
    const ImFont* font = ui.io().FontDefault;
    std::set<char32_t> missing;
    bool sigma = false;
    for (const auto& item : ui.items()) {
      // Declared before the call because the text returned by display_text may point into it.
      std::string scratch;
      // Everything from "##" on is the toolkit's hidden identifier and is not drawn, so it needs
      // no glyphs.
      for_each_code_point(display_text(item.label.substr(0, item.label.find("##")), scratch), [&](char32_t c) {
        sigma |= c == U'σ';
        // The lookup without fallback returns null for a missing glyph, where the ordinary one
        // would return the replacement glyph and hide the gap.
        if (c >= 0x80 && font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) missing.insert(c);
      });
    }
    // Without a σ on show, the glyph check would pass while proving nothing about it.
    EXPECT_TRUE(sigma) << "the results show no σ";
    EXPECT_TRUE(missing.empty()) << "U+" << std::hex << (missing.empty() ? 0u : static_cast<unsigned>(*missing.begin()));
  }
}

// The auto-sized windows wrap their texts: a long error stays on the smallest screen.
TEST(TuneMicWindowLook, SmallWindowsStayOnTheScreen) {
  for (const ImVec2 screen : {ImVec2{1200, 800}, ImVec2{800, 600}}) {
    // The first pass shows the countdown, the second an error long enough that it must wrap.
    for (int which = 0; which < 2; ++which) {
      HeadlessUi ui{screen};
      TuneMicState s;
      viewmodel::ViewState view;
      RecordingSink sink;
      if (which == 0)
        s.state = Capturing{Clock::now()};
      else
        s.state = Error{
            "Auto-tune failed: the microphone capture held no speech (peak below -50 dBFS); check the input device "
            "and its level in the system's sound settings, then try again with your usual operating voice."};
      auto draw = [&] { tune_mic_frame(s, view, sink, {Clock::now(), screen, [](Clock::duration) {}, &ui.fonts()}); };
      testing::ClipCheck clip;
      // An auto-sized window finds its size over its first frames, so four are drawn before the
      // one that counts.
      for (int i = 0; i < 4; ++i) ui.frame(draw);
      clip.clear();
      ui.frame(draw);
      // Guards against an empty pass: a window that drew no items would have no faults either.
      EXPECT_GT(clip.items_seen(), 0);
      EXPECT_TRUE(clip.faults().empty()) << screen.x << "x" << screen.y << " window " << which << clip.report();
    }
  }
}

TEST_F(TuneMicWindowTest, SwitchingTargetsKeepsTheOutcomeAndChangesTheProposal) {
  s.state = Done{outcome(true, true), Objective::Loudness};
  ui.layout(draw);
  EXPECT_TRUE(shown("Accept (Loudness)"));
  ui.click("Fidelity", draw);
  // The click changes the target; the frame after it redraws the button with the new target's
  // name.
  ui.frame(draw);
  ASSERT_TRUE(in<Done>());
  EXPECT_EQ(std::get<Done>(s.state).target, Objective::Fidelity);
  EXPECT_TRUE(shown("Accept (Fidelity)"));
  EXPECT_FALSE(shown("Accept (Loudness)"));
  ui.click("Loudness", draw);
  ui.frame(draw);
  EXPECT_TRUE(shown("Accept (Loudness)"));
  // Switching back and forth must leave both proposals intact, so the whole outcome is compared
  // with a fresh one.
  EXPECT_EQ(std::get<Done>(s.state).outcome, outcome(true, true));
  ui.click("Fidelity", draw);
  ui.frame(draw);
  ui.click("Accept (Fidelity)", draw);
  // These are the fidelity proposal's -3.0 and 6.0; the loudness proposal would have written 7.0
  // and 18.0.
  EXPECT_EQ(view.mic_gain_db, -3.0);
  EXPECT_EQ(view.leveler_max_gain_db, 6.0);
}

TEST_F(TuneMicWindowTest, NeitherTargetImprovedOffersOnlyDecline) {
  // The compressor switch is on, yet with both improved flags false there is still nothing to
  // accept.
  s.state = Done{outcome(true, false, false, false), Objective::Loudness};
  const viewmodel::ViewState before = view;
  ui.layout(draw);
  EXPECT_TRUE(shown("Loudness (no change)"));
  EXPECT_TRUE(shown("Fidelity (no change)"));
  EXPECT_FALSE(shown("Accept (Loudness)"));
  EXPECT_TRUE(
      shown("No change recommended for this target — your current settings are already close to optimal "
            "under this objective."));
  EXPECT_TRUE(shown("Mic gain (dB)"));  // the tables follow the notice
  ui.click("Decline", draw);
  EXPECT_TRUE(in<Idle>());
  // The whole view is compared, so Decline may not write even one field.
  EXPECT_EQ(view, before);
}

TEST_F(TuneMicWindowTest, ALetGoJobIsNeverShownAndStopsWithoutPublishing) {
  const types::TxState tx = outcome(false, false).tx;
  on_mic_captured(s, tx, voice_clip(1.5), 48000, now);
  // A reference of the test's own keeps the job's shared data alive, so it can be looked at after
  // the window has let go of it.
  const std::shared_ptr<tx_tune::TuneShared> old = std::get<Analysing>(s.state).job.shared();
  start_capture(s, now);  // a new capture lets go of the old job
  // Letting go only sets a flag: the worker ends later, when it notices it.
  EXPECT_TRUE(old->cancelled.load());
  on_mic_captured(s, tx, voice_clip(1.0), 48000, now);
  const std::shared_ptr<tx_tune::TuneShared> fresh = std::get<Analysing>(s.state).job.shared();
  EXPECT_FALSE(fresh->cancelled.load());
  run_until_done();
  ASSERT_TRUE(in<Done>());
  // One second is 48000 samples, or 187.5 blocks of 256, rounded up to 188. The old 1.5 s clip
  // would have given 282, so the count shows whose result this is.
  EXPECT_EQ(std::get<Done>(s.state).outcome.current_envelope.size(), 48128u / 256u);  // the fresh clip's
  // The worker holds the other reference. Once the count is down to 1 it has finished and can no
  // longer publish; the wait ends after about 30 s.
  for (int i = 0; i < 3000 && old.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(old.use_count(), 1);
  // The slot is shared with the worker, so it is read under its lock.
  std::lock_guard lock(old->lock);
  EXPECT_FALSE(old->slot.has_value());
}

// --- results body ----------------------------------------------------------------------------

struct TuneResultsTest : ::testing::Test {
  HeadlessUi ui;
  TuneOutcome o = outcome(false, true);
  Objective objective = Objective::Loudness;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    // Much taller than a usual screen, so that the rows fit without scrolling and can be found by
    // label.
    ImGui::SetNextWindowSize({1200, 1800});
    ImGui::Begin("results");
    tune_results_window(o, o.target(objective), objective);
    ImGui::End();
  };
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
};

TEST_F(TuneResultsTest, RowsFollowTheSnapshotSwitches) {
  ui.layout(draw);
  EXPECT_TRUE(shown("Mic gain (dB)"));
  EXPECT_FALSE(shown("Compressor ratio"));
  EXPECT_TRUE(shown("Leveler target (dBFS)"));
  // The new value comes first and the change in brackets: mic gain goes from 0 to 7.
  EXPECT_TRUE(shown("7.00  (+7.00)"));
  EXPECT_TRUE(shown("18.00  (+6.00)"));  // leveler max gain 12 -> 18
  EXPECT_TRUE(shown("Leveler — gain ride σ"));
  EXPECT_TRUE(shown("4.0 dB"));
  EXPECT_FALSE(shown("Compressor — mean GR"));  // compressor off
  EXPECT_TRUE(shown("ALC — mean GR"));
  EXPECT_TRUE(shown("-0.2 dB"));
  EXPECT_TRUE(shown("EQ (off)"));
  EXPECT_TRUE(shown("Compressor (off)"));
  EXPECT_TRUE(shown("—"));  // the silent EQ
  EXPECT_TRUE(shown("tune_envelope_plot"));
  EXPECT_TRUE(shown("tune_spectrum_plot"));
  EXPECT_TRUE(shown("filter cut"));
  EXPECT_TRUE(shown("proposed"));
  EXPECT_FALSE(
      shown("No change recommended for this target — your current settings are already close to "
            "optimal under this objective."));
}

TEST_F(TuneResultsTest, NoStageRowsSkipsTheStageSectionsAndNoFilterEdgeDrawsNoCut) {
  // Emptying the current rows is enough to drop the stage sections, although both targets still
  // have theirs.
  o.current_stages.clear();
  o.filter_high_hz = 0.0;
  ui.layout(draw);
  EXPECT_FALSE(shown("Per-stage peak (dBFS) — green ≤ 0, yellow 0…+1, red > +1"));
  EXPECT_FALSE(shown("Leveler — gain ride σ"));
  EXPECT_TRUE(shown("tune_envelope_plot"));
  EXPECT_TRUE(shown("tune_spectrum_plot"));
  EXPECT_FALSE(shown("filter cut"));
}

TEST(TuneResultsRulesTest, ChangeTextsAndColourRules) {
  EXPECT_EQ(change_text(3.0, 3.0), "·");
  // A change of 0.04 dB is too small to matter and shows as a dot, like no change at all.
  EXPECT_EQ(change_text(3.0, 3.04), "·");
  EXPECT_EQ(change_text(-20.0, -18.0), "+2.00");
  EXPECT_EQ(change_text(10.0, 7.5), "-2.50");

  // The arguments are the current value, the proposed value and an optional target. Without a
  // target lower is better, with some tolerance for a small rise. With one, the distance counts:
  // from 15 to 14 with a target of 13 it falls from 2 to 1, which is good.
  EXPECT_EQ(metric_role(-40.0, -40.2, std::nullopt), Role::Good);  // ACPR 0.2 dB lower
  EXPECT_EQ(metric_role(-1.0, -0.7, std::nullopt), Role::Normal);  // peak 0.3 dB up
  EXPECT_EQ(metric_role(-1.0, -0.4, std::nullopt), Role::Bad);     // 0.6 dB up
  EXPECT_EQ(metric_role(15.0, 14.0, 13.0), Role::Good);            // closer to the crest target
  EXPECT_EQ(metric_role(-20.0, -20.3, -12.0), Role::Normal);       // slightly further from the target
  EXPECT_EQ(metric_role(-20.0, -4.0, -12.0), Role::Bad);           // as far on the other side, 16 dB away

  // The limits belong to the milder side: 0.0 is still good and 1.0 still a caution, while 1.01 is
  // bad.
  EXPECT_EQ(stage_peak_role(0.0), Role::Good);
  EXPECT_EQ(stage_peak_role(1.0), Role::Caution);
  EXPECT_EQ(stage_peak_role(1.01), Role::Bad);
  EXPECT_EQ(stress_role(StressKind::CompressorMean, -3.0), Role::Good);
  // For the mean figures more negative means more stress, so -6.0 is the last caution and -6.1 is
  // bad; the spread below grows worse upwards.
  EXPECT_EQ(stress_role(StressKind::CompressorMean, -6.0), Role::Caution);
  EXPECT_EQ(stress_role(StressKind::CompressorMean, -6.1), Role::Bad);
  EXPECT_EQ(stress_role(StressKind::AlcMean, -0.5), Role::Good);
  EXPECT_EQ(stress_role(StressKind::AlcMean, -2.5), Role::Bad);
  EXPECT_EQ(stress_role(StressKind::LevelerSpread, 6.0), Role::Caution);
  EXPECT_EQ(stress_role(StressKind::LevelerSpread, 6.5), Role::Bad);

  types::TxState tx;
  tx.eq_enabled = true;
  // Only the EQ switch is set here. The modulator has no switch to consult and counts as on
  // regardless.
  EXPECT_TRUE(stage_switched_on("EQ", tx));
  EXPECT_FALSE(stage_switched_on("MicAutoGain", tx));
  EXPECT_TRUE(stage_switched_on("Modulator", tx));

  const auto& pal = theme::dark_palette();
  EXPECT_EQ(role_colour(pal, Role::Good), IM_COL32(120, 220, 140, 255));
  EXPECT_EQ(role_colour(pal, Role::Caution), IM_COL32(220, 200, 120, 255));
  EXPECT_EQ(role_colour(pal, Role::Bad), IM_COL32(220, 140, 120, 255));
}

}  // namespace
}  // namespace tamrix::ui::tune_mic
