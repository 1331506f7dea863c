// The five quick-setting popups. Each control writes the live setting first and then sends
// its command, only in a frame in which it changed the value.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <variant>

#include "common.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/overlay_hud.hpp"

namespace tamrix::ui::hud {

namespace cmd = types::cmd;

namespace {

constexpr float kSliderWidth = 140.0f;
constexpr float kLabelColumn = 90.0f;  // sliders of one popup line up
constexpr float kComboWidth = 200.0f;
constexpr float kDragWidth = 80.0f;

constexpr std::uint32_t kPitchMin = 200;
constexpr std::uint32_t kPitchMax = 1200;
constexpr std::uint32_t kPitchStep = 50;
constexpr int kWpmMin = 5;
constexpr int kWpmMax = 50;
constexpr float kDragSpeed = 0.25f;  // per point dragged

constexpr std::array<NrModeNames, 9> kNrModeNames{{
    {NrMode::Off, "Off", "Off"},
    {NrMode::Nr1, "NR1 (spectral)", "NR1 (spectral)"},
    {NrMode::Nr2, "NR2 RNNoise", "NR2"},
    {NrMode::Nr3, "NR3 RNNoise (ham)", "NR3 (ham)"},
    {NrMode::Nr4, "NR4 DeepFilterNet3", "NR4 DFN3"},
    {NrMode::Nr5, "NR5 DFN3 (SSB)", "NR5 DFN3 (SSB)"},
    {NrMode::Nr6, "NR6 RNNoise SSB", "NR6 RNNoise SSB"},
    {NrMode::MultibandExpander, "Multiband expander", "Multiband expander"},
    {NrMode::OmLsa, "OM-LSA", "OM-LSA"},
}};

struct AgcChoice {
  AgcMode mode;
  std::string_view label;
};
constexpr std::array<AgcChoice, 5> kAgcChoices{{
    {AgcMode::Fixed, "Fix"},
    {AgcMode::Long, "Lng"},
    {AgcMode::Slow, "Slw"},
    {AgcMode::Medium, "Med"},
    {AgcMode::Fast, "Fst"},
}};

// Width and title every popup starts with; returns the content width it widened to.
float common_frame(const PopupFrame& f, std::string_view title) {
  const float width = std::max(std::max(f.min_width, 0.0f), kPopupMinWidth);
  detail::widen_to(width);
  detail::FontScope heading(f.fonts, kHeadingTextSize);
  ui::text(title);
  return width;
}

// The label, then the cursor at the sliders' column (or past a longer label).
void slider_label(std::string_view label) {
  ui::text(label);
  const float window_x = ImGui::GetWindowPos().x;
  const float after_label = ImGui::GetItemRectMax().x - window_x + ImGui::GetStyle().ItemSpacing.x;
  ImGui::SameLine(std::max(ImGui::GetCursorStartPos().x + kLabelColumn, after_label));
}

// "Label:" then its slider; true when the slider changed the value this frame.
bool slider_row(std::string_view label, std::string_view id, float& value, float lo, float hi, const char* format) {
  slider_label(label);
  ImGui::SetNextItemWidth(kSliderWidth);
  return ui::slider_float(id, value, lo, hi, format);
}
bool slider_row(std::string_view label, std::string_view id, double& value, double lo, double hi, const char* format) {
  slider_label(label);
  ImGui::SetNextItemWidth(kSliderWidth);
  return ui::slider_double(id, value, lo, hi, format);
}

std::string_view closed_face(NrMode mode) {
  for (const NrModeNames& n : kNrModeNames) {
    if (n.mode == mode) return n.closed_face;
  }
  return "?";
}

// A selectable as wide as its text; the next one goes on a new line when it would pass `right`.
bool wrapping_selectable(std::string_view label, bool selected, bool first, float right) {
  const ImVec2 size = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  if (!first) {
    const float next_left = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
    if (next_left + size.x <= right) ImGui::SameLine();
  }
  return ui::selectable(label, selected, true, size);
}

std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

}  // namespace

std::span<const NrModeNames> nr_mode_names() noexcept { return kNrModeNames; }

void nb_popup(viewmodel::ViewState& v, const PopupFrame& f) {
  common_frame(f, "Noise Blanker");
  if (ui::checkbox("Enabled", v.nb_enabled)) f.sink.route_radio_command(cmd::SetNbEnabled{0, v.nb_enabled});
  if (slider_row("Threshold:", "##nb_threshold", v.nb_threshold, cmd::SetNbThreshold::kMin, cmd::SetNbThreshold::kMax, "%.2f")) {
    f.sink.route_radio_command(cmd::SetNbThreshold{0, v.nb_threshold});
  }
}

namespace {

void nr_controls(viewmodel::ViewState& v, const PopupFrame& f) {
  const NrMode before = v.nr_mode;
  ImGui::SetNextItemWidth(kComboWidth);
  // The whole list without scrolling (the toolkit would show eight entries).
  ImGui::SetNextWindowSizeConstraints({0, 0}, {FLT_MAX, FLT_MAX});
  if (ui::begin_combo("##nr_mode_pop", closed_face(v.nr_mode))) {
    for (const NrModeNames& n : kNrModeNames) {
      if (ui::selectable(n.list_entry, v.nr_mode == n.mode)) v.nr_mode = n.mode;
    }
    ui::end_combo();
  }
  if (v.nr_mode != before) f.sink.route_radio_command(cmd::SetNrMode{0, v.nr_mode});

  if (slider_row("Strength:", "##nr_strength", v.nr_strength, cmd::SetNrStrength::kMin, cmd::SetNrStrength::kMax, "%.2f")) {
    f.sink.route_radio_command(cmd::SetNrStrength{0, v.nr_strength});
  }
  // A factor (the spectral over-subtraction), not decibels: read as the DSP-RX tab reads it.
  if (slider_row("Reduction:", "##nr_reduction", v.nr_reduction, cmd::SetNrReduction::kMin, cmd::SetNrReduction::kMax, "%.2f")) {
    f.sink.route_radio_command(cmd::SetNrReduction{0, v.nr_reduction});
  }
  if (v.nr_mode != NrMode::MultibandExpander) return;
  ImGui::Separator();
  if (slider_row("Release:", "##nr_release", v.nr_release_ms, cmd::SetNrReleaseMs::kMin, cmd::SetNrReleaseMs::kMax, "%.0f ms")) {
    f.sink.route_radio_command(cmd::SetNrReleaseMs{0, v.nr_release_ms});
  }
  if (slider_row("Threshold Δ:", "##nr_threshold", v.nr_threshold_db, cmd::SetNrThresholdDb::kMin, cmd::SetNrThresholdDb::kMax, "%.1f dB")) {
    f.sink.route_radio_command(cmd::SetNrThresholdDb{0, v.nr_threshold_db});
  }
  if (slider_row("Knee W:", "##nr_knee", v.nr_knee_db, cmd::SetNrKneeDb::kMin, cmd::SetNrKneeDb::kMax, "%.1f dB")) {
    f.sink.route_radio_command(cmd::SetNrKneeDb{0, v.nr_knee_db});
  }
}

}  // namespace

void nr_mode_popup(viewmodel::ViewState& v, const PopupFrame& f) {
  common_frame(f, "Noise Reduction");
  // Only the full chain reduces noise; the DSP-RX tab greys the same controls.
  ImGui::BeginDisabled(!std::holds_alternative<types::dsp_profile::Full>(v.dsp_profile.base()));
  nr_controls(v, f);
  ImGui::EndDisabled();
}

void agc_popup(viewmodel::ViewState& v, const PopupFrame& f) {
  const float width = common_frame(f, "AGC");
  const float right = ImGui::GetCursorScreenPos().x + width;
  const AgcMode before = v.agc_mode;
  bool first = true;
  for (const AgcChoice& c : kAgcChoices) {
    if (wrapping_selectable(c.label, v.agc_mode == c.mode, first, right)) v.agc_mode = c.mode;
    first = false;
  }
  if (v.agc_mode != before) f.sink.route_radio_command(cmd::SetAgc{0, v.agc_mode});
  if (slider_row("Target:", "##agc_target", v.agc_target_db, cmd::SetAgcTarget::kMin, cmd::SetAgcTarget::kMax, "%.1f dBFS")) {
    f.sink.route_radio_command(cmd::SetAgcTarget{0, v.agc_target_db});
  }
  if (slider_row("Decay:", "##agc_decay", v.agc_decay_ms, cmd::SetAgcDecay::kMin, cmd::SetAgcDecay::kMax, "%.0f ms")) {
    f.sink.route_radio_command(cmd::SetAgcDecay{0, v.agc_decay_ms});
  }
}

void cw_pitch_popup(std::uint32_t& cw_pitch, const PopupFrame& f) {
  common_frame(f, "CW Pitch");
  bool changed = false;
  // A pitch outside this popup's range, set in the settings window (100 to 2000 Hz) or by a
  // program, is not moved the wrong way by a step button.
  if (ui::button("−50")) {
    cw_pitch = std::min(cw_pitch, std::max(kPitchMin, saturating_sub(cw_pitch, kPitchStep)));
    changed = true;
  }
  ImGui::SameLine();
  int shown = saturating_cast<int>(cw_pitch);
  ImGui::SetNextItemWidth(kDragWidth);
  if (ui::drag_int("##cw_pitch", shown, kDragSpeed, int(kPitchMin), int(kPitchMax), "%d Hz")) {
    cw_pitch = static_cast<std::uint32_t>(std::clamp(shown, int(kPitchMin), int(kPitchMax)));
    changed = true;
  }
  ImGui::SameLine();
  if (ui::button("+50")) {
    cw_pitch = std::max(cw_pitch, std::min(kPitchMax, saturating_add(cw_pitch, kPitchStep)));
    changed = true;
  }
  if (changed) f.sink.route_radio_command(cmd::SetCwPitch{cw_pitch});
  ImGui::PushStyleColor(ImGuiCol_Text, detail::to_vec4(f.palette.text_dim));
  ui::text("Common: 500 / 600 / 700 / 800 Hz");
  ImGui::PopStyleColor();
}

void cw_keyer_popup(bool& keyer_enabled, KeyerConfig& keyer_config, const PopupFrame& f) {
  common_frame(f, "CW Keyer");
  const bool was_enabled = keyer_enabled;
  ui::checkbox("Enable keyer", keyer_enabled);
  if (keyer_enabled != was_enabled) f.sink.route_radio_command(cmd::SetKeyerEnabled{keyer_enabled});

  int speed = keyer_config.speed_wpm;
  bool changed = false;
  ui::text("Speed:");
  ImGui::SameLine();
  if (ui::button("−1")) {
    speed = std::max(kWpmMin, std::max(speed - 1, 0));
    changed = true;
  }
  ImGui::SameLine();
  ImGui::SetNextItemWidth(kDragWidth);
  int dragged = speed;
  if (ui::drag_int("##keyer_speed", dragged, kDragSpeed, kWpmMin, kWpmMax, "%d WPM")) {
    speed = std::clamp(dragged, kWpmMin, kWpmMax);
    changed = true;
  }
  ImGui::SameLine();
  if (ui::button("+1")) {
    // A speed above this popup's range, set in the Keyer tab, is not lowered by a "+1".
    speed = std::max(speed, std::min(kWpmMax, speed + 1));
    changed = true;
  }
  if (changed) {
    keyer_config.speed_wpm = static_cast<std::uint8_t>(speed);
    f.sink.route_radio_command(cmd::SetKeyerConfig{keyer_config});
  }
}

}  // namespace tamrix::ui::hud
