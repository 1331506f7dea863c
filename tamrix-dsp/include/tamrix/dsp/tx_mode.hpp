/*
 * Gives each operating mode a fixed one-byte code and groups the codes with tests usable in
 * constant expressions.
 */
#pragma once
// Operating-mode codes as the transmit stages carry them (one byte, 0..13).
#include <cstdint>

namespace tamrix::dsp::mode_code {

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
// One past the highest code, so it must grow when a code is appended.
inline constexpr std::uint8_t COUNT = 14;

constexpr bool is_cw(std::uint8_t mode) noexcept { return mode == CWL || mode == CWU; }
// DIGL and DIGU count too, so codes 0, 1, 8 and 9 give true and every other value false.
constexpr bool is_ssb(std::uint8_t mode) noexcept {
  return mode == LSB || mode == USB || mode == DIGL || mode == DIGU;
}

}  // namespace tamrix::dsp::mode_code
