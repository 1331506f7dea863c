#pragma once
// Why the rigctld server does not listen; light, for the window's service interface.
#include <cstdint>
#include <string>
#include <utility>

namespace tamrix::rigctl {

// Why the server is not listening. The address and port are kept so that a caller can tell a
// taken port (which may come free) from an address that will never do.
struct ListenError {
  enum class Kind : std::uint8_t {
    BadAddress,  // not an IP address
    PortInUse,
    PortDenied,  // a privileged port, or one the system keeps
    Other,       // any other failure, as its text (the system's, or the accept loop's)
  };
  Kind kind = Kind::Other;
  std::string address;     // BadAddress
  std::uint16_t port = 0;  // PortInUse, PortDenied
  std::string text;        // Other

  static ListenError other(std::string t) { return {Kind::Other, {}, 0, std::move(t)}; }
  // "\"x\" is not an IP address", "port 4532 is already in use", ...
  std::string message() const;
};

}  // namespace tamrix::rigctl
