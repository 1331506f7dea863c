#pragma once
// The RTL2832U demodulator used as a raw I/Q receiver: register access over vendor control
// transfers, the I2C bridge to the tuner, and the device-level operations.
#include <cstdint>
#include <array>
#include <memory>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/rtlsdr/error.hpp"
#include "tamrix/rtlsdr/tuner.hpp"
#include "tamrix/tarsel/device.hpp"
#include "tamrix/tarsel/endpoint_read.hpp"

namespace tamrix::rtlsdr {

using Status = Result<void, RtlSdrError>;

// Register blocks.
inline constexpr std::uint8_t kBlockUsb = 1;
inline constexpr std::uint8_t kBlockSys = 2;
inline constexpr std::uint8_t kBlockI2c = 6;

inline constexpr std::uint32_t kRtlXtalHz = 28'800'000;

// ---- register access (all blocking, 300 ms per control transfer)
Status rtl_reg_write_block(const usb::Interface& iface, std::uint8_t block, std::uint16_t address,
                           std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>, RtlSdrError> rtl_reg_read(const usb::Interface& iface, std::uint8_t block,
                                                           std::uint16_t address, std::uint16_t length);
// The one-byte form: exactly one byte must come back.
Result<std::uint8_t, RtlSdrError> rtl_reg_read_byte(const usb::Interface& iface, std::uint8_t block,
                                                   std::uint16_t address);
// A demodulator write (1 or 2 bytes, big-endian) followed by a discarded read-back.
Status rtl_demod_write(const usb::Interface& iface, std::uint8_t page, std::uint8_t reg, std::uint16_t value,
                       std::uint8_t length);
Result<std::uint8_t, RtlSdrError> rtl_i2c_read_reg(const usb::Interface& iface, std::uint8_t i2c_address,
                                                  std::uint8_t reg);
Status rtl_set_i2c_repeater(const usb::Interface& iface, bool on);
Status rtl_soft_reset(const usb::Interface& iface);
Status rtl_set_gpio_output(const usb::Interface& iface, std::uint8_t pin);
Status rtl_set_gpio_bit(const usb::Interface& iface, std::uint8_t pin, bool on);

// The 20 FIR bytes packed from the default coefficients.
std::array<std::uint8_t, 20> rtl_fir_default_bytes();

// x * (ppm / 1e6 + 1), rounded half away from zero, clamped to 32 bits.
std::uint32_t rtl_corrected_xtal(std::uint32_t xtal_hz, std::int32_t ppm);

// True exactly for manufacturer "RTLSDRBlog" and product "Blog V4".
bool is_rtlsdr_blog_v4(const std::optional<std::string>& manufacturer, const std::optional<std::string>& product);

class RtlSdrDevice {
 public:
  // Claims interface 0 and brings the demodulator into SDR mode with its tuner initialised.
  static Result<RtlSdrDevice, RtlSdrError> open(const usb::Device& device, bool blog_v4);

  RtlSdrDevice(RtlSdrDevice&&) noexcept = default;
  RtlSdrDevice& operator=(RtlSdrDevice&&) noexcept = default;
  ~RtlSdrDevice();

  Status set_center_freq(std::uint32_t hz);
  Status rtl_set_sample_rate(std::uint32_t rate_hz);
  Status rtl_set_ppm(std::int32_t ppm);
  Status rtl_set_if_freq(std::uint32_t if_hz);
  Status rtl_set_ppm_correction(std::int32_t ppm);
  // 0 means the sample rate.
  Status rtl_set_bandwidth(std::uint32_t bandwidth_hz);
  Status rtl_set_bias_tee(bool on);
  Status rtl_reset_buffer();
  Status rtl_set_tuner_gain_mode(bool manual);

  std::optional<usb::EndpointRead> reader;  // created by the first block read
  std::unique_ptr<Tuner> tuner;
  usb::Interface interface;
  std::uint32_t rtl_xtal_hz = kRtlXtalHz;
  std::uint32_t tuner_xtal_hz = kRtlXtalHz;
  std::int32_t ppm = 0;
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t center_freq_hz = 0;
  std::uint32_t bandwidth_hz = 0;
  RtlTunerKind tuner_kind = RtlTunerKind::None;
  bool is_blog_v4 = false;
  std::uint64_t max_transfer_bytes = 65536;
  // The IF the tuner works at, which the demodulator shifts to zero (low-IF tuners only).
  std::uint32_t tuner_if_hz = 0;

 private:
  explicit RtlSdrDevice(usb::Interface iface) : interface(std::move(iface)) {}
  Status initialise();
  // Runs one tuner operation between repeater on and off.
  template <class F>
  auto with_repeater(F&& op) -> decltype(op());

  struct Live {
    bool armed = true;
    Live() = default;
    Live(Live&& o) noexcept : armed(std::exchange(o.armed, false)) {}
    Live& operator=(Live&& o) noexcept { armed = std::exchange(o.armed, false); return *this; }
  } live_;
};

}  // namespace tamrix::rtlsdr
