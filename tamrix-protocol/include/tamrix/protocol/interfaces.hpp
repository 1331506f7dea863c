#pragma once
// The host's interface addresses and the discovery targets made from them.
#include <optional>
#include <string>
#include <vector>

#include "tamrix/protocol/net.hpp"

namespace tamrix::protocol {

// One address of one interface (an interface with two addresses gives two entries).
struct InterfaceEntry {
  std::string name;
  SocketAddr address;                   // port 0
  std::optional<SocketAddr> broadcast;  // IPv4 broadcast-capable interfaces only
};

// Through getifaddrs; nothing when the system cannot list them. Interfaces that are down are
// listed like the others.
std::optional<std::vector<InterfaceEntry>> list_interfaces();

// Paired lists: socket i binds bind[i] and probes destination[i].
struct DiscoveryTargets {
  std::vector<SocketAddr> bind;
  std::vector<SocketAddr> destination;
};

// Every non-loopback IPv4 entry probes 255.255.255.255:1024 and, when it has one, its
// broadcast address; with no such entry (or no list) the wildcard 0.0.0.0 probes
// 255.255.255.255:1024.
DiscoveryTargets interface_targets(const std::optional<std::vector<InterfaceEntry>>& entries);

}  // namespace tamrix::protocol
