#pragma once
// One control per keyer setting, drawn on a KeyerConfig in place and reporting whether the field
// changed. The side panel's keyer tabs and the settings window's keyer section draw the same
// controls, so both always edit one configuration by the same rules (ranges clamped on change).
#include <cstdint>
#include <string_view>

#include "tamrix/types/keyer.hpp"

namespace tamrix::ui::side_panel::keyer_fields {

using types::KeyerConfig;
using types::KeyerMode;

// The stored name (the closed combo shows it).
std::string_view mode_name(KeyerMode mode) noexcept;

inline constexpr std::string_view kIambicTimingHint =
    "Iambic-B completion timing: how far into an element the opposite paddle must still be held to add a "
    "completion element. Lower % = hold longer (fewer trailing elements); higher % = completes more readily. A "
    "squeeze let go before this point sends no phantom trailing element.";

// The value rules, applied to what a slider or a typed value gives.
std::uint8_t clamp_speed_wpm(int wpm) noexcept;            // 5..60
std::uint8_t clamp_weight(int percent) noexcept;           // 25..75
std::uint8_t clamp_iambic_timing(int percent) noexcept;    // 0..100
std::uint32_t clamp_hang_time_ms(int ms) noexcept;         // 50..1000
float clamp_sidetone_volume(float volume) noexcept;        // 0..1 (NaN: 0)
std::int32_t clamp_sidetone_delay_ms(int ms) noexcept;     // -20..20
// Whether the mode uses the iambic-B completion timing.
bool uses_iambic_timing(KeyerMode mode) noexcept;

// Each draws one widget with the given id ("##…") and returns true when the field changed; the
// format is the window's own (the side panel's by default).
bool mode_combo(KeyerConfig& config, std::string_view id);
bool speed_slider(KeyerConfig& config, std::string_view id, const char* format = "%d WPM");
bool weight_slider(KeyerConfig& config, std::string_view id, const char* format = "%d%%");
bool iambic_timing_slider(KeyerConfig& config, std::string_view id, const char* format = "%d%%");
bool hang_time_slider(KeyerConfig& config, std::string_view id, const char* format = "%d ms");
bool sidetone_volume_slider(KeyerConfig& config, std::string_view id, const char* format = "%.2f");
bool sidetone_delay_slider(KeyerConfig& config, std::string_view id, const char* format = "%d ms");
bool auto_spacing_checkbox(KeyerConfig& config, std::string_view label);
bool reverse_paddles_checkbox(KeyerConfig& config, std::string_view label);

}  // namespace tamrix::ui::side_panel::keyer_fields
