/*
 * Builds the settings window and holds the small drawing helpers its sections share.
 * settings_window sets size and position, opens the window and runs settings_window_body, which
 * draws the sections under their headers and returns a SettingsRequests for the caller to act on.
 * Profile and reset actions, like opening the other editors, only fill that struct; nothing is
 * deleted, saved or reset here. The two-step reset keeps its state in f.state between frames.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::ui::settings_window {

namespace detail {

void label(std::string_view s) {
  text(s);
  ImGui::SameLine();
}

// Font, colour and wrap are popped in the reverse order of the pushes, the optional ones under the
// same test as their push. A wrap position of 0 wraps at the window's edge; without fonts the
// current font is used.
void note(const FontSet* fonts, std::string_view s, bool weak) {
  if (fonts) ImGui::PushFont(fonts->get(FontFamily::Proportional, 11.0f));
  if (weak) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::PushTextWrapPos(0.0f);
  text(s);
  ImGui::PopTextWrapPos();
  if (weak) ImGui::PopStyleColor();
  if (fonts) ImGui::PopFont();
}

void space(float points) { ImGui::Dummy({0.0f, points}); }

// active_ remembers whether BeginDisabled was called, so the destructor ends exactly what was
// begun.
DisabledScope::DisabledScope(bool disabled) : active_(disabled) {
  if (active_) ImGui::BeginDisabled();
}
DisabledScope::~DisabledScope() {
  if (active_) ImGui::EndDisabled();
}

}  // namespace detail

using namespace detail;

namespace {

void profiles_section(const SettingsFrame& f, SettingsRequests& req) {
  SettingsForm& form = f.form;
  label("Profile:");
  const std::string_view shown = form.active_profile.empty() ? std::string_view("(none)") : form.active_profile;
  if (begin_combo("##settings_profile_picker", shown)) {
    for (const std::string& name : form.profile_names)
      if (selectable(name, name == form.active_profile)) req.switch_to = name;
    end_combo();
  }
  ImGui::SameLine();
  if (button("Delete", !form.active_profile.empty())) req.delete_profile = form.active_profile;

  label("Save as:");
  ImGui::SetNextItemWidth(140.0f);
  input_text("##settings_profile_name", form.new_profile_name, 0, "name…");
  // A name of blanks counts as none; save_as itself receives the text as typed.
  const bool named = !trim_ascii(form.new_profile_name).empty();
  // A click elsewhere deactivates the field as well, so Enter is tested too. This has to follow
  // input_text directly, as IsItemDeactivated asks about the last item.
  const bool entered = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
  ImGui::SameLine();
  if (button("Save profile", named) || (entered && named)) req.save_as = form.new_profile_name;
  if (!form.profile_problem.empty()) {
    const theme::Color alert = theme::theme_palette().alert_red;
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(alert.r, alert.g, alert.b, 255));
    ImGui::PushTextWrapPos(0.0f);
    text(form.profile_problem);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
}

// The reset of the live settings asks once more, as wiping the file does: it cannot be undone
// and the next save carries it into settings.json.
void system_section(const SettingsFrame& f, SettingsRequests& req) {
  const theme::Color alert = theme::theme_palette().alert_red;
  const ImVec4 fill{alert.r / 255.0f, alert.g / 255.0f, alert.b / 255.0f, 1.0f};
  // First step: the click only sets the flag, and the question is drawn from the next frame on.
  if (!f.state.confirm_reset) {
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    if (button("Reset All Settings")) f.state.confirm_reset = true;
    ImGui::PopStyleColor();
    ImGui::SameLine();
    note(f.fonts, "Restores all settings to factory defaults.");
    return;
  }
  ImGui::PushTextWrapPos(0.0f);
  text(kResetQuestion);
  ImGui::PopTextWrapPos();
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  const bool confirmed = button("Confirm reset");
  ImGui::PopStyleColor();
  ImGui::SameLine();
  const bool cancelled = button("Cancel##reset");
  // A request rather than a command: the caller resets also while no radio takes commands.
  if (confirmed) req.reset_confirmed = true;
  if (confirmed || cancelled) f.state.confirm_reset = false;
}

}  // namespace

std::optional<std::string> rigctl_port_problem(std::string_view text) {
  if (viewmodel::parse_rigctl_port_text(text)) return std::nullopt;
  return std::string("Not a port: enter a number from 1 to 65535");
}

std::string rate_text(std::uint32_t hz) {
  // 48000 reads 48 kHz; 44100 is no whole number of kilohertz and reads 44100 Hz.
  return hz % 1000 == 0 ? fmt::format("{} kHz", hz / 1000) : fmt::format("{} Hz", hz);
}

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
double round_db(double db) { return std::round(db); }

SettingsRequests settings_window_body(const SettingsFrame& f) {
  SettingsRequests req;
  ImGui::PushItemWidth(220.0f);
  if (button("⌨ Keybindings…")) req.open_keybindings = true;
  ImGui::SameLine();
  note(f.fonts, "Keyboard & MIDI control mapping");
  if (button("📻 Bands…")) req.open_band_editor = true;
  ImGui::SameLine();
  note(f.fonts, "Enable/disable & edit the band list");

  // A closed header skips its section, so work a section does per frame, such as
  // complete_midi_learn, rests until the header is open again.
  if (collapsing_header("Profiles")) profiles_section(f, req);
  if (collapsing_header("Remote proxy")) remote_proxy_section(f);
  if (collapsing_header("CAT Control (rigctld)")) rigctl_section(f);
  if (collapsing_header("Appearance")) appearance_section(f);
  if (collapsing_header("Spectrum", true)) spectrum_section(f);
  // The lists are tested first, so without any audio device the header is not drawn either.
  if ((!f.form.audio_inputs.empty() || !f.form.audio_outputs.empty()) && collapsing_header("Audio Devices"))
    audio_devices_section(f);
  if (collapsing_header("DSP Pipeline")) dsp_pipeline_section(f);
  if (collapsing_header("Calibration")) calibration_section(f);
  if (collapsing_header("Filter Settings")) filter_section(f);
  if (collapsing_header("TX Options")) tx_options_section(f);
  if (collapsing_header("CW Keyer")) cw_keyer_section(f);

  space(16.0f);
  ImGui::Separator();
  space(8.0f);
  if (collapsing_header("System", true)) system_section(f, req);
  ImGui::PopItemWidth();
  return req;
}

SettingsRequests settings_window(bool& open, ImVec2 screen, const SettingsFrame& f) {
  // A margin of 24 with a floor: a 1280 by 720 screen gives at most 1256 by 696 and a first size
  // of 400 by 672, while a screen 200 wide still gives a limit of 280.
  const float max_w = std::max(screen.x - 24.0f, 280.0f);
  const float max_h = std::max(screen.y - 24.0f, 240.0f);
  ImGui::SetNextWindowPos({16.0f, 48.0f}, ImGuiCond_FirstUseEver);
  // As tall as the screen allows at first: the body scrolls inside it.
  ImGui::SetNextWindowSize({std::min(max_w, 400.0f), max_h - 24.0f}, ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints({0.0f, 0.0f}, {max_w, max_h});
  keep_next_window_on_screen(kSettingsWindowTitle.data(), screen, {max_w, max_h});
  SettingsRequests req;
  // Opaque: the built-in look lets the controls behind show through the text.
  ImGui::SetNextWindowBgAlpha(1.0f);
  // End is called whatever Begin returns, as ImGui requires, and so is EndChild after BeginChild.
  // While the window is collapsed the body does not run and the requests keep their defaults.
  if (ImGui::Begin(kSettingsWindowTitle.data(), &open)) {
    ImGui::BeginChild("##settings_scroll", {0.0f, 0.0f}, false);
    req = settings_window_body(f);
    ImGui::EndChild();
  }
  ImGui::End();
  return req;
}

}  // namespace tamrix::ui::settings_window
