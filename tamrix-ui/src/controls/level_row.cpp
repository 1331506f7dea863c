/*
 * Draws the rows of level sliders for receive and transmit, with the tuning step and the swipe
 * setting at their end. Each slider goes through level_slider, and its caller sends the matching
 * command only when that reports a change. Step and swipe live in the view alone and send nothing,
 * so they work without a radio. The pieces share one line by convention: whoever adds a piece
 * calls SameLine before it.
 */
#include <algorithm>
#include <type_traits>

#include "common.hpp"
#include "tamrix/base/check.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::controls {

using namespace detail;

namespace {

// Sliders work on a copy of the field: a change is taken (and sent) only while connected, so
// without a radio the slider springs back to the view's value in the next frame.
template <class T>
bool level_slider(std::string_view label, std::string_view id, T& field, double min, double max, const char* format,
                  const Layout& layout, bool enabled) {
  text(label);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(layout.slider_width);
  bool changed = false;
  // Floating-point fields use the double slider, other fields the integer one; the limits come in
  // as double for both.
  if constexpr (std::is_floating_point_v<T>) {
    double value = field;
    changed = slider_double(id, value, min, max, format) && enabled;
    if (changed) field = static_cast<T>(value);
  } else {
    int value = field;
    changed = slider_int(id, value, static_cast<int>(min), static_cast<int>(max), format) && enabled;
    // Clamped before the narrowing cast: 300 becomes 255, where a plain cast to an eight-bit field
    // would give 44.
    if (changed) field = static_cast<T>(std::clamp(value, 0, 255));
  }
  return changed;
}

void volume_slider(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled) {
  // The slider's limits are those of the command, so the two cannot drift apart.
  if (level_slider("Vol:", "##volume", v.volume, cmd::SetVolume::kMin, cmd::SetVolume::kMax, "", layout, enabled))
    sink.route_radio_command(cmd::SetVolume{v.volume});
}

void drive_slider(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled) {
  if (level_slider("Drive:", "##drive", v.tx_drive, cmd::SetTxDrive::kMin, cmd::SetTxDrive::kMax, "%d", layout, enabled))
    sink.route_radio_command(cmd::SetTxDrive{v.tx_drive});
}

void step_combo(ViewState& v, std::string_view id, const Layout& layout) {
  // The closed combo already reads the table at this index, so the check must come first.
  TAMRIX_CHECK(v.tune_step_idx < std::size(viewmodel::kTuneSteps), "tuning step index outside the step table");
  text("Step:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(layout.combo_width);
  if (begin_combo(id, viewmodel::kTuneSteps[v.tune_step_idx])) {
    // A pick only stores the index; the next wheel step reads it.
    for (std::size_t i = 0; i < std::size(viewmodel::kTuneSteps); ++i)
      if (selectable(viewmodel::kTuneSteps[i], i == v.tune_step_idx)) v.tune_step_idx = i;
    end_combo();
  }
  ImGui::SameLine();
  row_separator();
  ImGui::SameLine();
  // Part of the step selector, so each row that shows the step shows the swipe toggle too.
  swipe_toggle(layout, v.swipe_slow);
}

}  // namespace

// Draws its own separator in front and leaves the line open behind, so the caller can go on at
// once. Without an attenuator it draws nothing, and the next piece takes its place.
void attenuator(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled) {
  if (!v.attenuator_supported) return;
  row_separator();
  ImGui::SameLine();
  if (level_slider("Atten:", "##attenuator", v.rx_attenuation, 0, 31, "%d dB", layout, enabled))
    sink.route_radio_command(cmd::SetRxAttenuation{v.rx_attenuation});
  ImGui::SameLine();
}

// The two selectors differ only in their id, which keeps the combos apart for ImGui if both are in
// one window.
void tune_step_selector(ViewState& v, const Layout& layout) { step_combo(v, "##tune_step", layout); }
void tune_step_selector_tx(ViewState& v, const Layout& layout) { step_combo(v, "##tune_step_tx", layout); }

void swipe_toggle(const Layout& layout, bool& swipe_slow) {
  const ThemePalette& pal = theme::theme_palette();
  // ImGui takes the id from "###" on, so the button stays the same item while its text changes.
  const char* label = swipe_slow ? "Swipe: Slow · 1 Hz###swipe" : "Swipe: Fast · step###swipe";
  if (bar_button(label, layout, kDefaultFontSize, {0, 0}, true,
                 swipe_slow ? &pal.swipe_slow_fill : &pal.swipe_fast_fill))
    swipe_slow = !swipe_slow;
  hover_text("Spectrum swipe-to-tune resolution. Slow = 1 Hz precision crawl. Fast = your selected tune step.");
}

// A narrow row ends after the drive slider; attenuator_and_step_row can draw the rest on a row of
// its own.
void rx_level_row(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled, bool narrow) {
  volume_slider(v, layout, sink, enabled);
  ImGui::SameLine();
  row_separator();
  ImGui::SameLine();
  drive_slider(v, layout, sink, enabled);
  if (narrow) return;
  ImGui::SameLine();
  // Leaves the line open whether or not it draws, as the SameLine before it still holds, so the
  // separator follows on the same row.
  attenuator(v, layout, sink, enabled);
  row_separator();
  ImGui::SameLine();
  tune_step_selector(v, layout);
}

void tx_level_row(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled) {
  drive_slider(v, layout, sink, enabled);
  ImGui::SameLine();
  row_separator();
  ImGui::SameLine();
  if (level_slider("Mic:", "##mic_gain", v.mic_gain_db, cmd::SetMicGain::kMin, cmd::SetMicGain::kMax, "%.1f dB", layout, enabled))
    sink.route_radio_command(cmd::SetMicGain{v.mic_gain_db});
  ImGui::SameLine();
  // The old value is kept to notice a change. Unlike the sliders, the box keeps its new state in
  // the view when disabled; only the command is held back.
  const bool before = v.mic_auto_gain;
  checkbox("AUTO", v.mic_auto_gain);
  if (v.mic_auto_gain != before && enabled) sink.route_radio_command(cmd::SetMicAutoGain{v.mic_auto_gain});
  ImGui::SameLine();
  row_separator();
  ImGui::SameLine();
  tune_step_selector_tx(v, layout);
}

void attenuator_and_step_row(ViewState& v, const Layout& layout, CommandSink& sink, bool enabled) {
  // No SameLine is needed in between: the attenuator ends with one, and without it the step
  // selector starts the row.
  attenuator(v, layout, sink, enabled);
  tune_step_selector(v, layout);
}

}  // namespace tamrix::ui::controls
