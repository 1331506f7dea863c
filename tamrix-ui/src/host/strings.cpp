#include "tamrix/ui/strings.hpp"

#include <algorithm>
#include <array>

#include "utf8.hpp"

namespace tamrix::ui {

namespace {

// Symbols and texts of the window. Keep to what is drawn; order does not matter.
constexpr std::string_view kStrings[] = {
    "Tamrix SDR Radio",
    // Symbols used by status pills, panels and switches.
    "⚠ 📻 ⌨ ⚙ 🌙 ☀ 🖥 ☁ ↔ • · Δ ▏ … − µ ✓",
    // Theme switch and selector.
    "Theme: Dark — click for Light",
    "Theme: Light — click for System",
    "Theme: System — click for Dark",
    "☀ Light",
    "🌙 Dark",
    "🖥 System",
    // Spectrum axis and rate.
    "{} dB",
    "{} fps",
};

}  // namespace

std::span<const std::string_view> ui_strings() noexcept { return kStrings; }

std::vector<char32_t> ui_code_points() {
  std::vector<char32_t> out;
  for (std::string_view s : kStrings) {
    for_each_code_point(s, [&](char32_t c) {
      if (c < 0x20 || c > 0x7e) out.push_back(c);
    });
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tamrix::ui
