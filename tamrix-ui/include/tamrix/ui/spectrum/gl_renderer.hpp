#pragma once
// The renderer's GL resources: "waterfall_tex" (R32F 2048 × 512 ring) and "spectrum_tex"
// (R32F 2048 × 1), read with texelFetch only; the 256-byte palette block (Classic at start) and
// the 64-byte parameter block as uniform buffers; one program per rectangle on a shared
// full-rectangle vertex stage. Made once, with the window's context current, and never remade.
#include <cstdint>
#include <memory>
#include <string>

#include <imgui.h>

#include "tamrix/base/result.hpp"
#include "tamrix/ui/spectrum/renderer.hpp"

namespace tamrix::ui::spectrum {

class GlSpectrumGpu final : public SpectrumGpu {
 public:
  static Result<std::shared_ptr<GlSpectrumGpu>, std::string> create();
  ~GlSpectrumGpu() override;

  void write_waterfall_row(std::uint32_t row, std::span<const float, kTextureColumns> levels) override;
  void write_spectrum(std::span<const float> levels) override;
  void write_palette(std::span<const std::byte, tamrix::spectrum::kPaletteUniformBytes> block) override;
  void write_params(std::span<const std::byte, sizeof(Params)> block) override;

  // Draw the four-vertex strip into the current viewport (the paint callback's rectangle).
  void paint_spectrum() const;
  void paint_waterfall() const;

  // Texture writes so far (rows and trace), for tests.
  std::uint64_t texture_uploads() const noexcept { return texture_uploads_; }

  struct Names;

 private:
  GlSpectrumGpu() = default;
  void paint(unsigned program) const;
  std::unique_ptr<Names> gl_;
  std::uint64_t texture_uploads_ = 0;
};

// The two rectangles of the panel: GL paints in the draw list that keep the resources alive.
void add_spectrum_paint(ImDrawList* list, ImVec2 min, ImVec2 max, std::shared_ptr<const GlSpectrumGpu> gpu);
void add_waterfall_paint(ImDrawList* list, ImVec2 min, ImVec2 max, std::shared_ptr<const GlSpectrumGpu> gpu);

}  // namespace tamrix::ui::spectrum
