/*
 * Drives two tuner variants over I2C, with variant_ choosing the tables and the extra register
 * steps. Tuning picks a divider band, splits the VCO frequency into the fields pm, am and xin,
 * writes them in one run and then checks the VCO calibration, switching VCO range if the result
 * sits at an end of its scale. The bandwidth setting lives in bw_bits_ and shares register 0x06
 * with the tuning bits, so changing it after a successful tune repeats the whole tune at freq_hz_.
 */
#include "tamrix/rtlsdr/zero_if.hpp"
#include "tuner_io.hpp"

namespace tamrix::rtlsdr {
namespace {

using detail::i2c_write;
using Status = Result<void, RtlSdrError>;

constexpr std::uint8_t kAddr = 0xC6;
constexpr std::uint32_t kNoLimit = UINT32_MAX;

// Rows are sorted by upper_khz and the first match wins. The multipliers hold the VCO between
// about 2.37 and 3.56 GHz in the inner bands: 55,625 kHz * 64 is 3,560,000 kHz, and just above
// that limit 48 takes over.
struct DividerBand {
  std::uint32_t upper_khz;  // the frequency must be below it
  std::uint32_t mult;
  std::uint8_t reg05, reg06;
};
constexpr DividerBand kFc0012Bands[] = {
    {37'084, 96, 0x82, 0x00},  {55'625, 64, 0x82, 0x02},  {74'167, 48, 0x42, 0x00}, {111'250, 32, 0x42, 0x02},
    {148'334, 24, 0x22, 0x00}, {222'500, 16, 0x22, 0x02}, {296'667, 12, 0x12, 0x00}, {445'000, 8, 0x12, 0x02},
    {593'334, 6, 0x0A, 0x00},  {kNoLimit, 4, 0x0A, 0x02}};
constexpr DividerBand kFc0013Bands[] = {
    {37'084, 96, 0x82, 0x00},  {55'625, 64, 0x02, 0x02},  {74'167, 48, 0x42, 0x00}, {111'250, 32, 0x82, 0x02},
    {148'334, 24, 0x22, 0x00}, {222'500, 16, 0x42, 0x02}, {296'667, 12, 0x12, 0x00}, {445'000, 8, 0x22, 0x02},
    {593'334, 6, 0x0A, 0x00},  {950'000, 4, 0x12, 0x02},  {kNoLimit, 2, 0x0A, 0x02}};

// Gains and codes are parallel arrays: the index of the nearest gain selects the register code. A
// request of 70 is nearest to 71 at index 2, which gives code 8 on the FC0012.
constexpr std::int32_t kFc0012Gains[] = {-99, -40, 71, 179, 192};
constexpr std::uint8_t kFc0012Codes[] = {2, 0, 8, 23, 16};
constexpr std::int32_t kFc0013Gains[] = {-99, -73, -65, -63, -60, -58, -54, 58, 61, 63, 65, 67,
                                         68,  70,  71,  179, 181, 182, 184, 186, 188, 191, 197};
constexpr std::uint8_t kFc0013Codes[] = {2, 3, 5, 4, 7, 1, 6, 15, 14, 13, 12, 11, 10, 9, 8, 23, 22, 21, 20, 19, 18, 17, 16};

constexpr std::uint8_t kFc0012Init[21] = {0x05, 0x10, 0x00, 0x00, 0x0F, 0x00, 0x20, 0xFF, 0x6E, 0xB8, 0x82,
                                          0xFE, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x51, 0x08, 0x00, 0x04};
constexpr std::uint8_t kFc0013Init[21] = {0x09, 0x16, 0x00, 0x00, 0x17, 0x02, 0x2A, 0xFF, 0x6E, 0xB8, 0x82,
                                          0xFE, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x01};

Status mask(const usb::Interface& iface, std::uint8_t reg, std::uint8_t m, std::uint8_t v) {
  return tuner_write_reg_mask(iface, kAddr, reg, m, v);
}

// Kicks the VCO calibration and reads back its 6-bit result.
Result<std::uint8_t, RtlSdrError> vco_calibrate(const usb::Interface& iface) {
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x0E, 0x80}));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x0E, 0x00}));
  TAMRIX_TRY(i2c_write(iface, kAddr, {0x0E, 0x00}));
  auto v = rtl_i2c_read_reg(iface, kAddr, 0x0E);
  if (!v) return Err{std::move(v).error()};
  // The result runs from 0 to 63, so the limits 2 and 60 in set_frequency catch values close to
  // either end.
  return static_cast<std::uint8_t>(*v & 0x3F);
}

}  // namespace

Status Fc001x::init(const usb::Interface& iface) {
  const std::uint8_t* values = variant_ == Variant::FC0013 ? kFc0013Init : kFc0012Init;
  for (std::uint8_t i = 0; i < 21; ++i) TAMRIX_TRY(i2c_write(iface, kAddr, {static_cast<std::uint8_t>(0x01 + i), values[i]}));
  return {};
}

Status Fc001x::set_frequency(const usb::Interface& iface, std::uint32_t f) {
  const std::uint32_t f_khz = f / 1000;
  const std::span<const DividerBand> bands = variant_ == Variant::FC0013 ? std::span<const DividerBand>(kFc0013Bands)
                                                                         : std::span<const DividerBand>(kFc0012Bands);
  const DividerBand* row = nullptr;
  for (const DividerBand& b : bands) {
    if (b.upper_khz == kNoLimit || f_khz < b.upper_khz) {
      row = &b;
      break;
    }
  }
  if (!row) return Err{RtlSdrError::tuner_pll("FC001x: no divider band")};
  // Below 2000 Hz, half would be 0 and the divisions by it would fault.
  if (xtal_hz_ < 2000) return Err{RtlSdrError::tuner_pll("FC001x: reference clock is zero")};

  const std::uint64_t f_vco64 = static_cast<std::uint64_t>(f_khz) * row->mult;
  const std::uint32_t f_vco = static_cast<std::uint32_t>(f_vco64);
  // Half the crystal in kHz is the divider's unit. For 100 MHz on a 28.8 MHz crystal, f_vco is
  // 3,200,000 and half is 14,400, so xdiv is 222 with 3,200 left over, giving pm 27, am 6 and xin
  // 7281.
  const std::uint32_t half = xtal_hz_ / 2000;
  std::int64_t xdiv = f_vco / half;
  if (f_vco % half >= half / 2) ++xdiv;
  std::int64_t pm = xdiv / 8;
  std::int64_t am = xdiv - 8 * pm;
  // am has to lie in 2..15, so a small remainder borrows 8 from pm: 217 splits into 27 and 1, then
  // becomes 26 and 9, which is still 8 * 26 + 9.
  if (am < 2) {
    am += 8;
    pm -= 1;
  }
  // pm stops at 31 and the excess moves into am. That reaches an xdiv of up to 263; above it am
  // passes 15 and the frequency is refused.
  if (pm >= 32) {
    am += 8 * (pm - 31);
    pm = 31;
  }
  if (pm < 11 || am > 15) return Err{RtlSdrError::tuner_pll("FC001x: frequency out of range")};
  std::uint32_t xin = ((f_vco % half) * 32768u) / half;
  // When xdiv was rounded up, the fraction has to be negative. A remainder of three quarters gives
  // 0x6000, which becomes 0xE000, or minus one quarter in 16-bit two's complement.
  if (xin >= 0x4000) xin = (xin + 0x8000) & 0xFFFF;
  const bool high_vco = f_vco >= 3'060'000;
  const std::uint8_t reg6 = static_cast<std::uint8_t>(row->reg06 + (high_vco ? 0x08 : 0x00));

  if (variant_ == Variant::FC0013) {
    TAMRIX_TRY(mask(iface, 0x07, 0x10, f < 300'000'000 ? 0x10 : 0x00));
    // Register 0x14 is shared: these top three bits follow the frequency, and set_gain owns the
    // low five, so both go through masked writes.
    TAMRIX_TRY(mask(iface, 0x14, 0xE0, f < 300'000'000 ? 0x00 : f <= 862'000'000 ? 0x40 : 0x20));
    std::uint8_t t;
    if (f <= 177'500'000) t = 0x1C;
    else if (f <= 184'500'000) t = 0x18;
    else if (f <= 191'500'000) t = 0x14;
    else if (f <= 198'500'000) t = 0x10;
    else if (f <= 205'500'000) t = 0x0C;
    else if (f <= 219'500'000) t = 0x08;
    else if (f < 300'000'000) t = 0x04;
    else t = 0x1C;
    TAMRIX_TRY(mask(iface, 0x1D, 0x1C, t));
    TAMRIX_TRY(mask(iface, 0x11, 0x04, row->mult == 64 ? 0x04 : 0x00));
  }

  const std::uint8_t w06 = static_cast<std::uint8_t>((reg6 & 0x1F) | bw_bits_ | 0x20);
  // The first byte is the start register, and the six values after it fill 0x01 to 0x06 in one
  // transfer.
  TAMRIX_TRY(i2c_write(iface, kAddr,
                       {0x01, static_cast<std::uint8_t>(am), static_cast<std::uint8_t>(pm), static_cast<std::uint8_t>(xin >> 8),
                        static_cast<std::uint8_t>(xin & 0xFF), static_cast<std::uint8_t>(row->reg05 | 0x07), w06}));

  auto vco = vco_calibrate(iface);
  if (!vco) return Err{std::move(vco).error()};
  // A result at the end of the scale means the other VCO range fits better, so bit 3 of register
  // 0x06 is flipped and calibration runs again. The second value is not judged; only a failed
  // transfer counts.
  if (!high_vco && *vco < 2) {
    TAMRIX_TRY(i2c_write(iface, kAddr, {0x06, static_cast<std::uint8_t>(w06 | 0x28)}));
    auto again = vco_calibrate(iface);
    if (!again) return Err{std::move(again).error()};
  } else if (high_vco && *vco > 60) {
    TAMRIX_TRY(i2c_write(iface, kAddr, {0x06, static_cast<std::uint8_t>((w06 & 0xF7) | 0x20)}));
    auto again = vco_calibrate(iface);
    if (!again) return Err{std::move(again).error()};
  }
  // Recorded only once every write has succeeded, so a failed tune leaves the previous frequency
  // as the one set_bandwidth returns to.
  tuned_ = 1;
  freq_hz_ = f;
  return {};
}

Result<std::uint32_t, RtlSdrError> Fc001x::set_bandwidth(const usb::Interface& iface, std::uint32_t bw) {
  // 0 and anything above 7 MHz both select 0x00. The bits are stored even before the first tune,
  // and set_frequency merges them into register 0x06.
  bw_bits_ = (bw >= 1 && bw <= 6'000'000) ? 0x80 : (bw > 6'000'000 && bw <= 7'000'000) ? 0x40 : 0x00;
  if (tuned_ == 1) TAMRIX_TRY(set_frequency(iface, freq_hz_));
  return std::uint32_t{0};
}

Status Fc001x::set_gain(const usb::Interface& iface, std::int32_t g) {
  if (variant_ == Variant::FC0013) {
    TAMRIX_TRY(i2c_write(iface, kAddr, {0x13, 0x0A}));
    return mask(iface, 0x14, 0x1F, kFc0013Codes[nearest_index(kFc0013Gains, g)]);
  }
  return mask(iface, 0x13, 0x1F, kFc0012Codes[nearest_index(kFc0012Gains, g)]);
}

// Only the FC0013 has a mode bit here; for the FC0012 the call succeeds without touching the
// tuner.
Status Fc001x::set_gain_mode(const usb::Interface& iface, bool manual) {
  if (variant_ == Variant::FC0013) return mask(iface, 0x0D, 0x08, manual ? 0x08 : 0x00);
  return {};
}

}  // namespace tamrix::rtlsdr
