// Finding the discovery record of a composite's network HPSDR member.
#include "tamrix/base/log.hpp"
#include "tamrix/open/open.hpp"
#include "tamrix/protocol/discovery.hpp"
#include "tamrix/runtime/task_set.hpp"

namespace tamrix::open {

using namespace devices;  // the records radios are opened from

namespace {

using protocol::DiscoveredDevice;
using Found = std::vector<DiscoveredDevice>;

std::string dotted(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

protocol::SocketAddr discovery_addr(const Ipv4& a) {
  return protocol::SocketAddr::v4(a[0], a[1], a[2], a[3], protocol::kDiscoveryPort);
}

runtime::Task<Found> search_at(const HpsdrSearch& search, protocol::SocketAddr addr) {
  if (search.at) return search.at(addr, search.timeout);
  return protocol::targeted_discovery(addr, search.timeout);
}

runtime::Task<Found> search_lan(const HpsdrSearch& search) {
  if (search.lan) return search.lan(search.timeout);
  return protocol::discover_radios(search.timeout);
}

const DiscoveredDevice* with_mac(const Found& found, const protocol::MacAddress& mac) {
  for (const auto& d : found)
    if (d.mac == mac) return &d;
  return nullptr;
}

// The LAN and every host at once; the first record with the MAC wins, the rest are aborted.
runtime::Task<std::optional<DiscoveredDevice>> search_by_mac(const HpsdrSearch& search, protocol::MacAddress mac,
                                                             const std::vector<Ipv4>& hosts) {
  auto rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "locate_hpsdr_child runs on the runtime");
  runtime::TaskSet<Found> searches(*rt);
  searches.spawn(search_lan(search));
  for (const Ipv4& h : hosts) searches.spawn(search_at(search, discovery_addr(h)));
  while (auto done = co_await searches.join_next()) {
    if (!done->ok()) continue;  // a search that failed or panicked counts for nothing
    if (const DiscoveredDevice* d = with_mac(done->value(), mac)) {
      DiscoveredDevice hit = *d;
      searches.abort_all();
      co_return hit;
    }
  }
  co_return std::nullopt;
}

}  // namespace

runtime::Task<Result<protocol::DiscoveredDevice, LocateError>> locate_hpsdr_child(std::string label,
                                                                                   std::optional<Ipv4> address,
                                                                                   std::optional<protocol::MacAddress> mac,
                                                                                   std::vector<Ipv4> hosts,
                                                                                   HpsdrSearch search) {
  if (address) {
    Found found = co_await search_at(search, discovery_addr(*address));
    if (found.empty()) co_return Err{LocateError{fmt::format("Hermes source '{}' not found at {}", label, dotted(*address))}};
    if (!mac) co_return found.front();
    // With a MAC configured too, a different radio at the address (the address was handed to
    // another device) must not be opened and keyed in its place.
    if (const DiscoveredDevice* d = with_mac(found, *mac)) co_return *d;
    TAMRIX_WARN(kOpenTarget, "Hermes source '{}': the radio at {} has MAC {}, not {}; searching by MAC", label,
                dotted(*address), protocol::format_mac_upper(found.front().mac), protocol::format_mac_upper(*mac));
  }
  if (mac) {
    auto hit = co_await search_by_mac(search, *mac, hosts);
    if (hit) co_return *hit;
    co_return Err{LocateError{
        fmt::format("Hermes source '{}' (by MAC) not found on the LAN or any configured host", label)}};
  }
  co_return Err{LocateError{fmt::format("Hermes source '{}' has neither address nor MAC", label), true}};
}

}  // namespace tamrix::open
