/*
 * Reads the calibration tables over the command channel in kTables order, decodes each into the
 * field its member pointer names, and returns the set once check has passed it.
 */
#include "tamrix/flex1500/calibration.hpp"

#include <cmath>
#include <cstring>

namespace tamrix::flex1500::calibration {

Flex1500Calibration::Table decode_table(std::span<const std::uint8_t, kMemoryTableBytes> bytes) {
  Flex1500Calibration::Table t{};
  for (std::size_t i = 0; i < kBandCount; ++i) {
    const std::uint8_t* p = bytes.data() + 4 * i;
    // Shifts make the result independent of the host's byte order: 00 00 80 3F becomes 0x3F800000,
    // which is 1.0f.
    const std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                               (std::uint32_t{p[3]} << 24);
    std::memcpy(&t[i], &bits, sizeof bits);
  }
  return t;
}

Result<void, Flex1500Error> check(const Flex1500Calibration& c) {
  for (const TableSpec& spec : kTables) {
    const Flex1500Calibration::Table& t = c.*(spec.field);
    for (std::size_t b = 0; b < kBandCount; ++b) {
      const float v = t[b];
      // NaN compares false with the limit, so it needs the finite test. A magnitude equal to the
      // limit passes.
      if (!std::isfinite(v) || std::fabs(v) > spec.limit)
        return Err{Flex1500Error::calibration_unusable(std::string(spec.name), std::string(kBands[b].name), v)};
    }
  }
  return {};
}

Result<Flex1500Calibration, Flex1500Error> load(Flex1500& dev) {
  Flex1500Calibration c;
  for (const TableSpec& spec : kTables) {
    auto bytes = dev.read_memory(spec.address);
    if (!bytes) return Err{std::move(bytes).error()};
    c.*(spec.field) = decode_table(*bytes);
  }
  TAMRIX_TRY(check(c));
  return c;
}

}  // namespace tamrix::flex1500::calibration
