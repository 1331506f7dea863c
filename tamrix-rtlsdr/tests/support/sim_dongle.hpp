#pragma once
// A simulated RTL2832U with tuner chips on its I2C bridge, at the control-transfer level on the
// fake usbfs kernel. It keeps the USB, system and demodulator registers, answers tuner id and
// status reads, and records every write as a line of text:
//   "usb 2000 09", "sys 3001 01", "demod 1 19 38", "i2c 34 05 83 32 75 …"
// (block or page, register, then the bytes in hexadecimal). A write that fails is recorded
// with " (stall)" appended.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_usbfs.hpp"

namespace tamrix::rtlsdr::sim {

struct I2cChip {
  std::array<std::uint8_t, 256> regs{};
  std::uint8_t pointer = 0;
  // Called before each read of `count` bytes (to move status bits along).
  std::function<void(I2cChip&, std::size_t count)> before_read;
  // Non-zero: reads answer at most this many bytes.
  std::size_t max_read = 0;
};

class SimDongle {
 public:
  explicit SimDongle(usb::fake::FakeDevice& device);
  ~SimDongle();
  SimDongle(const SimDongle&) = delete;
  SimDongle& operator=(const SimDongle&) = delete;

  I2cChip& add_chip(std::uint8_t i2c_address);
  // An R820T (0x34) or R828D (0x74): id 0x69, PLL locked, calibration code 5, fine bits 2.
  I2cChip& add_r82xx(std::uint8_t i2c_address);
  // The status an R82xx reports, as the driver sees it after bit reversal.
  void set_r82xx_status(std::uint8_t i2c_address, bool locked, std::uint8_t cal_code, std::uint8_t fine);

  std::vector<std::string> log() const;
  void clear_log();
  // The lines that start with `prefix` ("demod", "i2c 34", "sys 3001").
  std::vector<std::string> log_of(const std::string& prefix) const;
  std::size_t readbacks() const;

  std::uint8_t usb_reg(std::uint16_t addr) const;
  std::uint8_t sys_reg(std::uint16_t addr) const;
  std::uint8_t demod_reg(std::uint8_t page, std::uint8_t reg) const;
  std::uint8_t chip_reg(std::uint8_t i2c_address, std::uint8_t reg) const;

  // The next `count` writes to this block register (block 1, 2 or 6 with the I2C address, or
  // 0 for the demodulator with (page << 8) | reg) stall.
  void fail_writes(std::uint8_t block, std::uint16_t addr, int count = 1);
  // Every demodulator read-back stalls.
  void fail_readbacks(bool fail);

  // Runs f with the chip under the simulator's lock.
  void with_chip(std::uint8_t i2c_address, const std::function<void(I2cChip&)>& f);

 private:
  std::optional<usb::fake::ControlReply> handle(const usb::fake::ControlSetup& s);

  usb::fake::FakeDevice& device_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::uint8_t> usb_, sys_;
  std::map<std::uint16_t, std::uint8_t> demod_;  // (page << 8) | reg
  std::map<std::uint8_t, I2cChip> chips_;
  std::vector<std::string> log_;
  std::map<std::uint32_t, int> failing_;  // (block << 16) | addr
  bool fail_readbacks_ = false;
  std::size_t readbacks_ = 0;
};

}  // namespace tamrix::rtlsdr::sim
