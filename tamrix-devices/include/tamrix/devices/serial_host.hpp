#pragma once
// The provider through which a hosting program could open serial ports for us, and the listing
// of this computer's serial ports. The opening code receives the provider with the rest of what
// it opens with; nothing in this system supplies one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/cat/civ.hpp"

namespace tamrix::devices {

struct SerialPortRecord {
  std::string id;
  std::string label;  // what the user is shown
};

// Why no port came from the host: none is installed, or the provider's own text.
struct SerialHostError {
  enum class Code : std::uint8_t {
    NotInstalled,  // this app has no serial provider installed, so a CAT rig on a cable can't be opened here
    Refused,       // the provider's own text: {detail}
  };
  Code code = Code::Refused;
  std::string detail;

  static SerialHostError refused(std::string text) {
    return SerialHostError{.code = Code::Refused, .detail = std::move(text)};
  }
  std::string message() const;
};

class SerialHostProvider {
 public:
  virtual ~SerialHostProvider() = default;
  virtual std::vector<SerialPortRecord> list_ports() = 0;
  // A bidirectional byte stream, owned by the caller. Every caller passes 0 for the last two
  // values.
  virtual Result<std::unique_ptr<cat::SerialHostStream>, SerialHostError> open_port(const std::string& name,
                                                                                    std::uint32_t baud, std::uint32_t a,
                                                                                    std::uint32_t b) = 0;
};

// Null: no provider, ports are opened directly.
using SerialHost = std::shared_ptr<SerialHostProvider>;

namespace serial_host {

// Lists the serial ports by device node; nothing means the listing failed.
using PortEnumerator = std::function<std::optional<std::vector<std::string>>()>;

// The serial ports `enumerate` gives (empty: those udev knows, in its order); empty when the
// listing fails.
std::vector<std::string> list_ports(const PortEnumerator& enumerate = {});

}  // namespace serial_host
}  // namespace tamrix::devices
