/*
 * Holds the GLSL that turns uploaded dB levels into the trace and the waterfall. A vertex stage
 * covers the viewport, and each fragment stage is the common source followed by one main. The
 * common part scales a level to 0..1 between db_min and db_max, looks that up between palette
 * stops, then applies gamma. The uniform blocks are std140, so their field order must match the
 * bytes the CPU uploads.
 */
#pragma once
// The spectrum and waterfall shaders (GLSL 330). Levels are in dB; colours come from the
// palette stops and gamma, so nothing on the CPU is redrawn when they change.

namespace tamrix::ui::spectrum::shaders {

// The corners come from gl_VertexID, so no vertex attributes are read.
inline constexpr const char* kVertex = R"(#version 330 core
out vec2 v_uv;
// Four vertices as a strip; uv (0, 0) is the top-left corner.
const vec2 kPos[4] = vec2[4](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, 1.0));
const vec2 kUv[4] = vec2[4](vec2(0.0, 1.0), vec2(1.0, 1.0), vec2(0.0, 0.0), vec2(1.0, 0.0));
void main() {
  gl_Position = vec4(kPos[gl_VertexID], 0.0, 1.0);
  v_uv = kUv[gl_VertexID];
}
)";

// Shared by both fragment stages; each stage's source is this followed by its own main.
inline constexpr const char* kFragmentCommon = R"(#version 330 core
struct PaletteStop { float pos; float r; float g; float b; };
layout(std140) uniform PaletteBlock { PaletteStop pal[16]; };
layout(std140) uniform ParamsBlock {
  uint num_bins; uint num_rows; uint current_row; float db_min;
  float db_max; uint num_stops; uint num_cols; float gamma;
  float bg_r; float bg_g; float bg_b; float wf_r;
  float wf_g; float wf_b; float _pad0; float _pad1;
} p;
uniform sampler2D waterfall_tex;
uniform sampler2D spectrum_tex;
in vec2 v_uv;
out vec4 out_color;

vec3 palette_interp(float t) {
  uint n = min(p.num_stops, 16u);
  if (n < 2u) return vec3(0.0);
  if (isnan(t)) t = 0.0;
  t = clamp(t, 0.0, 1.0);
  uint i = 0u;
  while (i < n - 2u && t > pal[i + 1u].pos) i++;
  PaletteStop a = pal[i];
  PaletteStop b = pal[i + 1u];
  float d = b.pos - a.pos;
  float f = d > 0.0 ? clamp((t - a.pos) / d, 0.0, 1.0) : 0.0;
  return vec3(a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f);
}

float level_t(float level) {
  float range = p.db_max - p.db_min;
  return range > 0.0 ? clamp((level - p.db_min) / range, 0.0, 1.0) : 0.0;
}

vec3 shade(float t) { return pow(palette_interp(t), vec3(p.gamma)); }
)";

// The newest row is at the top. With num_rows 4 and current_row 1, age 0 reads row (1 + 3 - 0) % 4
// = 0, the last one written, and age 3 reads row 1, the oldest. Adding num_rows before subtracting
// age keeps the unsigned value from wrapping.
inline constexpr const char* kWaterfall = R"(
void main() {
  vec4 bg = vec4(p.wf_r, p.wf_g, p.wf_b, 1.0);
  if (p.num_bins == 0u || p.num_rows == 0u) { out_color = bg; return; }
  uint column = min(uint(clamp(v_uv.x, 0.0, 1.0) * float(p.num_bins - 1u)), p.num_cols - 1u);
  uint age = uint(clamp(v_uv.y, 0.0, 1.0) * float(p.num_rows - 1u));
  uint row = (p.current_row + p.num_rows - 1u - age) % p.num_rows;
  float level = texelFetch(waterfall_tex, ivec2(int(column), int(row)), 0).r;
  // Real levels are negative; the zeroed texture marks cells never written.
  if (level >= 0.0) { out_color = bg; return; }
  out_color = vec4(shade(level_t(level)), 1.0);
}
)";

// Levels are interpolated between neighbouring bins: with 5 bins, x = 0.6 gives fx = 2.4, which is
// 0.6 of bin 2 plus 0.4 of bin 3. Since uv.y grows downwards, the line sits at 1 - t. Above it is
// background, and below it the fill fades from alpha 0.7 at the line to 0 at the bottom edge.
inline constexpr const char* kSpectrum = R"(
const float LINE_W = 0.003;
void main() {
  vec4 bg = vec4(p.bg_r, p.bg_g, p.bg_b, 1.0);
  if (p.num_bins == 0u) { out_color = bg; return; }
  float fx = clamp(v_uv.x, 0.0, 1.0) * float(p.num_bins - 1u);
  uint b0 = min(uint(fx), p.num_bins - 1u);
  float frac = fx - float(b0);
  uint b1 = min(b0 + 1u, p.num_bins - 1u);
  float level = mix(texelFetch(spectrum_tex, ivec2(int(b0), 0), 0).r, texelFetch(spectrum_tex, ivec2(int(b1), 0), 0).r, frac);
  float t = level_t(level);
  if (isnan(t)) t = 0.0;
  float y_sig = 1.0 - t;
  if (v_uv.y < y_sig - LINE_W) { out_color = bg; return; }
  vec3 c = shade(t);
  if (v_uv.y <= y_sig + LINE_W) { out_color = vec4(c, 1.0); return; }
  float depth = (v_uv.y - y_sig) / max(1.0 - y_sig, 0.001);
  out_color = vec4(c, 0.7 * (1.0 - depth));
}
)";

}  // namespace tamrix::ui::spectrum::shaders
