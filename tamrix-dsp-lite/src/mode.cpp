#include "tamrix/dsp_lite/mode.hpp"

#include <algorithm>

namespace tamrix::dsp_lite {

Passband lite_passband_for_mode(Mode mode) noexcept {
  switch (mode) {
    case Mode::LSB:
    case Mode::DIGL: return {-2850.0f, -150.0f};
    case Mode::USB:
    case Mode::DIGU: return {150.0f, 2850.0f};
    case Mode::DSB: return {-2850.0f, 2850.0f};
    case Mode::CWL:
    case Mode::CWU: return {-400.0f, 400.0f};
    case Mode::FM: return {-8000.0f, 8000.0f};
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM:
    case Mode::TUNE: return {-5000.0f, 5000.0f};
    case Mode::SPEC: return {-24000.0f, 24000.0f};
    case Mode::WFM: return {-110000.0f, 110000.0f};
  }
  return {150.0f, 2850.0f};
}

float lite_tx_edge_for_mode(Mode mode) noexcept {
  switch (mode) {
    case Mode::LSB:
    case Mode::USB:
    case Mode::DSB:
    case Mode::DIGL:
    case Mode::DIGU: return 2850.0f;
    case Mode::CWL:
    case Mode::CWU: return 400.0f;
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM:
    case Mode::TUNE: return 5000.0f;
    case Mode::FM: return 8000.0f;
    case Mode::SPEC: return 24000.0f;
    case Mode::WFM: return 110000.0f;
  }
  return 2850.0f;
}

std::uint32_t clamp_lite_taps(std::uint64_t taps) noexcept {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(taps, 1, kMaxLiteTaps));
}

}  // namespace tamrix::dsp_lite
