// The status bar shown while a radio is connected.
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/session_record.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/gui/window_queues.hpp"
#include "tamrix/ui/overlay_hud.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::gui {

namespace {

// The index is the rate class. The values must stay ascending, because choose_rate_class takes the
// first one that is large enough.
constexpr std::uint32_t kRateClassesHz[] = {1500, 2000, 3000, 4000, 6000, 8000, 12000};
constexpr float kMarginX = 8.0f;
constexpr float kMarginY = 4.0f;

ImVec4 to_vec4(ui::theme::Color c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

// Dropping the vertical frame padding makes the button as tall as its text, which keeps the bar
// low. The style is popped before returning, so the widgets that follow are unaffected.
bool small_button(std::string_view label, bool enabled = true) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0.0f));
  const bool clicked = ui::button(label, enabled);
  ImGui::PopStyleVar();
  return clicked;
}

// Ends the session the bar shows: Stop reaches the radio on the reliable path, its queue and
// tasks go, and a running emulator is stopped with it.
void disconnect_from_bar(StatusBarRecords r) {
  // The session ends first, while an emulator is still running to receive the Stop.
  end_session(r.session, r.rigctl, r.runtime);
  stop_emulator_after_session(r.panel, r.session, r.runtime, "Emulator stopped on disconnect.");
}

// Works out the age class of the radio's events and, in a remote session, of the proxy's own radio
// link. As a side effect it records that link's last known state in the panel.
FreshnessClasses freshness(StatusBarRecords r, std::chrono::steady_clock::time_point now) {
  const std::optional<bool> proxy_radio = r.session.status->update([](RadioStatus& s) { return s.remote_radio_connected; });
  ConnectionPanelState& p = r.panel;
  const bool second_in_use = r.session.remote;
  // An empty report leaves proxy_radio_link as it was, so a status without news does not flip the
  // second dot.
  if (proxy_radio && second_in_use) {
    p.proxy_radio_link = *proxy_radio ? 1 : 0;
    // Forgetting the time the link came up stops an old link's age from being carried into the
    // class worked out below.
    if (!*proxy_radio) r.session.link_up_at.reset();
  }
  FreshnessClasses out;
  // Without a connection there is nothing to age and the default classes go back. The proxy link
  // state above has been recorded by then.
  if (std::holds_alternative<std::monostate>(r.session.connection)) return out;
  const std::uint8_t first_up = r.session.radio_lost ? 0 : 1;
  out.first = viewmodel::status_age_class(viewmodel::LinkActivity{r.session.last_event_at, first_up}, now);
  if (second_in_use) out.second = viewmodel::status_age_class(viewmodel::LinkActivity{r.session.link_up_at, p.proxy_radio_link}, now);
  return out;
}

// The overlay's pills and link dots, sending through a sink of their own for this frame.
void overlay_row(StatusBarRecords r, const StatusBarRowInputs& row, std::chrono::steady_clock::time_point now) {
  // The HUD inputs are built from this sink, so it has to live until overlay_hud returns at the
  // end of the function.
  std::unique_ptr<viewmodel::CommandSink> sink = session_command_sink(r.session, r.queues);
  const ui::theme::ThemePalette& palette = ui::theme::theme_palette();
  ui::hud::HudInputs hud = ui::hud::hud_inputs(r.settings.view, *sink, palette, r.panel.link_anim_start);
  // Outside a remote session the text is empty, and the label that hud_inputs chose stays.
  if (!row.codec_text.empty()) hud.codec_label = row.codec_text;
  hud.dsp_load = row.level;
  if (r.session.remote_session) hud.latency_ms = row.remote_value;
  // Classes 0 to 2 get a dot, while 3 and above leave it unset. The second dot also depends on the
  // first one being present.
  if (row.freshness.first < 3) hud.links[0] = ui::hud::link_health_of_age_class(row.freshness.first);
  if (hud.links[0] && row.freshness.second && *row.freshness.second < 3)
    hud.links[1] = ui::hud::link_health_of_age_class(*row.freshness.second);
  hud.fonts = r.panel.fonts;
  hud.now = now;
  hud.window_focused = !ImGui::GetIO().AppFocusLost;
  // The repaint handle is copied into the callback, so the callback does not hold on to this
  // function's parameter.
  hud.repaint_after = [repaint = r.repaint](ui::hud::Clock::duration d) { repaint.request_repaint_after(d); };
  ui::hud::overlay_hud(hud);
}

}  // namespace

// Classes beyond the table get its last entry, so a rate class of 9 reads as 12000 Hz.
std::uint32_t rate_class_hz(std::uint8_t rate_class) noexcept {
  return kRateClassesHz[std::min<std::size_t>(rate_class, std::size(kRateClassesHz) - 1)];
}

// Picks the smallest rate that carries the audio: twice the highest audio frequency plus a tenth.
// A voice filter of 100 to 2800 Hz needs 2800 * 2.2 = 6160, so it gets class 5, 8000 Hz.
std::uint8_t choose_rate_class(types::Mode mode, std::int32_t filter_low, std::int32_t filter_high,
                               std::uint32_t cw_pitch) {
  // Widening to double before taking the absolute value matters for the lowest int32, which has no
  // positive counterpart in that type.
  const double low = std::abs(static_cast<double>(filter_low));
  const double high = std::abs(static_cast<double>(filter_high));
  double width = std::max(low, high);
  // CW is heard around the pitch, so half the filter width is added to it. Pitch 600 with a filter
  // of -250 to 250 gives 850, which needs 1870 and gets class 1, 2000 Hz.
  if (mode == types::Mode::CWL || mode == types::Mode::CWU)
    width = static_cast<double>(cw_pitch) + std::abs(static_cast<double>(filter_high) - filter_low) / 2.0;
  // The lower bound of 1 gives a zero-width filter the first class.
  const double need = std::max(1.0, width * 2.0 * 1.1);
  for (std::size_t i = 0; i < std::size(kRateClassesHz); ++i)
    if (kRateClassesHz[i] >= need) return static_cast<std::uint8_t>(i);
  // Nothing was large enough, so the last class is used; a width of 5500 Hz would need 12100. This
  // number has to follow the length of the table.
  return 6;
}

std::string codec_text(ProxyAudioCodec codec, std::uint8_t rate_class) {
  switch (codec) {
    case ProxyAudioCodec::Pcm: return "PCM 16 · 48 kHz · 770 kbps";
    case ProxyAudioCodec::Ulaw: return "µ-law · 48 kHz · 385 kbps";
    case ProxyAudioCodec::Opus32: return "Opus · 32 kbps";
    case ProxyAudioCodec::Opus64: return "Opus · 64 kbps";
    // The adaptive codec has no fixed text and is handled after the switch, where the rate class
    // matters.
    case ProxyAudioCodec::AdaptivePcm: break;
  }
  const std::uint32_t hz = rate_class_hz(rate_class);
  // The bit rate is 16 bits for every sample, so 12000 Hz reads as "12 kHz · 192 kbps".
  return fmt::format("Adaptive · {} kHz · {} kbps", hz / 1000, hz * 16 / 1000);
}

std::vector<CwStripRow> cw_strip_rows(std::vector<CwStripChannel> channels) {
  std::vector<CwStripRow> rows;
  if (channels.empty()) {
    rows.push_back({"CW reader ▏ listening…", ""});
    return rows;
  }
  // The list came by value, so sorting leaves the caller's order alone. Rows run from low to high
  // pitch, and equal pitches keep their incoming order.
  std::stable_sort(channels.begin(), channels.end(),
                   [](const CwStripChannel& a, const CwStripChannel& b) { return a.pitch_hz < b.pitch_hz; });
  const bool several = channels.size() > 1;
  for (const CwStripChannel& c : channels) {
    std::string prefix;
    // The pitch is shown just when there is more than one signal to tell apart, and a speed of 0
    // is left out: "CW 22 WPM ▏" alone, "CW 22 WPM @600 Hz ▏" among several.
    if (!several)
      prefix = c.wpm ? fmt::format("CW {} WPM ▏ ", c.wpm) : std::string("CW reader ▏ ");
    else
      prefix = c.wpm ? fmt::format("CW {} WPM @{} Hz ▏ ", c.wpm, c.pitch_hz) : fmt::format("CW @{} Hz ▏ ", c.pitch_hz);
    rows.push_back({std::move(prefix), std::string(last_code_points(c.text, kCwStripChars))});
  }
  return rows;
}

// Takes the most certain source first: the device in the status, then the session's radio name,
// then the remote target being connected to. With none of them the label is empty.
std::string connection_label(const SessionRecord& session) {
  const RadioStatus st = session.status->snapshot();
  if (st.device) return fmt::format("{} ({})", st.device->board.label(), st.device->addr.to_string());
  if (!session.radio_name.empty()) return session.radio_name;
  if (session.remote && session.pending_connect.target) {
    const auto& target = session.pending_connect.target->base();
    if (const auto* direct = std::get_if<types::remote_target::Direct>(&target))
      return fmt::format("{} via {}", direct->target_addr, direct->proxy_url);
    if (const auto* hub = std::get_if<types::remote_target::Hub>(&target))
      return fmt::format("{} via {}", hub->target_addr, hub->proxy_id);
  }
  return {};
}

// Gathers what the bar reads from the session, status and reader. The time and the optional
// drawing callbacks are not set here and remain the caller's to fill.
StatusBarInputs status_bar_inputs(const SessionRecord& session, const RadioStatus& st, const CwReaderFront& reader,
                                  ImVec2 window_size) {
  StatusBarInputs in;
  in.connection_label = connection_label(session);
  in.connected = st.connected;
  // The line's id doubles as its pitch, because the reader gives each channel its starting
  // frequency in Hz as the id.
  for (const CwTextLine& line : reader.lines) in.cw_channels.push_back({line.text, line.id, line.wpm});
  in.levels = {static_cast<float>(st.dsp_load.rx), static_cast<float>(st.dsp_load.tx)};
  in.narrow = window_size.x < 700.0f;
  return in;
}

void status_bar(StatusBarRecords r, const StatusBarInputs& in) {
  ConnectionPanelState& p = r.panel;
  viewmodel::ViewState& view = r.settings.view;

  const ui::theme::ThemePalette& palette = ui::theme::theme_palette();

  // 1. Connection group.
  ui::hud::status_dot(in.connected, in.connection_label, palette);
  ImGui::SameLine();
  ui::row_separator();
  ImGui::SameLine();
  // This acts at once, in the middle of the bar, so the steps below may run on a session that has
  // just ended and must cope with that.
  if (small_button("Disconnect")) disconnect_from_bar(r);
  ImGui::SameLine();
  if (small_button("⚙ Settings")) p.show_settings = !p.show_settings;
  if (p.emulator_task) {
    ImGui::SameLine();
    if (small_button("Emu Settings")) p.show_emulator_settings = !p.show_emulator_settings;
  }
  ImGui::SameLine();
  // The entry is looked up before the click is handled, so the tooltip still matches the icon
  // drawn in this frame.
  const ui::theme::ThemeSwitchEntry& theme = ui::theme::theme_switch_entry(view.ui_theme);
  if (small_button(fmt::format("{}##theme", theme.icon))) view.ui_theme = theme.next;
  ui::hover_text(theme.tooltip);

  // 2. Link codec, in a remote session only.
  StatusBarRowInputs row;
  if (r.session.remote_session) {
    const std::uint8_t rate_class = choose_rate_class(view.mode, view.filter_low, view.filter_high, view.cw_pitch);
    row.codec_text = codec_text(r.settings.proxy_config.link.codec, rate_class);
  }

  // 3. Freshness.
  row.freshness = freshness(r, in.now);

  // 4. Overlay status row.
  row.level = std::max(in.levels[0], in.levels[1]);
  // A caller's own drawer replaces the overlay completely, so no command sink is created then.
  if (in.overlay_row)
    in.overlay_row(row);
  else
    overlay_row(r, row, in.now);

  // 5. CW reader strip.
  if (view.cw_reader_enabled && (view.mode == types::Mode::CWL || view.mode == types::Mode::CWU)) {
    if (in.cw_channels.empty()) {
      ui::hud::cw_reader_idle_line(palette);
    } else {
      // Inside this loop r is a strip row and hides the bar's records of the same name.
      for (const CwStripRow& r : cw_strip_rows(in.cw_channels)) ui::hud::cw_reader_line(r.prefix, r.text, palette);
    }
  }

  // 6. S-meter in a narrow window.
  if (in.narrow && in.s_meter) {
    ImGui::Dummy(ImVec2(0, 2));
    in.s_meter();
  }
}

void status_bar_area(StatusBarRecords r, const StatusBarInputs& in) {
  ConnectionPanelState& p = r.panel;
  const ImVec2 win = ImGui::GetWindowPos();
  const float width = ImGui::GetWindowWidth();
  const float top = ImGui::GetCursorScreenPos().y;
  // The fill takes the height the bar had last frame; it follows a change one frame later.
  const float height = p.status_bar_height > 0 ? p.status_bar_height : ImGui::GetFrameHeight() + 2 * kMarginY;
  // Passing false sets the clip rectangle without intersecting it with the current one, so the
  // fill can reach the window's edges across its padding.
  ImGui::PushClipRect(win, ImVec2(win.x + width, win.y + ImGui::GetWindowHeight()), false);
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(win.x, top), ImVec2(win.x + width, top + height),
                                            ImGui::GetColorU32(to_vec4(ui::theme::theme_palette().panel_bg)));
  ImGui::PopClipRect();
  ImGui::SetCursorScreenPos(ImVec2(win.x + kMarginX, top + kMarginY));
  ImGui::PushItemWidth(width - 2 * kMarginX);
  // The group turns the whole bar into one item, so the item rectangle read after EndGroup covers
  // all its rows.
  ImGui::BeginGroup();
  status_bar(r, in);
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  const float bottom = ImGui::GetItemRectMax().y + kMarginY;
  // Kept for the next frame's fill. With the top at 30 and the content ending at 52, the bottom is
  // 56 and the height 26.
  p.status_bar_height = bottom - top;
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + ImGui::GetStyle().WindowPadding.x, bottom));
  // An empty item after moving the cursor makes the window count the new position in its content
  // size.
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace tamrix::gui
