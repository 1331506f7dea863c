/*
 * Drives an R82xx tuner through a shadow copy of its registers: modify combines shadow bits with
 * new ones, and write_regs sends only what differs. init loads the defaults, calibrates the filter
 * and must come first, since later calls build on the shadow it fills. set_frequency adds
 * if_freq_hz_ to the wanted frequency, sets the input filters for the resulting LO and hands it to
 * set_pll. set_bandwidth changes if_freq_hz_ without retuning, so the new value takes effect at
 * the next set_frequency.
 */
#include "tamrix/rtlsdr/r82xx.hpp"

#include <algorithm>
#include <limits>

#include "tamrix/base/log.hpp"
#include "tamrix/rtlsdr/rtl2832.hpp"

namespace tamrix::rtlsdr {
namespace {

constexpr const char* kTarget = "tamrix_rtlsdr::r82xx";
using Status = Result<void, RtlSdrError>;

constexpr std::uint8_t kInitRegs[27] = {0x83, 0x32, 0x75, 0xC0, 0x40, 0xD6, 0x6C, 0xF5, 0x63,
                                        0x75, 0x68, 0x6C, 0x83, 0x80, 0x00, 0x0F, 0x00, 0xC0,
                                        0x30, 0x48, 0xCC, 0x60, 0x00, 0x54, 0xAE, 0x4A, 0xC0};

struct FreqRange {
  std::uint32_t mhz;
  std::uint8_t open_d;   // register 0x17 bit 3
  std::uint8_t rf_mux;   // register 0x1A bits
  std::uint8_t tf_c;     // register 0x1B
};

// Sorted by mhz, because set_frequency takes the last row not above the LO. The row for 0
// guarantees a match, and an LO of 103 MHz uses the row for 100.
constexpr FreqRange kFreqRanges[] = {
    {0, 0x08, 0x02, 0xDF},   {50, 0x08, 0x02, 0xBE},  {55, 0x08, 0x02, 0x8B},  {60, 0x08, 0x02, 0x7B},
    {65, 0x08, 0x02, 0x69},  {70, 0x08, 0x02, 0x58},  {75, 0x00, 0x02, 0x44},  {80, 0x00, 0x02, 0x44},
    {90, 0x00, 0x02, 0x34},  {100, 0x00, 0x02, 0x34}, {110, 0x00, 0x02, 0x24}, {120, 0x00, 0x02, 0x24},
    {140, 0x00, 0x02, 0x14}, {180, 0x00, 0x02, 0x13}, {220, 0x00, 0x02, 0x13}, {250, 0x00, 0x02, 0x11},
    {280, 0x00, 0x02, 0x00}, {310, 0x00, 0x41, 0x00}, {450, 0x00, 0x41, 0x00}, {588, 0x00, 0x40, 0x00},
    {650, 0x00, 0x40, 0x00},
};

// Each entry is the gain added by moving to that index from the one before, so the gain at an
// index is the sum up to it.
constexpr std::int32_t kLnaSteps[16] = {0, 9, 13, 40, 38, 13, 31, 22, 26, 31, 26, 14, 19, 5, 35, 13};
constexpr std::int32_t kMixerSteps[16] = {0, 5, 10, 10, 19, 9, 10, 25, 17, 10, 8, 16, 13, 6, 3, -8};

constexpr std::uint32_t kIfLowPassBw[10] = {1'700'000, 1'600'000, 1'550'000, 1'450'000, 1'200'000,
                                            900'000,   700'000,   550'000,   450'000,   350'000};

// Swaps nibbles, then bit pairs, then single bits: 0x02 becomes 0x20, then 0x80, then 0x40.
std::uint8_t bit_reverse(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Register changes written in one table: (register, keep mask, set bits).
struct RegChange {
  std::uint8_t reg, keep, set;
};

// Rounds to the nearest kHz, widened so that the added 500 cannot overflow. set_frequency and
// set_pll both use it, so the early divider check agrees with the later one.
std::uint32_t lo_khz(std::uint32_t lo_hz) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(lo_hz) + 500) / 1000);
}

// The mixer divider that puts the LO inside the VCO's range; 0 when none does.
std::uint32_t vco_divider(std::uint32_t freq_khz) {
  for (std::uint32_t d = 2; d <= 64; d *= 2) {
    // The accepted range spans just under a factor of two, so at most one divider fits. LO
    // frequencies from 27,657 to 1,769,999 kHz are reachable; 103,570 kHz gets 32, for a VCO of
    // 3,314,240 kHz.
    const std::uint64_t vco_khz = static_cast<std::uint64_t>(freq_khz) * d;
    if (vco_khz >= 1'770'000 && vco_khz <= 3'539'999) return d;
  }
  return 0;
}

}  // namespace

R82xx::R82xx(RtlTunerKind kind, std::uint32_t xtal_hz, std::uint8_t i2c_addr, bool is_blog_v4)
    : xtal_hz_(xtal_hz), i2c_addr_(i2c_addr), kind_(kind), is_blog_v4_(is_blog_v4) {}

Status R82xx::write_regs(const usb::Interface& iface, std::uint8_t start, std::span<const std::uint8_t> values) {
  const bool cached_run = start >= kFirstReg && start + values.size() <= kFirstReg + kNumRegs;
  // A run that matches the shadow causes no USB traffic. Runs reaching outside the shadowed
  // registers are sent regardless.
  if (cached_run && std::equal(values.begin(), values.end(), regs_.begin() + (start - kFirstReg))) return {};
  std::uint8_t chunk[8];
  for (std::size_t done = 0; done < values.size();) {
    // A transfer holds the register number plus up to seven values. The 27 defaults therefore go
    // out as 7, 7, 7 and 6, starting at 0x05, 0x0C, 0x13 and 0x1A.
    const std::size_t n = std::min<std::size_t>(7, values.size() - done);
    chunk[0] = static_cast<std::uint8_t>(start + done);
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(done), n, chunk + 1);
    TAMRIX_TRY(rtl_reg_write_block(iface, kBlockI2c, i2c_addr_, std::span<const std::uint8_t>(chunk, n + 1)));
    done += n;
  }
  // The shadow changes only after all chunks have gone out, so repeating a failed write sends it
  // again instead of skipping it as unchanged.
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::size_t reg = start + k;
    if (reg >= kFirstReg && reg < kFirstReg + kNumRegs) regs_[reg - kFirstReg] = values[k];
  }
  return {};
}

Result<std::vector<std::uint8_t>, RtlSdrError> R82xx::read_regs(const usb::Interface& iface, std::size_t count) {
  // Reading starts at register 0, so index i of the result is register i. The bytes arrive with
  // their bits reversed and are turned around before callers test them.
  const std::uint8_t pointer[1] = {0x00};
  TAMRIX_TRY(rtl_reg_write_block(iface, kBlockI2c, i2c_addr_, pointer));
  auto r = rtl_reg_read(iface, kBlockI2c, i2c_addr_, static_cast<std::uint16_t>(count));
  if (!r) return Err{std::move(r).error()};
  // A short answer would leave the status bytes we index unread.
  if (r->size() != count) return Err{RtlSdrError::length_mismatch(count, r->size())};
  for (auto& b : *r) b = bit_reverse(b);
  return std::move(r).value();
}

// keep names the bits that survive, and set is ORed on top. A keep of 0x00 replaces the whole
// register, and 0xFF only adds bits.
Status R82xx::modify(const usb::Interface& iface, std::uint8_t reg, std::uint8_t keep, std::uint8_t set) {
  const std::uint8_t value = static_cast<std::uint8_t>((cached(reg) & keep) | set);
  return write_regs(iface, reg, std::span<const std::uint8_t>(&value, 1));
}

Status R82xx::init(const usb::Interface& iface) {
  // A cleared shadow differs from the defaults, so the full table is sent even on a repeated init.
  // 0xFF and 3 are values that set_frequency does not compute, which forces its first input and
  // band selection to be written.
  regs_.fill(0);
  input_sel_ = 0xFF;
  band_ = 3;
  TAMRIX_TRY(write_regs(iface, 0x05, kInitRegs));
  TAMRIX_TRY(modify(iface, 0x0C, 0xF0, 0x00));
  TAMRIX_TRY(modify(iface, 0x13, 0xC0, 0x31));
  TAMRIX_TRY(modify(iface, 0x1D, 0xC7, 0x00));
  if_freq_hz_ = kR82xxInitIfHz;

  std::uint8_t code = 0;
  // Each pass tunes to 56 MHz, pulses bit 4 of register 0x0B and reads the filter code from the
  // low nibble of register 4. Codes 1 to 14 end the loop; 0 or 15 earns one more try.
  for (int pass = 0; pass < 2; ++pass) {
    TAMRIX_TRY(modify(iface, 0x0B, 0xFF, 0x60));
    TAMRIX_TRY(modify(iface, 0x0F, 0xFF, 0x04));
    TAMRIX_TRY(modify(iface, 0x10, 0xFC, 0x00));
    TAMRIX_TRY(set_pll(iface, 56'000'000));
    TAMRIX_TRY(modify(iface, 0x0B, 0xFF, 0x10));
    TAMRIX_TRY(modify(iface, 0x0B, 0xEF, 0x00));
    TAMRIX_TRY(modify(iface, 0x0F, 0xFB, 0x00));
    auto status = read_regs(iface, 5);
    if (!status) return Err{std::move(status).error()};
    code = (*status)[4] & 0x0F;
    if (code >= 1 && code <= 14) break;
  }
  // If both passes fail, 15 is treated like 0, and initialisation goes on with code 0.
  if (code == 15) code = 0;
  fil_cal_code_ = code;

  // The calibration code lands in the low nibble of 0x0A and outlives the later entry for that
  // register: code 3 gives 0xD3 after both. set_bandwidth also keeps that nibble.
  const RegChange after_calibration[] = {
      {0x0A, 0xE0, static_cast<std::uint8_t>(code | 0x10)},
      {0x0B, 0x10, 0x6B}, {0x07, 0x7F, 0x00}, {0x06, 0xCF, 0x10}, {0x1E, 0xFF, 0x60}, {0x05, 0x7F, 0x00},
      {0x1F, 0x7F, 0x00}, {0x0F, 0x7F, 0x00}, {0x19, 0xFF, 0x60}, {0x1D, 0x38, 0xC5}, {0x1C, 0x07, 0x20},
      {0x0D, 0x00, 0x53}, {0x0E, 0x00, 0x75}, {0x05, 0x9F, 0x00}, {0x06, 0xF7, 0x00}, {0x11, 0xFF, 0x38},
      {0x17, 0xFF, 0x30}, {0x0A, 0x9F, 0x40}, {0x1D, 0xC7, 0x00}, {0x1C, 0xFB, 0x00}, {0x06, 0xBF, 0x00},
      {0x1A, 0xFF, 0x30}, {0x1D, 0xC7, 0x18}, {0x1C, 0xFF, 0x04}, {0x1E, 0xE0, 0x0E}, {0x1A, 0xCF, 0x20},
  };
  for (const RegChange& c : after_calibration) TAMRIX_TRY(modify(iface, c.reg, c.keep, c.set));
  // Set last, so standby does nothing until one init has run to the end.
  initialised_ = true;
  return {};
}

// Expresses vco_fra as a 16-bit fraction of 2 * ref_khz by successive halving, adding a bit's
// weight whenever the remainder exceeds its step. 31,040 kHz against 57,600 gives 32768 + 2048 +
// 256 and smaller bits, in total 0x89F6.
std::uint16_t R82xx::sdm(std::uint32_t vco_fra, std::uint32_t ref_khz) {
  std::uint32_t result = 0;
  if (vco_fra < 2) return 0;
  for (std::uint32_t n = 2; vco_fra > 1; n *= 2) {
    const std::uint32_t step = (2 * ref_khz) / n;
    if (vco_fra > step) {
      result += 32768 / (n / 2);
      if (n >= 32768) break;
      vco_fra -= step;
    }
  }
  return static_cast<std::uint16_t>(result);
}

Status R82xx::set_pll(const usb::Interface& iface, std::uint32_t lo_hz) {
  if (xtal_hz_ == 0) return Err{RtlSdrError::tuner_pll("pll_ref is zero")};
  const std::uint32_t freq_khz = lo_khz(lo_hz);
  const std::uint32_t ref_khz = static_cast<std::uint32_t>((static_cast<std::uint64_t>(xtal_hz_) + 500) / 1000);

  TAMRIX_TRY(modify(iface, 0x10, 0xEF, 0x00));
  TAMRIX_TRY(modify(iface, 0x1A, 0xF3, 0x00));
  TAMRIX_TRY(modify(iface, 0x12, 0x00, 0x06));

  const std::uint32_t mix_div = vco_divider(freq_khz);
  if (mix_div == 0) return Err{RtlSdrError::tuner_pll("no valid VCO divider")};
  int div_num = -1;
  // Counts to log2 of the divider minus one: 32 gives 4. The result goes into the top three bits
  // of register 0x10.
  for (std::uint32_t d = mix_div; d > 1; d >>= 1) ++div_num;

  auto status = read_regs(iface, 5);
  if (!status) return Err{std::move(status).error()};
  // The tuner's own two-bit reading nudges the divider code by one step. mix_div stays as it is,
  // so the arithmetic below is unaffected.
  const int fine = ((*status)[4] >> 4) & 0x03;
  const int power_ref = kind_ == RtlTunerKind::R828D ? 1 : 2;
  if (fine > power_ref && div_num > 0) --div_num;
  else if (fine < power_ref) ++div_num;
  TAMRIX_TRY(modify(iface, 0x10, 0x1F, static_cast<std::uint8_t>(div_num << 5)));

  const std::uint64_t vco_hz = static_cast<std::uint64_t>(lo_hz) * mix_div;
  // The integer part counts steps of twice the crystal. A VCO of 3,314.24 MHz over 57.6 MHz gives
  // 57, which splits into ni = 11 and si = 0, since 13 + 4 * 11 + 0 = 57.
  const std::uint64_t nint = vco_hz / (2 * static_cast<std::uint64_t>(xtal_hz_));
  const std::uint64_t max_nint = kind_ == RtlTunerKind::R828D ? 127 : 63;
  if (nint > max_nint) return Err{RtlSdrError::tuner_pll("frequency too high for this divider")};
  if (nint < 13) return Err{RtlSdrError::tuner_pll("frequency too low for this divider")};
  const std::uint8_t ni = static_cast<std::uint8_t>((nint - 13) / 4);
  const std::uint8_t si = static_cast<std::uint8_t>((nint - 13) % 4);
  TAMRIX_TRY(modify(iface, 0x14, 0x00, static_cast<std::uint8_t>(ni + (si << 6))));

  // What is left over, in kHz: 3,314.24 - 57 * 57.6 MHz is 31.04 MHz, so 31,040. A remainder below
  // 1 kHz counts as 0 and sets bit 3 of register 0x12.
  const std::uint32_t vco_fra =
      static_cast<std::uint32_t>((vco_hz - nint * 2 * static_cast<std::uint64_t>(xtal_hz_)) / 1000);
  TAMRIX_TRY(modify(iface, 0x12, 0xF7, vco_fra == 0 ? 0x08 : 0x00));
  const std::uint16_t word = sdm(vco_fra, ref_khz);
  TAMRIX_TRY(modify(iface, 0x16, 0x00, static_cast<std::uint8_t>(word >> 8)));
  TAMRIX_TRY(modify(iface, 0x15, 0x00, static_cast<std::uint8_t>(word & 0xFF)));

  // Bit 6 of register 2 reports lock. A missing lock is checked twice and then only logged, so
  // success from this method does not prove that the PLL locked.
  for (int check = 0; check < 2; ++check) {
    auto lock = read_regs(iface, 3);
    if (!lock) return Err{std::move(lock).error()};
    if ((*lock)[2] & 0x40) return modify(iface, 0x1A, 0xFF, 0x08);
    if (check == 0) TAMRIX_TRY(modify(iface, 0x12, 0x00, 0x06));
  }
  TAMRIX_WARN(kTarget, "R82xx: PLL did not lock at {} kHz (continuing; reception may be absent or degraded)", freq_khz);
  return {};
}

Status R82xx::set_frequency(const usb::Interface& iface, std::uint32_t f) {
  // On this board, input below 28.8 MHz is tuned 28.8 MHz higher: 7 MHz becomes 35.8 MHz before
  // the IF is added.
  const std::uint64_t d = (is_blog_v4_ && f < 28'800'000) ? std::uint64_t{f} + 28'800'000 : f;
  const std::uint64_t lo = d + if_freq_hz_;
  // Refused before any register changes: a frequency out of reach leaves the tuner's filters
  // where the frequency it stays on needs them.
  if (xtal_hz_ == 0) return Err{RtlSdrError::tuner_pll("pll_ref is zero")};
  if (lo > std::numeric_limits<std::uint32_t>::max() || vco_divider(lo_khz(static_cast<std::uint32_t>(lo))) == 0)
    return Err{RtlSdrError::tuner_pll("no valid VCO divider")};
  const std::uint64_t lo_mhz = lo / 1'000'000;
  const FreqRange* range = &kFreqRanges[0];
  for (const FreqRange& r : kFreqRanges)
    if (r.mhz <= lo_mhz) range = &r;

  TAMRIX_TRY(modify(iface, 0x17, 0xF7, range->open_d & 0x08));
  TAMRIX_TRY(modify(iface, 0x1A, 0x3C, range->rf_mux & 0xC3));
  TAMRIX_TRY(modify(iface, 0x1B, 0x00, range->tf_c));
  TAMRIX_TRY(modify(iface, 0x10, 0xF4, 0x00));
  TAMRIX_TRY(modify(iface, 0x08, 0xC0, 0x00));
  TAMRIX_TRY(modify(iface, 0x09, 0xC0, 0x00));
  TAMRIX_TRY(set_pll(iface, static_cast<std::uint32_t>(lo)));

  if (is_blog_v4_) {
    const bool notch_off = f <= 2'200'000 || (f >= 85'000'000 && f <= 112'000'000) ||
                           (f >= 172'000'000 && f <= 242'000'000);
    // This is the same bit that open_d set above, so on this board the notch choice has the last
    // word.
    TAMRIX_TRY(modify(iface, 0x17, 0xF7, notch_off ? 0x00 : 0x08));
    const std::uint8_t band = f <= 28'800'000 ? 0 : f < 250'000'000 ? 1 : 2;
    // The input switch and GPIO 5 are touched only when the band changes, which spares the
    // transfers on tuning steps within a band.
    if (band == band_) return {};
    band_ = band;
    TAMRIX_TRY(modify(iface, 0x06, 0xF7, band == 0 ? 0x08 : 0x00));
    TAMRIX_TRY(modify(iface, 0x05, 0x9F, band == 0 ? 0x20 : band == 1 ? 0x60 : 0x00));
    TAMRIX_TRY(rtl_set_gpio_output(iface, 5));
    return rtl_set_gpio_bit(iface, 5, band != 0);
  }
  if (kind_ == RtlTunerKind::R828D) {
    const std::uint8_t bits = d <= 345'000'000 ? 0x60 : 0x00;
    // input_sel_ remembers the bits last written and is updated only after the write succeeds, so
    // a failure is tried again on the next tune.
    if (bits != input_sel_) {
      TAMRIX_TRY(modify(iface, 0x05, 0x9F, bits));
      input_sel_ = bits;
    }
  }
  return {};
}

Result<std::uint32_t, RtlSdrError> R82xx::set_bandwidth(const usb::Interface& iface, std::uint32_t bw) {
  std::uint32_t if_hz;
  // Wide channels use fixed filter codes and IFs. Narrower ones go through the other branch, which
  // combines filter parts and computes the IF from them.
  if (bw > 2'430'000) {
    std::uint8_t filter;
    if (bw > 7'000'000) filter = 0x0B, if_hz = 4'570'000;
    else if (bw > 6'000'000) filter = 0x2A, if_hz = 4'570'000;
    else filter = 0x6B, if_hz = 3'570'000;
    TAMRIX_TRY(modify(iface, 0x0A, 0xFF, 0x10));
    TAMRIX_TRY(modify(iface, 0x0B, 0x10, filter));
  } else {
    std::uint8_t base;
    std::int64_t if_base, used;
    // For 2.0 MHz, if_base starts at 2.3 MHz. The 350 kHz step then leaves bw at 1.65 MHz and
    // raises if_base to 2.65 MHz.
    if (bw <= 2'050'000) {
      base = 0xA0, if_base = 2'300'000, used = 0;
    } else {
      bw -= 380'000;
      base = 0x80, if_base = 2'680'000, used = 380'000;
    }
    if (bw > 1'700'000) {
      bw -= 350'000;
      if_base += 350'000;
      used += 350'000;
    } else {
      base |= 0x40;
    }
    std::size_t index = 9;
    std::uint8_t code = 6;
    // bw is at most 1.7 MHz here, so entry 0 is wide enough. The loop picks the narrowest entry
    // that still covers it: 1.65 MHz exceeds entry 1, giving index 0 and code 15, while 350 kHz or
    // less keeps index 9 and code 6.
    for (std::size_t k = 1; k <= 9; ++k) {
      if (bw > kIfLowPassBw[k]) {
        index = k - 1;
        code = static_cast<std::uint8_t>(16 - k);
        break;
      }
    }
    used += kIfLowPassBw[index];
    // Half the total passband is taken off the base. In the 2.0 MHz case used is 2.05 MHz, so the
    // IF is 2.65 - 1.025 = 1.625 MHz.
    const std::int64_t v = if_base - used / 2;
    if_hz = v > 0 ? static_cast<std::uint32_t>(v) : 0;
    TAMRIX_TRY(modify(iface, 0x0A, 0xEF, 0x00));
    TAMRIX_TRY(modify(iface, 0x0B, 0x10, static_cast<std::uint8_t>(code | (base & 0xEF))));
  }
  if_freq_hz_ = if_hz;
  return if_hz;
}

std::pair<std::uint8_t, std::uint8_t> R82xx::gain_indices(std::int32_t g) {
  std::uint8_t lna = 0, mix = 0;
  std::int32_t total = 0;
  if (g <= 0) return {0, 0};
  // Raises the LNA and mixer in turn until the sum reaches g, so the result can overshoot. A g of
  // 50 runs 9, 14, 27, 37, 77 and stops at LNA 3, mixer 2. The mixer stops at 14, leaving out its
  // negative last step; anything above 496 yields 15 and 14.
  while (lna < 15 || mix < 14) {
    if (lna < 15) {
      total += kLnaSteps[++lna];
      if (total >= g) break;
    }
    if (mix < 14) {
      total += kMixerSteps[++mix];
      if (total >= g) break;
    }
  }
  return {lna, mix};
}

Status R82xx::set_gain(const usb::Interface& iface, std::int32_t g) {
  // Switches LNA and mixer to manual itself, so a preceding set_gain_mode is not required. The
  // index writes then keep the upper nibble, where those mode bits sit.
  TAMRIX_TRY(modify(iface, 0x05, 0xFF, 0x10));
  TAMRIX_TRY(modify(iface, 0x07, 0xEF, 0x00));
  auto discarded = read_regs(iface, 4);
  if (!discarded) return Err{std::move(discarded).error()};
  TAMRIX_TRY(modify(iface, 0x0C, 0x60, 0x08));
  const auto [lna, mix] = gain_indices(g);
  TAMRIX_TRY(modify(iface, 0x05, 0xF0, lna));
  return modify(iface, 0x07, 0xF0, mix);
}

Status R82xx::set_gain_mode(const usb::Interface& iface, bool manual) {
  if (manual) {
    TAMRIX_TRY(modify(iface, 0x05, 0xFF, 0x10));
    TAMRIX_TRY(modify(iface, 0x07, 0xEF, 0x00));
    return modify(iface, 0x0C, 0x60, 0x08);
  }
  TAMRIX_TRY(modify(iface, 0x05, 0xEF, 0x00));
  TAMRIX_TRY(modify(iface, 0x07, 0xFF, 0x10));
  return modify(iface, 0x0C, 0x60, 0x0B);
}

Status R82xx::standby(const usb::Interface& iface) {
  if (!initialised_) return {};
  const RegChange kStandby[] = {{0x06, 0, 0xB1}, {0x05, 0, 0xA0}, {0x07, 0, 0x3A}, {0x08, 0, 0x40},
                                {0x09, 0, 0xC0}, {0x0A, 0, 0x36}, {0x0C, 0, 0x35}, {0x0F, 0, 0x68},
                                {0x11, 0, 0x03}, {0x17, 0, 0xF4}, {0x19, 0, 0x0C}};
  // With keep at 0, each entry replaces its whole register. The shadow follows, so a later init
  // starts by clearing it and sending every default again.
  for (const RegChange& c : kStandby) TAMRIX_TRY(modify(iface, c.reg, c.keep, c.set));
  return {};
}

}  // namespace tamrix::rtlsdr
