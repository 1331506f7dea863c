#pragma once
// How a radio reaches its hardware: a link factory that connects, tells which sample rates the
// transport takes and finds a lost radio again; and the frequency commands a VFO change sends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/discovery.hpp"
#include "tamrix/protocol/interfaces.hpp"
#include "tamrix/protocol/protocol1_client.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::radio {

struct Capabilities;

using LinkResult = Result<protocol::LinkHandles, protocol::ProtocolError>;

class ProtocolLink {
 public:
  virtual ~ProtocolLink() = default;

  // Reads what it needs of `state` before returning; the task then runs on its own.
  virtual runtime::Task<LinkResult> connect(protocol::DiscoveredDevice device, const RadioState& state) = 0;
  virtual void adjust_capabilities(Capabilities& caps) = 0;
  // Empty: no restriction.
  virtual std::vector<std::uint32_t> supported_sample_rates() const = 0;
  // The radio with this MAC, wherever it answers now; none when it does not. Never fails.
  virtual runtime::Task<std::optional<protocol::DiscoveredDevice>> rediscover(protocol::SocketAddr last_address,
                                                                             protocol::MacAddress mac) = 0;
  // Whether rediscover can find this radio at all: a radio on USB answers no discovery, so after
  // a loss it is connected again without asking.
  virtual bool answers_discovery() const { return true; }
};

struct RediscoveryTiming {
  std::chrono::steady_clock::duration round = std::chrono::seconds(2);
};

// The (bound, destination) pairs of the broadcast round.
using BroadcastTargets = std::function<protocol::DiscoveryTargets()>;
// Every non-loopback IPv4 interface, from the host's interface list.
protocol::DiscoveryTargets host_broadcast_targets();

// The network HPSDR link over the protocol-1 client.
class Protocol1Link final : public ProtocolLink {
 public:
  explicit Protocol1Link(RediscoveryTiming timing = {}, BroadcastTargets targets = host_broadcast_targets,
                         protocol::Protocol1Timing client_timing = {});

  runtime::Task<LinkResult> connect(protocol::DiscoveredDevice device, const RadioState& state) override;
  void adjust_capabilities(Capabilities&) override {}
  std::vector<std::uint32_t> supported_sample_rates() const override { return {}; }
  runtime::Task<std::optional<protocol::DiscoveredDevice>> rediscover(protocol::SocketAddr last_address,
                                                                     protocol::MacAddress mac) override;

 private:
  RediscoveryTiming timing_;
  BroadcastTargets targets_;
  protocol::Protocol1Timing client_timing_;
};

// What the protocol-1 client reads once at connect.
protocol::LinkSettings link_settings(const RadioState& state);

// Connects through the radio's link with a copy of its device record.
runtime::Task<LinkResult> connect_link(Radio& radio);

// The frequency the link is sent for `hz` plus the offset: clamped into 0 .. 2^32-1, never
// wrapped (a wrapped value would tune, or transmit, somewhere else). The first clamp of a radio
// is logged.
std::uint32_t link_frequency(Radio& radio, std::uint64_t hz);

// Sends receiver 0's frequency, then the transmit frequency, as the VFO change left them in the
// state. Each send waits for room in the link's queue; fails only when the link has gone.
runtime::Task<Result<void, protocol::ProtocolError>> send_vfo_frequencies(
    Radio& radio, runtime::Sender<protocol::Protocol1Command> link_commands);

// Protocol-1 radios first, then protocol-2 radios with a MAC not seen yet.
using protocol::merge_discovery_results;

}  // namespace tamrix::radio
