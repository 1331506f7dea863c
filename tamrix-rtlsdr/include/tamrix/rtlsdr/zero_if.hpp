/*
 * Declares three tuner drivers behind the common Tuner interface, for chips that deliver the
 * signal at zero IF, and two helpers for table lookup and masked register writes. Each driver
 * stores its reference frequency; changing it writes nothing to the chip. The I/O methods need the
 * I2C repeater switched on by the caller.
 */
#pragma once
// The zero-IF tuners: E4000, FC0012/FC0013 and FC2580.
#include <cstdint>
#include <span>

#include "tamrix/rtlsdr/tuner.hpp"

namespace tamrix::rtlsdr {

// The first entry nearest to `target` (a tie keeps the lower index).
std::size_t nearest_index(std::span<const std::int32_t> table, std::int64_t target);

// Reads the register, then writes (value & mask) | (old & ~mask); always writes.
Result<void, RtlSdrError> tuner_write_reg_mask(const usb::Interface& iface, std::uint8_t i2c_address, std::uint8_t reg,
                                               std::uint8_t mask, std::uint8_t value);

// Keeps no copy of the chip's registers: partial updates read the register first, so they cost a
// read and a write.
class E4000 final : public Tuner {
 public:
  // Only set_frequency uses the reference, and it refuses a value of 0.
  explicit E4000(std::uint32_t xtal_hz = 28'800'000) : xtal_hz_(xtal_hz) {}
  Result<void, RtlSdrError> init(const usb::Interface& iface) override;
  Result<void, RtlSdrError> set_frequency(const usb::Interface& iface, std::uint32_t hz) override;
  Result<std::uint32_t, RtlSdrError> set_bandwidth(const usb::Interface& iface, std::uint32_t hz) override;
  Result<void, RtlSdrError> set_gain(const usb::Interface& iface, std::int32_t tenth_db) override;
  Result<void, RtlSdrError> set_gain_mode(const usb::Interface& iface, bool manual) override;
  Result<void, RtlSdrError> standby(const usb::Interface& iface) override;
  // A chip that is already tuned stays where it is until the next set_frequency, which computes
  // the divider from the new value.
  void set_xtal(std::uint32_t hz) override { xtal_hz_ = hz; }
  std::uint32_t xtal_hz() const override { return xtal_hz_; }

 private:
  std::uint32_t xtal_hz_;
};

// One driver serves both chips and tells them apart by the variant fixed at construction. Standby
// succeeds without any I/O.
class Fc001x final : public Tuner {
 public:
  enum class Variant : std::uint8_t { FC0012 = 0, FC0013 = 1 };
  explicit Fc001x(Variant variant, std::uint32_t xtal_hz = 28'800'000) : xtal_hz_(xtal_hz), variant_(variant) {}
  Result<void, RtlSdrError> init(const usb::Interface& iface) override;
  Result<void, RtlSdrError> set_frequency(const usb::Interface& iface, std::uint32_t hz) override;
  Result<std::uint32_t, RtlSdrError> set_bandwidth(const usb::Interface& iface, std::uint32_t hz) override;
  Result<void, RtlSdrError> set_gain(const usb::Interface& iface, std::int32_t tenth_db) override;
  Result<void, RtlSdrError> set_gain_mode(const usb::Interface& iface, bool manual) override;
  Result<void, RtlSdrError> standby(const usb::Interface&) override { return {}; }
  void set_xtal(std::uint32_t hz) override { xtal_hz_ = hz; }
  std::uint32_t xtal_hz() const override { return xtal_hz_; }

  std::uint8_t bw_bits() const { return bw_bits_; }
  // False on a new object, since tuned_ starts at 0.
  bool tuned() const { return tuned_ != 0; }

 private:
  std::uint32_t tuned_ = 0;
  std::uint32_t freq_hz_ = 0;
  std::uint32_t xtal_hz_;
  Variant variant_;
  std::uint8_t bw_bits_ = 0;
};

class Fc2580 final : public Tuner {
 public:
  // The default reference is 16.384 MHz here, not the 28.8 MHz of the other two drivers.
  explicit Fc2580(std::uint32_t xtal_hz = 16'384'000) : xtal_hz_(xtal_hz) {}
  Result<void, RtlSdrError> init(const usb::Interface& iface) override;
  Result<void, RtlSdrError> set_frequency(const usb::Interface& iface, std::uint32_t hz) override;
  Result<std::uint32_t, RtlSdrError> set_bandwidth(const usb::Interface& iface, std::uint32_t hz) override;
  // Gain, gain mode and standby report success without touching the chip, so a caller cannot
  // conclude from the result that a gain was applied.
  Result<void, RtlSdrError> set_gain(const usb::Interface&, std::int32_t) override { return {}; }
  Result<void, RtlSdrError> set_gain_mode(const usb::Interface&, bool) override { return {}; }
  Result<void, RtlSdrError> standby(const usb::Interface&) override { return {}; }
  void set_xtal(std::uint32_t hz) override { xtal_hz_ = hz; }
  std::uint32_t xtal_hz() const override { return xtal_hz_; }

  Result<void, RtlSdrError> set_filter(const usb::Interface& iface, std::uint8_t code);

 private:
  std::uint32_t xtal_hz_;
};

}  // namespace tamrix::rtlsdr
