#pragma once
// The FLEX-1500 driver's error, with its fixed texts, and the radio's antenna jacks.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamrix/tarsel/error.hpp"

namespace tamrix::flex1500 {

// Declaration order is the order the registry codes them in (0 to 3); the device code is what
// goes on the wire.
enum class Flex1500Antenna : std::uint8_t { Pa, XvtxCom, Xvrx, Bite };

// "Pa", "XvtxCom", "Xvrx", "Bite".
std::string_view antenna_name(Flex1500Antenna a) noexcept;
// 0, 2, 1, 3.
std::uint8_t antenna_device_code(Flex1500Antenna a) noexcept;
// Xvrx is a receive-only input.
bool antenna_may_transmit(Flex1500Antenna a) noexcept;

struct Flex1500Error {
  enum class Kind : std::uint8_t {
    NotFound,
    UsbOpen,
    ClaimInterface,
    MissingEndpoint,
    NoResponse,
    CommandTransfer,
    ShortResponse,
    InvalidTxAntenna,
    TxNotConfigured,
    CalibrationUnusable,
  };

  Kind kind = Kind::NotFound;
  std::optional<usb::Error> usb_error;                // UsbOpen, ClaimInterface, MissingEndpoint
  std::optional<usb::TransferError> transfer_error;  // CommandTransfer
  std::uint32_t opcode = 0;                           // NoResponse
  std::uint8_t number = 0;                            // interface, endpoint address, or request index
  std::chrono::milliseconds timeout{0};               // NoResponse
  std::size_t got = 0, need = 0;                      // ShortResponse
  Flex1500Antenna antenna = Flex1500Antenna::Pa;      // InvalidTxAntenna
  std::string table, band;                            // CalibrationUnusable
  float value = 0.0f;                                 // CalibrationUnusable

  static Flex1500Error not_found() { return {}; }
  static Flex1500Error usb_open(usb::Error e);
  static Flex1500Error claim_interface(std::uint8_t number, usb::Error e);
  static Flex1500Error missing_endpoint(std::uint8_t address, usb::Error e);
  static Flex1500Error no_response(std::uint32_t opcode, std::uint8_t index, std::chrono::milliseconds timeout);
  static Flex1500Error command_transfer(usb::TransferError e);
  static Flex1500Error short_response(std::size_t got, std::size_t need);
  static Flex1500Error invalid_tx_antenna(Flex1500Antenna a);
  static Flex1500Error tx_not_configured();
  static Flex1500Error calibration_unusable(std::string table, std::string band, float value);

  std::string to_string() const;
};

// Shortest decimal text of a float: "1000.5", "1.0000001", "3", "NaN", "inf", "-inf".
std::string shortest_f32(float v);

}  // namespace tamrix::flex1500

template <>
struct fmt::formatter<tamrix::flex1500::Flex1500Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tamrix::flex1500::Flex1500Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<tamrix::flex1500::Flex1500Antenna> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tamrix::flex1500::Flex1500Antenna a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tamrix::flex1500::antenna_name(a), ctx);
  }
};
