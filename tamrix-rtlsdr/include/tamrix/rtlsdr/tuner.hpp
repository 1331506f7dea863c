#pragma once
// The tuner chips behind the RTL2832U's I2C bridge.
#include <cstdint>
#include <string_view>

#include "tamrix/base/result.hpp"
#include "tamrix/rtlsdr/error.hpp"
#include "tamrix/tarsel/device.hpp"

namespace tamrix::rtlsdr {

enum class RtlTunerKind : std::uint8_t { None = 0, R820T = 1, R828D = 2, E4000 = 3, FC0012 = 4, FC0013 = 5, FC2580 = 6 };

// "unknown", "R820T/R820T2", "R828D", "E4000", "FC0012", "FC0013", "FC2580".
std::string_view tuner_kind_name(RtlTunerKind kind) noexcept;

// Every tuner driver. I/O operations run with the I2C repeater already on and reach the chip
// through the claimed interface.
class Tuner {
 public:
  virtual ~Tuner() = default;
  virtual Result<void, RtlSdrError> init(const usb::Interface& iface) = 0;
  virtual Result<void, RtlSdrError> set_frequency(const usb::Interface& iface, std::uint32_t hz) = 0;
  // Returns the tuner's IF in Hz (0 for zero-IF tuners).
  virtual Result<std::uint32_t, RtlSdrError> set_bandwidth(const usb::Interface& iface, std::uint32_t hz) = 0;
  // Manual gain in tenths of a dB.
  virtual Result<void, RtlSdrError> set_gain(const usb::Interface& iface, std::int32_t tenth_db) = 0;
  virtual Result<void, RtlSdrError> set_gain_mode(const usb::Interface& iface, bool manual) = 0;
  virtual Result<void, RtlSdrError> standby(const usb::Interface& iface) = 0;
  // A new reference frequency; no I/O.
  virtual void set_xtal(std::uint32_t hz) = 0;
  virtual std::uint32_t xtal_hz() const = 0;
};

// Stands in when no known chip answered, or one this driver cannot run.
class UnknownTuner final : public Tuner {
 public:
  explicit UnknownTuner(std::string_view name = "unknown") : name_(name) {}
  Result<void, RtlSdrError> init(const usb::Interface&) override { return Err{RtlSdrError::unsupported_tuner(name_)}; }
  Result<void, RtlSdrError> set_frequency(const usb::Interface&, std::uint32_t) override {
    return Err{RtlSdrError::unsupported_tuner(name_)};
  }
  Result<std::uint32_t, RtlSdrError> set_bandwidth(const usb::Interface&, std::uint32_t) override {
    return Err{RtlSdrError::unsupported_tuner(name_)};
  }
  Result<void, RtlSdrError> set_gain(const usb::Interface&, std::int32_t) override {
    return Err{RtlSdrError::unsupported_tuner(name_)};
  }
  Result<void, RtlSdrError> set_gain_mode(const usb::Interface&, bool) override {
    return Err{RtlSdrError::unsupported_tuner(name_)};
  }
  Result<void, RtlSdrError> standby(const usb::Interface&) override { return {}; }
  void set_xtal(std::uint32_t) override {}
  std::uint32_t xtal_hz() const override { return 0; }

 private:
  std::string_view name_;
};

}  // namespace tamrix::rtlsdr
