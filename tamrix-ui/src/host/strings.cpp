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
    // Key-bindings window (action labels come from the key bindings; those with symbols here).
    "⌨ Keybindings",
    "Dedicated MIDI interface for keybindings — leave as None to share the CW keyer's device. "
    "Move a fader/turn an encoder while assigning a slider action; press a key or button for the rest.",
    "Assigning {} → {}: {}",
    "Move a MIDI fader or turn an encoder…",
    "Press a key, or press a MIDI button/note… (Esc to cancel)",
    "Moved binding off “{}” ({})",
    "—",
    "×",
    "↺",
    "Swap VFO A↔B",
    "Equalize VFO A→B",
    "MIDI CC 7 ch1 · Fader",
    // Settings window and band editor.
    "⌨ Keybindings… 📻 Bands… 📻 Band editor ➕ Add band 🗑 ↑ ↓ ↺ ▸ α µ-law – — Waiting… name…",
    // Control bar.
    "A↔B",
    "Dual Watch — hear VFO A in the left ear and VFO B in the right. Both VFOs must be within the same "
    "receiver passband.",
    "Swipe: Slow · 1 Hz",
    "Swipe: Fast · step",
    // TX auto-tune results, and messages of the radio's components that reach the window.
    "σ ≤ ≥ ≫",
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
