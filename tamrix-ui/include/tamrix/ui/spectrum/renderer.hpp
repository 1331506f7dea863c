#pragma once
// The GPU spectrum and waterfall renderer's shared record: a ring of 512 waterfall rows and
// one trace row of levels (dB) in two float textures, the palette stops and a 64-byte
// parameter block. Colours are made in the shader, so a palette or gamma change recolours the
// whole history and scrolling is only the ring index.
//
// The record writes through `SpectrumGpu` — the GL implementation in gl_renderer.hpp, a
// recording fake in the tests — so the frame logic above it runs without a display.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "tamrix/spectrum/palette.hpp"

namespace tamrix::ui::spectrum {

using tamrix::spectrum::WaterfallPalette;

inline constexpr std::uint32_t kTextureColumns = 2048;  // texture width, the row stride
inline constexpr std::uint32_t kWaterfallRows = 512;    // ring height
inline constexpr float kDisplayDbMin = -130.0f;
inline constexpr float kDisplayDbMax = -20.0f;

// The shader's parameter block (std140, 64 bytes).
struct Params {
  std::uint32_t num_bins = 0;  // valid trace columns, 0 = no data
  std::uint32_t num_rows = kWaterfallRows;
  std::uint32_t current_row = 0;  // next ring row to write; the newest is current_row − 1
  float db_min = kDisplayDbMin;
  float db_max = kDisplayDbMax;
  std::uint32_t num_stops = 0;
  std::uint32_t num_cols = kTextureColumns;
  float gamma = 1.0f;
  float bg_r = 0, bg_g = 0, bg_b = 0;  // spectrum backdrop, sRGB 0…1
  float wf_r = 0, wf_g = 0, wf_b = 0;  // waterfall floor (cells never written)
  float _pad0 = 0, _pad1 = 0;
};
static_assert(sizeof(Params) == 64);

std::array<std::byte, sizeof(Params)> params_bytes(const Params& p) noexcept;

class SpectrumGpu {
 public:
  virtual ~SpectrumGpu() = default;
  // One full waterfall row (8192 bytes) at ring row `row`.
  virtual void write_waterfall_row(std::uint32_t row, std::span<const float, kTextureColumns> levels) = 0;
  // The first values.size() (≤ 2048) trace columns.
  virtual void write_spectrum(std::span<const float> levels) = 0;
  virtual void write_palette(std::span<const std::byte, tamrix::spectrum::kPaletteUniformBytes> block) = 0;
  virtual void write_params(std::span<const std::byte, sizeof(Params)> block) = 0;
};

// Shared between the spectrum view, the palette switch and the paint set-up; UI thread only,
// the mutex orders their writes within a frame.
class GpuSpectrumRenderer {
 public:
  explicit GpuSpectrumRenderer(std::shared_ptr<SpectrumGpu> gpu);

  // Up to 2048 levels into the row buffer, the rest zero, written at current_row, which then
  // advances modulo 512.
  void upload_row(std::span<const float> levels);
  // The palette's stops into the uniform block; num_stops follows.
  void set_palette(WaterfallPalette palette);
  // The first min(n, 2048) trace values and the parameter block, with current_row and
  // num_stops filled in here.
  void write_paint(std::span<const float> trace, Params params);

  std::uint32_t current_row() const;
  std::uint32_t num_stops() const;
  SpectrumGpu& gpu() const noexcept { return *gpu_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SpectrumGpu> gpu_;
  std::array<float, kTextureColumns> row_{};  // [size: 2048] one waterfall row
  std::uint32_t current_row_ = 0;
  std::uint32_t num_stops_ = 9;
};

}  // namespace tamrix::ui::spectrum
