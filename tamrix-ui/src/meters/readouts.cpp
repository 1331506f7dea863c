/*
 * Draws the text rows of the transmit meters: power, reflected power, SWR and an event count on
 * one line, and the DSP load on another. Values are formatted here and coloured by small threshold
 * functions that choose from the theme palette. The functions read MeterState and the readings
 * without changing them, so the caller has to store the event count before it asks for the row.
 */
#include <fmt/format.h>

#include "tamrix/ui/meters/meters.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::meters {

namespace {

// Divisor for the percentage in power_label: 2.5 W without a coupler prints as "PWR: 50%".
constexpr double kFullOutputW = 5.0;

ImVec4 to_vec4(Color c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

}  // namespace

void add_text_label(Color color, std::string_view s) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(color));
  text(s);
  ImGui::PopStyleColor();
}

// NaN fails every "below" test and so lands in the last class.
Color load_color(double percent, const ThemePalette& pal) {
  if (percent < 50.0) return pal.ok_green;
  if (percent < 80.0) return pal.warn_yellow;
  return pal.alert_red;
}

// The limits belong to the upper class: exactly 2.0 is already power_text, and NaN fails both
// tests and gets swr_high.
Color swr_color(double swr, const ThemePalette& pal) {
  if (swr < 2.0) return pal.ok_green;
  if (swr < 3.0) return pal.power_text;
  return pal.swr_high;
}

// The percentage is not capped, so 6 W without a coupler reads "PWR: 120%".
std::string power_label(bool has_coupler, double forward_w) {
  if (has_coupler) return fmt::format("FWD: {:.1f}W", forward_w);
  return fmt::format("PWR: {:.0f}%", forward_w / kFullOutputW * 100.0);
}

void meter_transmit_readouts(const MeterState& state, const TxMeterReadings& tx, const ThemePalette& pal) {
  add_text_label(pal.power_text, power_label(state.has_coupler, tx.forward_w));
  hover_text(state.has_coupler ? kForwardPowerHint : kDrivePowerHint);
  if (state.has_reflected) {
    ImGui::SameLine();
    row_separator();
    ImGui::SameLine();
    add_text_label(pal.reflected_text, fmt::format("REV: {:.1f}W", tx.reflected_w));
    ImGui::SameLine();
    row_separator();
    ImGui::SameLine();
    add_text_label(swr_color(tx.swr, pal), fmt::format("SWR: {:.1f}", tx.swr));
  }
  if (state.event_count > 0) {
    ImGui::SameLine();
    row_separator();
    ImGui::SameLine();
    const std::string clips = fmt::format("•{}", state.event_count);
    // Taken before the label is laid out, because the label moves the cursor and the second pass
    // must start from the same point.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    add_text_label(pal.event_text, clips);
    // No bold face is baked: a second pass one point to the right thickens the strokes.
    ImFont* font = ImGui::GetFont();
    ImGui::GetWindowDrawList()->AddText(font, ImGui::GetFontSize(), {at.x + 1, at.y},
                                        IM_COL32(pal.event_text.r, pal.event_text.g, pal.event_text.b, 255),
                                        clips.data(), clips.data() + clips.size());
  }
}

void meter_dsp_load_row(const DspLoads& loads, const ThemePalette& pal, bool transmitting) {
  text("DSP");
  ImGui::SameLine();
  // Loads come in as fractions: 0.5 becomes 50.0, which prints "RX: 50.00%" in yellow.
  const double rx = loads.rx * 100.0;
  add_text_label(load_color(rx, pal), fmt::format("RX: {:.2f}%", rx));
  if (transmitting) {
    const double tx = loads.tx * 100.0;
    ImGui::SameLine();
    add_text_label(load_color(tx, pal), fmt::format("TX: {:.2f}%", tx));
  }
}

}  // namespace tamrix::ui::meters
