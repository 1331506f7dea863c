#pragma once
// The radio's factory image calibration: four tables of one value per band in its memory.
#include <array>
#include <cstdint>
#include <string_view>

#include "tamrix/base/result.hpp"
#include "tamrix/flex1500/bands.hpp"
#include "tamrix/flex1500/error.hpp"
#include "tamrix/flex1500/flex1500.hpp"

namespace tamrix::flex1500 {

struct Flex1500Calibration {
  using Table = std::array<float, kBandCount>;
  Table rx_image_gain{};   // real part of the RX image coefficient
  Table rx_image_phase{};  // negated imaginary part of it
  Table tx_image_gain{};   // TX gain = 1 + value × 0.001
  Table tx_image_phase{};  // TX phase = value × 0.001

  friend bool operator==(const Flex1500Calibration&, const Flex1500Calibration&) = default;
};

namespace calibration {

struct TableSpec {
  std::string_view name;
  std::uint16_t address;
  float limit;  // largest accepted magnitude
  Flex1500Calibration::Table Flex1500Calibration::*field;
};

inline constexpr std::array<TableSpec, 4> kTables = {{
    {"RX image gain", 0x3050, 1.0f, &Flex1500Calibration::rx_image_gain},
    {"RX image phase", 0x3080, 1.0f, &Flex1500Calibration::rx_image_phase},
    {"TX image gain", 0x30B0, 1000.0f, &Flex1500Calibration::tx_image_gain},
    {"TX image phase", 0x30E0, 1000.0f, &Flex1500Calibration::tx_image_phase},
}};

// Little-endian floats, one per band.
Flex1500Calibration::Table decode_table(std::span<const std::uint8_t, kMemoryTableBytes> bytes);
// The first non-finite or out-of-range value, in table then band order, is refused.
Result<void, Flex1500Error> check(const Flex1500Calibration& c);
// Reads the four tables from the radio's memory and checks them.
Result<Flex1500Calibration, Flex1500Error> load(Flex1500& dev);

}  // namespace calibration
}  // namespace tamrix::flex1500
