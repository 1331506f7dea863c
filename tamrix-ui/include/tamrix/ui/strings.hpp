#pragma once
// The one table of texts the window shows. Fonts are baked ahead of time (the toolkit cannot
// add glyphs while drawing), and their glyph ranges come from this table: a new text with a
// new symbol is added here, nowhere else.
#include <span>
#include <string_view>
#include <vector>

namespace tamrix::ui {

std::span<const std::string_view> ui_strings() noexcept;

// Every code point the table uses, beyond printable ASCII, sorted and unique.
std::vector<char32_t> ui_code_points();

}  // namespace tamrix::ui
