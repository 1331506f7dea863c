#pragma once
#include <cstdint>

namespace tamrix::proxy_client {

// Progress of a connection attempt as the connection panel shows it; 5 and 6 come from the
// application side.
enum class ConnectStage : std::uint8_t {
  ContactingHub = 0,
  RequestingSession = 1,
  GatheringCandidates = 2,
  Negotiating = 3,
  EstablishingMediaLink = 4,
  StartingRadio = 5,
  Connecting = 6,
};

}  // namespace tamrix::proxy_client
