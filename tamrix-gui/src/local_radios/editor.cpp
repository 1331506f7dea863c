// The frame of the radios editor: sections, entry headers, add and remove, role candidates.
#include <fmt/format.h>
#include <imgui.h>

#include <initializer_list>

#include "rows.hpp"
#include "tamrix/devices/persist.hpp"
#include "tamrix/gui/local_radios.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::gui {

namespace {

using namespace local_radios;
using types::CompositeConfig;
using types::Flex1500Config;
using types::RtlConfig;
using types::TraditionalConfig;

// Stored in a new network entry, and shown in the header of one that has no port of its own.
constexpr std::uint16_t kDefaultControlPort = 50001;
const ImVec4 kHeaderGrey{160 / 255.0f, 160 / 255.0f, 160 / 255.0f, 1.0f};

// The bundled fonts have no italic face: the weak colour carries notes.
void weak_text(std::string_view s) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::PushTextWrapPos(0.0f);
  ui::text(s);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void heading(std::string_view s, const ui::FontSet* fonts) {
  // Without a font set, or without this face, the heading is drawn in the current font. Push and
  // pop test the same pointer, so they stay paired.
  ImFont* font = fonts ? fonts->get(ui::FontFamily::Proportional, 16.0f) : nullptr;
  if (font) ImGui::PushFont(font);
  ui::text(s);
  if (font) ImGui::PopFont();
}

std::string join(std::string name, const std::string& detail) {
  if (!detail.empty()) name += "   " + detail;
  return name;
}

// Takes the first of name, host and port that is not blank. A name of two spaces, no host and port
// "COM3" give "COM3". is_blank is true for an absent field, which makes the dereference valid.
std::string cat_display_name(const TraditionalConfig& e) {
  for (const auto* field : {&e.name, &e.host, &e.port})
    if (!is_blank(*field)) return **field;
  return "(new radio)";
}

std::string rtl_display_name(const RtlConfig& e) {
  if (!is_blank(e.name)) return *e.name;
  return fmt::format("RTL-SDR #{}", e.device_index.value_or(0));
}

// Trims the stored id before comparing, so stray spaces still find the radio. An id without a
// match is shown as it stands.
std::string role_text(const std::optional<std::string>& role, std::span<const RoleCandidate> candidates) {
  if (is_blank(role)) return "(unset)";
  const std::string trimmed(trim_ascii(*role));
  for (const RoleCandidate& c : candidates)
    if (c.id == trimmed) return c.name;
  return trimmed;
}

// One entry: its header (ids from the section's text and the index) and, while open, its body.
template <class Body>
BodyResult entry(const char* id, std::size_t i, const std::string& header, bool default_open, bool force_open,
                 const ui::FontSet* fonts, Body&& body) {
  // The body runs only while the header is open; a closed entry reports neither a change nor a
  // removal.
  BodyResult r;
  ImGui::PushID(id);
  ImGui::PushID(static_cast<int>(i));
  ImFont* font = fonts ? fonts->get(ui::FontFamily::Proportional, 14.0f) : nullptr;
  if (font) ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, kHeaderGrey);
  // Must come right before the header, because it affects the next item only.
  if (force_open) ImGui::SetNextItemOpen(true);
  // ImGui derives the id from "###" onward, so the visible text may change freely. Without it,
  // typing in the Name field would give the header a new id and lose its open state.
  const bool open = ui::collapsing_header(header + "###header", default_open);
  // Colour and font are popped before the body, so they style the header alone.
  ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
  if (open) {
    ImGui::Indent();
    r = body();
    ImGui::Unindent();
  }
  ImGui::PopID();
  ImGui::PopID();
  return r;
}

// Draws every entry of one list, then removes the one whose body asked (after the whole list
// is drawn, so it does not change under the loop). True when anything in the list changed.
template <class T, class Header, class Body>
bool section_list(std::vector<T>& list, const char* id, LocalRadioSection section, LocalRadiosEditor& editor,
                  bool one_opens, const ui::FontSet* fonts, Header&& header, Body&& body) {
  bool changed = false;
  std::optional<std::size_t> remove;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Set for the entry that `appended` pointed at on an earlier frame.
    const bool force = editor.open_section == section && editor.open_index == i;
    // The header text is built before the body runs, so an edit made in the body shows in the
    // header on the next frame. A lone entry starts open if the section asks for that.
    const BodyResult r = entry(id, i, header(list[i], i), one_opens && list.size() == 1, force, fonts,
                               [&] { return body(list[i], i); });
    changed |= r.changed;
    if (r.remove) remove = i;
  }
  // The request lasts for one drawing of its own section. Left in place, it would force the entry
  // open on every frame and the user could not close it.
  if (editor.open_section == section) editor.open_section = LocalRadioSection::None;
  if (remove && *remove < list.size()) {
    // Ids come from the index, so the entries after the erased one move up and take over the open
    // state of the place they move into.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*remove));
    // A body reports a removal separately from a change, so the list counts it here.
    changed = true;
  }
  return changed;
}

template <class T>
void appended(std::vector<T>& list, T entry, LocalRadioSection section, LocalRadiosEditor& editor) {
  list.push_back(std::move(entry));
  // The new entry is opened on the next frame, as the section's list has already been drawn when
  // its add button is handled. The index is taken after push_back, so it names the new last
  // element.
  editor.open_section = section;
  editor.open_index = list.size() - 1;
}

// U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 besides ASCII.
bool unicode_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

// Decodes UTF-8 by hand and stops at the first character that is not a space. Bytes E2 80 83 give
// 0x2, then 0x80, then 0x2003, which counts as a space. Empty text is blank.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    std::size_t n = 1;
    if (b >= 0xf0) {
      c = b & 0x07;
      n = 4;
    } else if (b >= 0xe0) {
      c = b & 0x0f;
      n = 3;
    } else if (b >= 0xc0) {
      c = b & 0x1f;
      n = 2;
    }
    // A sequence cut off at the end counts as text, and returning here keeps the next loop from
    // reading past the string.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (!unicode_space(c)) return false;
    i += n;
  }
  return true;
}

bool is_blank(const std::optional<std::string>& text) { return !text || is_blank(std::string_view(*text)); }

// Transceivers come before RTL receivers, and the defaults of a new composite depend on that
// order. A transceiver with neither port nor host is left out until it has one. RTL entries are
// marked as unable to transmit.
std::vector<RoleCandidate> role_candidates(const types::RadioSet& radios) {
  std::vector<RoleCandidate> out;
  for (const TraditionalConfig& e : radios.traditional)
    if (!is_blank(e.port) || !is_blank(e.host)) out.push_back({devices::traditional_entry_id(e), cat_display_name(e), true});
  for (const RtlConfig& e : radios.rtl) out.push_back({devices::rtl_entry_id(e), rtl_display_name(e), false});
  return out;
}

std::string cat_header_text(const TraditionalConfig& e) {
  std::string detail;
  // The presence of a host, even an empty one, makes this a network entry; blankness only decides
  // whether an address can be shown yet.
  if (e.host) {
    detail = is_blank(e.host) ? std::string("network · no address yet")
                              : fmt::format("network · {}:{}", *e.host, e.control_port.value_or(kDefaultControlPort));
  } else {
    const std::string_view model = cat_short_label(cat_model_index(e));
    detail = is_blank(e.port) ? fmt::format("{} · no port chosen", model) : fmt::format("{} · {}", model, *e.port);
  }
  return join(cat_display_name(e), detail);
}

std::string rtl_header_text(const RtlConfig& e) {
  // An absent frequency reads as 100'000'000 Hz, shown as "100.000 MHz"; the absent sample rate
  // below reads as "2.4 MS/s".
  const std::string mhz = fmt::format("{:.3f} MHz", static_cast<double>(e.frequency.value_or(100'000'000)) / 1e6);
  return join(rtl_display_name(e),
              fmt::format("{} · {:.1f} MS/s", mhz, static_cast<double>(e.sample_rate.value_or(2'400'000)) / 1e6));
}

std::string flex_header_text(const Flex1500Config& e) {
  return join(is_blank(e.name) ? std::string("FLEX-1500") : *e.name,
              fmt::format("{:.3f} MHz", static_cast<double>(e.frequency.value_or(14'100'000)) / 1e6));
}

std::string composite_header_text(const CompositeConfig& e, std::size_t index, std::span<const RoleCandidate> candidates) {
  // Unnamed composites are counted from one, so index 0 is shown as "Composite #1".
  return join(is_blank(e.name) ? fmt::format("Composite #{}", index + 1) : *e.name,
              fmt::format("TX {} · RX {}", role_text(e.roles.tx, candidates), role_text(e.roles.rx_audio, candidates)));
}

// Draws the sections in a fixed order and edits `radios` in place. Each list is drawn before its
// add buttons are handled, so an append cannot disturb the loop over that list. Composites come
// last because they refer to the entries above.
LocalRadiosResult LocalRadiosEditor::draw(types::RadioSet& radios, const LocalRadioNames& names,
                                          std::span<const std::string> problems, const ui::FontSet* fonts) {
  bool rescan = false;
  bool cat_changed = false, usb_changed = false, composite_changed = false;

  weak_text(
      "Radios plugged into this computer, or reachable on your network by their own protocol. They appear in the "
      "Direct tab's device list alongside discovered Tamrix hardware.");
  if (ui::button("Rescan ports & audio")) rescan = true;
  ui::hover_text("Re-read the serial ports and sound cards this computer has now");

  if (!problems.empty()) {
    const ui::theme::Color c = ui::theme::theme_palette().light_red_text;
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f));
    // Wrapped: a problem is a sentence or two, far wider than the editor.
    ImGui::PushTextWrapPos(0.0f);
    for (const std::string& p : problems) ui::text(fmt::format("Composite: {}", p));
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }

  // ---- CAT ----
  ImGui::Separator();
  heading("Transceivers (CAT)", fonts);
  cat_changed |= section_list(
      radios.traditional, "tamrix_local_cat", LocalRadioSection::Cat, *this, true, fonts,
      [](const TraditionalConfig& e, std::size_t) { return cat_header_text(e); },
      [&](TraditionalConfig& e, std::size_t i) { return cat_body(e, i, names, typed_port); });
  // Every new entry gets its id now and keeps it: its settings stay its own whatever port or
  // name it is given later.
  if (ui::button("Add a rig on a cable")) {
    TraditionalConfig e;
    e.radio = "ic7300";
    if (!names.serial_ports.empty()) e.port = names.serial_ports.front();
    // The suggested id is derived from the radio and port just set, so this follows those lines,
    // and it must precede the move of `e`.
    e.id = devices::unused_entry_id(devices::traditional_entry_id(e), radios);
    appended(radios.traditional, std::move(e), LocalRadioSection::Cat, *this);
    cat_changed = true;
  }
  ImGui::SameLine();
  if (ui::button("Add an Icom on the network")) {
    TraditionalConfig e;
    // Empty rather than absent: this is what marks the entry as a network one before an address is
    // typed.
    e.host = std::string();
    e.control_port = kDefaultControlPort;
    e.id = devices::unused_entry_id("icom-lan", radios);
    appended(radios.traditional, std::move(e), LocalRadioSection::Cat, *this);
    cat_changed = true;
  }

  // ---- USB ----
  ImGui::Separator();
  heading("SDR hardware (USB)", fonts);
  usb_changed |= section_list(
      radios.rtl, "tamrix_local_rtl", LocalRadioSection::Rtl, *this, false, fonts,
      [](const RtlConfig& e, std::size_t) { return rtl_header_text(e); },
      [](RtlConfig& e, std::size_t i) { return rtl_body(e, i); });
  usb_changed |= section_list(
      radios.flex1500, "tamrix_local_flex", LocalRadioSection::Flex, *this, false, fonts,
      [](const Flex1500Config& e, std::size_t) { return flex_header_text(e); },
      [](Flex1500Config& e, std::size_t i) { return flex_body(e, i); });
  if (ui::button("Add an RTL-SDR")) {
    RtlConfig e;
    e.id = devices::unused_entry_id(devices::rtl_entry_id(e), radios);
    appended(radios.rtl, std::move(e), LocalRadioSection::Rtl, *this);
    usb_changed = true;
  }
  // The button is offered only while no FLEX-1500 is listed. The test follows the drawing of the
  // list, so removing the entry brings the button back in the same frame.
  if (radios.flex1500.empty()) {
    ImGui::SameLine();
    if (ui::button("Add a FLEX-1500")) {
      Flex1500Config e;
      e.id = devices::unused_entry_id(devices::flex1500_entry_id(e), radios);
      appended(radios.flex1500, std::move(e), LocalRadioSection::Flex, *this);
      usb_changed = true;
    }
  }

  // ---- composite ----
  ImGui::Separator();
  heading("Composite radios", fonts);
  weak_text(
      "One radio built from two: transmit on a transceiver while a separate receiver supplies the audio and the "
      "panadapter. Add the parts above first — a composite only references radios that already exist.");
  // Built after the sections above, so ports, names and removals from this frame already count.
  // The lambdas and bodies below borrow this vector, so it must outlive their calls.
  const std::vector<RoleCandidate> candidates = role_candidates(radios);
  // Without candidates the composite list is not drawn, but stored composites remain in `radios`
  // untouched.
  if (candidates.empty()) {
    weak_text("No radios configured yet to combine.");
  } else {
    composite_changed |= section_list(
        radios.composite, "tamrix_local_composite", LocalRadioSection::Composite, *this, false, fonts,
        [&](const CompositeConfig& e, std::size_t i) { return composite_header_text(e, i, candidates); },
        [&](CompositeConfig& e, std::size_t i) { return composite_body(e, i, candidates); });
    if (ui::button("Add a composite radio")) {
      CompositeConfig e;
      // The first radio that can transmit takes the TX role. With only RTL receivers present none
      // matches and the role stays absent, shown as "(unset)" in the header.
      for (const RoleCandidate& c : candidates)
        if (c.can_transmit) {
          e.roles.tx = c.id;
          break;
        }
      // front() is valid because this branch has at least one candidate. With one rig and one RTL
      // receiver, audio and panadapter both start on the rig, and the user then picks the
      // receiver.
      e.roles.rx_audio = candidates.front().id;
      e.roles.spectrum = candidates.front().id;
      appended(radios.composite, std::move(e), LocalRadioSection::Composite, *this);
      composite_changed = true;
    }
  }

  const bool changed = cat_changed || usb_changed || composite_changed;
  // Packs two flags into the result: 1 for a change, 2 for a rescan request, 3 when both happen in
  // one frame.
  return static_cast<LocalRadiosResult>((changed ? 1 : 0) | (rescan ? 2 : 0));
}

}  // namespace tamrix::gui
