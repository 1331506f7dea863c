#pragma once
// What the CI-V and audio sub-streams share: reading one ready datagram from the radio.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tamrix/cat/icom_stream.hpp"

namespace tamrix::cat::icom_net {

struct ReadyDatagram {
  bool teardown = false;                 // socket or packet error, or the radio said goodbye
  std::optional<IcomStreamEvent> data;   // a data packet for the sub-stream
};

// Reads what the socket has, lets the stream layer handle it and says what the sub-stream does
// next; `what` names the sub-stream in the log texts ("CI-V", "audio").
ReadyDatagram read_ready_datagram(IcomStream& stream, std::vector<std::uint8_t>& buf, const char* target,
                                  std::string_view label, std::string_view what);

}  // namespace tamrix::cat::icom_net
