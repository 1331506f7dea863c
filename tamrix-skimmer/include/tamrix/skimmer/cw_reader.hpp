#pragma once
// The CW reader's record: the tone-detector state of the front end (run by the window on the
// receive audio), the signals it tracks, each with its decoder, and the text pieces of a frame.
// The detector and tracking steps belong to the front end; this holds the state they share and
// the two operations every front end needs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/skimmer/cw_decoder.hpp"
#include "tamrix/types/keyer.hpp"

namespace tamrix::skimmer {

struct CwBin {
  double coeff = 0;     // 2·cos(2π·f/rate)
  float freq_hz = 0;
  float floor = 1e-9f;  // slow noise floor of this bin's magnitude
};

struct CwCandidate {
  std::size_t bin = 0;
  std::uint32_t count = 0;
};

struct CwChannel {
  CwDecoder decoder;
  std::string pending;  // text decoded before the channel locked
  std::size_t bin = 0;
  std::uint32_t missed = 0;
  float peak = 0;        // its bin's magnitude, held and decaying slowly: how strong the signal is
  std::uint16_t id = 0;  // tone frequency in Hz
  bool locked = false;
};

// One piece of decoded text of a signal, with the speed it was read at.
struct CwTextPiece {
  std::string text;
  std::uint16_t id = 0;
  std::uint8_t wpm = 0;
};

struct CwReader {
  static constexpr std::size_t kWindow = 512;
  static constexpr std::size_t kBins = 17;
  static constexpr float kFirstBinHz = 250, kBinStepHz = 50;
  static constexpr std::size_t kMaxCandidates = 32;
  static constexpr std::size_t kMaxChannels = 3;
  static constexpr float kFloorStart = 1e-9f;

  explicit CwReader(const types::CwReaderConfig& config);

  // Back to a clean start: detector powers, ring and counters zeroed, floors back to their start
  // value, every candidate and tracked signal (with its text) dropped.
  void reset();
  // Adds text to the piece of signal `id` (its speed replaced), or a new piece at the end.
  void append_text(std::uint16_t id, std::string_view text, std::uint8_t wpm);

  std::array<float, kWindow> window{};  // Hann: 0.5 − 0.5·cos(2πi/512)
  std::array<float, kWindow> ring{};
  std::size_t write_pos = 0;
  std::size_t filled = 0;
  std::array<CwBin, kBins> bins{};
  std::array<float, kBins> mags{};
  std::vector<CwCandidate> candidates;  // at most kMaxCandidates
  std::vector<CwChannel> channels;      // at most kMaxChannels
  std::uint8_t min_wpm;
  std::uint8_t max_wpm;
  float keying_tolerance;
  std::uint32_t sample_rate = 48'000;
  std::uint32_t hop = 256;
  std::uint32_t hop_count = 0;
  float noise = 0;
  bool enabled;
  std::vector<CwTextPiece> pieces;  // text of this frame, taken by the window
};

}  // namespace tamrix::skimmer
