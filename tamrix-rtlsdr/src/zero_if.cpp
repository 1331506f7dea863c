/*
 * Helpers for tuner drivers: a nearest-value table search and a masked register write over I2C.
 */
#include <cstdlib>

#include "tamrix/rtlsdr/zero_if.hpp"
#include "tuner_io.hpp"

namespace tamrix::rtlsdr {

std::size_t nearest_index(std::span<const std::int32_t> table, std::int64_t target) {
  std::size_t best = 0;
  std::int64_t best_diff = INT64_MAX;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::int64_t d = std::llabs(static_cast<std::int64_t>(table[i]) - target);
    // Strictly less, so a tie keeps the lower index: {10, 20} with target 15 gives 0. An empty
    // table also gives 0.
    if (d < best_diff) best = i, best_diff = d;
  }
  return best;
}

Result<void, RtlSdrError> tuner_write_reg_mask(const usb::Interface& iface, std::uint8_t addr, std::uint8_t reg,
                                               std::uint8_t mask, std::uint8_t value) {
  auto old = rtl_i2c_read_reg(iface, addr, reg);
  if (!old) return Err{std::move(old).error()};
  // Bits outside the mask keep the value just read.
  return detail::i2c_write(iface, addr, {reg, static_cast<std::uint8_t>((value & mask) | (*old & ~mask))});
}

}  // namespace tamrix::rtlsdr
