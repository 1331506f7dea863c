// The body of a CAT transceiver entry: a rig on a serial cable or an Icom on the network.
#include <fmt/format.h>
#include <imgui.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "rows.hpp"
#include "tamrix/devices/persist.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::gui::local_radios {

namespace {

using devices::CatModel;
using types::TraditionalConfig;

constexpr std::size_t kNetworkModel = static_cast<std::size_t>(CatModel::IcomNet);
// The selector casts the indices 0 to 9 straight to CatModel, so the serial models must stay the
// first ten values of that enum.
constexpr std::size_t kSerialModels = 10;  // the selector offers X6100 … FX-4CR v2

// The presence of a host alone decides, even an empty one; the radio key plays no part.
bool network(const TraditionalConfig& e) { return e.host.has_value(); }

bool is_spectrum_model(std::size_t index) {
  return index == static_cast<std::size_t>(CatModel::Ic7300) || index == static_cast<std::size_t>(CatModel::Ic705) ||
         index == kNetworkModel;
}

// One row of the keying line list: the text shown and the text written to the settings.
struct KeyLineChoice {
  std::string_view label;
  const char* stored;  // null: the field is made absent
};
constexpr KeyLineChoice kKeyLines[] = {{"(none)", nullptr}, {"DTR", "dtr"}, {"RTS", "rts"}};

// Stores the model's key, not its index, so the settings do not depend on the enum order. The
// nested IDs keep the same widget apart between radio entries.
bool model_selector(TraditionalConfig& e, std::size_t i) {
  bool changed = false;
  const std::size_t current = cat_model_index(e);
  ImGui::PushID("tamrix_local_model");
  ImGui::PushID(static_cast<int>(i));
  if (ui::begin_combo("##model", cat_short_label(current))) {
    for (std::size_t m = 0; m < kSerialModels; ++m) {
      const auto model = static_cast<CatModel>(m);
      if (ui::selectable(devices::label(model), m == current)) {
        e.radio = std::string(devices::model_key(model));
        changed = true;
      }
    }
    ui::end_combo();
  }
  ImGui::PopID();
  ImGui::PopID();
  return changed;
}

bool port_selector(TraditionalConfig& e, std::size_t i, std::span<const std::string> ports, float width) {
  bool changed = false;
  // An empty port is shown like an absent one. A stored port that is not in the list, such as an
  // unplugged cable, still shows here though no row is marked.
  const std::string_view shown = e.port && !e.port->empty() ? std::string_view(*e.port) : std::string_view("(none)");
  ImGui::PushID("tamrix_local_port");
  ImGui::PushID(static_cast<int>(i));
  ImGui::SetNextItemWidth(width);
  if (ui::begin_combo("##port", shown)) {
    if (ports.empty()) {
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
      ui::text("no serial ports found");
      ImGui::PopStyleColor();
    }
    for (std::size_t p = 0; p < ports.size(); ++p) {
      ImGui::PushID(static_cast<int>(p));
      if (ui::selectable(ports[p], e.port && *e.port == ports[p])) {
        e.port = ports[p];
        changed = true;
      }
      ImGui::PopID();
    }
    ui::end_combo();
  }
  ImGui::PopID();
  ImGui::PopID();
  return changed;
}

// Beside the list: a path typed and entered is checked before it is stored.
bool typed_port_field(TraditionalConfig& e, std::size_t i, TypedPort& typed, float width) {
  std::string text = typed.entry == i ? typed.text : std::string();
  ImGui::SetNextItemWidth(width);
  const bool entered =
      ui::input_text("##port_path", text, ImGuiInputTextFlags_EnterReturnsTrue, "or type a path, e.g. /dev/pts/3");
  // An edit clears the problem, which described the earlier text.
  if (typed.entry != i || text != typed.text) {
    typed.entry = i;
    typed.text = text;
    typed.problem.reset();
  }
  // The path is checked on Enter only; a half-typed path would otherwise be reported as missing at
  // each keystroke.
  if (!entered) return false;
  const std::string path(trim_ascii(text));
  typed.problem = serial_port_path_problem(path);
  // A refused path stays in the field to be corrected, and the entry keeps its old port.
  if (typed.problem) return false;
  e.port = path;
  typed.text.clear();
  return true;
}

// Serves both directions: the id keeps the input and output lists of one entry apart, and field is
// the setting that gets written. The system default is stored as an absent value, and an empty one
// reads the same.
bool audio_selector(const char* id, std::size_t i, std::span<const std::string> devices, std::optional<std::string>& field) {
  bool changed = false;
  ImGui::PushID(id);
  ImGui::PushID(static_cast<int>(i));
  if (ui::begin_combo("##device", audio_device_preview(field))) {
    if (ui::selectable("(system default)", !field || field->empty())) {
      field.reset();
      changed = true;
    }
    for (std::size_t d = 0; d < devices.size(); ++d) {
      // Two devices can carry the same name; the index keeps their rows distinct.
      ImGui::PushID(static_cast<int>(d));
      if (ui::selectable(devices[d], field && *field == devices[d])) {
        field = devices[d];
        changed = true;
      }
      ImGui::PopID();
    }
    ui::end_combo();
  }
  ImGui::PopID();
  ImGui::PopID();
  return changed;
}

bool key_line_selector(TraditionalConfig& e, std::size_t i) {
  bool changed = false;
  ImGui::PushID("tamrix_local_cwline");
  ImGui::PushID(static_cast<int>(i));
  // The result is kept so that the tooltip can be attached to the combo itself, before any row of
  // the open list becomes the last item.
  const bool open = ui::begin_combo("##cwline", cw_line_preview(e.cw_key_line));
  ui::hover_text("Must match the rig's own menu (Icom \"USB Keying (CW)\", QMX \"Key from USB DTR\").");
  if (open) {
    for (const KeyLineChoice& c : kKeyLines) {
      // Picking (none) removes the setting, so an absent and an empty line both mark that row.
      const bool selected = c.stored ? e.cw_key_line == std::string(c.stored) : (!e.cw_key_line || e.cw_key_line->empty());
      if (ui::selectable(c.label, selected)) {
        if (c.stored)
          e.cw_key_line = std::string(c.stored);
        else
          e.cw_key_line.reset();
        changed = true;
      }
    }
    ui::end_combo();
  }
  ImGui::PopID();
  ImGui::PopID();
  return changed;
}

// An absent key port means that keying uses the CAT port, so the first row clears the field
// instead of copying the CAT port's path. A later change of the CAT port then needs no change
// here.
bool key_port_selector(TraditionalConfig& e, std::size_t i, std::span<const std::string> ports) {
  bool changed = false;
  const bool unset = !e.cw_key_port || e.cw_key_port->empty();
  ImGui::PushID("tamrix_local_cwport");
  ImGui::PushID(static_cast<int>(i));
  const bool open = ui::begin_combo("##cwport", unset ? std::string_view("(the CAT port)") : std::string_view(*e.cw_key_port));
  ui::hover_text("Leave on the CAT port for an Icom; pick the separate interface for a rig that keys on another one.");
  if (open) {
    if (ui::selectable("(the CAT port)", unset)) {
      e.cw_key_port.reset();
      changed = true;
    }
    for (std::size_t p = 0; p < ports.size(); ++p) {
      ImGui::PushID(static_cast<int>(p));
      if (ui::selectable(ports[p], e.cw_key_port && *e.cw_key_port == ports[p])) {
        e.cw_key_port = ports[p];
        changed = true;
      }
      ImGui::PopID();
    }
    ui::end_combo();
  }
  ImGui::PopID();
  ImGui::PopID();
  return changed;
}

// An absent gain is shown as 0.0 and stays absent until the slider is moved, so drawing the row
// does not alter the entry.
bool gain_slider(std::string_view id, std::optional<double>& field) {
  double v = field.value_or(0.0);
  if (!ui::slider_double(id, v, -40.0, 40.0, "%.1f")) return false;
  field = v;
  return true;
}

// Hook commands are carried in the settings file but never run; they are shown so that a stored
// command is never a surprise, and said not to run so that none is relied on.
void hook_rows(const TraditionalConfig& e) {
  // A time limit without a command has nothing to limit, so it does not bring up the rows by
  // itself.
  if (!e.pre_connect && !e.post_disconnect) return;
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  if (e.pre_connect) ui::text(fmt::format("Before connecting: {}", *e.pre_connect));
  if (e.post_disconnect) ui::text(fmt::format("After disconnecting: {}", *e.post_disconnect));
  if (e.hook_timeout_secs) ui::text(fmt::format("Time limit: {} s", *e.hook_timeout_secs));
  ui::text("The console does not run these commands; they are edited in the settings file, not here.");
  ImGui::PopStyleColor();
}

}  // namespace

// A host wins over any stored radio key. A missing or unknown key gives 0, the first model, so the
// result can always be used as an index; shown_cat_spectrum does not share this fallback.
std::size_t cat_model_index(const TraditionalConfig& e) {
  if (network(e)) return kNetworkModel;
  if (!e.radio) return 0;
  const auto m = devices::normalize_model_key(*e.radio);
  return m ? static_cast<std::size_t>(*m) : 0;
}

// An index past the last model gets the X6100 label, so no value outside the enum is cast.
std::string_view cat_short_label(std::size_t model_index) {
  return model_index < devices::kCatModelCount ? devices::label(static_cast<CatModel>(model_index))
                                               : devices::label(CatModel::X6100);
}

// Without a stored speed this follows the model: choosing another model changes the speed shown,
// while a stored speed stays as it is.
std::uint32_t shown_baud(const TraditionalConfig& e) {
  return e.baud.value_or(devices::default_baud(static_cast<CatModel>(cat_model_index(e))));
}

bool shows_cat_spectrum(const TraditionalConfig& e) { return is_spectrum_model(cat_model_index(e)); }

// A stored choice wins, including a stored false. Otherwise the default is on for the models with
// a spectrum; an entry whose model cannot be determined gives false.
bool shown_cat_spectrum(const TraditionalConfig& e) {
  if (e.cat_spectrum) return *e.cat_spectrum;
  const auto m = devices::traditional_model_key(e);
  return m && is_spectrum_model(static_cast<std::size_t>(*m));
}

// The match is exact and in lower case, so absent, empty and other texts all show as (none).
std::string_view cw_line_preview(const std::optional<std::string>& line) {
  if (line == std::string("dtr")) return "DTR";
  if (line == std::string("rts")) return "RTS";
  return "(none)";
}

std::string_view audio_device_preview(const std::optional<std::string>& device) {
  return device && !device->empty() ? std::string_view(*device) : std::string_view("(system default)");
}

std::optional<std::string> baud_problem(const TraditionalConfig& e) {
  // An absent speed compares unequal to 0 and is no problem, since the model's default applies.
  // Only a stored 0 is reported, and only for a serial rig.
  if (network(e) || e.baud != 0u) return std::nullopt;
  return std::string("A speed of 0 baud cannot open the port: set the rig's CAT speed.");
}

// Draws the entry and edits it in place; the caller learns through changed and remove what
// happened and has to act on it. The rows are joined with |= because it always evaluates its right
// side: with || the rows after a changed one would vanish for that frame.
BodyResult cat_body(TraditionalConfig& e, std::size_t i, const LocalRadioNames& names, TypedPort& typed_port) {
  BodyResult r;
  ImGui::PushID("tamrix_local_cat_grid");
  ImGui::PushID(static_cast<int>(i));
  if (begin_grid()) {
    row("Name");
    r.changed |= text_field("##name", e.name, "shown in the device list", BlankText::Absent);
    if (network(e)) {
      row("Host");
      // An emptied host is kept as empty text. If it became absent, network() would turn false and
      // the entry would switch to the serial rows while being edited.
      r.changed |= text_field("##host", e.host, "e.g. ic-705.local or 192.168.1.20", BlankText::Kept);
      row("Control port");
      r.changed |= drag_field<std::uint16_t>("##control_port", e.control_port, 50001, 0.25f, 0, 65535);
      row("Username");
      r.changed |= text_field("##username", e.username, nullptr, BlankText::Kept);
      row("Password");
      r.changed |= password_field("##password", e.password);
    } else {
      row("Model");
      r.changed |= model_selector(e, i);
      row("CAT port");
      // The list and the typed path share one control's width. With 300 points available, a
      // control width no smaller than that and a spacing of 8, each gets 146.
      const float half = (std::min(kControlWidth, ImGui::GetContentRegionAvail().x) - ImGui::GetStyle().ItemSpacing.x) / 2;
      r.changed |= port_selector(e, i, names.serial_ports, half);
      ImGui::SameLine();
      r.changed |= typed_port_field(e, i, typed_port, half);
      if (typed_port.entry == i) row_problem(typed_port.problem);
      row("Baud");
      // The model selector has already run in this frame, so the default speed shown here belongs
      // to the model just chosen.
      r.changed |= drag_field<std::uint32_t>("##baud", e.baud, shown_baud(e), 100.0f, 0,
                                             std::numeric_limits<std::uint32_t>::max());
      ui::hover_text("Must match the rig's CAT menu");
      row_problem(baud_problem(e));
      row("Rig audio in");
      r.changed |= audio_selector("tamrix_local_ain", i, names.audio_inputs, e.audio_in);
      row("Rig audio out");
      r.changed |= audio_selector("tamrix_local_aout", i, names.audio_outputs, e.audio_out);
    }
    row("Force DATA mode");
    r.changed |= check_field("##force_data", e.force_data_mode, false);
    ui::hover_text("Bypass the rig's own mic processing on transmit");
    // The row depends on the model, not on the stored choice, so a choice made earlier stays in
    // the entry while another model hides it.
    if (shows_cat_spectrum(e)) {
      row("Radio's own panadapter");
      r.changed |= check_field("##cat_spectrum", e.cat_spectrum, shown_cat_spectrum(e));
      ui::hover_text(
          "Use the rig's CI-V scope instead of an FFT of the received audio — a real panadapter, but the waveform "
          "stream saturates a slow CAT link, so pair it with a high baud.");
    }
    row("Follow the RF-gain knob");
    r.changed |= check_field("##rf_gain_poll", e.rf_gain_poll, true);
    ui::hover_text(
        "Poll the rig's RF-gain level so the slider tracks the front panel. Turn it off on a slow or busy CAT link — "
        "it shares the bus with the meter and dial polls, and that latency lands on keying.");
    row("TX gain (dB)");
    r.changed |= gain_slider("##tx_gain", e.tx_audio_gain_db);
    ui::hover_text("Raise for a rig that's under-driven at full RF drive");
    row("RX gain (dB)");
    r.changed |= gain_slider("##rx_gain", e.rx_audio_gain_db);
    if (!network(e)) {
      row("CW keying line");
      r.changed |= key_line_selector(e, i);
      // A separate port matters only once a line is chosen. The port is not cleared when the line
      // is set to (none), so it returns with the next choice.
      if (e.cw_key_line) {
        row("CW keying port");
        r.changed |= key_port_selector(e, i, names.serial_ports);
      }
    }
    // EndTable may be called only when the table was really begun, hence inside the condition,
    // while the IDs are popped in either case.
    ImGui::EndTable();
  }
  ImGui::PopID();
  ImGui::PopID();
  hook_rows(e);
  if (ui::button("Remove this radio")) r.remove = true;
  return r;
}

}  // namespace tamrix::gui::local_radios

namespace tamrix::gui {

// Returns the reason a path cannot be a serial port, or nothing when it passes. It looks only at
// the kind of file and does not open it, so a port that is busy or not permitted shows up later,
// on connecting.
std::optional<std::string> serial_port_path_problem(std::string_view path) {
  if (path.empty()) return std::string("Type the port's path, e.g. /dev/ttyUSB0.");
  // A string_view need not end in a null character, which stat requires.
  const std::string p(path);
  struct stat st{};
  // Links are followed, so a symbolic link to a serial device is accepted.
  if (::stat(p.c_str(), &st) != 0) {
    // Saved at once, because the formatting calls below could overwrite errno.
    const int e = errno;
    if (e == ENOENT) return fmt::format("{} does not exist", p);
    return fmt::format("{}: {}", p, std::strerror(e));
  }
  if (!S_ISCHR(st.st_mode)) return fmt::format("{} is not a character device, so it is no serial port", p);
  return std::nullopt;
}

}  // namespace tamrix::gui
