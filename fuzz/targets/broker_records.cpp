// Broker and proxy reply bodies (the first byte picks the record): the proxy list, the SDP
// answer of a direct offer and the log-in reply.
#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "tamrix/proxy_protocol/broker.hpp"

using namespace tamrix;
using namespace tamrix::proxy_protocol;

TAMRIX_FUZZ_TARGET(broker_records) {
  if (input.empty()) return;
  const auto body = input.subspan(1);
  switch (input[0] % 3) {
    case 0: {
      auto list = ProxyListEntry::deserialize(body);
      if (list) {
        // Written back in the record layer's form, the list reads to the same value.
        json::Writer w(json::Writer::Style::Compact);
        json::Codec<std::vector<ProxyListEntry>>::write(w, list.value(), nullptr);
        const std::string text = w.take();
        auto back = ProxyListEntry::deserialize({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        FUZZ_CHECK(back.ok() && back.value() == list.value());
      } else {
        (void)list.error().to_string();
      }
      break;
    }
    case 1: {
      auto sdp = SdpMessage::deserialize(body);
      if (sdp) {
        const std::string text = sdp.value().to_json();
        auto back = SdpMessage::deserialize({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        FUZZ_CHECK(back.ok() && back.value() == sdp.value());
      } else {
        (void)sdp.error().to_string();
      }
      break;
    }
    default: {
      auto login = LoginResult::deserialize(body);
      if (!login) (void)login.error().to_string();
      break;
    }
  }
}
