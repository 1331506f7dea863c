/*
 * Plays the dongle's side of vendor control transfers by keeping register maps that tests can set
 * up and inspect. Each transfer arrives in handle(), which picks the block from the high byte of
 * the index, then stores or returns bytes and may stall. Writes are logged as text, stalled ones
 * included, while reads leave no line of their own. One non-recursive mutex guards all this state,
 * so code that runs under it must not call back into a method that locks.
 */
#include "sim_dongle.hpp"

#include <fmt/format.h>

namespace tamrix::rtlsdr::sim {
namespace {

// Moves bit i to bit 7 - i, so 0x40 becomes 0x02.
std::uint8_t bit_reverse(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i)) r = static_cast<std::uint8_t>(r | (0x80 >> i));
  return r;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes, std::size_t from = 0) {
  std::string out;
  // Every byte brings its own leading space, so the result can follow a register name directly and
  // is empty for no data.
  for (std::size_t i = from; i < bytes.size(); ++i) out += fmt::format(" {:02x}", bytes[i]);
  return out;
}

usb::fake::ControlReply stall() { return usb::fake::ControlReply{-EPIPE, {}}; }

}  // namespace

SimDongle::SimDongle(usb::fake::FakeDevice& device) : device_(device) {
  // The handler captures this, so the object must stay at one address and the destructor must
  // clear the handler.
  device_.set_control_handler([this](const usb::fake::ControlSetup& s) { return handle(s); });
}

SimDongle::~SimDongle() { device_.set_control_handler(nullptr); }

I2cChip& SimDongle::add_chip(std::uint8_t addr) {
  std::lock_guard lock(mutex_);
  return chips_[addr];
}

I2cChip& SimDongle::add_r82xx(std::uint8_t addr) {
  {
    // The inner scope releases the mutex before set_r82xx_status() locks it again; holding it
    // across that call would deadlock. The id is stored as it is read, without the bit reversal
    // the status registers get.
    std::lock_guard lock(mutex_);
    chips_[addr].regs[0] = 0x69;
  }
  set_r82xx_status(addr, true, 5, 2);
  std::lock_guard lock(mutex_);
  return chips_[addr];
}

void SimDongle::set_r82xx_status(std::uint8_t addr, bool locked, std::uint8_t cal_code, std::uint8_t fine) {
  std::lock_guard lock(mutex_);
  I2cChip& c = chips_[addr];
  c.regs[2] = bit_reverse(locked ? 0x40 : 0x00);
  // Code 5 with fine bits 2 makes 0x25, which is stored reversed as 0xA4.
  c.regs[4] = bit_reverse(static_cast<std::uint8_t>(((fine & 3) << 4) | (cal_code & 0x0F)));
}

std::vector<std::string> SimDongle::log() const { std::lock_guard lock(mutex_); return log_; }
void SimDongle::clear_log() { std::lock_guard lock(mutex_); log_.clear(); }
std::vector<std::string> SimDongle::log_of(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : log_)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}
std::size_t SimDongle::readbacks() const { std::lock_guard lock(mutex_); return readbacks_; }

std::uint8_t SimDongle::usb_reg(std::uint16_t a) const {
  std::lock_guard lock(mutex_);
  auto it = usb_.find(a);
  // Looks up without inserting, so a register that was never touched reads 0, the same as one
  // holding 0.
  return it == usb_.end() ? 0 : it->second;
}
std::uint8_t SimDongle::sys_reg(std::uint16_t a) const {
  std::lock_guard lock(mutex_);
  auto it = sys_.find(a);
  return it == sys_.end() ? 0 : it->second;
}
std::uint8_t SimDongle::demod_reg(std::uint8_t page, std::uint8_t reg) const {
  std::lock_guard lock(mutex_);
  auto it = demod_.find(static_cast<std::uint16_t>((page << 8) | reg));
  return it == demod_.end() ? 0 : it->second;
}
std::uint8_t SimDongle::chip_reg(std::uint8_t addr, std::uint8_t reg) const {
  std::lock_guard lock(mutex_);
  auto it = chips_.find(addr);
  return it == chips_.end() ? 0 : it->second.regs[reg];
}

void SimDongle::fail_writes(std::uint8_t block, std::uint16_t addr, int count) {
  std::lock_guard lock(mutex_);
  // Sets the remaining count, replacing an earlier one. Block 1, address 0x2000 gives key 0x12000;
  // a count of 1 stalls the next write there and lets the one after it through.
  failing_[(static_cast<std::uint32_t>(block) << 16) | addr] = count;
}
void SimDongle::fail_readbacks(bool fail) { std::lock_guard lock(mutex_); fail_readbacks_ = fail; }

void SimDongle::with_chip(std::uint8_t addr, const std::function<void(I2cChip&)>& f) {
  std::lock_guard lock(mutex_);
  // f runs with the mutex held, so it must work on the chip it is given and not call the
  // simulator. An unknown address creates a chip.
  f(chips_[addr]);
}

std::optional<usb::fake::ControlReply> SimDongle::handle(const usb::fake::ControlSetup& s) {
  std::lock_guard lock(mutex_);
  if (s.request_type == 0x80 && s.request == 0x08) return usb::fake::ControlReply{0, {1}};  // GET_CONFIGURATION
  if ((s.request_type & 0x7F) != 0x40 || s.request != 0) return stall();  // vendor, device, request 0 only
  const std::uint8_t block = static_cast<std::uint8_t>(s.index >> 8);

  if (!s.in()) {
    std::string line;
    std::uint16_t key_addr = s.value;
    if (block == 0) {
      const std::uint8_t page = s.index & 0x0F, reg = static_cast<std::uint8_t>(s.value >> 8);
      key_addr = static_cast<std::uint16_t>((page << 8) | reg);
      line = fmt::format("demod {:x} {:02x}{}", page, reg, hex_bytes(s.data));
    } else if (block == 6) {
      line = fmt::format("i2c {:02x}{}", s.value & 0xFF, hex_bytes(s.data));
    } else {
      line = fmt::format("{} {:04x}{}", block == 1 ? "usb" : block == 2 ? "sys" : fmt::format("blk{}", block), s.value,
                         hex_bytes(s.data));
    }
    // Matches only the address a write starts at; a longer write that merely runs across a failing
    // register still succeeds.
    auto fail = failing_.find((static_cast<std::uint32_t>(block) << 16) | key_addr);
    const bool no_chip = block == 6 && !chips_.count(static_cast<std::uint8_t>(s.value));
    // An empty I2C write has no register byte to use as pointer, so it stalls before s.data[0] is
    // read. A stalled write changes no register.
    if ((fail != failing_.end() && fail->second > 0) || no_chip || (block == 6 && s.data.empty())) {
      if (fail != failing_.end()) --fail->second;
      log_.push_back(line + " (stall)");
      return stall();
    }
    log_.push_back(line);
    if (block == 0) {
      for (std::size_t i = 0; i < s.data.size(); ++i) demod_[static_cast<std::uint16_t>(key_addr + i)] = s.data[i];
    } else if (block == 6) {
      I2cChip& c = chips_[static_cast<std::uint8_t>(s.value)];
      c.pointer = s.data[0];
      // The first byte selects the register and the rest fill upwards, wrapping at 256: 05 83 32
      // puts 0x83 in register 5 and 0x32 in 6. The pointer stays at 5 for a following read.
      for (std::size_t i = 1; i < s.data.size(); ++i) c.regs[static_cast<std::uint8_t>(s.data[0] + i - 1)] = s.data[i];
    } else {
      auto& regs = block == 1 ? usb_ : sys_;
      for (std::size_t i = 0; i < s.data.size(); ++i) regs[static_cast<std::uint16_t>(s.value + i)] = s.data[i];
    }
    return usb::fake::ControlReply{};
  }

  if (block == 0) {  // the demodulator read-back
    // Counted before the stall check, so failed read-backs count too.
    if (s.value == 0x0120 && s.index == 0x000A) ++readbacks_;
    if (fail_readbacks_) return stall();
    // Whatever register is asked for, each byte of the answer is page 0x0A, register 0x01.
    return usb::fake::ControlReply{0, std::vector<std::uint8_t>(s.length, demod_[static_cast<std::uint16_t>(0x0A01)])};
  }
  if (block == 6) {
    auto it = chips_.find(static_cast<std::uint8_t>(s.value));
    if (it == chips_.end()) return stall();
    I2cChip& c = it->second;
    // Runs before the bytes are copied, so its changes show in this same read.
    if (c.before_read) c.before_read(c, s.length);
    std::size_t n = s.length;
    if (c.max_read && n > c.max_read) n = c.max_read;
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = c.regs[static_cast<std::uint8_t>(c.pointer + i)];
    return usb::fake::ControlReply{0, out};
  }
  auto& regs = block == 1 ? usb_ : sys_;
  std::vector<std::uint8_t> out(s.length);
  for (std::size_t i = 0; i < s.length; ++i) out[i] = regs[static_cast<std::uint16_t>(s.value + i)];
  return usb::fake::ControlReply{0, out};
}

}  // namespace tamrix::rtlsdr::sim
