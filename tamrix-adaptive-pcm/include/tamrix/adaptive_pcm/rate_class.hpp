#pragma once
// The seven adaptive-PCM rate classes and the choice of a class from a passband.
#include <array>
#include <cstdint>

namespace tamrix::adaptive_pcm {

// Indexed by the class byte that travels on the wire.
inline constexpr std::array<std::uint32_t, 7> RATE_CLASS_HZ{1500, 2000, 3000, 4000, 6000, 8000, 12000};
inline constexpr std::uint8_t kMaxRateClass = 6;
// Every class brings its samples up to (or down from) this rate.
inline constexpr std::uint32_t kFastRateHz = 48000;

// A class byte above the table reads as the last class.
constexpr std::uint32_t rate_for_class(std::uint8_t rate_class) noexcept {
  return RATE_CLASS_HZ[rate_class > kMaxRateClass ? kMaxRateClass : rate_class];
}
// 48000 / rate: 32, 24, 16, 12, 8, 6, 4.
constexpr std::uint32_t factor_for_class(std::uint8_t rate_class) noexcept {
  return kFastRateHz / rate_for_class(rate_class);
}

struct RateChoice {
  std::uint8_t rate_class = 0;
  double rate_hz = 0.0;
  friend bool operator==(const RateChoice&, const RateChoice&) = default;
};

// The smallest class whose rate covers the passband (modes numbered LSB 0 .. WFM 13; CWL 3
// and CWU 4 need the pitch plus half the filter width), with a 10 % margin.
RateChoice choose_rate_class(std::uint8_t mode, double low_hz, double high_hz, double cw_pitch_hz);

}  // namespace tamrix::adaptive_pcm
