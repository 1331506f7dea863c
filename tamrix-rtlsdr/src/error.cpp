/*
 * Turns an RtlSdrError into one readable line of text. The kind picks the message and with it the
 * payload that is read: the numbers a and b, the text, or one of three nested USB errors. A serial
 * passes through debug_quoted first, so that control characters in it cannot break up the line.
 */
#include "tamrix/rtlsdr/error.hpp"

namespace tamrix::rtlsdr {
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string RtlSdrError::to_string() const {
  // An OpenFailed or BulkEndpointMissing error must carry usb_error, ControlTransfer needs
  // transfer_error and BulkRead needs io_error, because their cases dereference them.
  switch (kind) {
    case Kind::NoDeviceAtIndex: return fmt::format("no matching RTL-SDR device at index {}", a);
    case Kind::NoDeviceWithSerial: return fmt::format("no RTL-SDR device with serial {}", debug_quoted(text));
    case Kind::OpenFailed: return fmt::format("failed to open USB device: {}", *usb_error);
    case Kind::ControlTransfer: return fmt::format("USB control transfer failed: {}", *transfer_error);
    case Kind::BulkRead: return fmt::format("USB bulk read failed: {}", *io_error);
    case Kind::BulkEndpointMissing: return fmt::format("bulk IN endpoint 0x81 not found: {}", *usb_error);
    case Kind::LengthMismatch: return fmt::format("USB register transfer length mismatch: expected {}, got {}", a, b);
    case Kind::UnsupportedSampleRate:
      return fmt::format("unsupported sample rate {} Hz (valid: 225001..=300000 or 900001..=3200000)", a);
    case Kind::UnsupportedTuner: return fmt::format("unsupported tuner — only R82xx implemented: {}", text);
    case Kind::TunerPll: return fmt::format("tuner PLL error: {}", text);
    case Kind::UnsupportedBandwidth: return fmt::format("unsupported filter bandwidth {} Hz", a);
    case Kind::UnsupportedPpm:
      return fmt::format("unsupported frequency correction {} ppm (valid: -{}..={})", static_cast<std::int64_t>(a),
                         kMaxPpm, kMaxPpm);
  }
  return "unknown RTL-SDR error";
}

}  // namespace tamrix::rtlsdr
