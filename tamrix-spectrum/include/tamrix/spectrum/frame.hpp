#pragma once
// The spectrum record every radio kind and the remote session hand to the window.
#include <cstdint>
#include <vector>

namespace tamrix::spectrum {

struct SpectrumFrame {
  // dB per bin, lowest frequency first; for an even size N, element N/2 is the centre (DC).
  std::vector<float> bins;
  std::uint64_t center_hz = 0;  // radio frequency at the DC bin; 0 for an audio spectrum
  std::uint64_t reserved = 0;   // always 0, read by nobody
  std::uint32_t span_hz = 0;    // view width, equal to the input sample rate

  friend bool operator==(const SpectrumFrame&, const SpectrumFrame&) = default;
};

}  // namespace tamrix::spectrum
