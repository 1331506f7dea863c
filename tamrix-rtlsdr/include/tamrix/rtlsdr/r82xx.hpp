#pragma once
// The R820T/R820T2 and R828D low-IF tuners.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tamrix/rtlsdr/tuner.hpp"

namespace tamrix::rtlsdr {

inline constexpr std::uint32_t kR82xxInitIfHz = 3'570'000;

class R82xx final : public Tuner {
 public:
  R82xx(RtlTunerKind kind, std::uint32_t xtal_hz, std::uint8_t i2c_addr, bool is_blog_v4);

  Result<void, RtlSdrError> init(const usb::Interface& iface) override;
  Result<void, RtlSdrError> set_frequency(const usb::Interface& iface, std::uint32_t hz) override;
  Result<std::uint32_t, RtlSdrError> set_bandwidth(const usb::Interface& iface, std::uint32_t hz) override;
  Result<void, RtlSdrError> set_gain(const usb::Interface& iface, std::int32_t tenth_db) override;
  Result<void, RtlSdrError> set_gain_mode(const usb::Interface& iface, bool manual) override;
  Result<void, RtlSdrError> standby(const usb::Interface& iface) override;
  void set_xtal(std::uint32_t hz) override { xtal_hz_ = hz; }
  std::uint32_t xtal_hz() const override { return xtal_hz_; }

  // Programs the PLL for an LO frequency.
  Result<void, RtlSdrError> set_pll(const usb::Interface& iface, std::uint32_t lo_hz);
  // Writes registers from `start`, skipping an unchanged run; at most 7 values per I2C write.
  Result<void, RtlSdrError> write_regs(const usb::Interface& iface, std::uint8_t start,
                                       std::span<const std::uint8_t> values);
  // Reads `count` status bytes from register 0, bit-reversed.
  Result<std::vector<std::uint8_t>, RtlSdrError> read_regs(const usb::Interface& iface, std::size_t count);

  std::uint32_t if_freq_hz() const { return if_freq_hz_; }
  std::uint8_t fil_cal_code() const { return fil_cal_code_; }
  // The cached value of a register 0x05..0x22.
  std::uint8_t cached(std::uint8_t reg) const { return regs_[reg - kFirstReg]; }

  // Gain search: the LNA and mixer indices for a gain in tenths of a dB.
  static std::pair<std::uint8_t, std::uint8_t> gain_indices(std::int32_t tenth_db);
  // The sigma-delta word for the fractional VCO part.
  static std::uint16_t sdm(std::uint32_t vco_fra_khz, std::uint32_t ref_khz);

 private:
  static constexpr std::uint8_t kFirstReg = 0x05;
  static constexpr std::size_t kNumRegs = 30;

  Result<void, RtlSdrError> modify(const usb::Interface& iface, std::uint8_t reg, std::uint8_t keep, std::uint8_t set);

  std::uint32_t xtal_hz_;
  std::uint32_t if_freq_hz_ = kR82xxInitIfHz;
  std::array<std::uint8_t, kNumRegs> regs_{};
  std::uint8_t i2c_addr_;
  std::uint8_t fil_cal_code_ = 0;
  std::uint8_t input_sel_ = 0xFF;
  RtlTunerKind kind_;
  std::uint8_t band_ = 3;
  bool is_blog_v4_;
  bool initialised_ = false;
};

}  // namespace tamrix::rtlsdr
