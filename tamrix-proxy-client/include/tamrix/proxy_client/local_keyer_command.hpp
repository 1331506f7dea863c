#pragma once
// The command queue of a remote session's local keyer: what the command sink makes of the
// keyer commands while a remote session runs. Light: no runtime, audio or keyer devices.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "tamrix/types/keyer.hpp"

namespace tamrix::proxy_client {

namespace local_keyer_command {
struct SetEnabled {
  bool value = false;
  friend bool operator==(const SetEnabled&, const SetEnabled&) = default;
};
struct SetPractice {
  bool value = false;
  friend bool operator==(const SetPractice&, const SetPractice&) = default;
};
// True when the new mode is CWL or CWU.
struct SetCwMode {
  bool value = false;
  friend bool operator==(const SetCwMode&, const SetCwMode&) = default;
};
struct SetConfig {
  std::shared_ptr<const types::KeyerConfig> value;
  friend bool operator==(const SetConfig& a, const SetConfig& b) {
    return a.value == b.value || (a.value && b.value && *a.value == *b.value);
  }
};
struct SendMacro {
  std::uint64_t slot = 0;
  friend bool operator==(const SendMacro&, const SendMacro&) = default;
};
struct SendText {
  std::string text;
  friend bool operator==(const SendText&, const SendText&) = default;
};
struct Abort {
  friend bool operator==(const Abort&, const Abort&) = default;
};
// The operator's PTT release went to the radio past the keyer: an over the keyer raised is off
// the air, though the keyer still holds its PTT through its hang time.
struct PttReleased {
  friend bool operator==(const PttReleased&, const PttReleased&) = default;
};
}  // namespace local_keyer_command

// Keep the order: the variant index is the command's number.
using LocalKeyerCommand =
    std::variant<local_keyer_command::SetEnabled, local_keyer_command::SetPractice, local_keyer_command::SetCwMode,
                 local_keyer_command::SetConfig, local_keyer_command::SendMacro, local_keyer_command::SendText,
                 local_keyer_command::Abort, local_keyer_command::PttReleased>;

}  // namespace tamrix::proxy_client
