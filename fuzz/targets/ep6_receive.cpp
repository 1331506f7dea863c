// The protocol-1 receive path: datagrams from the radio (EP6 frames, discovery replies while
// streaming, anything else) through the client core with its IQ and status sinks.
#include <cmath>

#include "fuzz_target.hpp"
#include "protocol1_core.hpp"

using namespace tamrix::protocol;

TAMRIX_FUZZ_TARGET(ep6_receive) {
  if (input.empty()) return;
  // Byte 0: receiver count (0 reads as 1) and which receivers have queues.
  const std::uint8_t setup = input[0];
  tamrix::fuzz::Pieces datagrams(input.subspan(1), kFrameSize);

  DiscoveredDevice radio;
  radio.addr = SocketAddr::v4(127, 0, 0, 9, kDiscoveryPort);
  radio.board = HpsdrBoard::HermesLite;
  RadioParams params;
  params.nddc = static_cast<std::uint8_t>(setup % (kMaxReceiverFrequencies + 1));
  detail::Protocol1Core core(radio, params);
  std::vector<bool> registered;
  for (std::size_t k = 0; k < kMaxReceiverFrequencies; ++k) registered.push_back(((setup >> (k % 4 + 4)) & 1) != 0);
  core.set_registered(registered);

  const std::size_t receivers = std::max<std::size_t>(core.params().nddc, 1);
  const std::size_t slots = ep6_slots(static_cast<unsigned>(receivers));
  core.set_iq_sink([&](std::size_t k, std::vector<Iq>&& samples) {
    FUZZ_CHECK(k < receivers && registered[k]);
    FUZZ_CHECK(samples.size() == slots);
    for (const auto& s : samples) FUZZ_CHECK(std::abs(s.real()) <= 1.0 && std::abs(s.imag()) <= 1.0);
  });
  core.set_status_sink([](const Protocol1Status&) {});

  auto now = detail::Clock::time_point(std::chrono::seconds(1));
  const SocketAddr other = SocketAddr::v4(127, 0, 0, 10, kDiscoveryPort);
  std::size_t n = 0;
  while (!datagrams.empty()) {
    const auto d = datagrams.next();
    now += std::chrono::milliseconds(1);
    // Every fourth datagram comes from another address and must be ignored.
    const bool foreign = (++n % 4) == 0 && (setup & 1);
    const bool from_radio = core.on_datagram(d, foreign ? other : radio.addr, now);
    FUZZ_CHECK(from_radio == !foreign);
    if (from_radio) FUZZ_CHECK(core.last_received() == now);
  }
}
