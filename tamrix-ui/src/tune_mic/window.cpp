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

constexpr float kCaptureSeconds = kCaptureMs / 1000.0f;
constexpr float kBarWidth = 280.0f;
constexpr ImGuiWindowFlags kFixed = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse;

ImU32 u32(theme::Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

float seconds_since(Clock::time_point from, Clock::time_point now) {
  return std::chrono::duration<float>(now - from).count();
}

void heading(const FrameContext& ctx, std::string_view s) {
  if (ctx.fonts) ImGui::PushFont(ctx.fonts->get(FontFamily::Proportional, 18.0f));
  ui::text(s);
  if (ctx.fonts) ImGui::PopFont();
}

void progress_bar(float fraction) {
  const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  ImGui::ProgressBar(f, {kBarWidth, 0.0f}, "");
}

void repaint(const FrameContext& ctx, int ms) {
  if (ctx.repaint_after) ctx.repaint_after(std::chrono::milliseconds(ms));
}

constexpr std::string_view kDescriptions[] = {
    "Maximise speech-band power; push peaks to the wire ceiling. Best for getting through QRM/QRN.",
    "Keep the chain near-linear; minimise compressor / leveler / ALC activity. Best for clean voice on clear "
    "bands.",
};
constexpr std::string_view kTargetNames[] = {"Loudness", "Fidelity"};

struct RecommendationActions {
  std::optional<Objective> clicked_target;
  bool accept = false;
  bool decline = false;
};

RecommendationActions recommendation_body(const Done& done, const theme::ThemePalette& pal) {
  RecommendationActions act;
  const TargetResult& selected = done.outcome.target(done.target);

  // Target selector along the top.
  ImGui::Dummy({0, 4});
  ui::text("Optimise for:");
  for (Objective o : {Objective::Loudness, Objective::Fidelity}) {
    ImGui::SameLine();
    const std::string_view name = kTargetNames[static_cast<int>(o)];
    const std::string label = done.outcome.target(o).improved ? std::string(name) : fmt::format("{} (no change)", name);
    ImGui::PushStyleColor(ImGuiCol_Button, u32(o == done.target ? pal.panel_bg_selected : pal.panel_bg));
    if (ui::button(label)) act.clicked_target = o;
    ImGui::PopStyleColor();
  }
  ui::text(kDescriptions[static_cast<int>(done.target)]);
  ImGui::Dummy({0, 4});

  // The results in a scroll area above the action row.
  const float action_height = ImGui::GetFrameHeightWithSpacing() + 12.0f + ImGui::GetStyle().ItemSpacing.y;
  if (ImGui::BeginChild("tune_mic_results", {0, -action_height}, false)) {
    tune_results_window(done.outcome, selected, done.target);
  }
  ImGui::EndChild();

  // Action row along the bottom.
  ImGui::Dummy({0, 6});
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

void accept_proposal(const TuneOutcome& outcome, const TargetResult& target, viewmodel::ViewState& view) {
  // Only what the job varied: the switches as they were when the clip arrived.
  view.mic_gain_db = target.params.mic_gain_db;
  if (outcome.tx.compressor_enabled) {
    view.compressor_threshold_db = target.params.compressor_threshold_db;
    view.compressor_ratio = target.params.compressor_ratio;
  }
  if (outcome.tx.leveler_enabled) {
    view.leveler_target_db = target.params.leveler_target_db;
    view.leveler_max_gain_db = target.params.leveler_max_gain_db;
  }
}

}  // namespace

void start_capture(TuneMicState& s, Clock::time_point now) {
  s.state = Capturing{now};
  s.capture_requested = true;
}

void on_mic_captured(TuneMicState& s, const types::TxState& snapshot, std::span<const float> clip,
                     std::uint32_t sample_rate, Clock::time_point now, tx_tune::WorkPool* pool) {
  tx_tune::JobStart started = tx_tune::start_tune_job(snapshot, clip, sample_rate, pool);
  if (auto* refused = std::get_if<tx_tune::JobRefused>(&started))
    s.state = Error{std::move(refused->message)};
  else
    s.state = Analysing{std::move(std::get<tx_tune::JobStarted>(started).handle), now};
}

void tune_mic_frame(TuneMicState& s, viewmodel::ViewState& view, viewmodel::CommandSink& sink,
                    const FrameContext& ctx) {
  if (s.capture_requested) {
    s.capture_requested = false;
    sink.route_radio_command(types::cmd::CaptureMicInput{kCaptureMs});
  }
  if (auto* a = std::get_if<Analysing>(&s.state)) {
    if (std::optional<tx_tune::TuneResult> r = a->job.take()) {
      if (auto* e = std::get_if<tx_tune::TuneError>(&*r))
        s.state = Error{fmt::format("Auto-tune failed: {}", e->message())};
      else
        s.state = Done{std::move(std::get<TuneOutcome>(*r)), Objective::Loudness};
    }
  }

  const theme::ThemePalette& pal = theme::theme_palette();
  bool open = true;
  if (auto* c = std::get_if<Capturing>(&s.state)) {
    if (ImGui::Begin("Tune mic — capturing", &open, kFixed)) {
      const float elapsed = seconds_since(c->started, ctx.now);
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
    if (ImGui::Begin("Tune mic — analysing", &open, kFixed)) {
      heading(ctx, "Analysing...");
      ui::text(fmt::format("Running candidate parameter sets through the TX pipeline ({:.1f}s elapsed).",
                           seconds_since(a->started, ctx.now)));
      progress_bar(a->job.progress());
    }
    ImGui::End();
    repaint(ctx, 100);
    if (!open) s.state = Idle{};  // drops the handle: the job stops
  } else if (auto* e = std::get_if<Error>(&s.state)) {
    bool ok = false;
    if (ImGui::Begin("Tune mic — error", &open, kFixed)) {
      ImGui::PushStyleColor(ImGuiCol_Text, u32(pal.light_red_text));
      ui::text(e->message);
      ImGui::PopStyleColor();
      ok = ui::button("OK");
    }
    ImGui::End();
    if (ok || !open) s.state = Idle{};
  } else if (auto* d = std::get_if<Done>(&s.state)) {
    const float w = std::max(ctx.screen.x - 24.0f, 360.0f), h = std::max(ctx.screen.y - 24.0f, 240.0f);
    ImGui::SetNextWindowSize({std::min(w, 720.0f), std::min(h, 560.0f)}, ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints({0, 0}, {w, h});
    RecommendationActions act;
    if (ImGui::Begin("Tune mic — recommendation", &open, ImGuiWindowFlags_NoCollapse))
      act = recommendation_body(*d, pal);
    ImGui::End();
    if (act.clicked_target) d->target = *act.clicked_target;
    if (act.accept) {
      accept_proposal(d->outcome, d->outcome.target(d->target), view);
      s.state = Idle{};
    } else if (act.decline || !open) {
      s.state = Idle{};
    }
  }
}

}  // namespace tamrix::ui::tune_mic
