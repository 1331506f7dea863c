#pragma once
// Discovery runs: probe from one UDP socket per target, collect replies until the time limit,
// one record per MAC in order of arrival.
#include <chrono>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/interfaces.hpp"

namespace tamrix::protocol {

using DiscoveryResult = Result<std::vector<DiscoveredDevice>, ProtocolError>;

// Protocol-1 records in their order, then each protocol-2 record whose MAC is not listed yet.
// A side that failed adds nothing and is logged as a warning.
std::vector<DiscoveredDevice> merge_discovery_results(const DiscoveryResult& protocol1,
                                                      const DiscoveryResult& protocol2);

}  // namespace tamrix::protocol
