#pragma once
// One spectrum frame as the radio's spectrum queues carry it.
#include <cstdint>
#include <vector>

namespace tamrix::radio {

struct SpectrumFrame {
  std::vector<float> bins;      // dB, lowest frequency first, DC at N/2
  std::uint64_t center_hz = 0;  // 0 for an audio spectrum
  std::uint64_t reserved = 0;
  std::uint32_t span_hz = 0;
};

}  // namespace tamrix::radio
