#pragma once
// The error of the RTL-SDR driver, with its fixed texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamrix/tarsel/endpoint_read.hpp"
#include "tamrix/tarsel/error.hpp"

namespace tamrix::rtlsdr {

struct RtlSdrError {
  enum class Kind : std::uint8_t {
    NoDeviceAtIndex,
    NoDeviceWithSerial,
    OpenFailed,
    ControlTransfer,
    BulkRead,
    BulkEndpointMissing,
    LengthMismatch,
    UnsupportedSampleRate,
    UnsupportedTuner,
    TunerPll,
    UnsupportedBandwidth,
    UnsupportedPpm,
  };

  Kind kind = Kind::ControlTransfer;
  std::uint64_t a = 0;  // index, rate, code, ppm, or the expected length
  std::uint64_t b = 0;  // the length got
  std::string text;     // serial, or the static text of UnsupportedTuner/TunerPll
  std::optional<usb::Error> usb_error;
  std::optional<usb::TransferError> transfer_error;
  std::optional<usb::IoError> io_error;

  static RtlSdrError no_device_at_index(std::uint32_t index) { return {Kind::NoDeviceAtIndex, index}; }
  static RtlSdrError no_device_with_serial(std::string serial) { return {Kind::NoDeviceWithSerial, 0, 0, std::move(serial)}; }
  static RtlSdrError open_failed(usb::Error e) { RtlSdrError r{Kind::OpenFailed}; r.usb_error = e; return r; }
  static RtlSdrError control_transfer(usb::TransferError e) { RtlSdrError r{Kind::ControlTransfer}; r.transfer_error = e; return r; }
  static RtlSdrError bulk_read(usb::IoError e) { RtlSdrError r{Kind::BulkRead}; r.io_error = e; return r; }
  static RtlSdrError bulk_endpoint_missing(usb::Error e) { RtlSdrError r{Kind::BulkEndpointMissing}; r.usb_error = e; return r; }
  static RtlSdrError length_mismatch(std::uint64_t expected, std::uint64_t got) { return {Kind::LengthMismatch, expected, got}; }
  static RtlSdrError unsupported_sample_rate(std::uint32_t rate) { return {Kind::UnsupportedSampleRate, rate}; }
  static RtlSdrError unsupported_tuner(std::string_view name) { return {Kind::UnsupportedTuner, 0, 0, std::string(name)}; }
  static RtlSdrError tuner_pll(std::string_view what) { return {Kind::TunerPll, 0, 0, std::string(what)}; }
  static RtlSdrError unsupported_bandwidth(std::uint32_t code) { return {Kind::UnsupportedBandwidth, code}; }
  // A crystal correction beyond what any dongle needs (and where the maths would divide by 0).
  static RtlSdrError unsupported_ppm(std::int32_t ppm) {
    return {Kind::UnsupportedPpm, static_cast<std::uint64_t>(static_cast<std::int64_t>(ppm))};
  }

  std::string to_string() const;
};

// A text in the quoted, escaped form code shows it in ("a\"b" for a"b).
std::string debug_quoted(std::string_view text);

// The bound of `rtl_set_ppm`: beyond it the correction is refused.
inline constexpr std::int32_t kMaxPpm = 1000;

}  // namespace tamrix::rtlsdr

template <>
struct fmt::formatter<tamrix::rtlsdr::RtlSdrError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tamrix::rtlsdr::RtlSdrError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
