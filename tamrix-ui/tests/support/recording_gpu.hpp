/*
 * Stands where the renderer's GPU would and appends a copy of each write to a list for its kind,
 * so a test can run the frame logic and then inspect what was sent. Order is kept within a list
 * but not between lists.
 */
#pragma once
// A SpectrumGpu that records every write, for tests of the frame logic without a display.
#include <cstring>
#include <vector>

#include "tamrix/ui/spectrum/renderer.hpp"

namespace tamrix::ui::testing {

class RecordingGpu final : public spectrum::SpectrumGpu {
 public:
  struct Row {
    std::uint32_t row;
    std::vector<float> levels;  // all 2048
  };
  std::vector<Row> rows;
  std::vector<std::vector<float>> traces;
  std::vector<std::vector<std::byte>> palettes;
  std::vector<spectrum::Params> params;

  void write_waterfall_row(std::uint32_t row, std::span<const float, spectrum::kTextureColumns> levels) override {
    // The levels are copied because a span does not own its data; repeated writes to one row each
    // add an entry.
    rows.push_back({row, {levels.begin(), levels.end()}});
  }
  void write_spectrum(std::span<const float> levels) override { traces.emplace_back(levels.begin(), levels.end()); }
  void write_palette(std::span<const std::byte, tamrix::spectrum::kPaletteUniformBytes> block) override {
    palettes.emplace_back(block.begin(), block.end());
  }
  void write_params(std::span<const std::byte, sizeof(spectrum::Params)> block) override {
    spectrum::Params p;
    // Copying the bytes gives a properly aligned Params, which a byte span does not promise.
    std::memcpy(&p, block.data(), sizeof p);
    params.push_back(p);
  }
};

}  // namespace tamrix::ui::testing
