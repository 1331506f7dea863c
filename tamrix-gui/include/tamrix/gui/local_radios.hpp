#pragma once
// The editor of the radios on this computer: CAT transceivers on a cable or on the network,
// RTL-SDR dongles, the FLEX-1500 and composite radios, edited in place in the settings' radio
// set. It is drawn inside the connection panel's "Radios on this computer" header; the panel
// rebuilds the registry and saves when the list changed, and re-reads ports and sound cards on
// a rescan. UI thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/types/radio_set.hpp"

namespace tamrix::ui {
class FontSet;
}

namespace tamrix::gui {

// What one frame of the editor asks of its opener. The two requests are bits: a frame in which
// an entry changed and "Rescan" was clicked asks for both, so that neither click is lost.
enum class LocalRadiosResult : std::uint8_t { Nothing = 0, Changed = 1, Rescan = 2, ChangedAndRescan = 3 };
inline bool list_changed(LocalRadiosResult r) noexcept { return (static_cast<std::uint8_t>(r) & 1) != 0; }
inline bool rescan_asked(LocalRadiosResult r) noexcept { return (static_cast<std::uint8_t>(r) & 2) != 0; }

// The section an entry header belongs to.
enum class LocalRadioSection : std::uint8_t { Cat = 0, Rtl = 1, Flex = 2, Composite = 3, None = 4 };

// A radio a composite role may name.
struct RoleCandidate {
  std::string id;
  std::string name;
  bool can_transmit = false;
  friend bool operator==(const RoleCandidate&, const RoleCandidate&) = default;
};

// The names seen at the last refresh of the device lists.
struct LocalRadioNames {
  std::span<const std::string> serial_ports;
  std::span<const std::string> audio_inputs;
  std::span<const std::string> audio_outputs;
};

// A serial port path the operator types beside the list of ports (a pseudo-terminal, a
// Bluetooth port, any port udev does not list), and why it was refused.
struct TypedPort {
  std::size_t entry = 0;  // the CAT entry it is typed into
  std::string text;
  std::optional<std::string> problem;
};

struct LocalRadiosEditor {
  // A one-shot request to show a just-added entry's header open in the next frame.
  LocalRadioSection open_section = LocalRadioSection::None;
  std::size_t open_index = 0;
  TypedPort typed_port;

  // Draws the editor into the current window and edits `radios` in place. `problems` are the
  // registry's texts about the composites it rejected at its last build.
  LocalRadiosResult draw(types::RadioSet& radios, const LocalRadioNames& names, std::span<const std::string> problems,
                         const ui::FontSet* fonts = nullptr);
};

// CAT entries that name a port or host, then every RTL-SDR; never the FLEX-1500.
std::vector<RoleCandidate> role_candidates(const types::RadioSet& radios);

// Header texts: the display name and, after three spaces, the detail.
std::string cat_header_text(const types::TraditionalConfig& entry);
std::string rtl_header_text(const types::RtlConfig& entry);
std::string flex_header_text(const types::Flex1500Config& entry);
std::string composite_header_text(const types::CompositeConfig& entry, std::size_t index,
                                  std::span<const RoleCandidate> candidates);

// Why `path` cannot be a serial port (it does not exist, or is not a character device); none when
// it can be opened as one.
std::optional<std::string> serial_port_path_problem(std::string_view path);

// Absent, or white space only (Unicode white space included).
bool is_blank(std::string_view text);
bool is_blank(const std::optional<std::string>& text);

}  // namespace tamrix::gui
