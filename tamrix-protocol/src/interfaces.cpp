/*
 * Reads the host's network interfaces and turns them into the bind and destination pairs that
 * discovery probes. list_interfaces copies the system's list into plain entries; interface_targets
 * then works on those entries alone, so the choice of targets does not itself query the system.
 */
#include "tamrix/protocol/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "tamrix/protocol/device.hpp"

namespace tamrix::protocol {

namespace {
// The caller must pass an IPv4 or IPv6 address, as anything that is not IPv4 is read as IPv6.
SocketAddr from_sockaddr(const sockaddr* sa) {
  SocketAddr out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.ip.data(), &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.family = SocketAddr::Family::V6;
    std::memcpy(out.ip.data(), &in6->sin6_addr, 16);
  }
  return out;
}
}  // namespace

std::optional<std::vector<InterfaceEntry>> list_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceEntry> out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // The system may list an interface with no address at all, so the pointer is tested before the
    // family.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    InterfaceEntry e;
    e.name = i->ifa_name ? i->ifa_name : "";
    e.address = from_sockaddr(i->ifa_addr);
    // The flag must be checked: on a point-to-point link the same field holds the peer's address.
    if (i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
        i->ifa_broadaddr->sa_family == AF_INET)
      e.broadcast = from_sockaddr(i->ifa_broadaddr);
    out.push_back(std::move(e));
  }
  freeifaddrs(list);
  return out;
}

// Both lists grow together and are matched by index. An interface with its own broadcast address
// gives two pairs, one without gives one.
DiscoveryTargets interface_targets(const std::optional<std::vector<InterfaceEntry>>& entries) {
  DiscoveryTargets t;
  const SocketAddr limited_broadcast = SocketAddr::v4(255, 255, 255, 255, kDiscoveryPort);
  if (entries) {
    for (const auto& e : *entries) {
      if (!e.address.is_v4() || e.address.is_loopback()) continue;
      // Port 0 lets the system pick a free port, so the same address can be bound for both pairs.
      const SocketAddr local = e.address.with_port(0);
      t.bind.push_back(local);
      t.destination.push_back(limited_broadcast);
      if (e.broadcast) {
        t.bind.push_back(local);
        t.destination.push_back(e.broadcast->with_port(kDiscoveryPort));
      }
    }
  }
  // Covers a failed listing, an empty one and one with nothing but loopback or IPv6, so there is
  // at least one pair.
  if (t.bind.empty()) {
    t.bind.push_back(SocketAddr::v4(0, 0, 0, 0, 0));
    t.destination.push_back(limited_broadcast);
  }
  return t;
}

}  // namespace tamrix::protocol
