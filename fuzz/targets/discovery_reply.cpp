// Discovery replies of both protocols. A reply with a protocol-1 board code that parses is written again by the
// emulator's reply builder and must read back as the same radio.
#include "fuzz_target.hpp"
#include "tamrix/emu/emulated_radio.hpp"
#include "tamrix/protocol/device.hpp"

using namespace tamrix;
using namespace tamrix::protocol;

TAMRIX_FUZZ_TARGET(discovery_reply) {
  const SocketAddr from = SocketAddr::v4(127, 0, 0, 7, 50000);
  if (auto p2 = parse_protocol2_reply(input, from)) {
    FUZZ_CHECK(p2->protocol == HpsdrProtocol::Protocol2);
    FUZZ_CHECK(p2->addr.port == kDiscoveryPort);
    (void)p2->to_string();
  }
  auto d = parse_discovery_reply(input, from);
  if (!d) return;
  FUZZ_CHECK(d->addr.port == kDiscoveryPort);
  (void)d->to_string();
  (void)GenericDevice::from_discovered(*d);
  if (d->protocol != HpsdrProtocol::Protocol1) return;  // boards named by protocol-2 codes

  emu::EmulatorIdentity id;
  id.board = d->board;
  id.mac = d->mac;
  id.firmware = d->firmware;
  auto again = parse_discovery_reply(emu::build_discovery_reply(id), from);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->board == d->board);
  FUZZ_CHECK(again->mac == d->mac);
  FUZZ_CHECK(again->firmware == d->firmware);
}
