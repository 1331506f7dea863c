// The status row: its pills as data, the one open popup below its pill, the link dots.
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/controls/snapshot.hpp"
#include "tamrix/ui/overlay_hud.hpp"

namespace tamrix::ui::hud {

namespace cmd = types::cmd;

namespace {

constexpr float kRowSpacing = 4.0f;
constexpr float kDotDiameter = 10.0f;
constexpr float kDotsHeight = 12.0f;
constexpr float kDotOutline = 0.8f;
// The pulse is brightest 0.4 s into each period and dimmest at 1.2 s.
constexpr double kPulsePeriodS = 1.6;
// Gives about 16 steps per pulse period while nothing else causes a repaint.
constexpr auto kPulseRepaint = std::chrono::milliseconds(100);

// ---- Which popup is open: one per toolkit context ----

std::mutex g_open_mutex;
// Guarded by g_open_mutex. A missing entry and an id of 0 both mean that no popup is open.
std::unordered_map<const ImGuiContext*, ImGuiID> g_open;

// Works with the context it is handed and not the current one, since another context may be
// current while this one shuts down.
void forget_context(ImGuiContext* ctx, ImGuiContextHook*) {
  std::lock_guard lock(g_open_mutex);
  g_open.erase(ctx);
}

// Takes the lock itself, so it must not be called with g_open_mutex held; the mutex is not
// recursive. The same goes for set_open_popup.
ImGuiID open_popup() {
  std::lock_guard lock(g_open_mutex);
  const auto it = g_open.find(ImGui::GetCurrentContext());
  return it == g_open.end() ? 0 : it->second;
}

// Holds a single id per context, so opening one popup closes the previous one without a further
// step. Passing 0 closes whatever is open.
void set_open_popup(ImGuiID id) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  std::lock_guard lock(g_open_mutex);
  // Inserts only when the context has no entry yet, so the shutdown hook is added once per entry
  // and not on each click.
  auto [it, fresh] = g_open.try_emplace(ctx, 0);
  if (fresh) {
    // The entry goes with its context, so a later context at the same address starts closed.
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = &forget_context;
    ImGui::AddContextHook(ctx, &hook);
  }
  it->second = id;
}

struct PopupOf {
  PillAction action;
  const char* id;
};
// The texts must differ from one another: overlay_hud hashes them into the ids that tell which
// popup is open, and equal texts would open together.
constexpr PopupOf kPopupIds[] = {
    {PillAction::NbPopup, "pill_nb"},
    {PillAction::NrPopup, "pill_nr"},
    {PillAction::AgcPopup, "pill_agc"},
    {PillAction::CwPitchPopup, "pill_cw_pitch"},
    {PillAction::CwKeyerPopup, "pill_cw_wpm"},
};

// A null result marks an action without a popup, None or ToggleAnf. A new popup action needs an
// entry here as well as a case in popup_content, or its pill does nothing.
const char* popup_id_text(PillAction action) {
  for (const PopupOf& p : kPopupIds) {
    if (p.action == action) return p.id;
  }
  return nullptr;
}

void popup_content(PillAction action, HudInputs& in, const PopupFrame& frame) {
  switch (action) {
    case PillAction::NbPopup: nb_popup(in.view, frame); break;
    case PillAction::NrPopup: nr_mode_popup(in.view, frame); break;
    case PillAction::AgcPopup: agc_popup(in.view, frame); break;
    case PillAction::CwPitchPopup: cw_pitch_popup(in.view.cw_pitch, frame); break;
    case PillAction::CwKeyerPopup:
      cw_keyer_popup(in.view.keyer_enabled, controls::keyer_config_to_send(in.view), frame);
      break;
    case PillAction::None:
    case PillAction::ToggleAnf: break;
  }
}

// The false turns key repeat off, so holding Escape counts once.
bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

// A primary click (released without dragging) this frame.
bool clicked_this_frame() {
  // The drag distance is kept squared, hence the squared threshold: with a threshold of 6 points,
  // a release counts as a click below 36.
  const ImGuiIO& io = ImGui::GetIO();
  return ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
         io.MouseDragMaxDistanceSqr[ImGuiMouseButton_Left] < io.MouseDragThreshold * io.MouseDragThreshold;
}

// The area below the pill while its popup is open; closes it on Escape or a click elsewhere.
void show_popup(ImGuiID popup_id, const PillResponse& pill, PillAction action, HudInputs& in, ImVec2 item_spacing) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // Left edges line up and the top touches the pill's bottom. This applies to the next Begin, so
  // nothing may open another window in between.
  ImGui::SetNextWindowPos({pill.min.x, pill.max.y});
  // The area is an ordinary window, not an ImGui popup, so the popup colour, rounding and border
  // have to be pushed for it. The style is read through a reference, so these values are those in
  // force when each push runs.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, style.Colors[ImGuiCol_PopupBg]);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, style.PopupRounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, style.PopupBorderSize);
  // The row has narrowed the horizontal spacing to kRowSpacing; this gives the popup's content
  // back the spacing from before the row.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, item_spacing);
  char name[32];
  // The id in the name gives each popup a window of its own with its own size. Twelve characters,
  // eight hex digits and the terminator take 21 of the 32 bytes.
  std::snprintf(name, sizeof name, "##hud_popup_%08X", popup_id);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoFocusOnAppearing;
  ImGui::Begin(name, nullptr, kFlags);
  ImGuiWindow* area = ImGui::GetCurrentWindow();
  // Repeated each frame while open, so a window raised in the meantime does not stay above it.
  ImGui::BringWindowToDisplayFront(area);
  // Its own drop-down lists open over it: raised above it again, or their first entries lie
  // under its rows, where a click reaches the row instead.
  for (const ImGuiPopupData& open : GImGui->OpenPopupStack)
    if (open.Window != nullptr && open.Window != area && ImGui::IsWindowChildOf(open.Window, area, true))
      ImGui::BringWindowToDisplayFront(open.Window);
  const float margins = style.WindowPadding.x * 2;
  // Hands the content the pill's width less the padding on both sides: a 120 point pill with a
  // padding of 8 gives 104. A pill narrower than its padding gives 0, not a negative width.
  const PopupFrame frame{in.sink, in.palette, in.fonts, std::max(0.0f, (pill.max.x - pill.min.x) - margins)};
  popup_content(action, in, frame);
  const ImRect area_rect = area->Rect();
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();

  bool elsewhere = false;
  if (clicked_this_frame()) {
    const ImVec2 at = ImGui::GetIO().MousePos;
    // A click on the pill is left to overlay_hud, which toggles the popup with it. Counted as
    // elsewhere, the click that opens a popup could close it again in the same frame.
    const bool on_pill = ImRect(pill.min, pill.max).Contains(at);
    ImGuiWindow* hovered = GImGui->HoveredWindow;
    // The popup's own drop-down lists count as the popup.
    const bool on_popup =
        area_rect.Contains(at) || (hovered != nullptr && (hovered == area || ImGui::IsWindowChildOf(hovered, area, true)));
    elsewhere = !on_pill && !on_popup;
  }
  // The popup has already been drawn by now, so it disappears with the next frame.
  if (escape_pressed() || elsewhere) set_open_popup(0);
}

// Draws one dot, or two when the second link is present. The caller checks that the first link
// exists.
void link_dots(HudInputs& in) {
  const std::size_t n = in.links[1] ? 2 : 1;
  const float gap = std::max(ImGui::GetStyle().ItemSpacing.x, 4.0f);
  // There is one gap fewer than there are dots: two dots with a 4 point gap take 24 points.
  const float width = kDotDiameter * n + (n - 1) * gap;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy({width, kDotsHeight});  // hover-only

  // A caller may supply the time, which fixes the phase of the pulse; otherwise the clock is read.
  const Clock::time_point now = in.now.value_or(Clock::now());
  // Set only when empty, so a start that is already there keeps its phase.
  if (!in.link_anim_start) in.link_anim_start = now;
  // A start later than now gives the middle brightness, the same value link_pulse returns at time
  // zero.
  const double pulse = *in.link_anim_start > now
                           ? 0.5
                           : link_pulse(std::chrono::duration<double>(now - *in.link_anim_start).count());

  ImDrawList* dl = ImGui::GetWindowDrawList();
  std::array<LinkLeg, 2> legs;
  for (std::size_t i = 0; i < n; ++i) {
    const LinkHealth health = in.links[i].value_or(LinkHealth::Down);
    const ImVec2 centre{pos.x + kDotDiameter / 2 + i * (gap + kDotDiameter), pos.y + kDotsHeight / 2};
    dl->AddCircleFilled(centre, kDotDiameter / 2, detail::to_u32(link_dot_color(in.palette, health, pulse)));
    dl->AddCircle(centre, kDotDiameter / 2, detail::to_u32(in.palette.link_outline), 0, kDotOutline);
    // The health is stored as its number and link_leg_line turns it back through
    // link_health_of_age_class. The enum values and the age classes must therefore stay in step,
    // or the text would disagree with the dot's colour.
    legs[i] = LinkLeg{static_cast<std::uint8_t>(health), std::string(link_label(i, n))};
    report_drawn_item(link_leg_line(legs[i]), {centre.x - kDotDiameter / 2, centre.y - kDotDiameter / 2},
                      {centre.x + kDotDiameter / 2, centre.y + kDotDiameter / 2});
  }
  // Tests the Dummy that spans all the dots, so hovering over one dot or the gap shows the same
  // tooltip with a line per link.
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    link_status_tooltip(std::span<const LinkLeg>(legs.data(), n));
    ImGui::EndTooltip();
  }
  // Asks for the next frame so the pulse goes on without input. Without focus no such request is
  // made, and the dots change only when something else repaints.
  if (in.window_focused && in.repaint_after) in.repaint_after(kPulseRepaint);
}

}  // namespace

std::string link_leg_line(const LinkLeg& leg) {
  return fmt::format("{}: {}", leg.name, link_health_text(link_health_of_age_class(leg.freshness)));
}

void link_status_tooltip(std::span<const LinkLeg> legs) {
  for (const LinkLeg& leg : legs) text(link_leg_line(leg));
}

// ---- Tables ----

PillFace nr_pill_face(NrMode mode) noexcept {
  // OmLsa leaves the switch and shares the general face below with values outside the enum.
  switch (mode) {
    case NrMode::Off: return {"NR·Off", "Noise Reduction off. Click to choose a mode."};
    case NrMode::Nr1: return {"NR1", "Spectral subtraction (MMSE-STSA)"};
    case NrMode::Nr2: return {"NR·R", "RNNoise (stock weights)"};
    case NrMode::Nr3: return {"NR·H", "RNNoise (ham fine-tune)"};
    case NrMode::Nr4: return {"NR·D", "DeepFilterNet3 (general)"};
    case NrMode::Nr5: return {"NR·D-S", "DeepFilterNet3 (SSB)"};
    case NrMode::Nr6: return {"NR·SSB", "RNNoise SSB (12 kHz)"};
    case NrMode::MultibandExpander: return {"NR·MB", "Multiband expander (1/3-octave, STI-tuned)"};
    case NrMode::OmLsa: break;
  }
  return {"NR", "Model-based NR (not selectable in this build)"};
}

std::string_view agc_pill_text(AgcMode mode) noexcept {
  switch (mode) {
    case AgcMode::Fixed: return "AGC·Fix";
    case AgcMode::Long: return "AGC·Lng";
    case AgcMode::Slow: return "AGC·Slw";
    case AgcMode::Medium: return "AGC·Med";
    // Fast shares its text with values outside the enum.
    case AgcMode::Fast: break;
  }
  return "AGC·Fst";
}

// Not capped at 100: a load of 1.2 reads as 120, so an overrun stays visible in the pill.
std::int32_t load_percent(float dsp_load) noexcept { return saturating_cast<std::int32_t>(std::round(dsp_load * 100.0f)); }

// The higher limit is tested first, as a load above 0.9 also passes the lower test. The
// comparisons are strict, so exactly 0.7f is still Info, and so is NaN.
PillGrade load_grade(float dsp_load) noexcept {
  if (dsp_load > 0.9f) return {PillState::Alert, "DSP overloaded — audio may glitch"};
  if (dsp_load > 0.7f) return {PillState::Warn, "DSP load high — close to budget"};
  return {PillState::Info, "DSP load — RX+TX pipeline % of real-time budget"};
}

// The limits belong to the worse class: 79 ms is Info, 80 ms Warn and 200 ms Alert.
PillGrade latency_grade(std::uint32_t latency_ms) noexcept {
  if (latency_ms < 80) return {PillState::Info, "Round-trip latency to proxy"};
  if (latency_ms < 200) return {PillState::Warn, "Round-trip latency — noticeable on CW timing"};
  return {PillState::Alert, "Round-trip latency high — CW QSOs will feel laggy"};
}

// Swings between 0 and 1 around 0.5: time 0 gives 0.5, 0.4 s gives 1 and 1.2 s gives 0. The
// negated test sends NaN to 0.5 along with negative times.
double link_pulse(double t_seconds) noexcept {
  if (!(t_seconds >= 0.0)) return 0.5;
  return 0.5 + 0.5 * std::sin(kTwoPi * t_seconds / kPulsePeriodS);
}

// Opacity carries the pulse. Ok swings between 0.55 and 1.0, SlowQuiet between 0.45 and 1.0, and
// Down stays at 0.55, so a lost link is also recognisable by not pulsing.
theme::Color link_dot_color(const ThemePalette& palette, LinkHealth health, double pulse) noexcept {
  theme::Color c;
  double factor = 0.55;
  switch (health) {
    case LinkHealth::Ok:
      c = palette.link_ok;
      factor = 0.55 + 0.45 * pulse;
      break;
    case LinkHealth::SlowQuiet:
      c = palette.link_slow;
      factor = 0.45 + 0.55 * pulse;
      break;
    case LinkHealth::Down: c = palette.link_down; break;
  }
  factor = std::min(std::max(factor, 0.15), 1.0);  // a NaN pulse lands on the floor
  // Replaces the palette's own alpha instead of scaling it; a factor of 1.0 gives 255.
  c.a = saturating_cast<std::uint8_t>(factor * 255.0);
  return c;
}

// Fills in what the view state holds. Links, latency, codec label, DSP load, fonts, focus and the
// repaint callback keep their defaults until the caller sets them, so the dots and the optional
// pills depend on that.
HudInputs hud_inputs(viewmodel::ViewState& v, CommandSink& sink, const ThemePalette& palette,
                     std::optional<Clock::time_point>& link_anim_start) {
  return HudInputs{
      .mode = v.mode,
      .view = v,
      .split = v.split,
      .rit = v.rit_enabled,
      .xit = v.xit_enabled,
      .sink = sink,
      .palette = palette,
      .link_anim_start = link_anim_start,
  };
}

// Builds the row as data without drawing or changing state. The order of the list is the order on
// screen, left to right.
std::vector<PillSpec> hud_pills(const HudInputs& in) {
  std::vector<PillSpec> out;
  // Room for the longest row: four fixed pills, three for split and offsets, two for CW, then
  // codec, load and latency.
  out.reserve(12);
  const auto on_off = [](bool on) { return on ? PillState::Ok : PillState::Neutral; };
  out.push_back({"NB", on_off(in.view.nb_enabled), "Noise Blanker — impulsive-noise suppression. Click to edit.",
                 PillAction::NbPopup});
  const PillFace nr = nr_pill_face(in.view.nr_mode);
  out.push_back({std::string(nr.text), on_off(in.view.nr_mode != NrMode::Off), nr.tooltip, PillAction::NrPopup});
  out.push_back({"ANF", on_off(in.view.anf_enabled), "Auto-Notch Filter — click to toggle (kills steady carriers)",
                 PillAction::ToggleAnf});
  // A fixed AGC is marked as a warning, the other modes as plain information.
  out.push_back({std::string(agc_pill_text(in.view.agc_mode)),
                 in.view.agc_mode == AgcMode::Fixed ? PillState::Warn : PillState::Info,
                 "AGC mode + target + decay. Click to edit.", PillAction::AgcPopup});
  if (in.split) out.push_back({"Split", PillState::Ok, "Split — VFO A receives, VFO B transmits"});
  if (in.rit) out.push_back({"RIT", PillState::Ok, "Receive Incremental Tuning — RX offset only"});
  if (in.xit) out.push_back({"XIT", PillState::Ok, "Transmit Incremental Tuning — TX offset only"});
  if (in.mode == Mode::CWL || in.mode == Mode::CWU) {
    out.push_back({fmt::format("{} Hz", in.view.cw_pitch), PillState::Accent, "CW sidetone pitch — click to edit",
                   PillAction::CwPitchPopup});
    out.push_back({fmt::format("{} WPM", in.view.keyer_config.speed_wpm), on_off(in.view.keyer_enabled),
                   "CW keyer speed + on/off — click to edit", PillAction::CwKeyerPopup});
  }
  // A label that is absent or empty adds no pill.
  if (in.codec_label && !in.codec_label->empty()) {
    out.push_back({std::string(*in.codec_label), PillState::Neutral,
                   "Active audio codec on the wire (proxy connection only)"});
  }
  const PillGrade load = load_grade(in.dsp_load);
  out.push_back({fmt::format("CPU {}%", load_percent(in.dsp_load)), load.state, load.tooltip});
  // Zero counts as no measurement and is left out, so it does not appear as a perfect latency.
  if (in.latency_ms && *in.latency_ms != 0) {
    const PillGrade lat = latency_grade(*in.latency_ms);
    out.push_back({fmt::format("{} ms", *in.latency_ms), lat.state, lat.tooltip});
  }
  return out;
}

// Draws the pills in list order and acts on clicks as it goes, with each popup handled right after
// its pill because it needs the pill's rectangle. State can thus change partway through the row,
// and pills drawn earlier show it from the next frame on.
void overlay_hud(HudInputs& in) {
  // Copied before the push below, since the popups need the unmodified spacing.
  const ImVec2 item_spacing = ImGui::GetStyle().ItemSpacing;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {kRowSpacing, item_spacing.y});
  const PillStyle style{&in.palette, in.fonts};
  const std::vector<PillSpec> pills = hud_pills(in);
  bool first = true;
  for (const PillSpec& pill : pills) {
    if (!first) ImGui::SameLine();
    first = false;
    const PillResponse r = draw_pill(pill.text, pill.state, pill.tooltip, style);
    if (pill.action == PillAction::ToggleAnf) {
      if (r.clicked) {
        // The view changes first and the command carries the new value. The pill was drawn from
        // the old one, so its colour follows in the next frame.
        in.view.anf_enabled = !in.view.anf_enabled;
        in.sink.route_radio_command(cmd::SetAnfEnabled{0, in.view.anf_enabled});
      }
      continue;
    }
    const char* id_text = popup_id_text(pill.action);
    if (id_text == nullptr) continue;
    // The id depends on ImGui's current id stack as well as the text. The row must be drawn under
    // the same stack each frame, or an open popup would no longer be recognised.
    const ImGuiID popup_id = ImGui::GetID(id_text);
    // A click on the pill of the open popup closes it; on another pill it moves the open state
    // there.
    if (r.clicked) set_open_popup(open_popup() == popup_id ? 0 : popup_id);
    // Asked again after the click, so a popup appears in the frame of the click that opens it.
    if (open_popup() == popup_id) show_popup(popup_id, r, pill.action, in, item_spacing);
  }
  // The first link decides whether there are dots at all; a second link alone shows none.
  if (in.links[0]) {
    if (!first) ImGui::SameLine();
    link_dots(in);
  }
  ImGui::PopStyleVar();
}

}  // namespace tamrix::ui::hud
