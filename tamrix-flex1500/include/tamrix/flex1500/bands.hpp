#pragma once
// The eleven bands the FLEX-1500's calibration is kept for.
#include <array>
#include <cstdint>
#include <string_view>

namespace tamrix::flex1500 {

struct Flex1500Band {
  std::string_view name;
  std::uint64_t centre_hz;
};

inline constexpr std::size_t kBandCount = 11;

inline constexpr std::array<Flex1500Band, kBandCount> kBands = {{
    {"160m", 1'900'000},
    {"80m", 3'750'000},
    {"60m", 5'360'000},
    {"40m", 7'100'000},
    {"30m", 10'125'000},
    {"20m", 14'175'000},
    {"17m", 18'118'000},
    {"15m", 21'225'000},
    {"12m", 24'940'000},
    {"10m", 28'850'000},
    {"6m", 51'000'000},
}};

// ln(centre) of each band.
const std::array<double, kBandCount>& band_log_centres();

// The band whose centre is nearest by ratio (the first wins a tie); 0 Hz is "160m".
std::size_t band_for_frequency(std::uint64_t hz);

}  // namespace tamrix::flex1500
