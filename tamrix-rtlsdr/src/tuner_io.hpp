#pragma once
// Plain register writes of the zero-IF tuners: one [register, value...] I2C write each.
#include <initializer_list>

#include "tamrix/rtlsdr/rtl2832.hpp"

namespace tamrix::rtlsdr::detail {

inline Result<void, RtlSdrError> i2c_write(const usb::Interface& iface, std::uint8_t addr,
                                           std::initializer_list<std::uint8_t> bytes) {
  return rtl_reg_write_block(iface, kBlockI2c, addr, std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

// (register, value) pairs written in order.
struct RegValue {
  std::uint8_t reg, value;
};

template <std::size_t N>
Result<void, RtlSdrError> write_list(const usb::Interface& iface, std::uint8_t addr, const RegValue (&list)[N]) {
  for (const RegValue& rv : list) TAMRIX_TRY(i2c_write(iface, addr, {rv.reg, rv.value}));
  return {};
}

}  // namespace tamrix::rtlsdr::detail
