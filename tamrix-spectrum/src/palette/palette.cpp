/*
 * Holds the colour tables as compile-time constants and serves them in two ways: as a colour
 * computed on the CPU and as a block of bytes for the renderer. Both work from the same stops, so
 * the two agree only while the tables keep their rules. Nothing here allocates or changes shared
 * state.
 */
#include "tamrix/spectrum/palette.hpp"

#include <cmath>
#include <cstring>

namespace tamrix::spectrum {

namespace {

// In every table positions must rise, because the segment search walks them in order, and the
// count must fit kPaletteSlots, because the uniform copy does not check it.
constexpr PaletteStop kClassic[] = {
    {0.0f, 0.1f, 0.1f, 0.35f},     {0.15f, 0.0f, 0.235f, 0.588f}, {0.3f, 0.0f, 0.549f, 0.784f},
    {0.45f, 0.0f, 0.784f, 0.627f}, {0.55f, 0.196f, 0.863f, 0.0f}, {0.7f, 0.941f, 0.902f, 0.0f},
    {0.82f, 1.0f, 0.471f, 0.0f},   {0.92f, 1.0f, 0.157f, 0.157f}, {1.0f, 1.0f, 0.784f, 1.0f},
};
constexpr PaletteStop kSunrise[] = {
    {0.0f, 0.251f, 0.059f, 0.251f}, {0.2f, 0.451f, 0.059f, 0.251f}, {0.4f, 0.667f, 0.11f, 0.078f},
    {0.6f, 0.863f, 0.353f, 0.039f}, {0.78f, 1.0f, 0.608f, 0.0f},    {0.9f, 1.0f, 0.843f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
};
constexpr PaletteStop kCoolBlue[] = {
    {0.0f, 0.059f, 0.157f, 0.392f}, {0.2f, 0.078f, 0.275f, 0.588f}, {0.4f, 0.118f, 0.431f, 0.784f},
    {0.6f, 0.196f, 0.667f, 1.0f},   {0.8f, 0.353f, 1.0f, 1.0f},     {1.0f, 1.0f, 1.0f, 1.0f},
};
constexpr PaletteStop kGrayscale[] = {
    {0.0f, 0.2f, 0.2f, 0.2f},
    {1.0f, 1.0f, 1.0f, 1.0f},
};
constexpr PaletteStop kViridis[] = {
    {0.0f, 0.267f, 0.004f, 0.329f},  {0.25f, 0.193f, 0.408f, 0.557f}, {0.55f, 0.208f, 0.718f, 0.475f},
    {0.78f, 0.565f, 0.843f, 0.263f}, {1.0f, 0.992f, 0.906f, 0.145f},
};
constexpr PaletteStop kVolcano[] = {
    {0.0f, 0.2f, 0.059f, 0.275f},  {0.1f, 0.314f, 0.059f, 0.314f}, {0.25f, 0.51f, 0.078f, 0.2f},
    {0.4f, 0.706f, 0.118f, 0.02f}, {0.55f, 0.902f, 0.235f, 0.0f},  {0.68f, 1.0f, 0.51f, 0.0f},
    {0.8f, 1.0f, 0.745f, 0.059f},  {0.9f, 1.0f, 0.902f, 0.431f},   {1.0f, 1.0f, 1.0f, 1.0f},
};
constexpr PaletteStop kBlueOrange[] = {
    {0.0f, 0.157f, 0.275f, 0.471f},  {0.18f, 0.196f, 0.392f, 0.627f}, {0.34f, 0.255f, 0.549f, 0.757f},
    {0.48f, 0.4f, 0.667f, 0.843f},   {0.62f, 0.706f, 0.82f, 0.863f},  {0.76f, 0.941f, 0.784f, 0.549f},
    {0.88f, 0.961f, 0.588f, 0.157f}, {1.0f, 1.0f, 0.4f, 0.0f},
};

// Indexed by the palette's code.
constexpr std::span<const PaletteStop> kTables[kPaletteCount] = {
    kClassic, kSunrise, kCoolBlue, kGrayscale, kViridis, kVolcano, kBlueOrange,
};

}  // namespace

std::span<const PaletteStop> palette_stops(WaterfallPalette palette) noexcept {
  // A negative code would turn into a huge index here, so the single upper comparison covers it
  // too.
  const auto i = static_cast<std::size_t>(palette);
  return i < kPaletteCount ? kTables[i] : kTables[0];
}

PaletteColor palette_interp(std::span<const PaletteStop> stops, float t) noexcept {
  const std::size_t n = stops.size();
  if (n < 2) return {0.0f, 0.0f, 0.0f};
  t = std::isnan(t) ? 0.0f : (t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t));
  // Stopping at n - 2 keeps stops[i + 1] valid. A level equal to a stop's position stays in the
  // segment below it, with f = 1.
  std::size_t i = 0;
  while (i < n - 2 && t > stops[i + 1].pos) ++i;
  const PaletteStop& a = stops[i];
  const PaletteStop& b = stops[i + 1];
  const float d = b.pos - a.pos;
  float f = 0.0f;
  // Two stops at one position would divide by zero; f then stays 0 and gives the lower stop's
  // colour.
  if (d > 0.0f) {
    f = (t - a.pos) / d;
    f = f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
  }
  // Grayscale at t = 0.5 gives 0.2 + 0.8 * 0.5 = 0.6 per channel.
  return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

std::uint32_t write_palette_uniform(WaterfallPalette palette, std::span<std::byte, kPaletteUniformBytes> out) noexcept {
  const auto stops = palette_stops(palette);
  // Clearing first leaves no old stops behind a shorter palette: Classic's nine fill 144 bytes,
  // and the other 112 stay zero.
  std::memset(out.data(), 0, out.size());
  std::memcpy(out.data(), stops.data(), stops.size_bytes());
  return static_cast<std::uint32_t>(stops.size());
}

}  // namespace tamrix::spectrum
