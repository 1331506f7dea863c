#pragma once
// The band editor: every band of the table as one grid row (switch, name, edges, default
// frequency and mode, reorder, remove) and "➕ Add band". It edits the table in place and tells
// the caller when an edit was committed, so that the caller saves the settings.
#include <cstdint>
#include <string>
#include <string_view>

#include <imgui.h>

#include "tamrix/types/band.hpp"

namespace tamrix::ui {
class FontSet;
}

namespace tamrix::ui::band_editor {

inline constexpr std::string_view kBandEditorTitle = "📻 Band editor";

// The id of a band added to the table: "custom-N" with the first N from count + 1 up that no
// band uses.
std::string next_custom_id(const types::BandTable& table);
// Hz of a MHz entry: rounded to the nearest Hz, within 0..6000 MHz.
std::uint64_t hz_from_mhz(double mhz);

// The window's contents; true when an edit was committed in this frame.
bool band_editor_body(types::BandTable& table, const FontSet* fonts = nullptr);
// The whole window for a screen of `screen` points; `open` turns false when it is closed.
bool band_editor_window(bool& open, ImVec2 screen, types::BandTable& table, const FontSet* fonts = nullptr);

}  // namespace tamrix::ui::band_editor
