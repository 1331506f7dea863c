/*
 * Draws the two CW tabs of the side panel, keyer settings and macros, and works out the text to
 * key. Edits go straight into the view's keyer configuration; the drawing callbacks gather a
 * changed flag, and config_rows sends the configuration as one command when a change is reported.
 * A typed message goes out on a click or Enter, a macro on a click. The message lives in the host
 * state, and the wish to refocus its field is carried to the next frame in ImGui's storage.
 */
#include <imgui.h>

#include <algorithm>
#include <string>

#include "common.hpp"
#include "tamrix/keyer/core.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/controls/snapshot.hpp"
#include "tamrix/ui/side_panel/keyer_field_controls.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::ui::side_panel {

using namespace detail;
namespace kf = keyer_fields;
namespace cmd = types::cmd;

namespace {

// A labelled field control in a row.
template <typename Control>
bool labelled(std::string_view label, Control control) {
  Row row;
  row.next();
  text(label);
  row.next();
  return control();
}

// The keyer configuration under the direct rule: `draw` edits it and reports a change.
template <typename Draw>
void config_rows(SettingsPanelContext& ctx, Draw&& draw) {
  // The callback edits the view's configuration through its own captures, so the reference handed
  // in here goes unused.
  if (direct_control(ctx.view.keyer_config, ctx.connected, [&](types::KeyerConfig&) { return draw(); }))
    ctx.sink.route_radio_command(cmd::SetKeyerConfig{controls::keyer_config_to_send(ctx.view)});
}

}  // namespace

std::string cw_text_to_send(std::string_view message, const types::KeyerConfig& c) {
  const std::string_view t = trim_ascii(message);
  // Blank text gives an empty result, which the macro editor takes as nothing to send; call signs
  // are filled in only after trimming.
  if (t.empty()) return {};
  return keyer::expand_macro_text(t, c.my_call, c.their_call);
}

void draw_keyer_tab(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  types::KeyerConfig& c = v.keyer_config;
  bool send_enabled = false, send_practice = false;
  {
    Row row;
    row.next();
    send_enabled = changed_control(v.keyer_enabled, ctx.connected,
                                   [](bool& on) { checkbox("Enable CW keyer##side_keyer_enabled", on); });
    row.next();
    {
      // Covers the practice switch only; the CW reader below does not depend on the keyer.
      EnabledScope on(v.keyer_enabled);
      send_practice = changed_control(v.keyer_practice, ctx.connected,
                                      [](bool& on) { checkbox("Practice (no TX)##side_keyer_practice", on); });
      hover_text("Sidetone plays through the local audio path; the radio is not keyed.");
    }
    row.next();
    // The main window's CW reader reads the switch; nothing to send.
    checkbox("CW reader##side_cw_reader", v.cw_reader_enabled);
    hover_text("Decode the CW signal you're tuned to and show a running copy.");
  }
  if (send_enabled) ctx.sink.route_radio_command(cmd::SetKeyerEnabled{v.keyer_enabled});
  if (send_practice) ctx.sink.route_radio_command(cmd::SetKeyerPractice{v.keyer_practice});

  config_rows(ctx, [&] {
    bool changed = false;
    child_area("##side_keyer_settings", [&] {
      EnabledScope on(v.keyer_enabled);
      column_pair(kKeyerTwoColumnMinWidth, kKeyerColumnWidth, kColumnGap, [&](int column) {
        if (column == 0) {
          strong_label(ctx, "Keying");
          // The |= still evaluates its right side once changed is true, so an edit does not stop
          // the controls after it from being drawn.
          changed |= labelled("Mode:", [&] { return kf::mode_combo(c, "##keyer_tab_mode"); });
          changed |= labelled("Speed:", [&] { return kf::speed_slider(c, "##side_keyer_speed"); });
          changed |= labelled("Weight:", [&] { return kf::weight_slider(c, "##side_keyer_weight"); });
          if (kf::uses_iambic_timing(c.mode))
            changed |= labelled("Iambic-B:", [&] { return kf::iambic_timing_slider(c, "##side_keyer_iambic"); });
          changed |= kf::auto_spacing_checkbox(c, "Auto letter spacing##side_keyer_spacing");
          changed |= kf::reverse_paddles_checkbox(c, "Reverse paddles##side_keyer_reverse");
        } else {
          strong_label(ctx, "Sidetone");
          changed |= labelled("QSK hang:", [&] { return kf::hang_time_slider(c, "##side_keyer_hang"); });
          changed |= labelled("Volume:", [&] { return kf::sidetone_volume_slider(c, "##side_keyer_volume"); });
          changed |= labelled("Delay:", [&] { return kf::sidetone_delay_slider(c, "##side_keyer_delay"); });
        }
      });
    });
    return changed;
  });
}

namespace {

// A text field whose edits are kept in the form the keyer can send.
bool sanitized_field(std::string_view id, std::string& value, float width, const char* hint) {
  item_width(width);
  if (!input_text(id, value, 0, hint)) return false;
  // Runs only on an edit, so a string filled from elsewhere stays as it is until then.
  value = keyer::sanitize_cw_text(value);
  return true;
}

void draw_cw_macro_editor(SettingsPanelContext& ctx, bool& changed);

void macro_row(SettingsPanelContext& ctx, std::size_t slot, bool& changed) {
  types::KeyerConfig& c = ctx.view.keyer_config;
  const std::string name = "M" + std::to_string(slot + 1);
  // Read before the field below is drawn: a first character typed there enables the button in the
  // next frame.
  const bool can_send = ctx.connected && !c.macros[slot].empty();
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const float w = std::max(32.0f, ImGui::CalcTextSize(name.c_str()).x + 2 * pad.x);
  if (button(name + "##side_macro_send", can_send, {w, 0})) ctx.sink.route_radio_command(cmd::SendCwMacro{slot});
  hover_text("Send this macro", true);
  ImGui::SameLine();
  const float right = wrap_right();
  // Runs to the column's edge less 4 points: with the edge at 400 and the cursor at 150 the field
  // is 246 wide, and it is never under 60.
  const float field = std::max(right - ImGui::GetCursorScreenPos().x - 4.0f, 60.0f);
  changed |= sanitized_field("##side_macro" + std::to_string(slot), c.macros[slot], field, nullptr);
}

}  // namespace

void draw_cw_macros_tab(SettingsPanelContext& ctx) {
  config_rows(ctx, [&] {
    bool changed = false;
    child_area("##side_cw_macros", [&] { draw_cw_macro_editor(ctx, changed); });
    return changed;
  });
}

namespace {

void draw_cw_macro_editor(SettingsPanelContext& ctx, bool& changed) {
  ViewState& v = ctx.view;
  types::KeyerConfig& c = v.keyer_config;
  EnabledScope on(v.keyer_enabled);

  changed |= labelled("Speed:", [&] { return kf::speed_slider(c, "##side_macro_speed"); });
  separator();
  // The message belongs to the host state; without a host this row is left out and the rest is
  // still drawn.
  if (ctx.host != nullptr) {
    std::string& message = ctx.host->cw_message;
    Row row;
    row.next();
    text("Send:");
    row.next();
    // Keeps 64 points back from the field: 300 available give 236, while 400 would give 336 and
    // stop at 280.
    const float width = std::clamp(ImGui::GetContentRegionAvail().x - 64.0f, 60.0f, 280.0f);
    // After a send by Enter the field takes the keyboard again, for the next message.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID refocus = ImGui::GetID("##side_cw_message_refocus");
    if (storage->GetBool(refocus)) {
      // Applies to the next item, so it has to come before the field; clearing the flag makes it
      // happen once.
      ImGui::SetKeyboardFocusHere();
      storage->SetBool(refocus, false);
    }
    // An edit here does not count as a configuration change, since the message is not part of the
    // configuration.
    sanitized_field("##side_cw_message", message, width, "CW message \u2014 Enter sends");
    // Must follow the field directly, as it asks about the last item. Leaving the field by mouse
    // or Tab deactivates it too, so the key is tested as well.
    const bool entered = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
    row.next();
    // Expanded after the field is drawn, so Enter sends the text as it stands in this frame.
    const std::string to_send = cw_text_to_send(message, c);
    const bool can_send = ctx.connected && !to_send.empty();
    const bool clicked = button("Send##side_cw_send", can_send);
    hover_text("Key this message (Enter in the field sends too)", true);
    if ((clicked || entered) && can_send) {
      ctx.sink.route_radio_command(cmd::SendCwText{to_send});
      // Reached only when the text could be sent; otherwise the message stays in the field.
      message.clear();
      if (entered) storage->SetBool(refocus, true);
    }
  }
  separator();
  {
    Row row;
    row.next();
    text("Vars:");
    row.next();
    text("My:");
    row.next();
    changed |= sanitized_field("##side_my_call", c.my_call, 80, "MYCALL");
    hover_text("<MYCALL> \u2014 your callsign (persists)");
    row.next();
    text("Their:");
    row.next();
    changed |= sanitized_field("##side_their_call", c.their_call, 80, "CALL");
    hover_text("<CALL> \u2014 worked station (per-QSO, not saved)");
  }
  column_pair(kKeyerTwoColumnMinWidth, kKeyerColumnWidth, kColumnGap, [&](int column) {
    // Column 0 draws slots 0 to 3 and column 1 slots 4 to 7, shown as M1 to M8, so macros must
    // hold eight entries.
    for (std::size_t slot = static_cast<std::size_t>(column) * 4, end = slot + 4; slot < end; ++slot) macro_row(ctx, slot, changed);
  });
}

}  // namespace

}  // namespace tamrix::ui::side_panel
