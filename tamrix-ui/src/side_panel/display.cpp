/*
 * Draws the display settings: a palette list and three sliders. The controls are built each frame
 * from the view state, and a change to the palette, smoothing or gamma also goes to the sink as a
 * command. The swipe slider writes the view state and sends nothing.
 */
#include <imgui.h>

#include "common.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums.hpp"

namespace tamrix::ui::side_panel {

using namespace detail;
using types::WaterfallPalette;
namespace cmd = types::cmd;

namespace {
// The position in the array is the palette's code, so the names have to keep the enum's order; the
// list below casts the position back to the enum.
constexpr std::string_view kPaletteNames[] = {"Classic", "Sunrise", "CoolBlue", "Grayscale",
                                              "Viridis", "Volcano", "BlueOrange"};
}

// A code past the end of the names gets the first one: with seven names, code 7 reads "Classic".
std::string_view palette_label(WaterfallPalette p) noexcept {
  const std::uint8_t i = types::code(p);
  return i < std::size(kPaletteNames) ? kPaletteNames[i] : kPaletteNames[0];
}

void draw_display_tab(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  {
    Row row;
    row.next();
    text("Palette:");
    row.next();
    item_width(130);
    if (changed_control(v.waterfall_palette, ctx.connected, [](WaterfallPalette& palette) {
          // A closed list returns here, before `end_combo`, which belongs only to an open one.
          if (!begin_combo("##display_tab_palette", palette_label(palette))) return;
          for (std::uint8_t i = 0; i < std::size(kPaletteNames); ++i)
            if (selectable(kPaletteNames[i], types::code(palette) == i)) palette = static_cast<WaterfallPalette>(i);
          end_combo();
        }))
      ctx.sink.route_radio_command(cmd::SetWaterfallPalette{v.waterfall_palette});
  }
  space(2);
  {
    Row row;
    row.next();
    text("Smoothing:");
    row.next();
    // The slider moves a copy, so a change the rule turns down leaves the view state as it was.
    float copy = v.spectrum_smoothing;
    if (direct_control(copy, ctx.connected,
                       [](float& c) { return slider_float("##side_smoothing", c, 0.0f, 0.95f, "%.2f"); })) {
      v.spectrum_smoothing = copy;
      ctx.sink.route_radio_command(cmd::SetSpectrumSmoothing{copy});
    }
  }
  {
    Row row;
    row.next();
    text("Gamma:");
    row.next();
    float copy = v.spectrum_gamma;
    if (direct_control(copy, ctx.connected, [](float& c) {
          return slider_float("##side_gamma", c, cmd::SetSpectrumGamma::kMin, cmd::SetSpectrumGamma::kMax, "%.2f");
        })) {
      v.spectrum_gamma = copy;
      ctx.sink.route_radio_command(cmd::SetSpectrumGamma{copy});
    }
  }
  {
    Row row;
    row.next();
    text("Slow swipe:");
    row.next();
    // Only the spectrum's own swipe reads it: kept whether or not a radio is connected.
    slider_double_log("##side_swipe_slow", v.spectrum_swipe_slow_gain, viewmodel::kSwipeSlowGainMin,
                      viewmodel::kSwipeSlowGainMax, "%.3f");
    hover_text("Spectrum swipe-to-tune sensitivity (Slow mode). Lower = finer pixel-precision.");
  }
}

}  // namespace tamrix::ui::side_panel
