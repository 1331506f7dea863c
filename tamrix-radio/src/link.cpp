/*
 * Opens the Protocol 1 connection to a radio, finds a lost radio again by its MAC address, and
 * sends VFO frequencies in the 32-bit form the link takes. connect_link goes through the radio's
 * link object; in Protocol1Link the radio state becomes link settings, which are handed to the
 * protocol client. Rediscovery goes from narrow to wide, from the last known address to broadcast,
 * and stops at the first match. Frequencies sent later pass through link_frequency, which adds the
 * offset and clamps the sum.
 */
#include "tamrix/radio/link.hpp"

#include <limits>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::radio {

namespace {

// A failed discovery counts as "not found", so rediscover goes on to its next step. If several
// replies carry the MAC, the first wins.
std::optional<protocol::DiscoveredDevice> first_with_mac(const protocol::DiscoveryResult& r,
                                                         const protocol::MacAddress& mac) {
  if (!r.ok()) return std::nullopt;
  for (const auto& d : *r)
    if (d.mac == mac) return d;
  return std::nullopt;
}

// The record as the radio answered: from the address and port it serves on.
std::optional<protocol::DiscoveredDevice> parse_reply_at_source(std::span<const std::uint8_t> bytes,
                                                                const protocol::SocketAddr& source) {
  auto found = protocol::parse_discovery_reply(bytes, source);
  // Overwrites the address with the reply's full source, port included, so a later connect goes to
  // the port that answered.
  if (found) found->addr = source;
  return found;
}

}  // namespace

protocol::DiscoveryTargets host_broadcast_targets() { return protocol::interface_targets(protocol::list_interfaces()); }

// targets may be empty; rediscover then uses host_broadcast_targets. timing sets the length of the
// discovery rounds, while client_timing is handed on to the client in connect.
Protocol1Link::Protocol1Link(RediscoveryTiming timing, BroadcastTargets targets, protocol::Protocol1Timing client_timing)
    : timing_(timing), targets_(std::move(targets)), client_timing_(client_timing) {}

// The offset travels in a field of its own and is not added to the frequencies here, unlike in
// link_frequency. Frequencies above the signed 64-bit maximum are capped there and do not turn
// negative.
protocol::LinkSettings link_settings(const RadioState& state) {
  protocol::LinkSettings s;
  s.sample_rate = state.sample_rate;
  s.rx_frequencies.reserve(state.receivers.size());
  for (const auto& rx : state.receivers) s.rx_frequencies.push_back(saturating_cast<std::int64_t>(rx.frequency));
  s.frequency_offset = state.qrg_offset_hz;
  s.tx_frequency = saturating_cast<std::int64_t>(state.tx.frequency);
  s.drive = state.tx.drive;
  return s;
}

// Not a coroutine itself: the state is read during this call, before the returned task is awaited.
runtime::Task<LinkResult> Protocol1Link::connect(protocol::DiscoveredDevice device, const RadioState& state) {
  return protocol::Protocol1Client::connect(std::move(device), link_settings(state), client_timing_);
}

runtime::Task<std::optional<protocol::DiscoveredDevice>> Protocol1Link::rediscover(protocol::SocketAddr last_address,
                                                                                  protocol::MacAddress mac) {
  const auto round = timing_.round;
  // A radio served on a port of its own (the built-in emulator, on loopback) answers discovery
  // there and nowhere else: asked only on port 1024 it would never be found again, or another
  // one with the same MAC would be taken for it.
  if (last_address.is_v4() && last_address.port != protocol::kDiscoveryPort) {
    // Port 0 on the wildcard address lets the system choose a free local port.
    std::vector<protocol::SocketAddr> bind{protocol::SocketAddr::v4(0, 0, 0, 0, 0)};
    std::vector<protocol::SocketAddr> destination{last_address};
    const protocol::DiscoveryResult own =
        co_await protocol::probe_and_collect(std::move(bind), std::move(destination), round,
                                             &protocol::build_discovery_probe, &parse_reply_at_source);
    if (auto found = first_with_mac(own, mac)) {
      TAMRIX_DEBUG(kLinkTarget, "Rediscovered {} at last known address", *found);
      co_return found;
    }
  }
  // Also tried for a radio on its own port when the probe above found nothing, so such a radio can
  // take three rounds in all.
  if (last_address.is_v4()) {
    const protocol::DiscoveryResult unicast = co_await protocol::discover_protocol1_at(last_address, round);
    if (auto found = first_with_mac(unicast, mac)) {
      TAMRIX_DEBUG(kLinkTarget, "Rediscovered {} at last known address", *found);
      co_return found;
    }
  }
  // The targets are worked out on every call, so by default the broadcast follows the interfaces
  // present at that moment.
  protocol::DiscoveryTargets targets = targets_ ? targets_() : host_broadcast_targets();
  const protocol::DiscoveryResult broadcast =
      co_await protocol::probe_and_collect(std::move(targets.bind), std::move(targets.destination), round,
                                           &protocol::build_discovery_probe, &protocol::parse_discovery_reply);
  auto found = first_with_mac(broadcast, mac);
  if (found) TAMRIX_DEBUG(kLinkTarget, "Rediscovered {} by broadcast", *found);
  co_return found;
}

runtime::Task<LinkResult> connect_link(Radio& radio) {
  TAMRIX_CHECK(radio.link != nullptr, "a radio always has a link");
  return radio.link->connect(radio.device, radio.state);
}

// The sum is formed in 128 bits, as an unsigned and a signed 64-bit value could overflow either
// type. 1,000 Hz with an offset of -5,000 Hz gives -4,000 and is sent as 0; 4,294,967,000 Hz with
// +1,000 Hz exceeds the 32-bit maximum and is sent as 4,294,967,295.
std::uint32_t link_frequency(Radio& radio, std::uint64_t hz) {
  constexpr auto kMax = static_cast<__int128>(std::numeric_limits<std::uint32_t>::max());
  const __int128 sum = static_cast<__int128>(hz) + radio.state.qrg_offset_hz;
  const __int128 sent = sum < 0 ? 0 : (sum > kMax ? kMax : sum);
  // The flag keeps a run of out-of-range tunings from filling the log: while it is set, clamping
  // goes on without a warning.
  if (sent != sum && !radio.frequency_clamp_logged) {
    radio.frequency_clamp_logged = true;
    TAMRIX_WARN(kRadioTarget, "Frequency {} Hz with offset {} Hz is outside the radio's range; sending {} Hz", hz,
                radio.state.qrg_offset_hz, static_cast<std::uint32_t>(sent));
  }
  return static_cast<std::uint32_t>(sent);
}

// Sends receive before transmit. The state must have at least one receiver, since at(0) throws on
// an empty list; further receivers are not sent.
runtime::Task<Result<void, protocol::ProtocolError>> send_vfo_frequencies(
    Radio& radio, runtime::Sender<protocol::Protocol1Command> link_commands) {
  // Both values are fixed before the first wait, so a state change meanwhile cannot mix them.
  const std::uint32_t rx = link_frequency(radio, radio.state.receivers.at(0).frequency);
  const std::uint32_t tx = link_frequency(radio, radio.state.tx.frequency);
  // If this send fails, the transmit frequency is not tried. If the second one fails, the receive
  // frequency has already been accepted by the channel, so an error does not mean that nothing was
  // sent.
  if (!(co_await link_commands.send(protocol::Protocol1Command::SetRxFrequency{0, rx})).ok())
    co_return Err{protocol::ProtocolError::of(protocol::ProtocolError::Kind::NotConnected)};
  if (!(co_await link_commands.send(protocol::Protocol1Command::SetTxFrequency{tx})).ok())
    co_return Err{protocol::ProtocolError::of(protocol::ProtocolError::Kind::NotConnected)};
  co_return Result<void, protocol::ProtocolError>{};
}

}  // namespace tamrix::radio
