#pragma once
// The operating modes as the chains number them (one byte, 0..13), and the settings the
// demodulator shares with the receive state.
#include <cstdint>

namespace tamrix::dsp {

namespace mode {
inline constexpr std::uint8_t LSB = 0;
inline constexpr std::uint8_t USB = 1;
inline constexpr std::uint8_t DSB = 2;
inline constexpr std::uint8_t CWL = 3;
inline constexpr std::uint8_t CWU = 4;
inline constexpr std::uint8_t FM = 5;
inline constexpr std::uint8_t AM = 6;
inline constexpr std::uint8_t SAM = 7;
inline constexpr std::uint8_t DIGL = 8;
inline constexpr std::uint8_t DIGU = 9;
inline constexpr std::uint8_t DRM = 10;
inline constexpr std::uint8_t SPEC = 11;
inline constexpr std::uint8_t TUNE = 12;
inline constexpr std::uint8_t WFM = 13;
inline constexpr std::uint8_t kCount = 14;
}  // namespace mode

// FM de-emphasis, with the numbering of the shared setting: Off (flat), 50 us, 75 us.
enum class Deemphasis : std::uint8_t { Off = 0, Us50 = 1, Us75 = 2 };

// The wide-FM path's own de-emphasis coding.
namespace wfm_deemphasis {
inline constexpr std::uint8_t kUs50 = 0;
inline constexpr std::uint8_t kUs75 = 1;
inline constexpr std::uint8_t kOff = 2;
// Us50 -> 0, Us75 -> 1, Off -> 2.
constexpr std::uint8_t code_for(Deemphasis d) noexcept {
  switch (d) {
    case Deemphasis::Us50: return kUs50;
    case Deemphasis::Us75: return kUs75;
    case Deemphasis::Off: break;
  }
  return kOff;
}
}  // namespace wfm_deemphasis

}  // namespace tamrix::dsp
