// The results body: the proposal beside the current settings in four grids and two plots.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/tune_mic.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::tune_mic {
namespace {

ImU32 u32(theme::Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

constexpr std::string_view kDash = "—";

struct Targets {
  double crest_db;
  double loudness_db;
};
// Indexed by the numeric value of Objective, so the order must follow the enumerators and each one
// needs an entry.
constexpr Targets kTargets[] = {{13.0, -12.0}, {18.0, -18.0}};  // by objective

void coloured(std::string_view s, Role r) {
  ImGui::PushStyleColor(ImGuiCol_Text, role_colour(theme::theme_palette(), r));
  ui::text(s);
  ImGui::PopStyleColor();
}

// A three-column grid with 16 points between columns and 4 between rows.
bool begin_grid(const char* id, std::string_view a, std::string_view b, std::string_view c) {
  // The padding stays pushed for the whole grid. It is popped here only when the table does not
  // open; otherwise end_grid pops it.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {8.0f, 2.0f});
  if (!ImGui::BeginTable(id, 3, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PopStyleVar();
    return false;
  }
  ImGui::TableNextRow();
  for (std::string_view h : {a, b, c}) {
    ImGui::TableNextColumn();
    coloured(h, Role::Normal);  // strong text stands for the bold header
  }
  return true;
}

// Call only after begin_grid returned true, or the table and style stacks lose their balance.
void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

// Leaves the cursor in the second column. The caller fills that, then calls TableNextColumn for
// the third.
void row_start(std::string_view label, Role r = Role::Normal) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  coloured(label, r);
  ImGui::TableNextColumn();
}

void space(float h) { ImGui::Dummy({0, h}); }

// One curve, with sample i drawn at x = i * x_step. Name and samples are borrowed, so they must
// outlive the line_plot call.
struct Series {
  std::string_view name;
  std::span<const float> ys;
  double x_step;
  ImU32 colour;
};
struct VLine {
  double x;
  std::string_view name;
  ImU32 colour;
};

// A line plot on the window's draw list: auto-fitted bounds, a legend in the top-left corner.
void line_plot(const char* id, float height, std::span<const Series> series, std::optional<VLine> vline) {
  const theme::ThemePalette& pal = theme::theme_palette();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 100.0f);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 p1{p0.x + width, p0.y + height};
  // Draw list calls do not move the layout cursor, so this reserves the space. p0 has to be read
  // first.
  ImGui::Dummy({width, height});
  report_drawn_item(id, p0, p1);

  // The y range starts inverted, so that the first finite sample sets both ends.
  double x_max = 0.0, y_min = std::numeric_limits<double>::infinity(), y_max = -y_min;
  for (const Series& s : series) {
    // The size is unsigned, so subtracting 1 from an empty series would wrap to a huge x.
    if (!s.ys.empty()) x_max = std::max(x_max, (s.ys.size() - 1) * s.x_step);
    for (float y : s.ys)
      if (std::isfinite(y)) y_min = std::min<double>(y_min, y), y_max = std::max<double>(y_max, y);
  }
  // The axis stretches to include the marker even when it lies beyond the last sample.
  if (vline) x_max = std::max(x_max, vline->x);
  // Still inverted means there was no finite sample, so a plain 0..1 range is used.
  if (!(y_min <= y_max)) y_min = 0.0, y_max = 1.0;
  // A range of -60..0 is padded by 3 at each end to -63..3. For a flat curve the 1e-6 minimum
  // keeps the span above zero, which the mapping divides by.
  const double y_pad = std::max((y_max - y_min) * 0.05, 1e-6);
  y_min -= y_pad, y_max += y_pad;
  if (x_max <= 0.0) x_max = 1.0;

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p0, p1, u32(pal.monitor_bg));
  dl->AddRect(p0, p1, u32(pal.grid_line));
  dl->PushClipRect(p0, p1, true);
  // Screen y grows downwards, so values are measured up from the bottom edge. With bounds -63..3,
  // a y of -30 lands at half the height.
  auto map = [&](double x, double y) {
    return ImVec2{p0.x + static_cast<float>(x / x_max) * width,
                  p1.y - static_cast<float>((y - y_min) / (y_max - y_min)) * height};
  };
  std::vector<ImVec2> points;
  for (const Series& s : series) {
    points.clear();
    // Samples that are not finite are left out, and the line runs straight between the neighbours
    // that remain.
    for (std::size_t i = 0; i < s.ys.size(); ++i)
      if (std::isfinite(s.ys[i])) points.push_back(map(i * s.x_step, s.ys[i]));
    if (points.size() >= 2) dl->AddPolyline(points.data(), static_cast<int>(points.size()), s.colour, 0, 1.5f);
  }
  if (vline) {
    // Only the x of the mapped point is used, so the y passed in does not matter.
    const float x = map(vline->x, 0.0).x;
    dl->AddLine({x, p0.y}, {x, p1.y}, vline->colour, 1.0f);
  }
  dl->PopClipRect();

  // Legend.
  const float line_h = ImGui::GetTextLineHeight();
  ImVec2 at{p0.x + 8.0f, p0.y + 6.0f};
  // Each entry moves the shared position down one line, so the call order is the order on screen.
  // The entries are drawn after the clip is popped and may extend past a small plot.
  auto legend_entry = [&](std::string_view name, ImU32 colour) {
    dl->AddLine({at.x, at.y + line_h / 2}, {at.x + 14.0f, at.y + line_h / 2}, colour, 2.0f);
    draw_anchored_text(dl, ImGui::GetFont(), ImGui::GetFontSize(), {at.x + 18.0f, at.y}, {0, 0}, u32(pal.text_strong),
                       name);
    at.y += line_h + 2.0f;
  };
  for (const Series& s : series) legend_entry(s.name, s.colour);
  if (vline) legend_entry(vline->name, vline->colour);
}

// Peaks below -200 count as no reading and show as a dash. The stage peaks grid greys its cells by
// the same limit, so the two must change together.
std::string peak_text(double v) { return v < -200.0 ? std::string(kDash) : fmt::format("{:+.1f}", v); }

}  // namespace

ImU32 role_colour(const theme::ThemePalette& p, Role r) noexcept {
  switch (r) {
    case Role::Weak: return u32(p.grey_text);
    case Role::Normal: return u32(p.text_strong);
    case Role::Warning: return u32(p.yellow_text);
    case Role::Good: return u32(p.result_good);
    case Role::Caution: return u32(p.result_caution);
    case Role::Bad: return u32(p.salmon_text);
  }
  // Reached only for a value outside the enumerators.
  return u32(p.text_strong);
}

// With a target, closer is better: crest 10 to 12 with target 13 is Good, as 1 < 3. Without one,
// lower is better: a peak going from -3.0 to -2.8 is not better but moved less than 0.5, so it is
// Normal, while -3.0 to -2.0 is Bad. A NaN in current or proposed fails both tests and gives Bad.
Role metric_role(double current, double proposed, std::optional<double> target) noexcept {
  const bool better = target ? std::fabs(proposed - *target) < std::fabs(current - *target) : proposed < current;
  if (better) return Role::Good;
  return std::fabs(proposed - current) < 0.5 ? Role::Normal : Role::Bad;
}

// Limits are inclusive. Gain reduction is negative, so nearer zero is better: a compressor mean of
// -3 is Good, -4 Caution and -7 Bad. The leveler's value is a spread, so there smaller is better.
Role stress_role(StressKind kind, double v) noexcept {
  switch (kind) {
    case StressKind::CompressorMean: return v >= -3.0 ? Role::Good : v >= -6.0 ? Role::Caution : Role::Bad;
    case StressKind::AlcMean: return v >= -0.5 ? Role::Good : v >= -2.0 ? Role::Caution : Role::Bad;
    case StressKind::LevelerSpread: return v <= 3.0 ? Role::Good : v <= 6.0 ? Role::Caution : Role::Bad;
  }
  return Role::Normal;
}

// The heading above the stage peaks grid spells out these limits, so change both together. A peak
// of 0.4 gives Caution.
Role stage_peak_role(double v) noexcept { return v <= 0.0 ? Role::Good : v <= 1.0 ? Role::Caution : Role::Bad; }

bool stage_switched_on(std::string_view name, const types::TxState& tx) noexcept {
  struct Switch {
    std::string_view name;
    bool types::TxState::*on;
  };
  // Maps a stage's exact name to the flag that enables it. A name not listed here has no switch
  // and counts as on.
  static constexpr Switch kSwitches[] = {
      {"EQ", &types::TxState::eq_enabled},
      {"Vox", &types::TxState::vox_enabled},
      {"ALC", &types::TxState::alc_enabled},
      {"CESSB", &types::TxState::cessb_enabled},
      {"Leveler", &types::TxState::leveler_enabled},
      {"Compressor", &types::TxState::compressor_enabled},
      {"MicAutoGain", &types::TxState::mic_auto_gain},
  };
  for (const Switch& s : kSwitches)
    if (s.name == name) return tx.*s.on;
  return true;
}

std::string change_text(double current, double proposed) {
  const double d = proposed - current;
  // A change that is tiny at this scale shows as a dot: 0.04 gives the dot, 2.5 gives +2.50. For a
  // drop the minus sign comes from the number itself.
  if (std::fabs(d) < 0.05) return "·";
  return d > 0 ? fmt::format("+{:.2f}", d) : fmt::format("{:.2f}", d);
}

// The stages that hold the signal down for long: the compressor's and ALC's mean gain reduction
// and the leveler's gain ride, where they are on and measured.
void stage_stress_grid(const TuneOutcome& outcome, const TargetResult& target, std::size_t rows) {
  // rows must not exceed the length of either stage list, since both are indexed without a check.
  // The caller passes the smaller size.
  const types::TxState& tx = outcome.tx;
  struct Stress {
    std::size_t index;
    StressKind kind;
  };
  // Collected before drawing, so that the heading and grid are left out when no stage qualifies.
  std::vector<Stress> stress;
  for (std::size_t i = 0; i < rows; ++i) {
    const tx_tune::StageRow& cur = outcome.current_stages[i];
    // Only the current side decides whether a stage is listed. Having either measurement is
    // enough, so the value a row needs may still be absent and is then shown as a dash.
    if (!stage_switched_on(cur.name, tx) || !(cur.mean_gain_db || cur.gain_std_db)) continue;
    if (cur.name == "Compressor") stress.push_back({i, StressKind::CompressorMean});
    if (cur.name == "ALC") stress.push_back({i, StressKind::AlcMean});
    if (cur.name == "Leveler") stress.push_back({i, StressKind::LevelerSpread});
  }
  if (!stress.empty()) {
    ui::text("Sustained stress — mean gain reduction (Compressor / ALC) and gain-ride std (Leveler)");
    if (begin_grid("tune_stage_stress_grid", "Stage", "Current", "Proposed")) {
      for (const Stress& s : stress) {
        const bool spread = s.kind == StressKind::LevelerSpread;
        const tx_tune::StageRow& cur = outcome.current_stages[s.index];
        row_start(spread ? fmt::format("{} — gain ride σ", cur.name) : fmt::format("{} — mean GR", cur.name));
        auto cell = [&](const tx_tune::StageRow& r) {
          // The leveler is judged by how much its gain varies, the other two by their mean gain.
          // The same flag picks the label and the number format.
          const std::optional<double>& v = spread ? r.gain_std_db : r.mean_gain_db;
          if (!v) return ui::text(kDash);
          coloured(spread ? fmt::format("{:.1f} dB", *v) : fmt::format("{:+.1f} dB", *v), stress_role(s.kind, *v));
        };
        cell(cur);
        ImGui::TableNextColumn();
        cell(target.stages[s.index]);
      }
      end_grid();
    }
    space(8);
  }
}

// Draws the results from top to bottom, taking current values from outcome and proposed ones from
// target. Sections whose data is missing or whose stage is off are left out, while the parameter
// and metric grids and both plots are drawn on each call.
void tune_results_window(const TuneOutcome& outcome, const TargetResult& target, Objective objective) {
  const theme::ThemePalette& pal = theme::theme_palette();
  const types::TxState& tx = outcome.tx;

  if (!target.improved) {
    coloured(
        "No change recommended for this target — your current settings are already close to optimal under "
        "this objective.",
        Role::Warning);
    space(6);
  }

  // Parameters.
  if (begin_grid("tune_params_grid", "Parameter", "Current", "Proposed")) {
    auto param_row = [&](std::string_view label, double cur, double prop) {
      row_start(label);
      ui::text(fmt::format("{:.2f}", cur));
      ImGui::TableNextColumn();
      ui::text(fmt::format("{:.2f}  ({})", prop, change_text(cur, prop)));
    };
    const tx_tune::Params& c = outcome.current_params;
    const tx_tune::Params& p = target.params;
    param_row("Mic gain (dB)", c.mic_gain_db, p.mic_gain_db);
    // The settings of a stage that is switched off are not listed.
    if (tx.compressor_enabled) {
      param_row("Compressor threshold (dBFS)", c.compressor_threshold_db, p.compressor_threshold_db);
      param_row("Compressor ratio", c.compressor_ratio, p.compressor_ratio);
    }
    if (tx.leveler_enabled) {
      param_row("Leveler target (dBFS)", c.leveler_target_db, p.leveler_target_db);
      param_row("Leveler max gain (dB)", c.leveler_max_gain_db, p.leveler_max_gain_db);
    }
    end_grid();
  }
  space(8);

  // Metrics.
  if (begin_grid("tune_metrics_grid", "Metric", "Current", "Proposed")) {
    const Targets& t = kTargets[static_cast<int>(objective)];
    // aim goes straight to metric_role: nullopt, as for peak and ACPR, means lower is better. Only
    // the proposed value is coloured.
    auto metric_row = [&](std::string_view label, double cur, double prop, std::optional<double> aim) {
      row_start(label);
      ui::text(fmt::format("{:+.1f}", cur));
      ImGui::TableNextColumn();
      coloured(fmt::format("{:+.1f}", prop), metric_role(cur, prop, aim));
    };
    const tx_tune::TuneMetrics& c = outcome.current_metrics;
    const tx_tune::TuneMetrics& p = target.metrics;
    metric_row("Peak (dBFS)", c.peak_db, p.peak_db, std::nullopt);
    metric_row("Crest factor (dB)", c.crest_db, p.crest_db, t.crest_db);
    metric_row("ACPR (dB)", c.acpr_db, p.acpr_db, std::nullopt);
    metric_row("Loudness (dBFS)", c.loudness_db, p.loudness_db, t.loudness_db);
    end_grid();
  }
  space(8);

  if (!outcome.current_stages.empty()) {
    // Rows are paired by position, so both lists must hold the stages in the same order. Taking
    // the shorter length keeps each index valid in both.
    const std::size_t rows = std::min(outcome.current_stages.size(), target.stages.size());
    stage_stress_grid(outcome, target, rows);

    ui::text("Per-stage peak (dBFS) — green ≤ 0, yellow 0…+1, red > +1");
    if (begin_grid("tune_stage_peaks_grid", "Stage", "Current", "Proposed")) {
      for (std::size_t i = 0; i < rows; ++i) {
        const tx_tune::StageRow& cur = outcome.current_stages[i];
        const bool on = stage_switched_on(cur.name, tx);
        row_start(on ? cur.name : fmt::format("{} (off)", cur.name), on ? Role::Normal : Role::Weak);
        // Weak wins over the peak limits when the stage is off or has no reading, so an unused
        // stage does not show as good or bad.
        auto cell = [&](double v) { coloured(peak_text(v), !on || v < -200.0 ? Role::Weak : stage_peak_role(v)); };
        cell(cur.peak_db);
        ImGui::TableNextColumn();
        cell(target.stages[i].peak_db);
      }
      end_grid();
    }
    space(8);
  }

  const ImU32 current_colour = u32(pal.text_dim), proposed_colour = u32(pal.monitor_trace);
  ui::text("Time-domain envelope (post-pipeline peak per ~5 ms block)");
  // With a step of 1.0 the x axis counts blocks, not milliseconds.
  const Series envelope[] = {{"current", outcome.current_envelope, 1.0, current_colour},
                             {"proposed", target.envelope, 1.0, proposed_colour}};
  line_plot("tune_envelope_plot", 140.0f, envelope, std::nullopt);
  space(8);

  ui::text("Post-modulator spectrum (dB) — vertical line marks SSB filter cut");
  const std::size_t n = outcome.current_spectrum.size();
  // n bins run from 0 to half the sample rate with n - 1 gaps: 1025 bins at 48000 Hz are 23.4375
  // Hz apart. Fewer than two bins have no gap to divide by, so the step is 1. The proposed curve
  // uses the same step and lines up only if it has as many bins.
  const double bin = n < 2 ? 1.0 : outcome.sample_rate * 0.5 / static_cast<double>(n - 1);
  const Series spectrum[] = {{"current", outcome.current_spectrum, bin, current_colour},
                             {"proposed", target.spectrum, bin, proposed_colour}};
  std::optional<VLine> cut;
  // A filter edge of zero or less draws no marker and adds no legend entry.
  if (outcome.filter_high_hz > 0.0) cut = VLine{outcome.filter_high_hz, "filter cut", u32(pal.yellow_text)};
  line_plot("tune_spectrum_plot", 180.0f, spectrum, cut);
}

}  // namespace tamrix::ui::tune_mic
