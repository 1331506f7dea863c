/*
 * Prepares the window, the per-bin coefficients and the noise floors for reading CW tones, puts
 * that state back to its start on reset, and gathers decoded text per signal id.
 */
#include "tamrix/skimmer/cw_reader.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tamrix::skimmer {

CwReader::CwReader(const types::CwReaderConfig& config)
    : min_wpm(config.min_wpm), max_wpm(config.max_wpm), keying_tolerance(config.keying_tolerance), enabled(config.enabled) {
  // Dividing by kWindow, not kWindow - 1, makes the Hann window periodic: it starts at 0 and peaks
  // at exactly 1 halfway.
  for (std::size_t i = 0; i < kWindow; ++i)
    window[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(kWindow)));
  for (std::size_t b = 0; b < kBins; ++b) {
    const double f = kFirstBinHz + kBinStepHz * double(b);
    bins[b] = {2 * std::cos(2 * std::numbers::pi * f / double(sample_rate)), float(f), kFloorStart};
  }
  candidates.reserve(kMaxCandidates);
  channels.reserve(kMaxChannels);
}

void CwReader::reset() {
  mags.fill(0);
  ring.fill(0);
  for (auto& b : bins) b.floor = kFloorStart;
  write_pos = filled = 0;
  hop_count = 0;
  candidates.clear();
  channels.clear();
}

// Pieces keep the order in which their ids first appeared; the latest speed replaces the earlier
// one.
void CwReader::append_text(std::uint16_t id, std::string_view text, std::uint8_t wpm) {
  auto it = std::find_if(pieces.begin(), pieces.end(), [id](const CwTextPiece& p) { return p.id == id; });
  if (it == pieces.end()) {
    pieces.push_back({std::string(text), id, wpm});
    return;
  }
  it->text.append(text);
  it->wpm = wpm;
}

}  // namespace tamrix::skimmer
