#pragma once
// Waterfall palettes: colour stops interpolated linearly over the 0…1 level axis, and the
// 256-byte uniform block the GPU renderer reads them from.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tamrix/types/enums.hpp"

namespace tamrix::spectrum {

using types::WaterfallPalette;

// Same layout as the shader's stop: 16 bytes, no padding. Colours are sRGB 0…1.
struct PaletteStop {
  float pos;
  float r;
  float g;
  float b;
  friend bool operator==(const PaletteStop&, const PaletteStop&) = default;
};
static_assert(sizeof(PaletteStop) == 16);

struct PaletteColor {
  float r;
  float g;
  float b;
  friend bool operator==(const PaletteColor&, const PaletteColor&) = default;
};

inline constexpr std::size_t kPaletteCount = 7;
inline constexpr std::size_t kPaletteSlots = 16;
inline constexpr std::size_t kPaletteUniformBytes = kPaletteSlots * sizeof(PaletteStop);  // 256

// The stops of a palette, first at 0 and last at 1; an out-of-range value gives Classic's.
std::span<const PaletteStop> palette_stops(WaterfallPalette palette) noexcept;

// The renderer's colour lookup on the CPU: t clamped to [0, 1] (NaN reads as 0), segment search
// bounded by the stop count, black with fewer than two stops.
PaletteColor palette_interp(std::span<const PaletteStop> stops, float t) noexcept;

// Writes the whole uniform block: the palette's stops in the first slots, zeros after them.
// Returns the stop count, the renderer's num_stops.
std::uint32_t write_palette_uniform(WaterfallPalette palette, std::span<std::byte, kPaletteUniformBytes> out) noexcept;

}  // namespace tamrix::spectrum
