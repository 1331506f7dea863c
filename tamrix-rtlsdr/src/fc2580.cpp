/*
 * Drives a tuner over I2C by writing register lists and computed divider values, keeping no copy
 * of the registers. Tuning multiplies the frequency up to the oscillator's, derives an integer and
 * a 20-bit fractional divider from the crystal, writes these and then loads the settings for one
 * of three bands. The channel filter is independent of that: init selects the widest code and
 * set_bandwidth picks another, both through set_filter, which scales the calibration value by the
 * crystal and waits for the filter to settle.
 */
#include <chrono>
#include <thread>

#include "tamrix/rtlsdr/zero_if.hpp"
#include "tuner_io.hpp"

namespace tamrix::rtlsdr {
namespace {

using detail::i2c_write;
using detail::RegValue;
using Status = Result<void, RtlSdrError>;

constexpr std::uint8_t kAddr = 0xAC;

// One row for each filter. set_filter looks it up by code, copies r36, r39 and r2e to the
// registers of those numbers, and scales factor by the crystal for register 0x37.
struct Filter {
  std::uint8_t code;
  std::uint32_t factor;
  std::uint8_t r36, r39, r2e;
};
constexpr Filter kFilters[] = {{1, 4151, 0x1C, 0x00, 0x20}, {6, 4400, 0x18, 0x00, 0x20},
                               {7, 3910, 0x18, 0x80, 0x20}, {8, 3300, 0x18, 0x80, 0x20}};

constexpr RegValue kVhf[] = {{0x27, 0x77}, {0x28, 0x33}, {0x29, 0x40}, {0x30, 0x09}, {0x50, 0x8C},
                             {0x53, 0x50}, {0x5F, 0x0F}, {0x61, 0x07}, {0x62, 0x00}, {0x63, 0x15},
                             {0x67, 0x03}, {0x68, 0x05}, {0x69, 0x10}, {0x6A, 0x12}, {0x6B, 0x08},
                             {0x6C, 0x0A}, {0x6D, 0x78}, {0x6E, 0x32}, {0x6F, 0x54}};
constexpr RegValue kUhf[] = {{0x25, 0xF0}, {0x27, 0x77}, {0x28, 0x53}, {0x29, 0x60}, {0x30, 0x09},
                             {0x50, 0x8C}, {0x53, 0x50}, {0x63, 0x15}, {0x6B, 0x0B}, {0x6C, 0x0C},
                             {0x6D, 0x78}, {0x6E, 0x32}, {0x6F, 0x14}};
constexpr RegValue kUhfLow[] = {{0x61, 0x07}, {0x62, 0x06}, {0x67, 0x06}, {0x68, 0x08}, {0x69, 0x10}, {0x6A, 0x12}};
constexpr RegValue kUhfMid[] = {{0x61, 0x03}, {0x62, 0x03}, {0x67, 0x03}, {0x68, 0x05}, {0x69, 0x0C}, {0x6A, 0x0E}};
constexpr RegValue kUhfHigh[] = {{0x61, 0x07}, {0x62, 0x06}, {0x67, 0x07}, {0x68, 0x09}, {0x69, 0x10}, {0x6A, 0x12}};
constexpr RegValue kLband[] = {{0x2B, 0x70}, {0x2C, 0x37}, {0x2D, 0xE7}, {0x30, 0x09}, {0x44, 0x20},
                               {0x50, 0x8C}, {0x53, 0x50}, {0x5F, 0x0F}, {0x61, 0x0F}, {0x62, 0x00},
                               {0x63, 0x13}, {0x67, 0x00}, {0x68, 0x02}, {0x69, 0x0C}, {0x6A, 0x0E},
                               {0x6B, 0x08}, {0x6C, 0x0A}, {0x6D, 0xA0}, {0x6E, 0x50}, {0x6F, 0x14}};

// band is the index computed in set_frequency: 0 up to 400 MHz, 1 up to 1 GHz, 2 above. A list
// sets only its own registers, so one that the new band does not mention, such as 0x2D in band 0,
// keeps its earlier value.
Status band_setup(const usb::Interface& iface, int band, std::uint32_t f) {
  if (band == 0) return detail::write_list(iface, kAddr, kVhf);
  if (band == 2) return detail::write_list(iface, kAddr, kLband);
  // The middle band is built in layers: settings common to the whole band, two registers with
  // their own frequency limits, then a list for the sub-band. The common and sub-band lists have
  // no register in common, so neither undoes the other.
  TAMRIX_TRY(detail::write_list(iface, kAddr, kUhf));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x5F, static_cast<std::uint8_t>(f < 538'000'000 ? 0x13 : 0x15)}));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x2D, static_cast<std::uint8_t>(f <= 794'000'000 ? 0x9F : 0x8F)}));
  if (f < 538'000'000) return detail::write_list(iface, kAddr, kUhfLow);
  if (f < 794'000'000) return detail::write_list(iface, kAddr, kUhfMid);
  return detail::write_list(iface, kAddr, kUhfHigh);
}

}  // namespace

Status Fc2580::init(const usb::Interface& iface) {
  static constexpr RegValue kInit[] = {{0x00, 0x00}, {0x12, 0x86}, {0x14, 0x5C}, {0x16, 0x3C},
                                       {0x1F, 0xD2}, {0x09, 0xD7}, {0x0B, 0xD5}, {0x0C, 0x32},
                                       {0x0E, 0x43}, {0x21, 0x0A}, {0x22, 0x82}, {0x45, 0x20},
                                       {0x4C, 0x02}, {0x3F, 0x88}, {0x02, 0x0E}, {0x58, 0x14}};
  TAMRIX_TRY(detail::write_list(iface, kAddr, kInit));
  return set_filter(iface, 8);
}

Status Fc2580::set_filter(const usb::Interface& iface, std::uint8_t code) {
  const Filter* filter = nullptr;
  for (const Filter& f : kFilters)
    if (f.code == code) filter = &f;
  if (!filter) return Err{RtlSdrError::unsupported_bandwidth(code)};
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x36, filter->r36}));
  // With a 28.8 MHz crystal, code 8 gives 3300 * 28800 / 1,000,000 = 95. The 64-bit product leaves
  // room for any crystal value.
  const std::uint64_t cal = (static_cast<std::uint64_t>(filter->factor) * (xtal_hz_ / 1000)) / 1'000'000;
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x37, static_cast<std::uint8_t>(cal)}));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x39, filter->r39}));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x2E, filter->r2e}));
  // The filter calibration settles within a few polls; one that does not is left as it is.
  for (int poll = 0; poll < 5; ++poll) {
    // The wait comes before the read so that the calibration has time to run. A reading below 0xC0
    // triggers another start through 0x01 and 0x09, for at most five rounds, and register 0x2E
    // ends at 0x01 either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto v = rtl_i2c_read_reg(iface, kAddr, 0x2F);
    if (!v) return Err{std::move(v).error()};
    if (*v >= 0xC0) break;
    TAMRIX_TRY(i2c_write(iface, kAddr, {0x2E, 0x01}));
    TAMRIX_TRY(i2c_write(iface, kAddr, {0x2E, 0x09}));
  }
  return i2c_write(iface, kAddr, {0x2E, 0x01});
}

Status Fc2580::set_frequency(const usb::Interface& iface, std::uint32_t f) {
  if (xtal_hz_ == 0) return Err{RtlSdrError::tuner_pll("FC2580: reference crystal is zero")};
  // The product needs 64 bits: 400 MHz * 12 is 4.8 GHz, which no longer fits in 32.
  const std::uint64_t f_lo = static_cast<std::uint64_t>(f) * (f <= 400'000'000 ? 12 : f <= 1'000'000'000 ? 4 : 2);
  const std::uint64_t xtal = xtal_hz_;
  // A lower oscillator frequency gets a larger reference divider, which keeps n from becoming too
  // small. 100 MHz gives f_lo = 1.2 GHz, below 76 * 28.8 MHz, so r is 4 and ref is 7.2 MHz.
  const std::uint32_t r = f_lo >= 152 * xtal ? 1 : f_lo < 76 * xtal ? 4 : 2;
  const std::uint64_t ref = xtal / r;
  // The fraction is counted in eighths of the reference.
  if (ref / 8 == 0) return Err{RtlSdrError::tuner_pll("FC2580: reference crystal is zero")};
  const std::uint64_t n = (f_lo / 2) / ref;
  // n goes into a single register, hence the limit of 255. This is the last refusal, and it comes
  // before the first write, so a rejected frequency leaves the tuner as it was.
  if (n < 1 || n > 255) return Err{RtlSdrError::tuner_pll("FC2580: integer divider out of range")};
  // The remainder is below 2 * ref, or sixteen eighths, so k needs 20 bits. For 100 MHz, n is 83,
  // 4.8 MHz remain, and k is 4.8 MHz * 65536 / 900 kHz = 0x55555.
  const std::uint64_t k = ((f_lo - 2 * ref * n) << 16) / (ref / 8);
  const int band = f <= 400'000'000 ? 0 : f <= 1'000'000'000 ? 1 : 2;
  const std::uint8_t band_bits = band == 0 ? 0x80 : band == 1 ? 0x00 : 0x40;
  TAMRIX_TRY(i2c_write(iface, kAddr,
                       {0x02, static_cast<std::uint8_t>(band_bits | (f_lo >= 2'600'000'000ull ? 0x08 : 0x00) | 0x06)}));
  const std::uint8_t r_bits = r == 1 ? 0x00 : r == 2 ? 0x10 : 0x20;
  // The top four bits of k share register 0x18 with the reference divider; the example gives 0x05
  // | 0x20 = 0x25.
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x18, static_cast<std::uint8_t>(((k >> 16) & 0x0F) | r_bits)}));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x1A, static_cast<std::uint8_t>((k >> 8) & 0xFF)}));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x1B, static_cast<std::uint8_t>(k & 0xFF)}));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x1C, static_cast<std::uint8_t>(n)}));
  TAMRIX_TRY(band_setup(iface, band, f));
  if (xtal_hz_ >= 28'000'000) TAMRIX_TRY(i2c_write(iface, kAddr, {0x4B, 0x22}));
  return {};
}

Result<std::uint32_t, RtlSdrError> Fc2580::set_bandwidth(const usb::Interface& iface, std::uint32_t bw) {
  // The limits are inclusive and requests round up to the next filter. 0 lands on the narrowest,
  // and anything above 6.8 MHz on code 8.
  const std::uint8_t code = bw <= 1'530'000 ? 1 : bw <= 6'000'000 ? 6 : bw <= 6'800'000 ? 7 : 8;
  TAMRIX_TRY(set_filter(iface, code));
  return std::uint32_t{0};
}

}  // namespace tamrix::rtlsdr
