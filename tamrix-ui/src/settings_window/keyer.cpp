/*
 * Draws the CW keyer settings and turns edits into radio commands. In cw_keyer_section, pitch,
 * rise time and the two keyer switches send commands of their own, while the rows below edit
 * v.keyer_config in place and report changes, so that one SetKeyerConfig at the end carries them
 * together. A MIDI binding takes several frames: a binding row arms the shared MidiLearnState,
 * messages gather in it, and complete_midi_learn writes the binding once they have settled. The
 * port and device lists come from KeyerUiState, where the refresh buttons raise flags.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common.hpp"
#include "tamrix/keyer/core.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/ui/controls/snapshot.hpp"
#include "tamrix/ui/side_panel.hpp"
#include "tamrix/ui/side_panel/keyer_field_controls.hpp"
#include "tamrix/ui/settings_window/keyer_rows.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::settings_window {

namespace keyer {

namespace keyer_fields = side_panel::keyer_fields;

using detail::label;
using types::KeyerConfig;
using types::KeyerMode;

namespace {

// An integer slider over an unsigned or signed field.
template <class T>
bool int_slider(std::string_view id, T& field, int min, int max, const char* format) {
  int value = static_cast<int>(field);
  if (!slider_int(id, value, min, max, format)) return false;
  // Clamped before the cast, because the slider's int is wider than the field can be: with a range
  // of 0 to 60, an entry of 300 is stored as 60, where a bare cast to std::uint8_t would leave 44.
  field = static_cast<T>(std::clamp(value, min, max));
  return true;
}

// The serial and MIDI pickers: "(none)" first, then the names; true when the choice changed.
bool name_combo(std::string_view id, std::optional<std::string>& chosen, const std::vector<std::string>& names) {
  // No choice and an empty string are treated alike here. A chosen name that is missing from the
  // list still shows as the closed text and stays chosen until another entry is picked.
  const std::string current = chosen.value_or(std::string());
  std::string picked = current;
  if (begin_combo(id, current.empty() ? std::string_view("(none)") : std::string_view(current))) {
    if (selectable("(none)##none", current.empty())) picked.clear();
    // The index after ## keeps the ids of two ports or devices with the same name apart; ImGui
    // does not show it.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (selectable(fmt::format("{}##{}", names[i], i), names[i] == current)) picked = names[i];
    end_combo();
  }
  if (picked == current) return false;
  if (picked.empty())
    chosen.reset();
  else
    chosen = picked;
  return true;
}

bool line_combo(std::string_view id, types::KeyLine& line) {
  const types::KeyLine before = line;
  if (begin_combo(id, types::name(line))) {
    for (types::KeyLine l : types::all_variants<types::KeyLine>())
      if (selectable(types::name(l), l == line)) line = l;
    end_combo();
  }
  return line != before;
}

std::string binding_text(const std::optional<types::MidiBinding>& b) {
  if (!b) return "(not set)";
  return fmt::format("{} {}, Ch {}", types::name(b->kind), b->number, b->channel);
}

// Draws one binding and its button. The result is false in every case, since the binding itself is
// written later by complete_midi_learn. The button arms learning for this target or, while this
// row waits, cancels it. Pressing it on the other row moves the learning there, and clearing seen
// and started_at keeps messages gathered for the first row from completing the second.
bool binding_row(std::string_view row, std::optional<types::MidiBinding>& binding, std::uint8_t target,
                 controls::MidiLearnState& learn) {
  label(row);
  text(binding_text(binding));
  ImGui::SameLine();
  const bool waiting = learn.mode == target;
  const std::string id = fmt::format("{}##learn{}", waiting ? "Waiting… (Cancel)" : "Assign…", target);
  if (button(id)) {
    learn.mode = waiting ? controls::kMidiLearnIdle : target;
    learn.seen.clear();
    learn.started_at.reset();
  }
  return false;
}

}  // namespace

constexpr int kPitchMinHz = static_cast<int>(types::cmd::SetCwPitch::kMin);
constexpr int kPitchMaxHz = static_cast<int>(types::cmd::SetCwPitch::kMax);
constexpr int kRiseMinMs = static_cast<int>(types::cmd::SetCwRiseTimeMs::kMin);
constexpr int kRiseMaxMs = static_cast<int>(types::cmd::SetCwRiseTimeMs::kMax);

// The side panel's rules, so that both windows store the same value for the same entry.
std::uint32_t pitch_from_entry(int hz) { return side_panel::snap_cw_pitch(hz); }
std::uint32_t rise_time_from_entry(int ms) { return side_panel::clamp_rise_time(ms); }

bool pitch_row(std::uint32_t& cw_pitch) {
  label("CW Pitch:");
  int value = static_cast<int>(cw_pitch);
  // A typed value is re-read while the field stays open: only a change of the stored value counts.
  if (!drag_int("##cw_pitch", value, 50.0f, kPitchMinHz, kPitchMaxHz, "%d Hz") || pitch_from_entry(value) == cw_pitch)
    return false;
  cw_pitch = pitch_from_entry(value);
  return true;
}

bool rise_time_row(std::uint32_t& cw_rise_time_ms) {
  text("CW Rise Time:");
  hover_text(
      "On-air keying envelope rise/fall time. Shorter (3–5 ms) = crisper at high WPM, contesting; longer (10–12 ms) = "
      "softer with less click bandwidth on a crowded band. Default 8 ms. Affects the transmitted RF only — sidetone "
      "has its own fixed envelope.");
  ImGui::SameLine();
  int value = static_cast<int>(cw_rise_time_ms);
  if (!drag_int("##cw_rise_time", value, 1.0f, kRiseMinMs, kRiseMaxMs, "%d ms") ||
      rise_time_from_entry(value) == cw_rise_time_ms)
    return false;
  cw_rise_time_ms = rise_time_from_entry(value);
  return true;
}

bool mode_row(KeyerConfig& c) {
  label("Mode:");
  return keyer_fields::mode_combo(c, "##keyer_mode");
}

bool speed_row(KeyerConfig& c) {
  label("Speed:");
  return keyer_fields::speed_slider(c, "##keyer_speed");
}

bool weight_row(KeyerConfig& c) {
  label("Weight:");
  return keyer_fields::weight_slider(c, "##keyer_weight", "%d");
}

bool farnsworth_row(KeyerConfig& c) {
  label("Farnsworth:");
  // Taken before the slider runs, so the text beside it shows the rate the frame began with and
  // follows a drag one frame later.
  const std::uint8_t before = c.farnsworth_wpm;
  const bool changed = int_slider("##keyer_farnsworth", c.farnsworth_wpm, 0, 60, "%d");
  hover_text("Farnsworth spacing: characters sent at full speed, gaps stretched to this slower rate. 0 = disabled.");
  ImGui::SameLine();
  text(before == 0 ? std::string("Off") : fmt::format("{} WPM", before));
  return changed;
}

bool keying_compensation_row(KeyerConfig& c) {
  label("Key Comp:");
  const bool changed = int_slider("##keyer_key_comp", c.keying_compensation_ms, 0, 25, "%d ms");
  hover_text("Extend every dit/dah by this many ms to compensate for transceiver relay lag (QSK).");
  return changed;
}

bool dynamic_ratio_checkbox(KeyerConfig& c) {
  const bool changed = checkbox("Dynamic Ratio", c.dynamic_ratio);
  hover_text("Auto-shorten dahs at high WPM for more natural CW. Overrides weight when enabled.");
  return changed;
}

bool dynamic_ratio_rows(KeyerConfig& c) {
  // Each slider's limit comes from the other value, which holds the low speed under the high one:
  // with 20 and 40 stored, low may run from 10 to 39 and high from 21 to 80. The outer max and min
  // keep the limits from crossing, which std::clamp in int_slider does not allow: a stored high of
  // 5 gives low the range 10 to 10, not 10 to 4.
  std::uint8_t low = c.dynamic_ratio_low_wpm;
  std::uint8_t high = c.dynamic_ratio_high_wpm;
  const int low_max = std::max(static_cast<int>(high) - 1, 10);
  const int high_min = std::min(static_cast<int>(low) + 1, 80);
  bool changed = false;
  label("3.0:1 at");
  // The comma puts both assignments under the if; with a semicolon there, every frame would count
  // as changed.
  if (int_slider("##keyer_ratio_low", low, 10, low_max, "%d WPM")) c.dynamic_ratio_low_wpm = low, changed = true;
  label("2.4:1 at");
  if (int_slider("##keyer_ratio_high", high, high_min, 80, "%d WPM")) c.dynamic_ratio_high_wpm = high, changed = true;
  return changed;
}

bool iambic_timing_rows(KeyerConfig& c) {
  label("Timing:");
  bool changed = keyer_fields::iambic_timing_slider(c, "##keyer_iambic_timing");
  label("Paddle memory:");
  const types::PaddleMemory before = c.paddle_memory;
  const bool latched = c.paddle_memory == types::PaddleMemory::Latched;
  if (begin_combo("##keyer_paddle_memory", latched ? "Latched (standard Mode B)" : "Release Sampled")) {
    if (selectable("Latched (standard Mode B)", latched)) c.paddle_memory = types::PaddleMemory::Latched;
    hover_text("Finishes the element you squeezed even if you release early — like a WinKeyer or Xiegu X6100.");
    if (selectable("Release Sampled", c.paddle_memory == types::PaddleMemory::ReleaseSampled))
      c.paddle_memory = types::PaddleMemory::ReleaseSampled;
    hover_text(
        "Sends only the elements you actually hold; releasing a squeeze early adds nothing. Prevents stray extra "
        "dits/dahs at speed.");
    end_combo();
  }
  hover_text(
      "How a squeeze completes when you release. Latched = standard Mode B (finishes the element you started, like a "
      "WinKeyer / X6100). Released = sends only what you hold (no trailing element).");
  return changed || c.paddle_memory != before;
}

bool auto_spacing_checkbox(KeyerConfig& c) { return keyer_fields::auto_spacing_checkbox(c, "Auto Letter Spacing"); }
bool reverse_paddles_checkbox(KeyerConfig& c) { return keyer_fields::reverse_paddles_checkbox(c, "Reverse Paddles"); }

bool hang_time_row(KeyerConfig& c) {
  label("Hang Time:");
  return keyer_fields::hang_time_slider(c, "##keyer_hang_time");
}

bool sidetone_rows(KeyerConfig& c) {
  label("Volume:");
  bool changed = keyer_fields::sidetone_volume_slider(c, "##keyer_sidetone_volume");
  label("Delay:");
  changed |= keyer_fields::sidetone_delay_slider(c, "##keyer_sidetone_delay");
  return changed;
}

bool serial_port_rows(KeyerConfig& c, KeyerUiState& ui) {
  label("Port:");
  bool changed = name_combo("##keyer_serial_port", c.serial_port, ui.serial_ports);
  ImGui::SameLine();
  if (ImGui::SmallButton("↺##serial")) ui.refresh_serial_ports = true;
  // Reads the rectangle of the last item, so it has to follow the button directly.
  report_drawn_item("↺##serial", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  hover_text("Refresh port list");
  label("Dit pin:");
  changed |= line_combo("##keyer_dit_pin", c.dit_pin);
  // Beside the dit pin only where both fit: the window's default width has room for one.
  const ImGuiStyle& style = ImGui::GetStyle();
  // The room the second pin needs: gap, label, spacing and combo. With a label 56 wide, spacing of
  // 8 and the item width of 220 set in settings_window_body, that is 8 + 56 + 8 + 220 = 292.
  const float dah_width = 8.0f + ImGui::CalcTextSize("Dah pin:").x + style.ItemSpacing.x + ImGui::CalcItemWidth();
  // GetWindowContentRegionMax counts from the window's corner, while GetItemRectMax is in screen
  // coordinates, so the window position is added before the two are compared.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + dah_width <= right) ImGui::SameLine(0.0f, 8.0f);
  label("Dah pin:");
  changed |= line_combo("##keyer_dah_pin", c.dash_pin);
  return changed;
}

bool midi_device_row(KeyerConfig& c, KeyerUiState& ui) {
  label("Device:");
  const bool changed = name_combo("##keyer_midi_device", c.midi_device, ui.midi_devices);
  ImGui::SameLine();
  if (ImGui::SmallButton("↺##midi")) ui.refresh_midi_devices = true;
  report_drawn_item("↺##midi", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  hover_text("Refresh MIDI device list");
  return changed;
}

bool midi_binding_rows(KeyerConfig& c, controls::MidiLearnState& learn) {
  binding_row("Dit:", c.midi_dit, kLearnDit, learn);
  binding_row("Dah:", c.midi_dah, kLearnDah, learn);
  return false;
}

bool complete_midi_learn(KeyerConfig& c, controls::MidiLearnState& learn, std::chrono::steady_clock::time_point now) {
  if (learn.mode == controls::kMidiLearnIdle || !learn.started_at || learn.seen.empty()) return false;
  // One key press can send several messages, so the choice waits until kMidiLearnSettle has passed
  // since started_at. The first Note On then wins, even behind other kinds: of a control change
  // followed by a Note On, the Note On is bound. With no Note On, the first message is taken.
  if (now - *learn.started_at < kMidiLearnSettle) return false;
  auto pick = std::find_if(learn.seen.begin(), learn.seen.end(),
                           [](const types::MidiMessage& m) { return m.kind == types::MidiMessageKind::NoteOn; });
  if (pick == learn.seen.end()) pick = learn.seen.begin();
  const types::MidiBinding binding{pick->channel, pick->kind, pick->number};
  (learn.mode == kLearnDit ? c.midi_dit : c.midi_dah) = binding;
  // Back to idle with nothing gathered, so the next frame does not bind again.
  learn.mode = controls::kMidiLearnIdle;
  learn.seen.clear();
  learn.started_at.reset();
  return true;
}

bool macro_rows(KeyerConfig& c) {
  bool changed = false;
  for (std::size_t i = 0; i < c.macros.size(); ++i) {
    label(fmt::format("M{}:", i + 1));
    ImGui::SetNextItemWidth(250.0f);
    if (input_text(fmt::format("##keyer_macro{}", i), c.macros[i])) {
      // Each edit is sanitised before the row reports it, so the config sent at the end of
      // cw_keyer_section does not carry the text as typed.
      c.macros[i] = tamrix::keyer::sanitize_cw_text(c.macros[i]);
      changed = true;
    }
  }
  return changed;
}

}  // namespace keyer

namespace detail {

void cw_keyer_section(const SettingsFrame& f) {
  namespace cmd = types::cmd;
  viewmodel::ViewState& v = f.view;
  const bool connected = f.radio.connected;
  if (direct_control(v.cw_pitch, connected, keyer::pitch_row)) f.sink.route_radio_command(cmd::SetCwPitch{v.cw_pitch});
  space(4.0f);
  if (direct_control(v.cw_rise_time_ms, connected, keyer::rise_time_row))
    f.sink.route_radio_command(cmd::SetCwRiseTimeMs{v.cw_rise_time_ms});
  space(4.0f);
  if (changed_control(v.keyer_enabled, connected, [](bool& on) { checkbox("Enable CW Keyer", on); }))
    f.sink.route_radio_command(cmd::SetKeyerEnabled{v.keyer_enabled});
  checkbox("Enable CW Reader", v.cw_reader_enabled);
  hover_text("Decode the CW signal you're tuned to and show a running copy below the status pills.");

  // Lives to the end of the function, so with the keyer off everything below is greyed, while
  // pitch, rise time and the reader above are not.
  DisabledScope grey(!v.keyer_enabled);
  if (changed_control(v.keyer_practice, connected,
                      [](bool& on) { checkbox("Practice Mode (sidetone only, no TX)", on); }))
    f.sink.route_radio_command(cmd::SetKeyerPractice{v.keyer_practice});

  // A reference into the view: the rows edit the stored config even while no radio is connected,
  // and only the send at the end depends on the connection.
  types::KeyerConfig& c = v.keyer_config;
  bool changed = keyer::mode_row(c);
  // |= draws each row whatever the earlier ones returned; a || would skip the rows after a changed
  // one for that frame.
  changed |= keyer::speed_row(c);
  if (!c.dynamic_ratio) changed |= keyer::weight_row(c);
  changed |= keyer::farnsworth_row(c);
  changed |= keyer::keying_compensation_row(c);
  changed |= keyer::dynamic_ratio_checkbox(c);
  // Tested after the checkbox has run, so these rows appear in the very frame it is ticked, while
  // the weight row above disappears one frame later.
  if (c.dynamic_ratio) changed |= keyer::dynamic_ratio_rows(c);
  if (c.mode == types::KeyerMode::IambicB || c.mode == types::KeyerMode::Ultimatic)
    changed |= keyer::iambic_timing_rows(c);
  changed |= keyer::auto_spacing_checkbox(c);
  changed |= keyer::reverse_paddles_checkbox(c);
  space(4.0f);
  text("QSK");
  changed |= keyer::hang_time_row(c);
  space(4.0f);
  text("Sidetone");
  changed |= keyer::sidetone_rows(c);
  space(4.0f);
  text("Serial Port");
  changed |= keyer::serial_port_rows(c, f.keyer);
  space(4.0f);
  text("MIDI Input");
  changed |= keyer::midi_device_row(c, f.keyer);
  keyer::midi_binding_rows(c, f.midi_learn);
  // Runs each time the section is drawn, since the settle time can pass without any input. A
  // finished binding goes out in the same frame through changed.
  changed |= keyer::complete_midi_learn(c, f.midi_learn, f.now);
  space(4.0f);
  note(f.fonts, "Keyboard paddle keys (dit/dah) are set in Settings ▸ Keybindings (CW paddle dit/dah).", true);
  space(4.0f);
  text("Macros");
  changed |= keyer::macro_rows(c);
  // The whole record once per frame, however many rows changed.
  if (changed && connected) f.sink.route_radio_command(cmd::SetKeyerConfig{controls::keyer_config_to_send(v)});
}

}  // namespace detail

}  // namespace tamrix::ui::settings_window
