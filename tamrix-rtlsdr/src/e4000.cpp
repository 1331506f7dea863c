/*
 * Programs the E4000 tuner over I2C: start-up registers, PLL, band and input filter, IF filters
 * and gain. Requests are mapped to register codes through tables in which the position of an
 * entry, or a parallel table, gives the code. Each method stops at the first failed transfer and
 * leaves earlier writes in place. Call init first; it ends in automatic gain mode, so manual gain
 * also needs set_gain_mode(true).
 */
#include "tamrix/rtlsdr/zero_if.hpp"
#include "tuner_io.hpp"

namespace tamrix::rtlsdr {
namespace {

using detail::i2c_write;
using detail::RegValue;
using Status = Result<void, RtlSdrError>;

constexpr std::uint8_t kAddr = 0xC8;

// One output range of the synthesizer: its inclusive upper limit, the factor from output to VCO
// frequency, and the value for register 0x0D.
struct PllRow {
  std::uint32_t upper_khz;
  std::uint32_t r;
  std::uint8_t reg0d;
};
// Must stay in ascending order, because the search takes the first row whose limit is not below
// the frequency.
constexpr PllRow kPllTable[] = {{72'400, 48, 0x0F},  {81'200, 40, 0x0E},  {108'300, 32, 0x0D}, {162'500, 24, 0x0C},
                                {216'600, 16, 0x0B}, {325'000, 12, 0x0A}, {350'000, 8, 0x09},  {432'000, 8, 0x03},
                                {667'000, 6, 0x02},  {1'200'000, 4, 0x01}};

// The index is the 4-bit filter code written to register 0x10, so both centre tables have 16
// entries and their order must not change.
constexpr std::int32_t kUhfCentres[] = {360'000, 380'000, 405'000, 425'000, 450'000, 475'000, 505'000, 540'000,
                                        575'000, 615'000, 670'000, 720'000, 760'000, 840'000, 890'000, 970'000};
constexpr std::int32_t kLbandCentres[] = {1'300'000, 1'320'000, 1'360'000, 1'410'000, 1'445'000, 1'460'000,
                                          1'490'000, 1'530'000, 1'560'000, 1'590'000, 1'640'000, 1'660'000,
                                          1'680'000, 1'700'000, 1'720'000, 1'750'000};
// In kHz. The eight equal entries tie, and a tie keeps the lower index, so codes 1 to 7 are never
// selected.
constexpr std::int32_t kRcFilter[] = {27'000, 27'000, 27'000, 27'000, 27'000, 27'000, 27'000, 27'000,
                                      4'600,  4'200,  3'800,  3'400,  3'300,  2'700,  2'300,  1'900};
constexpr std::int32_t kChannelFilter[] = {21'400, 21'000, 17'600, 14'700, 12'400, 10'600, 9'000, 7'700,
                                           6'400,  5'300,  4'400,  3'400,  2'600,  1'800,  1'200, 1'000};
constexpr std::int32_t kIfFilter[] = {5'500, 5'300, 5'000, 4'800, 4'600, 4'400, 4'300, 4'100, 3'900, 3'800, 3'700,
                                      3'600, 3'400, 3'300, 3'200, 3'100, 3'000, 2'950, 2'900, 2'800, 2'750, 2'700,
                                      2'600, 2'550, 2'500, 2'450, 2'400, 2'300, 2'280, 2'240, 2'200, 2'150};
// Tenths of a dB, paired by index with kLnaCodes, which skips 2 and 3; the two tables must keep
// the same length.
constexpr std::int32_t kLnaGains[] = {-50, -25, 0, 25, 50, 75, 100, 125, 150, 175, 200, 250, 300};
constexpr std::uint8_t kLnaCodes[] = {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

Status mask(const usb::Interface& iface, std::uint8_t reg, std::uint8_t m, std::uint8_t v) {
  return tuner_write_reg_mask(iface, kAddr, reg, m, v);
}

}  // namespace

Status E4000::init(const usb::Interface& iface) {
  static constexpr RegValue kFirst[] = {{0x00, 0x07}, {0x05, 0x00}, {0x06, 0x00}, {0x7A, 0x96}, {0x7E, 0x01},
                                        {0x7F, 0xFE}, {0x82, 0x00}, {0x86, 0x50}, {0x87, 0x20}, {0x88, 0x01},
                                        {0x9F, 0x7F}, {0xA0, 0x07}, {0x1D, 0x10}, {0x1E, 0x04}, {0x1F, 0x1A}};
  static constexpr RegValue kSecond[] = {{0x11, 0xFF}, {0x12, 0x1F}, {0x15, 0x01}, {0x16, 0x01},
                                         {0x17, 0x12}, {0x2D, 0x00}, {0x70, 0x00}, {0x71, 0x00}};
  TAMRIX_TRY(detail::write_list(iface, kAddr, kFirst));
  // Registers 0x1A and 0x20 get their manual-gain values while the second list is written; the
  // last two writes switch to automatic, as set_gain_mode(false) does.
  TAMRIX_TRY(mask(iface, 0x1A, 0x0F, 0x00));
  TAMRIX_TRY(mask(iface, 0x20, 0x01, 0x00));
  TAMRIX_TRY(detail::write_list(iface, kAddr, kSecond));
  TAMRIX_TRY(mask(iface, 0x1A, 0x0F, 0x09));
  return mask(iface, 0x20, 0x01, 0x01);
}

// Range, reference and divider are checked before the first write, so those errors leave the chip
// as it was. A lock failure comes after all registers have been changed.
Status E4000::set_frequency(const usb::Interface& iface, std::uint32_t f) {
  const std::uint32_t f_khz = f / 1000;
  const PllRow* row = nullptr;
  for (const PllRow& r : kPllTable) {
    if (r.upper_khz >= f_khz) {
      row = &r;
      break;
    }
  }
  if (!row) return Err{RtlSdrError::tuner_pll("E4000: frequency above synth range")};
  if (xtal_hz_ == 0) return Err{RtlSdrError::tuner_pll("E4000: reference oscillator is zero")};
  // Needs 64 bits: 1.2 GHz times 4 is 4.8e9, beyond 32 bits.
  const std::uint64_t vco = static_cast<std::uint64_t>(f) * row->r;
  const std::uint64_t n = vco / xtal_hz_;
  // The integer part has to fit the single byte of register 0x09.
  if (n >= 256) return Err{RtlSdrError::tuner_pll("E4000: integer divider overflow")};
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x0D, static_cast<std::uint8_t>(row->reg0d | (f < 350'000'000 ? 0x08 : 0x00))}));
  // The remainder in 1/65536 of the reference. For 100 MHz at 28.8 MHz, r is 32 and the VCO 3.2
  // GHz: n is 111, 3.2 MHz remain, and z is 7281 (0x1C71), sent low byte first.
  const std::uint64_t z = ((vco % xtal_hz_) << 16) / xtal_hz_;
  TAMRIX_TRY(i2c_write(iface, kAddr,
                       {0x09, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(z), static_cast<std::uint8_t>(z >> 8)}));
  const std::uint8_t band = f < 140'000'000 ? 0 : f < 350'000'000 ? 1 : f < 1'135'000'000 ? 2 : 3;
  // The band sits in bits 1 and 2, hence the shift below; the field is cleared before the new band
  // is set.
  TAMRIX_TRY(mask(iface, 0x07, 0x06, 0));
  TAMRIX_TRY(mask(iface, 0x07, 0x06, static_cast<std::uint8_t>(band << 1)));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x78, static_cast<std::uint8_t>(f < 1'135'000'000 ? 0x03 : 0x00)}));
  std::size_t filter = 0;
  // The two lower bands keep filter 0. In the UHF table 700 MHz is 20 MHz from 720 and 30 from
  // 670, so it gets index 11.
  if (band == 3) filter = nearest_index(kLbandCentres, f_khz);
  else if (band == 2) filter = nearest_index(kUhfCentres, f_khz);
  TAMRIX_TRY(mask(iface, 0x10, 0x0F, static_cast<std::uint8_t>(filter)));
  // Bit 0 of register 0x07 signals lock. After the first miss, bit 2 of 0x0E is set once, and two
  // more reads follow before giving up.
  for (int read = 0; read < 3; ++read) {
    auto lock = rtl_i2c_read_reg(iface, kAddr, 0x07);
    if (!lock) return Err{std::move(lock).error()};
    if (*lock & 0x01) return {};
    if (read == 0) TAMRIX_TRY(mask(iface, 0x0E, 0x04, 0x04));
  }
  return Err{RtlSdrError::tuner_pll("E4000: PLL failed to lock")};
}

// Picks the nearest entry for three filters separately. For 2.4 MHz these are 14, 12 and 26, so
// 0x11 gets 0xEC and 0x12 gets 0x1A. The returned 0 is the IF, not the bandwidth reached.
Result<std::uint32_t, RtlSdrError> E4000::set_bandwidth(const usb::Interface& iface, std::uint32_t bw) {
  const std::int64_t khz = bw / 1000;
  const std::size_t rc = nearest_index(kRcFilter, khz);
  const std::size_t ch = nearest_index(kChannelFilter, khz);
  const std::size_t iff = nearest_index(kIfFilter, khz);
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x11, static_cast<std::uint8_t>((rc << 4) | ch)}));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x12, static_cast<std::uint8_t>(iff & 0x1F)}));
  return std::uint32_t{0};
}

Status E4000::set_gain(const usb::Interface& iface, std::int32_t g) {
  // A gain of 110 (11 dB) is nearest to 100, which has code 8; requests outside the table get its
  // first or last entry. The gain mode is not changed.
  return mask(iface, 0x14, 0x0F, kLnaCodes[nearest_index(kLnaGains, g)]);
}

Status E4000::set_gain_mode(const usb::Interface& iface, bool manual) {
  TAMRIX_TRY(mask(iface, 0x1A, 0x0F, manual ? 0 : 9));
  return mask(iface, 0x20, 0x01, manual ? 0 : 1);
}

// Clears bit 1, which init sets by writing 0x07 to this register; the other bits are kept.
Status E4000::standby(const usb::Interface& iface) { return mask(iface, 0x00, 0x02, 0); }

}  // namespace tamrix::rtlsdr
