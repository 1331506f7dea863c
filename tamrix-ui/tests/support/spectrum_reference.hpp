/*
 * Recomputes on the CPU the colour that a waterfall or spectrum pixel should have. The textures
 * and parameters sit in one SpectrumTextures, which the caller fills first. ref_waterfall and
 * ref_spectrum pick a level for (u, v), ref_level_t scales it to 0..1 and ref_shade turns that
 * into a gamma-adjusted palette colour. ref_blend then lays a translucent result over the pixel
 * already there.
 */
#pragma once
// The spectrum shaders' maths on the CPU, for comparing read-back pixels. Inputs are the
// textures as the renderer wrote them, the palette block and the parameter block; uv is the
// pixel centre inside the rectangle ((x + 0.5) / w, (y + 0.5) / h).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "tamrix/spectrum/palette.hpp"
#include "tamrix/ui/spectrum/renderer.hpp"

namespace tamrix::ui::testing {

struct RefColor {
  float r, g, b, a;
};

struct SpectrumTextures {
  std::vector<float> waterfall = std::vector<float>(spectrum::kTextureColumns * spectrum::kWaterfallRows, 0.0f);
  std::vector<float> trace = std::vector<float>(spectrum::kTextureColumns, 0.0f);
  std::array<tamrix::spectrum::PaletteStop, 16> palette{};
  spectrum::Params params;

  // Reads exactly 256 bytes whatever the span's length, so the block must hold at least that many.
  void set_palette_block(std::span<const std::byte> block) { std::memcpy(palette.data(), block.data(), 256); }
};

inline float ref_level_t(const spectrum::Params& p, float level) {
  const float range = p.db_max - p.db_min;
  // The negated test also catches a NaN range, which range <= 0 would let through.
  if (!(range > 0.0f)) return 0.0f;
  const float t = (level - p.db_min) / range;
  // clamp passes NaN on, so it is mapped to 0 first. From -120 to -20, a level of -70 gives 50 /
  // 100 = 0.5.
  return std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
}

inline RefColor ref_shade(const SpectrumTextures& s, float t, float alpha) {
  const std::uint32_t n = std::min<std::uint32_t>(s.params.num_stops, 16);
  tamrix::spectrum::PaletteColor c{0, 0, 0};
  // With fewer than two stops there is nothing to interpolate between, and the colour stays black.
  if (n >= 2) c = tamrix::spectrum::palette_interp(std::span(s.palette.data(), n), t);
  const float g = s.params.gamma;
  return {std::pow(c.r, g), std::pow(c.g, g), std::pow(c.b, g), alpha};
}

inline RefColor ref_waterfall(const SpectrumTextures& s, float u, float v) {
  const auto& p = s.params;
  const RefColor bg{p.wf_r, p.wf_g, p.wf_b, 1.0f};
  if (p.num_bins == 0) return bg;
  // The cast truncates: 1024 bins and u = 0.5 give 511.5, so column 511.
  const auto column = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::clamp(u, 0.0f, 1.0f) * static_cast<float>(p.num_bins - 1)),
                                              p.num_cols - 1);
  const auto age = static_cast<std::uint32_t>(std::clamp(v, 0.0f, 1.0f) * static_cast<float>(p.num_rows - 1));
  // Age 0 is the row just before current_row. Adding num_rows keeps the unsigned sum from
  // wrapping: with 256 rows and current_row 0, age 0 gives row 255 and age 255 gives row 0.
  const std::uint32_t row = (p.current_row + p.num_rows - 1 - age) % p.num_rows;
  const float level = s.waterfall[row * spectrum::kTextureColumns + column];
  // The texture starts out as zeros, so a level of 0 or more is taken as a row not yet written.
  if (level >= 0.0f) return bg;
  return ref_shade(s, ref_level_t(p, level), 1.0f);
}

inline RefColor ref_spectrum(const SpectrumTextures& s, float u, float v) {
  const auto& p = s.params;
  const RefColor bg{p.bg_r, p.bg_g, p.bg_b, 1.0f};
  if (p.num_bins == 0) return bg;
  const float fx = std::clamp(u, 0.0f, 1.0f) * static_cast<float>(p.num_bins - 1);
  const std::uint32_t b0 = std::min(static_cast<std::uint32_t>(fx), p.num_bins - 1);
  const float frac = fx - static_cast<float>(b0);
  // At the last bin b1 equals b0, so the interpolation stays inside the trace.
  const std::uint32_t b1 = std::min(b0 + 1, p.num_bins - 1);
  const float level = s.trace[b0] + (s.trace[b1] - s.trace[b0]) * frac;
  const float t = ref_level_t(p, level);
  const float y_sig = 1.0f - t;
  constexpr float kLineW = 0.003f;
  if (v < y_sig - kLineW) return bg;
  if (v <= y_sig + kLineW) return ref_shade(s, t, 1.0f);
  // The fill fades from alpha 0.7 at the line to 0 at the bottom: with t = 0.5 and v = 0.75, depth
  // is 0.5 and alpha 0.35. The 0.001 floor avoids dividing by zero when the signal lies on the
  // bottom edge.
  const float depth = (v - y_sig) / std::max(1.0f - y_sig, 0.001f);
  return ref_shade(s, t, 0.7f * (1.0f - depth));
}

// Source-over with the renderer's blend (colour: src·a + dst·(1 − a)), as 8-bit channels.
inline std::array<int, 4> ref_blend(RefColor src, std::array<int, 4> dst) {
  auto ch = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
  const float a = src.a;
  const float dr = static_cast<float>(dst[0]) / 255.0f, dg = static_cast<float>(dst[1]) / 255.0f, db = static_cast<float>(dst[2]) / 255.0f;
  const float da = static_cast<float>(dst[3]) / 255.0f;
  return {ch(src.r * a + dr * (1 - a)), ch(src.g * a + dg * (1 - a)), ch(src.b * a + db * (1 - a)), ch(a + da * (1 - a))};
}

}  // namespace tamrix::ui::testing
