/*
 * Drives an RTL2832U dongle through USB vendor control transfers: free functions build the
 * register, demodulator, I2C and GPIO accesses, and RtlSdrDevice layers tuning on top of them.
 * Opening claims interface 0, runs a fixed register sequence, probes for a tuner and builds its
 * driver. Tuner traffic passes through the demodulator's I2C repeater, which is switched on around
 * it and off again. The device remembers rate, frequency, ppm and IF because they depend on each
 * other: a new rate or ppm is followed by a retune to the stored frequency, provided one has been
 * set.
 */
#include "tamrix/rtlsdr/rtl2832.hpp"

#include <cmath>

#include "tamrix/base/log.hpp"
#include "tamrix/rtlsdr/r82xx.hpp"
#include "tamrix/rtlsdr/sample_rates.hpp"
#include "tamrix/rtlsdr/zero_if.hpp"

namespace tamrix::rtlsdr {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "tamrix_rtlsdr::rtl2832";
// Bounds each control transfer, so a dongle that stops answering gives an error instead of a hang.
constexpr auto kControlTimeout = 300ms;

Status transfer_status(Result<void, usb::TransferError> r) {
  if (!r) return Err{RtlSdrError::control_transfer(r.error())};
  return {};
}

// A tuner the probe can find: its I2C address, id register and id.
struct ProbeEntry {
  RtlTunerKind kind;
  std::uint8_t address;
  std::uint8_t reg;
  std::uint8_t id;
  // Applied to the byte read before it is compared with id, so id must have no bits outside the
  // mask. With 0x7F, a chip answering 0xD6 matches 0x56.
  std::uint8_t mask;
};

// The order decides, since the first match ends the search. An FC0012 shares address 0xC6 with the
// FC0013 and answers here too, but its 0xA1 is not 0xA3, so it is left for the second pass.
constexpr ProbeEntry kFirstPass[] = {
    {RtlTunerKind::E4000, 0xC8, 0x02, 0x40, 0xFF},
    {RtlTunerKind::FC0013, 0xC6, 0x00, 0xA3, 0xFF},
    {RtlTunerKind::R820T, 0x34, 0x00, 0x69, 0xFF},
    {RtlTunerKind::R828D, 0x74, 0x00, 0x69, 0xFF},
};
// After the GPIO 4 reset pulse.
constexpr ProbeEntry kSecondPass[] = {
    {RtlTunerKind::FC2580, 0xAC, 0x01, 0x56, 0x7F},
    {RtlTunerKind::FC0012, 0xC6, 0x00, 0xA1, 0xFF},
};

// A failed read counts as "not there" and the search goes on, because an absent chip stalls the
// transfer. The I2C repeater must be on before the call.
template <std::size_t N>
RtlTunerKind probe(const usb::Interface& iface, const ProbeEntry (&entries)[N]) {
  for (const ProbeEntry& e : entries) {
    auto id = rtl_i2c_read_reg(iface, e.address, e.reg);
    if (id && (*id & e.mask) == e.id) return e.kind;
  }
  return RtlTunerKind::None;
}

// The first eight coefficients fit a signed byte; the other eight need 12 bits and are packed in
// pairs by rtl_fir_default_bytes.
constexpr std::int8_t kFir8[8] = {-54, -36, -41, -40, -32, -14, 14, 53};
constexpr std::int16_t kFir12[8] = {101, 156, 215, 273, 327, 372, 404, 421};

Status write_u8(const usb::Interface& iface, std::uint8_t block, std::uint16_t addr, std::initializer_list<std::uint8_t> bytes) {
  return rtl_reg_write_block(iface, block, addr, std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

Status demod(const usb::Interface& iface, std::uint8_t page, std::uint8_t reg, std::uint16_t value, std::uint8_t len = 1) {
  return rtl_demod_write(iface, page, reg, value, len);
}

// The R82xx kinds are built by initialise itself, as they also need an I2C address and the Blog V4
// flag; passed here they would end up as UnknownTuner.
std::unique_ptr<Tuner> make_other_tuner(RtlTunerKind kind, std::uint32_t xtal_hz) {
  switch (kind) {
    case RtlTunerKind::E4000: return std::make_unique<E4000>(xtal_hz);
    case RtlTunerKind::FC0012: return std::make_unique<Fc001x>(Fc001x::Variant::FC0012, xtal_hz);
    case RtlTunerKind::FC0013: return std::make_unique<Fc001x>(Fc001x::Variant::FC0013, xtal_hz);
    case RtlTunerKind::FC2580: return std::make_unique<Fc2580>(xtal_hz);
    default: return std::make_unique<UnknownTuner>();
  }
}

}  // namespace

std::string_view tuner_kind_name(RtlTunerKind kind) noexcept {
  switch (kind) {
    case RtlTunerKind::None: break;
    case RtlTunerKind::R820T: return "R820T/R820T2";
    case RtlTunerKind::R828D: return "R828D";
    case RtlTunerKind::E4000: return "E4000";
    case RtlTunerKind::FC0012: return "FC0012";
    case RtlTunerKind::FC0013: return "FC0013";
    case RtlTunerKind::FC2580: return "FC2580";
  }
  return "unknown";
}

// ---- register access ----------------------------------------------------------------------

Status rtl_reg_write_block(const usb::Interface& iface, std::uint8_t block, std::uint16_t address,
                           std::span<const std::uint8_t> data) {
  // The block number sits in the high byte of the index, and 0x10 in the low byte marks a write;
  // rtl_reg_read sends the same index without it.
  return transfer_status(iface.control_out({usb::ControlType::Vendor, usb::Recipient::Device, 0, address,
                                            static_cast<std::uint16_t>((block << 8) | 0x10), data},
                                           kControlTimeout));
}

Result<std::vector<std::uint8_t>, RtlSdrError> rtl_reg_read(const usb::Interface& iface, std::uint8_t block,
                                                           std::uint16_t address, std::uint16_t length) {
  auto r = iface.control_in({usb::ControlType::Vendor, usb::Recipient::Device, 0, address,
                             static_cast<std::uint16_t>(block << 8), length},
                            kControlTimeout);
  if (!r) return Err{RtlSdrError::control_transfer(r.error())};
  return std::move(r).value();
}

Result<std::uint8_t, RtlSdrError> rtl_reg_read_byte(const usb::Interface& iface, std::uint8_t block,
                                                   std::uint16_t address) {
  auto r = rtl_reg_read(iface, block, address, 1);
  if (!r) return Err{std::move(r).error()};
  // A short read is reported as an error of its own, so the indexing below never touches an empty
  // vector.
  if (r->size() != 1) return Err{RtlSdrError::length_mismatch(1, r->size())};
  return (*r)[0];
}

// Demodulator registers use another layout than the blocks: the register goes in the high byte of
// the value field with 0x20 below it, and the page goes in the index with 0x10. A length other
// than 2 sends just the low byte of value.
Status rtl_demod_write(const usb::Interface& iface, std::uint8_t page, std::uint8_t reg, std::uint16_t value,
                       std::uint8_t length) {
  std::uint8_t payload[2];
  std::span<const std::uint8_t> data;
  if (length == 2) {
    // High byte first: 0x0384 goes out as 03 84.
    payload[0] = static_cast<std::uint8_t>(value >> 8);
    payload[1] = static_cast<std::uint8_t>(value);
    data = {payload, 2};
  } else {
    payload[0] = static_cast<std::uint8_t>(value);
    data = {payload, 1};
  }
  // The outcome is kept before the read-back below, so a failed read-back cannot turn a good write
  // into an error, nor hide a bad one.
  auto written = transfer_status(iface.control_out({usb::ControlType::Vendor, usb::Recipient::Device, 0,
                                                    static_cast<std::uint16_t>((reg << 8) | 0x20),
                                                    static_cast<std::uint16_t>(0x10 | page), data},
                                                   kControlTimeout));
  // The chip wants a read after every demodulator write; what it says does not matter.
  (void)iface.control_in({usb::ControlType::Vendor, usb::Recipient::Device, 0, 0x0120, 0x000A, 1}, kControlTimeout);
  return written;
}

// Two transfers: the first writes the register number as the chip's read pointer, the second reads
// one byte from there. Tuner chips are reached this way only while the repeater is on.
Result<std::uint8_t, RtlSdrError> rtl_i2c_read_reg(const usb::Interface& iface, std::uint8_t i2c_address,
                                                  std::uint8_t reg) {
  const std::uint8_t pointer[1] = {reg};
  TAMRIX_TRY(rtl_reg_write_block(iface, kBlockI2c, i2c_address, pointer));
  return rtl_reg_read_byte(iface, kBlockI2c, i2c_address);
}

// The two values differ in bit 3 alone, the repeater switch.
Status rtl_set_i2c_repeater(const usb::Interface& iface, bool on) { return demod(iface, 1, 0x01, on ? 0x18 : 0x10); }

// Sets bit 2 of the register and clears it again. The register is the one that holds the repeater
// bit, and both values have that bit at 0, so a reset also leaves the repeater off.
Status rtl_soft_reset(const usb::Interface& iface) {
  TAMRIX_TRY(demod(iface, 1, 0x01, 0x14));
  return demod(iface, 1, 0x01, 0x10);
}

// Clears the pin's bit in 0x3004 and sets it in 0x3003, each by read-modify-write so the other
// pins keep their state. pin must be 0 to 7; a larger one shifts out of the byte and changes
// nothing.
Status rtl_set_gpio_output(const usb::Interface& iface, std::uint8_t pin) {
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << pin);
  auto r = rtl_reg_read_byte(iface, kBlockSys, 0x3004);
  if (!r) return Err{std::move(r).error()};
  TAMRIX_TRY(write_u8(iface, kBlockSys, 0x3004, {static_cast<std::uint8_t>(*r & ~bit)}));
  auto d = rtl_reg_read_byte(iface, kBlockSys, 0x3003);
  if (!d) return Err{std::move(d).error()};
  return write_u8(iface, kBlockSys, 0x3003, {static_cast<std::uint8_t>(*d | bit)});
}

Status rtl_set_gpio_bit(const usb::Interface& iface, std::uint8_t pin, bool on) {
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << pin);
  auto r = rtl_reg_read_byte(iface, kBlockSys, 0x3001);
  if (!r) return Err{std::move(r).error()};
  return write_u8(iface, kBlockSys, 0x3001, {static_cast<std::uint8_t>(on ? (*r | bit) : (*r & ~bit))});
}

// Eight bytes hold the 8-bit coefficients as two's complement (-54 becomes 0xCA), then each pair
// of 12-bit ones fills three bytes: 101 and 156, that is 0x065 and 0x09C, become 06 50 9C.
std::array<std::uint8_t, 20> rtl_fir_default_bytes() {
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kFir8[i]);
  for (int i = 0; i < 8; i += 2) {
    const int a = kFir12[i], b = kFir12[i + 1];
    const std::size_t p = 8 + static_cast<std::size_t>(i / 2) * 3;
    out[p] = static_cast<std::uint8_t>(a >> 4);
    out[p + 1] = static_cast<std::uint8_t>(((a << 4) | ((b >> 8) & 0x0F)) & 0xFF);
    out[p + 2] = static_cast<std::uint8_t>(b & 0xFF);
  }
  return out;
}

// Scales the nominal crystal by the error in parts per million: 28800000 at 10 ppm gives 28800288.
// The result is held inside 32 bits, and 0 means no usable clock, which callers that divide by it
// must test for.
std::uint32_t rtl_corrected_xtal(std::uint32_t xtal_hz, std::int32_t ppm) {
  const double v = std::round(static_cast<double>(xtal_hz) * (static_cast<double>(ppm) / 1e6 + 1.0));
  // Catches zero and negatives, since converting a negative double to an unsigned integer is
  // undefined.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

bool is_rtlsdr_blog_v4(const std::optional<std::string>& manufacturer, const std::optional<std::string>& product) {
  return manufacturer && product && *manufacturer == "RTLSDRBlog" && *product == "Blog V4";
}

// ---- the device -------------------------------------------------------------------------

template <class F>
auto RtlSdrDevice::with_repeater(F&& op) -> decltype(op()) {
  // If the repeater cannot be switched on, op does not run.
  TAMRIX_TRY(rtl_set_i2c_repeater(interface, true));
  // The result is held, not returned at once, so the repeater goes off after a failed op as well
  // and the caller still gets op's own error.
  auto result = op();
  (void)rtl_set_i2c_repeater(interface, false);
  return result;
}

Result<RtlSdrDevice, RtlSdrError> RtlSdrDevice::open(const usb::Device& device, bool blog_v4) {
  auto claimed = device.detach_and_claim_interface(0);
  if (!claimed) return Err{RtlSdrError::open_failed(claimed.error())};
  RtlSdrDevice dev(std::move(claimed).value());
  // Has to be set before initialise, which picks the R828D's reference clock and the R82xx options
  // from it.
  dev.is_blog_v4 = blog_v4;
  if (auto r = dev.initialise(); !r) {
    dev.live_.armed = false;  // never opened, so never released
    return Err{std::move(r).error()};
  }
  return dev;
}

// Brings the chip from an unknown state to one ready for tuning. The steps depend on each other:
// USB and system blocks first, then the demodulator defaults, the tuner probe, the tuner's clock
// and driver, and last the tuner's own init. tuner_kind has to be stored before the IF is set,
// because rtl_set_if_freq looks at it.
Status RtlSdrDevice::initialise() {
  const bool blog_v4 = is_blog_v4;
  RtlSdrDevice& dev = *this;
  const usb::Interface& i = interface;

  if (!write_u8(i, kBlockUsb, 0x2000, {0x09}))
    TAMRIX_DEBUG(kTarget, "RTL2832U probe write failed; continuing after implicit reset");
  // This second write must succeed; only the first may fail.
  TAMRIX_TRY(write_u8(i, kBlockUsb, 0x2000, {0x09}));
  TAMRIX_TRY(write_u8(i, kBlockUsb, 0x2158, {0x00, 0x02}));
  TAMRIX_TRY(write_u8(i, kBlockUsb, 0x2148, {0x10, 0x02}));
  TAMRIX_TRY(write_u8(i, kBlockSys, 0x300B, {0x22}));
  TAMRIX_TRY(write_u8(i, kBlockSys, 0x3000, {0xE8}));
  TAMRIX_TRY(rtl_soft_reset(i));
  TAMRIX_TRY(demod(i, 1, 0x15, 0x00));
  TAMRIX_TRY(demod(i, 1, 0x16, 0x0000, 2));
  // Clears 0x16 to 0x1B one by one. The last three are the IF shift, which rtl_set_if_freq fills
  // in later.
  for (std::uint8_t reg = 0x16; reg <= 0x1B; ++reg) TAMRIX_TRY(demod(i, 1, reg, 0x00));
  const auto fir = rtl_fir_default_bytes();
  // The twenty filter bytes occupy registers 0x1C to 0x2F.
  for (std::size_t k = 0; k < fir.size(); ++k) TAMRIX_TRY(demod(i, 1, static_cast<std::uint8_t>(0x1C + k), fir[k]));
  TAMRIX_TRY(demod(i, 0, 0x19, 0x05));
  TAMRIX_TRY(demod(i, 1, 0x93, 0xF0));
  TAMRIX_TRY(demod(i, 1, 0x94, 0x0F));
  TAMRIX_TRY(demod(i, 1, 0x11, 0x00));
  TAMRIX_TRY(demod(i, 1, 0x04, 0x00));
  TAMRIX_TRY(demod(i, 0, 0x61, 0x60));
  TAMRIX_TRY(demod(i, 0, 0x06, 0x80));
  TAMRIX_TRY(demod(i, 1, 0xB1, 0x1B));
  TAMRIX_TRY(demod(i, 0, 0x0D, 0x83));

  // One repeater window covers both probe passes, and the GPIO writes between them go to the
  // system block, which does not need it.
  TAMRIX_TRY(rtl_set_i2c_repeater(i, true));
  RtlTunerKind kind = probe(i, kFirstPass);
  if (kind == RtlTunerKind::None) {
    // A reset pulse on GPIO 4 wakes the tuners that need it.
    (void)rtl_set_gpio_output(i, 4);
    (void)rtl_set_gpio_bit(i, 4, true);
    (void)rtl_set_gpio_bit(i, 4, false);
    kind = probe(i, kSecondPass);
    if (kind == RtlTunerKind::FC0012) (void)rtl_set_gpio_output(i, 6);
  }
  (void)rtl_set_i2c_repeater(i, false);
  dev.tuner_kind = kind;

  switch (kind) {
    case RtlTunerKind::R820T:
      dev.tuner_xtal_hz = kRtlXtalHz;
      dev.tuner = std::make_unique<R82xx>(kind, dev.tuner_xtal_hz, 0x34, blog_v4);
      break;
    case RtlTunerKind::R828D:
      // The crystal given here feeds the tuner's PLL arithmetic, so a wrong choice would put every
      // frequency off by the ratio of the two clocks.
      dev.tuner_xtal_hz = blog_v4 ? kRtlXtalHz : 16'000'000;
      dev.tuner = std::make_unique<R82xx>(kind, dev.tuner_xtal_hz, 0x74, blog_v4);
      break;
    case RtlTunerKind::FC2580:
      dev.tuner_xtal_hz = 16'384'000;
      dev.tuner = make_other_tuner(kind, dev.tuner_xtal_hz);
      break;
    case RtlTunerKind::E4000:
    case RtlTunerKind::FC0012:
    case RtlTunerKind::FC0013:
      dev.tuner_xtal_hz = kRtlXtalHz;
      dev.tuner = make_other_tuner(kind, dev.tuner_xtal_hz);
      break;
    case RtlTunerKind::None:
      dev.tuner_xtal_hz = kRtlXtalHz;
      dev.tuner = std::make_unique<UnknownTuner>();
      break;
  }

  // The R82xx tuners deliver their signal at an IF, so the demodulator is told to shift it down;
  // 0xB1, written as 0x1B above, is changed to 0x1A for them.
  if (kind == RtlTunerKind::R820T || kind == RtlTunerKind::R828D) {
    TAMRIX_TRY(demod(i, 1, 0xB1, 0x1A));
    TAMRIX_TRY(demod(i, 0, 0x08, 0x4D));
    TAMRIX_TRY(dev.rtl_set_if_freq(kR82xxInitIfHz));
    TAMRIX_TRY(demod(i, 1, 0x15, 0x01));
  }
  // Without a tuner the open still succeeds, and the device carries an UnknownTuner.
  if (kind != RtlTunerKind::None) {
    TAMRIX_TRY(dev.with_repeater([&] { return dev.tuner->init(i); }));
  }
  return {};
}

RtlSdrDevice::~RtlSdrDevice() {
  if (!live_.armed) return;
  // Drops the reader while the interface member still exists; members are destroyed only after
  // this body has run.
  reader.reset();
  TAMRIX_DEBUG(kTarget, "RTL-SDR: device released (tuner + demod left powered so the VCO stays locked for reopen)");
}

Status RtlSdrDevice::set_center_freq(std::uint32_t hz) {
  TAMRIX_TRY(with_repeater([&] { return tuner->set_frequency(interface, hz); }));
  // Stored only after the tuner accepted it, so a failed tuning leaves the last good frequency for
  // later retunes.
  center_freq_hz = hz;
  return {};
}

// Writes the IF as a negative fraction of the corrected crystal, in units of 1/2^22, over 22 bits
// in three registers. For 3.57 MHz at 28.8 MHz, q is 519918 (0x7EEEE), and its negative gives 38
// 11 12.
Status RtlSdrDevice::rtl_set_if_freq(std::uint32_t if_hz) {
  const std::uint32_t xtal = rtl_corrected_xtal(rtl_xtal_hz, ppm);
  if (xtal == 0) return Err{RtlSdrError::unsupported_ppm(ppm)};
  const std::uint64_t q = (static_cast<std::uint64_t>(if_hz) << 22) / xtal;
  const std::uint32_t v = static_cast<std::uint32_t>(-static_cast<std::int64_t>(q));
  TAMRIX_TRY(demod(interface, 1, 0x19, (v >> 16) & 0x3F));
  TAMRIX_TRY(demod(interface, 1, 0x1A, (v >> 8) & 0xFF));
  TAMRIX_TRY(demod(interface, 1, 0x1B, v & 0xFF));
  // Remembered so that rtl_set_ppm can work out the same shift again with another crystal value.
  if (tuner_kind == RtlTunerKind::R820T || tuner_kind == RtlTunerKind::R828D) tuner_if_hz = if_hz;
  return {};
}

// Writes the correction as a 14-bit two's complement number in units of 2^-24, with the sign
// turned round and the low byte first. For 10 ppm, -167.77 is cut to -167, which gives 59 in 0x3F
// and 3F in 0x3E.
Status RtlSdrDevice::rtl_set_ppm_correction(std::int32_t value) {
  const std::int64_t offs = (static_cast<std::int64_t>(value) * (std::int64_t{1} << 24)) / -1'000'000;
  TAMRIX_TRY(demod(interface, 1, 0x3F, static_cast<std::uint16_t>(offs & 0xFF)));
  return demod(interface, 1, 0x3E, static_cast<std::uint16_t>((offs >> 8) & 0x3F));
}

// Checks rate and crystal before any register is touched. The rate words come first, then the ppm
// words and a soft reset; bandwidth and frequency follow because the bandwidth may move the IF,
// and the tuner's oscillator must move with it.
Status RtlSdrDevice::rtl_set_sample_rate(std::uint32_t rate) {
  if (!supported_sample_rate(rate))
    return Err{RtlSdrError::unsupported_sample_rate(rate)};
  const std::uint32_t xtal = rtl_corrected_xtal(rtl_xtal_hz, ppm);
  if (xtal == 0) return Err{RtlSdrError::unsupported_ppm(ppm)};
  // The crystal-to-rate ratio with 22 fraction bits, of which bits 2 to 27 are kept. 28.8 MHz over
  // 2.048 MHz is 14.0625, or 0x03840000, sent as 0384 and 0000.
  const std::uint64_t ratio = ((static_cast<std::uint64_t>(xtal) << 22) / rate) & 0x0FFFFFFC;
  TAMRIX_TRY(demod(interface, 1, 0x9F, static_cast<std::uint16_t>(ratio >> 16), 2));
  TAMRIX_TRY(demod(interface, 1, 0xA1, static_cast<std::uint16_t>(ratio & 0xFFFF), 2));
  TAMRIX_TRY(rtl_set_ppm_correction(ppm));
  TAMRIX_TRY(rtl_soft_reset(interface));
  sample_rate_hz = rate;
  if (tuner_kind != RtlTunerKind::None) TAMRIX_TRY(rtl_set_bandwidth(rate));
  if (center_freq_hz != 0) TAMRIX_TRY(set_center_freq(center_freq_hz));
  return {};
}

Status RtlSdrDevice::rtl_set_bandwidth(std::uint32_t bandwidth) {
  if (tuner_kind == RtlTunerKind::None) return {};
  // 0 asks for a bandwidth equal to the current sample rate.
  const std::uint32_t bw = bandwidth == 0 ? sample_rate_hz : bandwidth;
  auto if_hz = with_repeater([&] { return tuner->set_bandwidth(interface, bw); });
  if (!if_hz) return Err{std::move(if_hz).error()};
  bandwidth_hz = bw;
  // The tuner answers with the IF it now uses; 0 leaves the demodulator's shift as it is.
  if (*if_hz != 0) TAMRIX_TRY(rtl_set_if_freq(*if_hz));
  return {};
}

Status RtlSdrDevice::rtl_set_ppm(std::int32_t value) {
  if (value == 0 || value == ppm) return {};
  // Beyond this no dongle needs correcting, and at -1e6 the corrected crystal would be 0.
  if (value < -kMaxPpm || value > kMaxPpm) return Err{RtlSdrError::unsupported_ppm(value)};
  ppm = value;
  // The tuner's crystal is corrected from its nominal value, not from the last corrected one, so
  // repeated changes do not add up.
  tuner->set_xtal(rtl_corrected_xtal(tuner_xtal_hz, ppm));
  // The demodulator's shift has to follow the corrected crystal, at the IF the tuner works at.
  if ((tuner_kind == RtlTunerKind::R820T || tuner_kind == RtlTunerKind::R828D) && tuner_if_hz != 0)
    TAMRIX_TRY(rtl_set_if_freq(tuner_if_hz));
  TAMRIX_TRY(rtl_set_ppm_correction(ppm));
  // Retunes because the PLL words of the current frequency were worked out with the old crystal
  // value.
  if (center_freq_hz != 0) TAMRIX_TRY(set_center_freq(center_freq_hz));
  return {};
}

Status RtlSdrDevice::rtl_set_bias_tee(bool on) {
  // Pin 0 is made an output before its level is set.
  TAMRIX_TRY(rtl_set_gpio_output(interface, 0));
  return rtl_set_gpio_bit(interface, 0, on);
}

Status RtlSdrDevice::rtl_reset_buffer() {
  // The reader goes before the two writes that reset the endpoint's buffer.
  reader.reset();
  TAMRIX_TRY(write_u8(interface, kBlockUsb, 0x2148, {0x10, 0x02}));
  return write_u8(interface, kBlockUsb, 0x2148, {0x00, 0x00});
}

Status RtlSdrDevice::rtl_set_tuner_gain_mode(bool manual) {
  return with_repeater([&] { return tuner->set_gain_mode(interface, manual); });
}

}  // namespace tamrix::rtlsdr
