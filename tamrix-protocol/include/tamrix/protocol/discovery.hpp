#pragma once
// Discovery runs: probe from one UDP socket per target, collect replies until the time limit,
// one record per MAC in order of arrival.
#include <chrono>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/interfaces.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::protocol {

using DiscoveryResult = Result<std::vector<DiscoveredDevice>, ProtocolError>;

// Binds one socket per target (unbindable targets are skipped), sends the probe twice from
// each, and collects replies until `limit` after the last send. Always lasts until then.
// Fails only when no socket could be bound, and then sends nothing.
runtime::Task<DiscoveryResult> probe_and_collect(std::vector<SocketAddr> bind, std::vector<SocketAddr> destinations,
                                                 runtime::Duration limit, ProbeBuilder probe, ReplyParser parser);

// Every IPv4 interface of the host (or the given list, for tests), see interface_targets.
runtime::Task<DiscoveryResult> discover_on_all_interfaces(runtime::Duration limit, ProbeBuilder probe,
                                                          ReplyParser parser);
runtime::Task<DiscoveryResult> discover_on_interfaces(std::optional<std::vector<InterfaceEntry>> interfaces,
                                                      runtime::Duration limit, ProbeBuilder probe, ReplyParser parser);
// One address: a socket on 0.0.0.0 port 0 probes address:1024 (the port of `address` is ignored).
runtime::Task<DiscoveryResult> discover_at_address(SocketAddr address, runtime::Duration limit, ProbeBuilder probe,
                                                   ReplyParser parser);

runtime::Task<DiscoveryResult> discover_protocol1(runtime::Duration limit);
runtime::Task<DiscoveryResult> discover_protocol2(runtime::Duration limit);
runtime::Task<DiscoveryResult> discover_protocol1_at(SocketAddr address, runtime::Duration limit);
runtime::Task<DiscoveryResult> discover_protocol2_at(SocketAddr address, runtime::Duration limit);

// Both generations at once, merged with protocol 1 first. Never fail.
runtime::Task<std::vector<DiscoveredDevice>> discover_radios(runtime::Duration limit);
runtime::Task<std::vector<DiscoveredDevice>> discover_radios_on(std::optional<std::vector<InterfaceEntry>> interfaces,
                                                                runtime::Duration limit);
runtime::Task<std::vector<DiscoveredDevice>> targeted_discovery(SocketAddr address, runtime::Duration limit);

// Protocol-1 records in their order, then each protocol-2 record whose MAC is not listed yet.
// A side that failed adds nothing and is logged as a warning.
std::vector<DiscoveredDevice> merge_discovery_results(const DiscoveryResult& protocol1,
                                                      const DiscoveryResult& protocol2);

}  // namespace tamrix::protocol
