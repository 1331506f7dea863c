/*
 * Feeds the spectrum display's GPU side: waterfall rows go into a ring of texture rows, and a
 * paint uploads the trace together with its parameter block. One mutex guards the ring position,
 * the row buffer and the stop count, so a paint cannot see a row half advanced. The stop count
 * comes from set_palette and is passed on by later paints.
 */
#include "tamrix/ui/spectrum/renderer.hpp"

#include <algorithm>
#include <cstring>

namespace tamrix::ui::spectrum {

std::array<std::byte, sizeof(Params)> params_bytes(const Params& p) noexcept {
  std::array<std::byte, sizeof(Params)> out{};
  std::memcpy(out.data(), &p, sizeof p);
  return out;
}

GpuSpectrumRenderer::GpuSpectrumRenderer(std::shared_ptr<SpectrumGpu> gpu) : gpu_(std::move(gpu)) {}

void GpuSpectrumRenderer::upload_row(std::span<const float> levels) {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min<std::size_t>(levels.size(), kTextureColumns);
  std::copy_n(levels.begin(), n, row_.begin());
  // The buffer is reused, so a short row must clear the tail a longer one left. Zero is also what
  // the waterfall shader paints as background.
  std::fill(row_.begin() + static_cast<std::ptrdiff_t>(n), row_.end(), 0.0f);
  gpu_->write_waterfall_row(current_row_, row_);
  // This names the next row to write, so the newest row is the one before it.
  current_row_ = (current_row_ + 1) % kWaterfallRows;
}

void GpuSpectrumRenderer::set_palette(WaterfallPalette palette) {
  std::lock_guard lock(mutex_);
  std::array<std::byte, tamrix::spectrum::kPaletteUniformBytes> block;
  num_stops_ = tamrix::spectrum::write_palette_uniform(palette, block);
  gpu_->write_palette(block);
}

void GpuSpectrumRenderer::write_paint(std::span<const float> trace, Params params) {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min<std::size_t>(trace.size(), kTextureColumns);
  if (n > 0) gpu_->write_spectrum(trace.first(n));
  // Whatever the caller put in these three fields is replaced. An empty trace gives num_bins 0,
  // and the shaders then paint only background.
  params.num_bins = static_cast<std::uint32_t>(n);
  params.current_row = current_row_;
  params.num_stops = num_stops_;
  gpu_->write_params(params_bytes(params));
}

std::uint32_t GpuSpectrumRenderer::current_row() const {
  std::lock_guard lock(mutex_);
  return current_row_;
}

std::uint32_t GpuSpectrumRenderer::num_stops() const {
  std::lock_guard lock(mutex_);
  return num_stops_;
}

}  // namespace tamrix::ui::spectrum
