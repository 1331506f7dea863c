// Receive and transmit state in state frames (the first byte picks which): what reads once
// writes in the link form and reads back to the same value, unless a number was not finite.
#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "tamrix/proxy_protocol/link_json.hpp"

using namespace tamrix;
using namespace tamrix::proxy_protocol;

namespace {
template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) {
    (void)first.error().to_string();
    return;
  }
  const std::string once = write(first.value());
  auto back = read(once);
  if (!back) {
    // Only a non-finite number, written as null, fails to read back.
    FUZZ_CHECK(once.find("null") != std::string::npos);
    return;
  }
  FUZZ_CHECK(write(back.value()) == once);
}
}  // namespace

TAMRIX_FUZZ_TARGET(link_state_json) {
  if (input.empty()) return;
  const auto text = fuzz::as_text(input.subspan(1));
  if (input[0] % 2 == 0) {
    round_trip<types::RxState>(text, read_link_rx_state, write_link_rx_state);
  } else {
    round_trip<types::TxState>(text, read_link_tx_state, write_link_tx_state);
  }
}
