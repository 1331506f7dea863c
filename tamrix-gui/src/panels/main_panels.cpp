/*
 * Lays out the main window from top to bottom: banners, the central area with an optional S-meter
 * panel beside it, and the control strip. The heights come from pure functions of the room
 * available, while begin_main_area and end_main_area must be called as a pair around the central
 * contents. MainPanelsState links them: the first decides whether the side meter is shown and the
 * second draws it. The strip's measured height is also kept there, so each frame is sized from an
 * earlier frame's measurement. Other functions here copy radio and recorder state into the plain
 * records the panels read.
 */
#include "tamrix/gui/main_panels.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "tamrix/gui/session_record.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/gui/recorder.hpp"
#include "tamrix/gui/signal_generator.hpp"
#include "tamrix/ui/controls/control_bar.hpp"
#include "tamrix/ui/side_panel.hpp"

namespace tamrix::gui {

namespace {

constexpr float kBannerMargin = 6.0f;
constexpr float kMinCentralHeight = 120.0f;
// The least height of the central area while no radio is connected. connection_panel_height
// reserves the same amount, so the two must agree.
constexpr float kMinPlaceholderHeight = 40.0f;
// A window too small for the strip still shows the panel's heading and mode rows.
constexpr float kLeastConnectionPanelHeight = 60.0f;
// Until the strip has been measured once (without its body).
constexpr float kStripHeightGuess = 160.0f;
// The central panel's inner margin above and below the spectrum, and a point of rounding.
constexpr float kSpectrumMargins = 18.0f;

ImU32 to_u32(ui::theme::Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// A full-width area behind `contents`, `margin` points on every side.
template <class F>
void filled_area(ui::theme::Color fill, float margin, F&& contents) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  // The fill's height is known only after the contents have been drawn. They go to channel 1 and
  // the rectangle to channel 0 afterwards, and the merge puts the rectangle underneath.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({start.x + margin, start.y + margin});
  ImGui::BeginGroup();
  contents();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + margin;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, {right, bottom}, to_u32(fill));
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos({start.x, bottom});
  // ImGui counts a moved cursor towards the window's size only once an item follows it, so this
  // empty item claims the bottom margin.
  ImGui::Dummy({0, 0});
}

}  // namespace

// Packs the capabilities into bytes: the mode mask with its low byte first, the two gain limits,
// then one byte of 0 or 1 per flag. A mask of 0x0123 gives 0x23, 0x01, and a gain of -12 dB is
// stored as 244, so a reader must take the gain bytes as signed.
ui::panels::CapabilityBlock capability_block(const radio::Capabilities& c) {
  ui::panels::CapabilityBlock b{};
  b[0] = static_cast<std::uint8_t>(c.mode_mask & 0xFF);
  b[1] = static_cast<std::uint8_t>(c.mode_mask >> 8);
  b[2] = static_cast<std::uint8_t>(c.lna_gain_min_db);
  b[3] = static_cast<std::uint8_t>(c.lna_gain_max_db);
  const auto flags = c.flags.in_record_order();
  // The flags start at byte 4 in record order, so the block must hold at least four bytes more
  // than there are flags.
  for (std::size_t k = 0; k < flags.size(); ++k) b[4 + k] = flags[k] ? 1 : 0;
  return b;
}

ui::panels::DisplayRecordView display_record_view(const frame::DisplayRecord& d) {
  ui::panels::DisplayRecordView v;
  v.capabilities = capability_block(d.capabilities);
  v.filter_widths = d.filter_widths;
  v.sample_rates = d.sample_rates;
  v.rf_gain_pct = d.rf_gain_pct;
  v.squelch_pct = d.squelch_level;
  v.rx_frequency = d.rx_frequency;
  v.rx_only_bands = d.rx_only_bands;
  return v;
}

// The two requests are independent, and a wipe runs before a dismissal. Dismissing clears only the
// error held in memory.
void serve_load_error_requests(SettingsModel& settings, const std::function<void()>& wipe_settings, bool wipe,
                               bool dismiss) {
  if (wipe) wipe_settings();
  if (dismiss) settings.settings_load_error.reset();
}

void draw_banners(frame::FrameState& f, SettingsModel& settings, SessionRecord& session,
                  const std::function<void()>& wipe_settings) {
  if (f.swr_trip) {
    bool reset = false;
    const frame::SwrTripInfo trip = *f.swr_trip;
    filled_area(ui::panels::kSwrTripFill, kBannerMargin, [&] { ui::panels::swr_trip_banner(trip.swr, trip.threshold, reset); });
    // Cleared only after the banner has been drawn; the banner itself just sets the flag.
    if (reset) f.swr_trip.reset();
  }
  if (settings.settings_load_error) {
    bool wipe = false, dismiss = false;
    ImGui::PushID("settings_load_error_panel");
    // This refers into the optional that a dismissal empties, so the requests are served only
    // after the panel has finished with it.
    const SettingsLoadError& e = *settings.settings_load_error;
    ui::panels::settings_load_error_panel(e.path, e.error, e.backup_path, wipe, dismiss);
    ImGui::PopID();
    serve_load_error_requests(settings, wipe_settings, wipe, dismiss);
  }
  // Only one of the two is shown, and the text goes first. A waiting notice appears in the frame
  // after the text is dismissed.
  if (session.status_text) {
    bool dismiss = false;
    ui::panels::status_banner(*session.status_text, dismiss);
    if (dismiss) session.status_text.reset();
  } else if (session.status_notice) {
    bool dismiss = false;
    ui::panels::status_notice(*session.status_notice, dismiss);
    if (dismiss) session.status_notice.reset();
  }
}

void EmulatorWindow::draw(const ui::FrameContext& frame, emu::SharedSignalSettings* settings, bool& open) {
  if (!open) return;
  // There are two ways to close: ImGui clears open from the title bar, and the contents set this
  // flag, which is applied once the window has ended.
  bool close = false;
  // A height of 0 lets ImGui fit the window to its contents. The size applies only on first use,
  // so a later resize is kept.
  ImGui::SetNextWindowSize({360, 0}, ImGuiCond_FirstUseEver);
  // Opaque: the built-in look lets the controls behind show through the text.
  ImGui::SetNextWindowBgAlpha(1.0f);
  if (ImGui::Begin("Emulator Settings", &open))
    signal_generator_window(frame.fonts, noise_fraction, settings, close);
  // ImGui needs End after each Begin, even when Begin returns false for a collapsed window.
  ImGui::End();
  if (close) open = false;
}

void draw_meter_block(MainPanelsState& panels, const RadioStatus& st, const viewmodel::ViewState& view,
                      const ui::FrameContext& frame) {
  if (frame.fonts == nullptr) return;
  const bool blink = ui::meters::draw_s_meter(panels.meter, *frame.fonts, st.tx_meters, {st.dsp_load.rx, st.dsp_load.tx},
                                              view.ptt, st.rx_meter.dbm, st.rx_meter.agc_gain_db);
  // The meter reports that something in it is blinking, and the next frame is then requested after
  // the blink interval instead of waiting for input.
  if (blink) frame.repaint.request_repaint_after(std::chrono::milliseconds(ui::meters::kBlinkRepaintMs));
}

std::function<void()> meter_block_drawer(MainPanelsState& panels, const RadioStatus& status,
                                         const viewmodel::ViewState& view, const ui::FrameContext& frame) {
  // Captures all four arguments by reference, so the returned function must not be called after
  // any of them has gone.
  return [&panels, &status, &view, &frame] { draw_meter_block(panels, status, view, frame); };
}

// Copies the state of the transmit loop, the recorder and the band into the side panel's record,
// overwriting what the previous call left.
void refresh_side_panel_reports(ui::side_panel::SidePanelHostState& side, const frame::FrameState& f,
                                const RecorderState& recorder, const RecorderFrame& rec) {
  side.tx_loop_recording = f.tx_loop.recording;
  side.tx_loop_playing = f.tx_loop.playing;
  side.tx_loop_secs = f.tx_loop.secs;
  side.tx_loop_capacity_secs = f.tx_loop.capacity_secs;
  side.rx_recording = rec.recording_active;
  side.rx_recording_secs = static_cast<float>(rec.recorded_seconds);
  // The recorder's last line names the saved file, or says why saving failed.
  side.last_rx_recording_path = rec.status_line;
  // Stops at the shorter of the two lists; slots beyond it keep their earlier value.
  for (std::size_t i = 0; i < side.voice_msg_saved.size() && i < recorder.voice.present.size(); ++i)
    side.voice_msg_saved[i] = recorder.voice.present[i];
  // Emptied first, so that a capture which has ended no longer shows a slot. The sending slot
  // below is handled the same way.
  side.voice_msg_recording.reset();
  if (rec.capturing) side.voice_msg_recording = static_cast<std::uint8_t>(rec.capture_slot);
  side.voice_msg_sending.reset();
  if (rec.playing) side.voice_msg_sending = static_cast<std::uint8_t>(rec.playing_slot);
  side.rx_only_band = ui::panels::in_rx_only_band(f.display.rx_frequency, f.display.rx_only_bands);
}

// The spectrum's share of the window height is one third up to 600, one half from 800, and linear
// between: 700 gives about 0.417.
float spectrum_share(float window_height) noexcept {
  constexpr float kLow = 600.0f, kHigh = 800.0f;
  // Written as a negated comparison so that a NaN height also takes the one-third branch.
  if (!(window_height > kLow)) return 1.0f / 3.0f;
  if (window_height >= kHigh) return 0.5f;
  return 1.0f / 3.0f + (window_height - kLow) / (kHigh - kLow) * (0.5f - 1.0f / 3.0f);
}

namespace {
float least_central_height(bool connected) noexcept { return connected ? kMinCentralHeight : kMinPlaceholderHeight; }
}  // namespace

// With a window height of 800 and room of 600, body_cap is 320. Connected, want is 400 + 18 = 418,
// which beats the remaining 280; not connected, want is 0 and the result is 280. Both are before
// the limits below.
float central_area_height(float room, float window_height, bool connected) noexcept {
  // The body keeps at most what a scroll area of the strip may take; the rest goes to the
  // spectrum, which gets at least its share whenever the window has that much. Before a radio
  // is connected the area holds one line of text, and the connection panel above needs the room.
  const float body_cap = std::max(0.4f * window_height, 120.0f);
  const float want = connected ? std::ceil(spectrum_share(window_height) * window_height) + kSpectrumMargins : 0.0f;
  float height = std::max(room - body_cap, want);
  // The order settles who gives way. The strip's body is granted its least height first, but the
  // central area's own minimum is applied last and wins when there is not room for both.
  height = std::min(height, room - ui::panels::kMinBodyHeight);
  return std::max(height, least_central_height(connected));
}

// Adds up what must stay visible below the panel and gives it the rest, though never less than 60.
// A content height of 0 means not measured yet and takes all that is allowed. With room 700,
// spacing 8, between 10 and a strip of 160, the most is 466 less the body's least height.
float connection_panel_height(float content, float room, float strip_height, float between, float spacing) noexcept {
  const float strip = strip_height > 0 ? strip_height : kStripHeightGuess;
  const float below = between + kMinPlaceholderHeight + spacing + strip + spacing + ui::panels::kMinBodyHeight;
  const float most = std::max(room - spacing - below, kLeastConnectionPanelHeight);
  return content > 0 ? std::min(content, most) : most;
}

// Opens a child window that stays open for the caller's contents until end_main_area closes it.
void begin_main_area(MainPanelsState& p, bool connected, const ui::FrameContext& frame, float banners_height) {
  const float strip = p.strip_height > 0 ? p.strip_height : kStripHeightGuess;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Narrow windows carry the meter in the status bar instead.
  p.side_meter = connected && frame.fonts != nullptr && frame.size.x >= ui::controls::kNarrowBelowWidth;
  const float side = p.side_meter ? ui::panels::kSMeterPanelWidth + spacing : 0.0f;
  // Sized from the strip without its body, which is the same on every tab, as if no banner were
  // shown; the banners' room then comes off the area (down to its least height).
  const float room = avail.y + banners_height - strip - ImGui::GetStyle().ItemSpacing.y;
  const float height =
      std::max(central_area_height(room, frame.size.y, connected) - banners_height, least_central_height(connected));
  // The width is held to at least 1 because ImGui reads zero or a negative child size as relative
  // to the space left.
  ImGui::BeginChild("##central_area", {std::max(avail.x - side, 1.0f), height}, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
}

void end_main_area(MainPanelsState& p, const ControlStripInputs& in, const ui::FrameContext& frame) {
  // Read before EndChild, while the central area is still the current window; afterwards this
  // would give the parent's height. The meter panel uses it to match the area beside it.
  const float height = ImGui::GetWindowHeight();
  ImGui::EndChild();
  const RadioStatus& st = in.frame.status;
  if (p.side_meter) {
    ImGui::SameLine();
    ImGui::BeginChild("##s_meter_panel", {ui::panels::kSMeterPanelWidth, height}, false, ImGuiWindowFlags_NoScrollbar);
    const bool blink = ui::panels::s_meter_panel(p.meter, *frame.fonts, st.tx_meters, {st.dsp_load.rx, st.dsp_load.tx},
                                                 in.view.ptt, st.rx_meter.dbm, st.rx_meter.agc_gain_db);
    if (blink) frame.repaint.request_repaint_after(std::chrono::milliseconds(ui::meters::kBlinkRepaintMs));
    ImGui::EndChild();
  }
  const ui::panels::DisplayRecordView record = display_record_view(in.frame.display);
  if (frame.fonts == nullptr) {  // no fonts to draw the bar with: keep the view in step all the same
    ui::panels::copy_display_record(record, in.view, p.meter, p.last_copied);
    ui::panels::track_band(in.view);
    return;
  }
  // Holds references to this method's locals and arguments, so it is valid only until the method
  // returns.
  auto side_panel = [&in, &st, &p, &frame] {
    ui::side_panel::SettingsPanelContext ctx{in.view,     in.sink,  st.connected,
                                                 st.rx_meter.agc_gain_db, in.tune_mic,
                                                 std::chrono::steady_clock::now(), &p.side_panel, frame.fonts};
    ui::side_panel::draw_settings_panel(ctx);
  };
  // The strip writes its height without the body into p.strip_height. begin_main_area has already
  // run by then, so the value takes effect in the next frame, and the guess of 160 serves until
  // there is one.
  ui::panels::control_strip({.fonts = *frame.fonts,
                             .view = in.view,
                             .spectrum = in.spectrum,
                             .meter = p.meter,
                             .record = record,
                             .last_copied = p.last_copied,
                             .sink = in.sink,
                             .connected = st.connected,
                             .tab_contents = side_panel,
                             .height_without_body = &p.strip_height});
}

}  // namespace tamrix::gui
