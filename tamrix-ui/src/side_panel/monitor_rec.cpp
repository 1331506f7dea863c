/*
 * Draws the monitor and recording tab: hearing the transmit audio, looping a test recording,
 * recording received audio, and four voice messages. Small state functions decide from the host
 * state and the connection which buttons are live and what they show; the row functions draw them
 * and turn clicks into radio commands or sink calls. The rows do not set the recording or sending
 * state themselves, so labels follow once the host state is updated. Without a host state, only
 * the monitor row appears.
 */
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/theme.hpp"

namespace tamrix::ui::side_panel {

using namespace detail;
namespace cmd = types::cmd;

bool tx_loop_record_enabled(const SidePanelHostState& s, bool connected) noexcept {
  // Does not look at tx_loop_recording, so the same button stays live to stop a recording.
  return connected && !s.tx_loop_playing;
}

bool tx_loop_play_enabled(const SidePanelHostState& s, bool connected) noexcept {
  if (!connected || s.tx_loop_recording) return false;
  // While playing, the button means stop and stays live whatever the length; starting needs more
  // than 0.05 s recorded.
  return s.tx_loop_playing || s.tx_loop_secs > 0.05f;
}

namespace {
// A zero, negative or NaN capacity falls back to the maximum, which keeps the division in
// tx_loop_fraction off zero.
float capacity_of(const SidePanelHostState& s) { return s.tx_loop_capacity_secs > 0.0f ? s.tx_loop_capacity_secs : kTxLoopMaxSeconds; }
}  // namespace

float tx_loop_fraction(const SidePanelHostState& s) noexcept {
  const float f = s.tx_loop_secs / capacity_of(s);
  // With 3 s recorded of a 6 s capacity this gives 0.5. A NaN would pass through std::clamp, so it
  // is caught first.
  return std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
}

// Both numbers with one decimal: a capacity of 5.97 s would otherwise read "5.97s" beside "6.0s".
std::string tx_loop_text(const SidePanelHostState& s) {
  return fmt::format("{:.1f}s / {:.1f}s", s.tx_loop_secs, capacity_of(s));
}

std::string rx_recording_text(float secs) { return fmt::format("REC {:.1f}s", std::isnan(secs) ? 0.0f : secs); }

// Recording and sending exclude each other across the slots. If slot 1 is recording, only its
// record button can be live, to stop it; if slot 1 is sending, only its send button can be.
// Deleting is the one action that needs no connection.
VoiceSlotButtons voice_slot_buttons(const SidePanelHostState& s, std::uint8_t slot, bool connected) noexcept {
  const bool recording_any = s.voice_msg_recording.has_value();
  const bool sending_any = s.voice_msg_sending.has_value();
  // An empty optional never equals a slot number, so no separate test is needed.
  const bool this_recording = s.voice_msg_recording == slot;
  const bool this_sending = s.voice_msg_sending == slot;
  // The size test comes first, so a slot beyond the list counts as not saved.
  const bool saved = slot < s.voice_msg_saved.size() && s.voice_msg_saved[slot];
  return {
      .record = connected && !sending_any && (this_recording || !recording_any),
      .play = connected && saved && !recording_any && !sending_any,
      .send = connected && saved && !recording_any && !s.rx_only_band && (!sending_any || this_sending),
      .del = saved && !recording_any && !sending_any,
  };
}

namespace {

constexpr theme::Color kStopFill{128, 42, 42};

bool filled_button(std::string_view label, bool enabled, bool filled) {
  if (filled) ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(kStopFill.r, kStopFill.g, kStopFill.b, 255));
  const bool clicked = button(label, enabled);
  if (filled) ImGui::PopStyleColor();
  return clicked;
}

void monitor_row(ViewState& v) {
  Row row;
  row.next();
  checkbox("Monitor##side_monitor", v.monitor_enabled);
  hover_text(
      "Route post-DSP TX audio back to the local speaker so you can hear how you will sound on-air. Local-only "
      "\u2014 does not affect RF.");
  row.next();
  {
    EnabledScope on(v.monitor_enabled);
    ImGui::BeginGroup();
    text("Vol:");
    ImGui::SameLine();
    item_width(100);
    slider_float("##side_monitor_volume", v.monitor_volume_pct, cmd::SetMonitorVolume::kMin,
                 cmd::SetMonitorVolume::kMax, "%.0f%%");
    ImGui::EndGroup();
  }
  row.next();
  row_separator();
  row.next();
  // A width of 0 would let the selectable fill the rest of the row; this keeps it to its text.
  const float w = ImGui::CalcTextSize("Audio spectrum").x;
  if (selectable("Audio spectrum", v.monitor_show_spectrum_window, true, {w, 0}))
    v.monitor_show_spectrum_window = !v.monitor_show_spectrum_window;
  hover_text(
      "Open a small window with the audio-rate spectrum / waterfall of the monitor signal. Useful for watching how "
      "compressor / EQ changes shape your voice.");
}

void tx_loop_row(SettingsPanelContext& ctx, const SidePanelHostState& s) {
  Row row;
  row.next();
  if (button(s.tx_loop_recording ? "Stop rec##side_loop_rec" : "Record##side_loop_rec",
             tx_loop_record_enabled(s, ctx.connected))) {
    if (s.tx_loop_recording) {
      ctx.sink.route_radio_command(cmd::TxLoopRecordStop{});
    } else {
      ctx.sink.route_radio_command(cmd::TxLoopRecordStart{kTxLoopMaxSeconds});
    }
  }
  hover_text(fmt::format("Capture up to {} s of mic audio into the loop buffer. Press Play to loop it through the TX "
                         "DSP chain (preview only, never on-air).",
                         kTxLoopMaxSeconds),
             true);
  row.next();
  if (button(s.tx_loop_playing ? "Stop play##side_loop_play" : "Play##side_loop_play",
             tx_loop_play_enabled(s, ctx.connected))) {
    if (s.tx_loop_playing) {
      ctx.sink.route_radio_command(cmd::TxLoopPlayStop{});
    } else {
      ctx.sink.route_radio_command(cmd::TxLoopPlayStart{false, true});
    }
  }
  hover_text(
      "Loop the recorded sample through the current TX DSP chain with a short silent gap between repeats. Tweak "
      "compressor / EQ / leveler while playing \u2014 changes are audible immediately.",
      true);
  row.next();
  row_separator();
  row.next();
  // Also true at 0 s while recording, so the bar shows from the start of a capture.
  if (s.tx_loop_secs > 0.0f || s.tx_loop_recording) {
    const std::string shown = tx_loop_text(s);
    ImGui::ProgressBar(tx_loop_fraction(s), {120, 0}, shown.c_str());
    report_drawn_item(shown, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  } else {
    weak_label("(no recording)");
  }
}

void rx_recording_row(SettingsPanelContext& ctx, const SidePanelHostState& s) {
  Row row;
  row.next();
  // Read once, so label, action and status text agree in this frame even if a sink call changes
  // the state.
  const bool was_recording = s.rx_recording;
  if (filled_button(was_recording ? "Stop RX rec##side_rx_rec" : "Record RX##side_rx_rec", ctx.connected,
                    was_recording)) {
    if (was_recording) {
      ctx.sink.stop_rx_recording();
    } else {
      ctx.sink.start_rx_recording();
    }
  }
  hover_text("Record the received audio you're hearing to a WAV file in the recordings folder.", true);
  if (was_recording) {
    row.next();
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(224, 80, 80, 255));
    text(rx_recording_text(s.rx_recording_secs));
    ImGui::PopStyleColor();
  } else if (s.last_rx_recording_path) {
    row.next();
    text(*s.last_rx_recording_path);
  }
}

void voice_messages(SettingsPanelContext& ctx, SidePanelHostState& s) {
  {
    Row row;
    row.next();
    text("Voice msgs:");
    row.next();
    checkbox("Repeat##side_voice_repeat", s.voice_msg_repeat);
    hover_text("Loop the message with a silent gap until Stop (contest-CQ style).");
    row.next();
    // Live whenever a message is being sent, with or without a connection.
    if (button("Stop##side_voice_stop", s.voice_msg_sending.has_value())) ctx.sink.stop_voice_message_playback();
    hover_text("Stop transmitting and unkey.", true);
  }
  // Slots are counted from 0 and shown as M1 to M4. The label code indexes voice_msg_saved
  // directly, so it must have at least four entries.
  for (std::uint8_t i = 0; i < 4; ++i) {
    if (i > 0) ImGui::SameLine();
    ImGui::BeginGroup();
    // Worked out before the slot's buttons are drawn, so a click on one does not alter the others
    // until the next frame.
    const VoiceSlotButtons b = voice_slot_buttons(s, i, ctx.connected);
    const int n = i + 1;
    const bool this_recording = s.voice_msg_recording == i;
    const bool this_sending = s.voice_msg_sending == i;
    // Appended to the labels to keep the ImGui ids of the four slots apart.
    const std::string id = fmt::format("##side_voice{}", i);
    const std::string record = this_recording      ? fmt::format("Stop M{}", n)
                               : s.voice_msg_saved[i] ? fmt::format("M{} (saved)", n)
                                                      : fmt::format("M{}", n);
    if (filled_button(record + id, b.record, this_recording)) {
      if (this_recording) {
        ctx.sink.stop_voice_message_capture();
      } else {
        ctx.sink.start_voice_message_capture(i);
      }
    }
    hover_text("Record / stop this voice message.", true);
    if (button("Play" + id, b.play)) ctx.sink.preview_voice_message(i);
    hover_text("Preview locally through the TX monitor \u2014 does not transmit.", true);
    if (button((this_sending ? "Sending\u2026" : "Send") + id, b.send))
      ctx.sink.transmit_voice_message(i, s.voice_msg_repeat);
    if (this_sending || !s.rx_only_band) {
      hover_text("Transmit this message on-air.", true);
    } else if (!b.send) {
      // On a receive-only band voice_slot_buttons keeps the send button off, and this hint says
      // why.
      hover_text("This band is receive-only on this radio", true);
    }
    if (button("Delete" + id, b.del)) ctx.sink.delete_voice_message(i);
    hover_text("Delete this voice message.", true);
    ImGui::EndGroup();
  }
}

}  // namespace

void draw_monitor_rec_tab(SettingsPanelContext& ctx) {
  separator();
  monitor_row(ctx.view);
  if (ctx.host == nullptr) return;
  SidePanelHostState& s = *ctx.host;
  space(2);
  tx_loop_row(ctx, s);
  separator();
  strong_label(ctx, "Recording");
  rx_recording_row(ctx, s);
  space(2);
  voice_messages(ctx, s);
}

}  // namespace tamrix::ui::side_panel
