/*
 * Finds radios by sending a probe from one UDP socket per bind and destination pair, then
 * gathering replies until a deadline. probe_and_collect does this for one protocol generation: it
 * binds and sends, then gives each socket to a receive task, and all those tasks feed one bounded
 * channel that it drains while dropping repeated MACs. The thinner functions around it choose the
 * targets, probe and parser. The radio-level entry points run both generations at once and merge
 * the two lists. The work has to run on the runtime, whose current handle is looked up to spawn
 * tasks.
 */
#include "tamrix/protocol/discovery.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>

#include "tamrix/base/log.hpp"
#include "tamrix/protocol/udp.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::protocol {

namespace {
constexpr const char* kTarget = "tamrix_protocol::discovery";
constexpr const char* kRadioTarget = "tamrix_radio::radio";
constexpr std::size_t kResultCapacity = 64;
constexpr std::size_t kReceiveBuffer = 128;

using Socket = asio::ip::udp::socket;

// Packs the bytes into one integer, first byte highest, so different addresses of up to eight
// bytes stay different before the final hash.
struct MacHash {
  std::size_t operator()(const MacAddress& m) const noexcept {
    std::uint64_t v = 0;
    for (auto b : m) v = (v << 8) | b;
    return std::hash<std::uint64_t>{}(v);
  }
};

// Owns its socket and one sender. It ends at the deadline, when the wait reports nothing more, or
// when the channel has closed; its sender going away is what lets the collector's loop finish.
runtime::Task<void> discovery_socket_task(std::unique_ptr<Socket> socket, runtime::Sender<DiscoveredDevice> results,
                                          ReplyParser parser, runtime::Instant deadline) {
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  udp::Readable readable(*socket);
  for (;;) {
    // Checked on each round, so a steady run of datagrams or errors cannot keep the task going
    // past the deadline.
    if (runtime::Clock::now() >= deadline) break;
    if (!co_await udp::wait_readable(readable, deadline)) break;
    auto r = udp::try_receive(*socket, buffer, readable);
    // A failed receive does not end the task: the socket stays in use until the deadline, so later
    // replies still count.
    if (r.error) {
      TAMRIX_WARN(kTarget, "Discovery recv error: {}", r.error.message());
      continue;
    }
    // A wake-up need not bring a datagram; go back to waiting.
    if (!r.got) continue;
    // Only the bytes received are passed on. A datagram the parser does not accept gives an empty
    // result and is dropped without a log line.
    if (auto d = parser(std::span<const std::uint8_t>(buffer.data(), r.size), r.from)) {
      auto sent = co_await results.send(std::move(*d));
      if (!sent) break;  // the run has gone
    }
  }
}

// Turns a run that ended without a result into an ordinary I/O failure, so the merge has one kind
// of error to handle.
DiscoveryResult joined(Result<DiscoveryResult, runtime::JoinError> r) {
  if (r.ok()) return std::move(r).value();
  return Err{ProtocolError::io(fmt::format("discovery task ended: {}", runtime::to_string(r.error())))};
}

// Waiting for the first run does not hold up the second, so the whole takes about as long as the
// slower of the two. A failed run costs only its own devices.
runtime::Task<std::vector<DiscoveredDevice>> both_generations(runtime::Task<DiscoveryResult> p1,
                                                              runtime::Task<DiscoveryResult> p2) {
  auto rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "discovery runs on the runtime");
  // Both runs go at once, each until its own deadline; neither cancels the other.
  auto h1 = rt->spawn(std::move(p1));
  auto h2 = rt->spawn(std::move(p2));
  // Dropping the operation stops both runs' collecting; their receive tasks then end at the
  // deadline or at their next hand-over. Aborting a run that has finished changes nothing.
  struct AbortOnDrop {
    // Copies of the handles: h1 and h2 are moved into their joins below, while these must stay
    // usable for the abort.
    runtime::TaskHandle<DiscoveryResult> a, b;
    ~AbortOnDrop() {
      a.abort();
      b.abort();
    }
  } runs{h1, h2};
  DiscoveryResult r1 = joined(co_await std::move(h1).join_async());
  DiscoveryResult r2 = joined(co_await std::move(h2).join_async());
  co_return merge_discovery_results(r1, r2);
}
}  // namespace

// Fails only when no socket could be bound; hearing no reply is a success with an empty list.
runtime::Task<DiscoveryResult> probe_and_collect(std::vector<SocketAddr> bind, std::vector<SocketAddr> destinations,
                                                 runtime::Duration limit, ProbeBuilder probe, ReplyParser parser) {
  auto rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "discovery runs on the runtime");
  auto& io = runtime::asio_bridge::current_io_context();

  std::vector<std::pair<std::unique_ptr<Socket>, SocketAddr>> sockets;
  // The two lists are matched by index and the longer one is cut: three bind addresses with two
  // destinations give two sockets.
  const std::size_t n = std::min(bind.size(), destinations.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Socket>(io);
    std::error_code ec;
    const auto local = udp::to_endpoint(bind[i]);
    s->open(local.protocol(), ec);
    if (!ec) s->bind(local, ec);
    // An address that cannot be opened or bound is skipped, and the remaining interfaces are still
    // probed.
    if (ec) continue;
    // The system refuses sends to a broadcast address unless this option is set first.
    s->set_option(asio::socket_base::broadcast(true), ec);
    s->non_blocking(true, ec);
    sockets.emplace_back(std::move(s), destinations[i]);
  }
  if (sockets.empty()) co_return Err{ProtocolError::io("Failed to bind any discovery sockets")};

  const std::vector<std::uint8_t> bytes = probe();
  for (auto& [socket, dest] : sockets) {
    const auto to = udp::to_endpoint(dest);
    // Sent twice, so a single lost datagram need not hide a radio. A radio that answers both is
    // cut to one entry by the MAC check below. Send results are dropped, so one unreachable
    // destination does not stop the others.
    for (int k = 0; k < 2; ++k)
      (void)co_await socket->async_send_to(asio::buffer(bytes), to, runtime::asio_bridge::use_task);
  }

  auto [tx, rx] = runtime::Channel<DiscoveredDevice>::bounded(kResultCapacity);
  // Taken after the sends, so time spent sending does not shorten the listening time. Replies that
  // come before the receive tasks start wait in the socket's own buffer.
  const runtime::Instant deadline = runtime::Clock::now() + limit;
  std::vector<runtime::TaskHandle<void>> tasks;
  tasks.reserve(sockets.size());
  for (auto& entry : sockets) tasks.push_back(rt->spawn(discovery_socket_task(std::move(entry.first), tx, parser, deadline)));
  // Gives up this function's own sender. Were it kept, the channel would stay open after the last
  // receive task ended and the loop below would wait for ever.
  tx = runtime::Sender<DiscoveredDevice>();

  std::vector<DiscoveredDevice> found;
  std::unordered_set<MacAddress, MacHash> seen;
  while (auto d = co_await rx.recv()) {
    // The first reply for a MAC wins, so a radio heard through two sockets is listed once.
    if (!seen.insert(d->mac).second) continue;
    TAMRIX_DEBUG(kTarget, "Discovered: {}", *d);
    found.push_back(std::move(*d));
  }
  // The channel has closed by now, so the tasks have let go of their senders and are at their end.
  for (auto& t : tasks) (void)co_await std::move(t).join_async();
  co_return found;
}

runtime::Task<DiscoveryResult> discover_on_interfaces(std::optional<std::vector<InterfaceEntry>> interfaces,
                                                      runtime::Duration limit, ProbeBuilder probe, ReplyParser parser) {
  auto targets = interface_targets(interfaces);
  co_return co_await probe_and_collect(std::move(targets.bind), std::move(targets.destination), limit, probe, parser);
}

runtime::Task<DiscoveryResult> discover_on_all_interfaces(runtime::Duration limit, ProbeBuilder probe,
                                                          ReplyParser parser) {
  // Listed when the run starts, not when it is created.
  co_return co_await discover_on_interfaces(list_interfaces(), limit, probe, parser);
}

// The port in the given address is replaced by the discovery port. One socket on the wildcard
// address is enough, as the system's routes pick the way out.
runtime::Task<DiscoveryResult> discover_at_address(SocketAddr address, runtime::Duration limit, ProbeBuilder probe,
                                                   ReplyParser parser) {
  return probe_and_collect({SocketAddr::v4(0, 0, 0, 0, 0)}, {address.with_port(kDiscoveryPort)}, limit, probe, parser);
}

runtime::Task<DiscoveryResult> discover_protocol1(runtime::Duration limit) {
  return discover_on_all_interfaces(limit, &build_discovery_probe, &parse_discovery_reply);
}
runtime::Task<DiscoveryResult> discover_protocol2(runtime::Duration limit) {
  return discover_on_all_interfaces(limit, &build_protocol2_probe, &parse_protocol2_reply);
}
runtime::Task<DiscoveryResult> discover_protocol1_at(SocketAddr address, runtime::Duration limit) {
  return discover_at_address(address, limit, &build_discovery_probe, &parse_discovery_reply);
}
runtime::Task<DiscoveryResult> discover_protocol2_at(SocketAddr address, runtime::Duration limit) {
  return discover_at_address(address, limit, &build_protocol2_probe, &parse_protocol2_reply);
}

// Both generations get a copy of the same list, so they probe the same interfaces. An empty
// optional still leads to a probe, through the fallback in interface_targets.
runtime::Task<std::vector<DiscoveredDevice>> discover_radios_on(std::optional<std::vector<InterfaceEntry>> interfaces,
                                                                runtime::Duration limit) {
  auto merged = co_await both_generations(
      discover_on_interfaces(interfaces, limit, &build_discovery_probe, &parse_discovery_reply),
      discover_on_interfaces(interfaces, limit, &build_protocol2_probe, &parse_protocol2_reply));
  TAMRIX_DEBUG(kRadioTarget, "Discovery complete: {} device(s) found", merged.size());
  co_return merged;
}

runtime::Task<std::vector<DiscoveredDevice>> discover_radios(runtime::Duration limit) {
  // Each generation lists the interfaces itself.
  auto merged = co_await both_generations(discover_protocol1(limit), discover_protocol2(limit));
  TAMRIX_DEBUG(kRadioTarget, "Discovery complete: {} device(s) found", merged.size());
  co_return merged;
}

runtime::Task<std::vector<DiscoveredDevice>> targeted_discovery(SocketAddr address, runtime::Duration limit) {
  auto merged = co_await both_generations(discover_protocol1_at(address, limit), discover_protocol2_at(address, limit));
  TAMRIX_DEBUG(kRadioTarget, "Targeted discovery at {}: {} device(s) found", address.ip_string(), merged.size());
  co_return merged;
}

// Protocol 1 entries come first and win on a shared MAC: lists A, B and B, C give A, B, C, with B
// as protocol 1 reported it. A failed side is logged and adds nothing, so two failures look to the
// caller like no radios found.
std::vector<DiscoveredDevice> merge_discovery_results(const DiscoveryResult& protocol1,
                                                      const DiscoveryResult& protocol2) {
  std::vector<DiscoveredDevice> out;
  if (protocol1.ok())
    out = *protocol1;
  else
    TAMRIX_WARN(kRadioTarget, "Protocol 1 discovery failed: {}", protocol1.error());
  if (protocol2.ok()) {
    // The check runs against the list as it grows, so a MAC repeated within the protocol 2 results
    // is dropped too.
    for (const auto& d : *protocol2)
      if (std::none_of(out.begin(), out.end(), [&](const DiscoveredDevice& e) { return e.mac == d.mac; }))
        out.push_back(d);
  } else {
    TAMRIX_WARN(kRadioTarget, "Protocol 2 discovery failed: {}", protocol2.error());
  }
  return out;
}

}  // namespace tamrix::protocol
