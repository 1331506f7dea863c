#pragma once
// The status bar's row of pills (receive chain, VFO modes, CW settings, codec, load, latency)
// ending in the link dots, the five quick-setting popups the pills open, and the small status
// widgets the panels share (CW reader line, status dot, VFO tag row).
//
// The row keeps no state of its own: it reads the live settings through references, writes
// them back only from the popups and the auto-notch pill, and sends every change through the
// sink in the same frame. Which popup is open lives in the toolkit context (at most one).
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/types/enums.hpp"
#include "tamrix/types/keyer.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::ui::hud {

using theme::PillColors;
using theme::ThemePalette;
using types::AgcMode;
using types::KeyerConfig;
using types::Mode;
using types::NrMode;
using viewmodel::CommandSink;
using Clock = std::chrono::steady_clock;

enum class PillState : std::uint8_t { Ok = 0, Info = 1, Warn = 2, Alert = 3, Accent = 4, Neutral = 5 };
const PillColors& pill_colors(const ThemePalette& palette, PillState state) noexcept;

enum class LinkHealth : std::uint8_t { Ok = 0, SlowQuiet = 1, Down = 2 };
std::string_view link_health_text(LinkHealth health) noexcept;
// The class status_age_class gives (0 fresh, 1 ageing, 2 stale or down) as a health.
LinkHealth link_health_of_age_class(std::uint8_t age_class) noexcept;
// "client ↔ radio" for a single link; "client ↔ proxy" and "proxy ↔ radio" for two.
std::string_view link_label(std::size_t index, std::size_t link_count) noexcept;

// One leg of the link to the radio as the indicator's tooltip lists it.
struct LinkLeg {
  std::uint8_t freshness = 2;  // 0 OK, 1 slow / quiet, 2 (or more) down
  std::string name;
};
// "{name}: {status}" for one leg.
std::string link_leg_line(const LinkLeg& leg);
// The tooltip's contents: one plain label per leg, in list order (nothing for no legs).
void link_status_tooltip(std::span<const LinkLeg> legs);

// Text sizes of our drawing (points).
inline constexpr float kPillTextSize = 11.0f;
inline constexpr float kHeadingTextSize = 18.0f;
// Popups are never narrower than this.
inline constexpr float kPopupMinWidth = 220.0f;

// Where a pill's colours and text come from: the published palette and the current font
// when not given.
struct PillStyle {
  const ThemePalette* palette = nullptr;
  const FontSet* fonts = nullptr;
};

struct PillResponse {
  bool clicked = false;  // primary click, or the toolkit's keyboard activation
  bool hovered = false;
  ImVec2 min{}, max{};  // screen rectangle of the pill's frame
};

// One pill: a rounded frame in the state's colours with the text, clickable, with a hover
// tooltip and the pointing hand. The text is drawn as it is (never a format).
PillResponse draw_pill(std::string_view text, PillState state, std::string_view tooltip, const PillStyle& style = {});
inline void draw_static_pill(std::string_view text, PillState state, std::string_view tooltip,
                             const PillStyle& style = {}) {
  (void)draw_pill(text, state, tooltip, style);
}

// ---- The row -----------------------------------------------------------------------------

// What the row reads each frame. `view` is the live state (popups write it); the rest is built
// by the caller for this frame.
struct HudInputs {
  Mode mode = Mode::USB;
  viewmodel::ViewState& view;  // the live settings the pills show and the popups edit
  bool split = false;
  bool rit = false;
  bool xit = false;
  CommandSink& sink;
  const ThemePalette& palette;
  std::optional<std::string_view> codec_label;  // proxy link only
  float dsp_load = 0.0f;                   // larger of RX and TX load, fraction of real time
  std::optional<std::uint32_t> latency_ms;  // remote session only
  // The first absent means no link at all; the second is the proxy's link to its radio.
  std::array<std::optional<LinkHealth>, 2> links{};
  std::optional<Clock::time_point>& link_anim_start;  // kept by the caller across frames

  const FontSet* fonts = nullptr;               // pill and heading sizes; current font when null
  std::optional<Clock::time_point> now;         // the frame's time; the clock's when absent
  bool window_focused = false;                  // the dots keep pulsing only while focused
  std::function<void(Clock::duration)> repaint_after;  // asks for a frame within the delay
};

// The inputs bound to the window's live state; the caller fills the per-frame fields.
HudInputs hud_inputs(viewmodel::ViewState& view, CommandSink& sink, const ThemePalette& palette,
                     std::optional<Clock::time_point>& link_anim_start);

// The pills the row shows, in order (the link dots excluded), as data.
enum class PillAction : std::uint8_t { None, NbPopup, NrPopup, ToggleAnf, AgcPopup, CwPitchPopup, CwKeyerPopup };
struct PillSpec {
  std::string text;
  PillState state;
  std::string_view tooltip;
  PillAction action = PillAction::None;
};
std::vector<PillSpec> hud_pills(const HudInputs& in);

// Texts and states of the table-driven pills.
struct PillFace {
  std::string_view text;
  std::string_view tooltip;
};
PillFace nr_pill_face(NrMode mode) noexcept;
std::string_view agc_pill_text(AgcMode mode) noexcept;
// The load as "CPU {}%" shows it: ×100 rounded half away from zero, saturating, NaN as 0.
std::int32_t load_percent(float dsp_load) noexcept;
struct PillGrade {
  PillState state;
  std::string_view tooltip;
};
PillGrade load_grade(float dsp_load) noexcept;
PillGrade latency_grade(std::uint32_t latency_ms) noexcept;

// The link-dot pulse at `t` seconds after the animation start (0.5 before it).
double link_pulse(double t_seconds) noexcept;
// A dot's fill: the health's colour with its pulse-dependent alpha.
theme::Color link_dot_color(const ThemePalette& palette, LinkHealth health, double pulse) noexcept;

// Draws the row: the pills, the open popup below its pill, the link dots.
void overlay_hud(HudInputs& in);

// ---- Quick-setting popups ----------------------------------------------------------------

// What every popup gets besides the settings it edits. `min_width` is the pill's width minus
// the popup frame's horizontal margins.
struct PopupFrame {
  CommandSink& sink;
  const ThemePalette& palette;
  const FontSet* fonts = nullptr;
  float min_width = 0.0f;
};

// The receive-setting popups edit the live state's settings of receiver 0.
void nb_popup(viewmodel::ViewState& view, const PopupFrame& frame);
void nr_mode_popup(viewmodel::ViewState& view, const PopupFrame& frame);
void agc_popup(viewmodel::ViewState& view, const PopupFrame& frame);
void cw_pitch_popup(std::uint32_t& cw_pitch, const PopupFrame& frame);
void cw_keyer_popup(bool& keyer_enabled, KeyerConfig& keyer_config, const PopupFrame& frame);

// Faces of the noise-reduction drop-down: the long name when closed, the short one listed.
struct NrModeNames {
  NrMode mode;
  std::string_view closed_face;
  std::string_view list_entry;
};
std::span<const NrModeNames> nr_mode_names() noexcept;

// ---- Small status widgets ----------------------------------------------------------------

// "{prefix}{text}" on one line in the grid-label colour, cut with an ellipsis when too long.
void cw_reader_line(std::string_view prefix, std::string_view text, const ThemePalette& palette);
void cw_reader_idle_line(const ThemePalette& palette);
// A round lamp (green when on, dim otherwise) and a label.
void status_dot(bool on, std::string_view text, const ThemePalette& palette);
// The label, then "A/B" or "VFO A" with " RIT" and " XIT" when on.
void vfo_tag_row(float min_width, std::string_view text, bool split, bool rit, bool xit);
std::string vfo_tag_text(bool split, bool rit, bool xit);

}  // namespace tamrix::ui::hud
