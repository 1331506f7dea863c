/*
 * Draws the display tab, one row for each setting: waterfall palette, smoothing, gamma and slow
 * swipe gain. The first three also go to the radio as commands, only while connected and only in a
 * frame that changed them. The palette choice is stored in the view even without a connection,
 * while smoothing and gamma are then left as they were.
 */
#include <imgui.h>

#include "side_common.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums.hpp"

namespace tamrix::ui::settings_panel {

using namespace detail;
using types::WaterfallPalette;
namespace cmd = types::cmd;

namespace {
// The position in this table is the palette's numeric code, so the order must follow the enum.
constexpr std::string_view kPaletteNames[] = {"Classic", "Sunrise", "CoolBlue", "Grayscale",
                                              "Viridis", "Volcano", "BlueOrange"};
}

std::string_view palette_label(WaterfallPalette p) noexcept {
  const std::uint8_t i = types::code(p);
  // A code beyond the table falls back to the first name: 6 gives "BlueOrange", 9 gives "Classic".
  return i < std::size(kPaletteNames) ? kPaletteNames[i] : kPaletteNames[0];
}

void draw_display_tab(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  {
    const WaterfallPalette before = v.waterfall_palette;
    Row row;
    row.next();
    text("Palette:");
    row.next();
    item_width(130);
    if (begin_combo("##display_tab_palette", palette_label(v.waterfall_palette))) {
      for (std::uint8_t i = 0; i < std::size(kPaletteNames); ++i)
        if (selectable(kPaletteNames[i], types::code(v.waterfall_palette) == i))
          v.waterfall_palette = static_cast<WaterfallPalette>(i);
      end_combo();
    }
    // Compared with the value before the combo, so picking the current entry again sends nothing.
    if (v.waterfall_palette != before && ctx.connected)
      ctx.sink.route_radio_command(cmd::SetWaterfallPalette{v.waterfall_palette});
  }
  space(2);
  {
    Row row;
    row.next();
    text("Smoothing:");
    row.next();
    // The slider works on a copy that is reloaded from the view in each call, so a drag without a
    // connection leaves the stored value alone.
    float copy = v.spectrum_smoothing;
    if (slider_float("##side_smoothing", copy, 0.0f, 0.95f, "%.2f") && ctx.connected) {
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
    if (slider_float("##side_gamma", copy, cmd::SetSpectrumGamma::kMin, cmd::SetSpectrumGamma::kMax, "%.2f") && ctx.connected) {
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
    slider_double_log("##side_swipe_slow", v.spectrum_swipe_slow_gain, 0.005, 0.2, "%.3f");
    hover_text("Spectrum swipe-to-tune sensitivity (Slow mode). Lower = finer pixel-precision.");
  }
}

}  // namespace tamrix::ui::settings_panel
