/*
 * Builds the driver's errors, renders them as text, and answers antenna questions from one table.
 * Each factory sets the kind and the fields that to_string reads for that kind; the other fields
 * keep their defaults. A new kind therefore needs a factory and a to_string case that agree on the
 * fields used.
 */
#include <array>
#include <charconv>
#include <cmath>

#include "tamrix/flex1500/error.hpp"

namespace tamrix::flex1500 {
namespace {

// The row index is the enum value, which is not the device code: XvtxCom is row 1 with code 2, and
// Xvrx is row 2 with code 1.
struct AntennaRow {
  std::string_view name;
  std::uint8_t device_code;
  bool may_transmit;
};

// In declaration order.
constexpr std::array<AntennaRow, 4> kAntennas = {{
    {"Pa", 0, true},
    {"XvtxCom", 2, true},
    {"Xvrx", 1, false},
    {"Bite", 3, true},
}};

// The mask keeps the index inside the four rows, so an out-of-range value 4 reads row 0. It works
// because the row count is a power of two.
const AntennaRow& row(Flex1500Antenna a) { return kAntennas[static_cast<std::size_t>(a) & 3]; }

}  // namespace

std::string_view antenna_name(Flex1500Antenna a) noexcept { return row(a).name; }
std::uint8_t antenna_device_code(Flex1500Antenna a) noexcept { return row(a).device_code; }
bool antenna_may_transmit(Flex1500Antenna a) noexcept { return row(a).may_transmit; }

// Without a precision argument, to_chars writes the fewest digits that read back as the same
// float. Fixed notation rules out exponents, and 64 characters hold even the smallest float, which
// needs 47 and a sign.
std::string shortest_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

// The braces fill the first member, so kind must stay first in the struct for these factories.
Flex1500Error Flex1500Error::usb_open(usb::Error e) {
  Flex1500Error r{Kind::UsbOpen};
  r.usb_error = e;
  return r;
}
Flex1500Error Flex1500Error::claim_interface(std::uint8_t number, usb::Error e) {
  Flex1500Error r{Kind::ClaimInterface};
  r.number = number;
  r.usb_error = e;
  return r;
}
Flex1500Error Flex1500Error::missing_endpoint(std::uint8_t address, usb::Error e) {
  Flex1500Error r{Kind::MissingEndpoint};
  r.number = address;
  r.usb_error = e;
  return r;
}
Flex1500Error Flex1500Error::no_response(std::uint32_t opcode, std::uint8_t index, std::chrono::milliseconds timeout) {
  Flex1500Error r{Kind::NoResponse};
  r.opcode = opcode;
  r.number = index;
  r.timeout = timeout;
  return r;
}
Flex1500Error Flex1500Error::command_transfer(usb::TransferError e) {
  Flex1500Error r{Kind::CommandTransfer};
  r.transfer_error = e;
  return r;
}
Flex1500Error Flex1500Error::short_response(std::size_t got, std::size_t need) {
  Flex1500Error r{Kind::ShortResponse};
  r.got = got;
  r.need = need;
  return r;
}
Flex1500Error Flex1500Error::invalid_tx_antenna(Flex1500Antenna a) {
  Flex1500Error r{Kind::InvalidTxAntenna};
  r.antenna = a;
  return r;
}
Flex1500Error Flex1500Error::tx_not_configured() { return Flex1500Error{Kind::TxNotConfigured}; }
Flex1500Error Flex1500Error::calibration_unusable(std::string table, std::string band, float value) {
  Flex1500Error r{Kind::CalibrationUnusable};
  r.table = std::move(table);
  r.band = std::move(band);
  r.value = value;
  return r;
}

// The USB and transfer errors are dereferenced untested, so the kinds that print them must carry
// them. Opcodes print in decimal: 0x0566 appears as 1382.
std::string Flex1500Error::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "no FLEX-1500 found on USB";
    case Kind::UsbOpen: return fmt::format("USB open failed: {}", *usb_error);
    case Kind::ClaimInterface: return fmt::format("failed to claim interface {}: {}", number, *usb_error);
    case Kind::MissingEndpoint: return fmt::format("endpoint {:#04x} missing: {}", number, *usb_error);
    case Kind::NoResponse:
      return fmt::format("no response to opcode {} (index {}) within {}ms", opcode, number, timeout.count());
    case Kind::CommandTransfer: return fmt::format("command transfer failed: {}", *transfer_error);
    case Kind::ShortResponse: return fmt::format("short response: {} bytes, need at least {}", got, need);
    case Kind::InvalidTxAntenna: return fmt::format("{} is not a valid TX antenna", antenna);
    case Kind::TxNotConfigured: return "TX not configured: set the TX frequency and antenna before keying";
    case Kind::CalibrationUnusable:
      return fmt::format("{} calibration unusable on {}: {}", table, band, shortest_f32(value));
  }
  // Reached when kind holds a value outside the enum.
  return "unknown FLEX-1500 error";
}

}  // namespace tamrix::flex1500
