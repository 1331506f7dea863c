// Broker messages on the signalling WebSocket.
#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "tamrix/proxy_protocol/broker.hpp"

using namespace tamrix;
using namespace tamrix::proxy_protocol;

// Parses the input as text, writes the accepted message as JSON and parses that again; both the
// value and the second JSON text must match the first.
TAMRIX_FUZZ_TARGET(broker_signalling) {
  auto msg = ServerToClient::deserialize(fuzz::as_text(input));
  if (!msg) {
    (void)msg.error().to_string();
    return;
  }
  const std::string once = msg.value().to_json();
  auto back = ServerToClient::deserialize(once);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back.value() == msg.value());
  FUZZ_CHECK(back.value().to_json() == once);
}
