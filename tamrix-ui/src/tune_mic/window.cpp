// The tune-mic windows: one small state record decides which of four floating windows shows.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tamrix/types/command.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/tune_mic.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/viewmodel/command_sink.hpp"

namespace tamrix::ui::tune_mic {
namespace {

// Derived from the same kCaptureMs that the capture command carries, so the countdown on screen
// and the length asked of the radio change together.
constexpr float kCaptureSeconds = kCaptureMs / 1000.0f;
constexpr float kBarWidth = 280.0f;
constexpr float kErrorWrapEm = 34.0f;
constexpr ImGuiWindowFlags kFixed = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse;
constexpr float kFixedTextWidth = 440.0f;

// Packs a palette colour in ImGui's own channel order, alpha included, which is the form the style
// colour calls here take.
ImU32 u32(theme::Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Signed: the result is negative when `from` lies after `now`, which progress_bar clamps to an
// empty bar.
float seconds_since(Clock::time_point from, Clock::time_point now) {
  return std::chrono::duration<float>(now - from).count();
}

// Without fonts the heading is drawn in the current font. Push and pop test the same pointer, so
// the font stack stays balanced on either path.
void heading(const FrameContext& ctx, std::string_view s) {
  if (ctx.fonts) ImGui::PushFont(ctx.fonts->get(FontFamily::Proportional, 18.0f));
  ui::text(s);
  if (ctx.fonts) ImGui::PopFont();
}

// NaN is replaced first because std::clamp lets it through: its comparisons with both limits are
// false. The overlay text is passed explicitly, as ImGui would print a percentage for a null one.
void progress_bar(float fraction) {
  const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  ImGui::ProgressBar(f, {kBarWidth, 0.0f}, "");
}

// The auto-sized windows wrap their texts at a fixed width, within the screen: unwrapped, a
// long error made the window wider than the screen.
struct WrapScope {
  // ImGui takes the wrap position in window coordinates, hence the added cursor x. A screen 800
  // wide gives min(720, 440) = 440, one 400 wide gives 320, and one 250 wide is held at 200. The
  // object has to live between Begin and End, since the wrap position belongs to the current
  // window.
  explicit WrapScope(const FrameContext& ctx) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::clamp(ctx.screen.x - 80.0f, 200.0f, kFixedTextWidth));
  }
  ~WrapScope() { ImGui::PopTextWrapPos(); }
  // A copy would pop the wrap position a second time and unbalance ImGui's stack.
  WrapScope(const WrapScope&) = delete;
  WrapScope& operator=(const WrapScope&) = delete;
};

// Asks for another frame after `ms`, so that the time-driven windows can move on without user
// input. The callback is optional and is skipped when the caller gave none.
void repaint(const FrameContext& ctx, int ms) {
  if (ctx.repaint_after) ctx.repaint_after(std::chrono::milliseconds(ms));
}

// Indexed by the integer value of Objective, as is kTargetNames. The entries of both arrays have
// to stay in the enum's order, and a new objective needs an entry in each.
constexpr std::string_view kDescriptions[] = {
    "Maximise speech-band power; push peaks to the wire ceiling. Best for getting through QRM/QRN.",
    "Keep the chain near-linear; minimise compressor / leveler / ALC activity. Best for clean voice on clear "
    "bands.",
};
constexpr std::string_view kTargetNames[] = {"Loudness", "Fidelity"};

// What was pressed during one frame. The body only reports; tune_mic_frame applies it after End,
// when nothing is being drawn from the Done record any more.
struct RecommendationActions {
  std::optional<Objective> clicked_target;
  bool accept = false;
  bool decline = false;
};

// Draws from references into `done` and changes nothing there. A click on the other target is
// returned to the caller, so its results show from the next frame.
RecommendationActions recommendation_body(const Done& done, const theme::ThemePalette& pal) {
  RecommendationActions act;
  const TargetResult& selected = done.outcome.target(done.target);

  // Target selector along the top.
  ImGui::Dummy({0, 4});
  ui::text("Optimise for:");
  for (Objective o : {Objective::Loudness, Objective::Fidelity}) {
    ImGui::SameLine();
    const std::string_view name = kTargetNames[static_cast<int>(o)];
    // A target that brought no improvement can still be selected and read; its label says so, and
    // the Accept button below is left out for it.
    const std::string label = done.outcome.target(o).improved ? std::string(name) : fmt::format("{} (no change)", name);
    ImGui::PushStyleColor(ImGuiCol_Button, u32(o == done.target ? pal.panel_bg_selected : pal.panel_bg));
    if (ui::button(label)) act.clicked_target = o;
    ImGui::PopStyleColor();
  }
  ui::text(kDescriptions[static_cast<int>(done.target)]);
  ImGui::Dummy({0, 4});

  // The results in a scroll area above the action row.
  const float action_height = ImGui::GetFrameHeightWithSpacing() + 12.0f + ImGui::GetStyle().ItemSpacing.y;
  // A negative child height means all the remaining height except that much. The reserve covers
  // one button row with its spacing, 12 for the two 6-point gaps around the row, and one more item
  // spacing, so long results scroll instead of pushing the buttons out.
  if (ImGui::BeginChild("tune_mic_results", {0, -action_height}, false)) {
    tune_results_window(done.outcome, selected, done.target);
  }
  // EndChild is due whatever BeginChild returned, so it stands outside the condition.
  ImGui::EndChild();

  // Action row along the bottom.
  ImGui::Dummy({0, 6});
  // Without an improvement there is nothing to accept: `accept` stays false. SameLine belongs to
  // this branch too, so that a lone Decline starts its own line.
  if (selected.improved) {
    ImGui::PushStyleColor(ImGuiCol_Button, u32(pal.accept_fill));
    act.accept = ui::button(fmt::format("Accept ({})", kTargetNames[static_cast<int>(done.target)]));
    ImGui::PopStyleColor();
    ImGui::SameLine();
  }
  act.decline = ui::button("Decline");
  ImGui::Dummy({0, 6});
  return act;
}

// Writes the proposal into the view only; no command is sent from here. Both references point into
// the Done state, so the caller must run this before it replaces that state.
void accept_proposal(const TuneOutcome& outcome, const TargetResult& target, viewmodel::ViewState& view) {
  // Only what the job varied: the switches as they were when the clip arrived.
  view.mic_gain_db = target.params.mic_gain_db;
  // With the compressor off in the captured snapshot, its threshold and ratio in the view stay as
  // they are, even if the user has switched it on since.
  if (outcome.tx.compressor_enabled) {
    view.compressor_threshold_db = target.params.compressor_threshold_db;
    view.compressor_ratio = target.params.compressor_ratio;
  }
  if (outcome.tx.leveler_enabled) {
    view.leveler_target_db = target.params.leveler_target_db;
    view.leveler_max_gain_db = target.params.leveler_max_gain_db;
  }
}

using Kind = tx_tune::TuneError::Kind;

// The views point at string literals and so outlive the call. The switch has no default, which
// lets a compiler with switch warnings report a Kind that was added without advice.
std::string_view advice_for(Kind k) noexcept {
  switch (k) {
    case Kind::UnsupportedMode:
      return "Switch the transmit mode to LSB, USB, DIGL or DIGU, then press \"Tune mic\" again.";
    case Kind::EmptyClip:
    case Kind::Silent:
      return "Check that the microphone is connected, switched on, not muted and chosen as the transmit audio "
             "input, then press \"Tune mic\" again and speak.";
    case Kind::Clipped:
      return "Lower the microphone or sound-card capture level, or speak a little farther from the microphone, "
             "then press \"Tune mic\" again.";
    case Kind::NoSpeech:
      return "Speak in your usual voice through the whole countdown, and quieten what is running near the "
             "microphone, then press \"Tune mic\" again.";
    case Kind::ClipTooShort:
    case Kind::ClipTooLong:
      return "Press \"Tune mic\" again and keep speaking until the countdown ends.";
    case Kind::UnsupportedRate:
      return "The radio delivered a capture the auto-tune cannot use; reconnect the radio and try again.";
    case Kind::JobFailed: return "Press \"Tune mic\" to try again; the log holds the details.";
  }
  // Reached only for a value outside the listed kinds. The error window then leaves out the advice
  // paragraph.
  return {};
}

}  // namespace

// Serves both ways to fail: a clip refused at the start and a job that ends in an error. The
// original error is kept beside the two texts.
Error error_for(const tx_tune::TuneError& e) {
  // An empty clip keeps the capture's own text: nothing reached the tuner.
  std::string message = e.kind == Kind::EmptyClip
                            ? std::string("Mic capture produced no samples — is a microphone available?")
                            : fmt::format("Auto-tune failed: {}", e.message());
  return Error{std::move(message), std::string(advice_for(e.kind)), e};
}

// Needs no sink: it only sets the state and a flag, and the next tune_mic_frame sends the command.
// Replacing the state also drops whatever was there, a running job's handle included.
void start_capture(TuneMicState& s, Clock::time_point now) {
  s.state = Capturing{now};
  s.capture_requested = true;
}

void on_mic_captured(TuneMicState& s, const types::TxState& snapshot, std::span<const float> clip,
                     std::uint32_t sample_rate, Clock::time_point now, tx_tune::WorkPool* pool) {
  tx_tune::JobStart started = tx_tune::start_tune_job(snapshot, clip, sample_rate, pool);
  if (auto* refused = std::get_if<tx_tune::TuneError>(&started))
    s.state = error_for(*refused);
  else
    s.state = Analysing{std::move(std::get<tx_tune::JobStarted>(started).handle), now};
}

void tune_mic_frame(TuneMicState& s, viewmodel::ViewState& view, viewmodel::CommandSink& sink,
                    const FrameContext& ctx) {
  // The flag is cleared before the command goes out, so one start asks for one capture however
  // many frames the window is drawn.
  if (s.capture_requested) {
    s.capture_requested = false;
    sink.route_radio_command(types::cmd::CaptureMicInput{kCaptureMs});
  }
  if (auto* a = std::get_if<Analysing>(&s.state)) {
    // Polls once per frame; an empty optional means the job is still running. The result is held
    // in `r`, outside the state, so it survives when the assignment below destroys the Analysing
    // record. Doing this before drawing shows the outcome in the same frame.
    if (std::optional<tx_tune::TuneResult> r = a->job.take()) {
      if (auto* e = std::get_if<tx_tune::TuneError>(&*r))
        s.state = error_for(*e);
      else
        s.state = Done{std::move(std::get<TuneOutcome>(*r)), Objective::Loudness};
    }
  }

  const theme::ThemePalette& pal = theme::theme_palette();
  // ImGui clears this when the window's close button is pressed.
  bool open = true;
  // The pointer leads into s.state, so each branch replaces the state only after its last use.
  // Idle matches no branch and draws nothing.
  if (auto* c = std::get_if<Capturing>(&s.state)) {
    // Opaque: the built-in look lets the controls behind show through the text.
    ImGui::SetNextWindowBgAlpha(1.0f);
    if (ImGui::Begin("Tune mic — capturing", &open, kFixed)) {
      WrapScope wrap(ctx);
      const float elapsed = seconds_since(c->started, ctx.now);
      // Once the time is up the text stays at 0.0s; the window waits there until the clip arrives
      // or the user closes it.
      heading(ctx, fmt::format("Speak normally — {:.1f}s left", std::max(kCaptureSeconds - elapsed, 0.0f)));
      ui::text(
          "Talk in your usual operating voice. Don't shout, don't hold the mic differently than you normally "
          "would.");
      progress_bar(std::min(elapsed / kCaptureSeconds, 1.0f));
      ui::text("PTT is NOT asserted — this is offline analysis only.");
    }
    ImGui::End();
    repaint(ctx, 33);
    if (!open) s.state = Idle{};
  } else if (auto* a = std::get_if<Analysing>(&s.state)) {
    ImGui::SetNextWindowBgAlpha(1.0f);
    if (ImGui::Begin("Tune mic — analysing", &open, kFixed)) {
      WrapScope wrap(ctx);
      heading(ctx, "Analysing...");
      ui::text(fmt::format("Running candidate parameter sets through the TX pipeline ({:.1f}s elapsed).",
                           seconds_since(a->started, ctx.now)));
      progress_bar(a->job.progress());
    }
    ImGui::End();
    // A tenth of a second matches the single decimal of the elapsed time.
    repaint(ctx, 100);
    if (!open) s.state = Idle{};  // drops the handle: the job stops
  } else if (auto* e = std::get_if<Error>(&s.state)) {
    bool ok = false;
    ImGui::SetNextWindowBgAlpha(1.0f);
    if (ImGui::Begin("Tune mic — error", &open, kFixed)) {
      // The cause stays on one line (wrapping could split a measured figure) unless it is wider
      // than the screen; the advice wraps at the cause's width instead of widening the window.
      const float limit = std::max(ctx.screen.x - 80.0f, 200.0f);
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + limit);
      ImGui::PushStyleColor(ImGuiCol_Text, u32(pal.light_red_text));
      ui::text(e->message);
      ImGui::PopStyleColor();
      ImGui::PopTextWrapPos();
      if (!e->advice.empty()) {
        // The advice is as wide as the message but at least 34 font sizes, and at most the limit.
        // With a 13-point font on a screen 1200 wide, a 300-point message gives 442 and a
        // 900-point one gives 900.
        const float width = std::min(
            std::max(ImGui::CalcTextSize(e->message.c_str()).x, kErrorWrapEm * ImGui::GetFontSize()), limit);
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
        ui::text(e->advice);
        ImGui::PopTextWrapPos();
      }
      ok = ui::button("OK");
    }
    ImGui::End();
    if (ok || !open) s.state = Idle{};
  } else if (auto* d = std::get_if<Done>(&s.state)) {
    // The largest size the screen allows, with a floor for tiny screens. At 800x600 that is
    // 776x576, so the window opens at 720x560 with its corner at (40, 20).
    const float w = std::max(ctx.screen.x - 24.0f, 360.0f), h = std::max(ctx.screen.y - 24.0f, 240.0f);
    const ImVec2 size{std::min(w, 720.0f), std::min(h, 560.0f)};
    // Centred: at the toolkit's default place its bottom edge was below a 600-point screen.
    ImGui::SetNextWindowPos({(ctx.screen.x - size.x) / 2, (ctx.screen.y - size.y) / 2}, ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(size, ImGuiCond_FirstUseEver);
    // Applied each frame, unlike the first-use size and position, so a window the user has
    // enlarged is still held to the current screen.
    ImGui::SetNextWindowSizeConstraints({0, 0}, {w, h});
    RecommendationActions act;
    ImGui::SetNextWindowBgAlpha(1.0f);
    if (ImGui::Begin("Tune mic — recommendation", &open, ImGuiWindowFlags_NoCollapse))
      act = recommendation_body(*d, pal);
    ImGui::End();
    if (act.clicked_target) d->target = *act.clicked_target;
    // Accept is tested first and so wins if the window is closed in the same frame. The proposal
    // is copied before Idle destroys the outcome it is read from.
    if (act.accept) {
      accept_proposal(d->outcome, d->outcome.target(d->target), view);
      s.state = Idle{};
    } else if (act.decline || !open) {
      s.state = Idle{};
    }
  }
}

}  // namespace tamrix::ui::tune_mic
