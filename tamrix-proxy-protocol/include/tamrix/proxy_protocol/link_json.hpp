#pragma once
// JSON on the link: commands the console sends ("cmd:" lines) and the receive and transmit
// states the proxy reports (state frames 9 and 10). Compact text, keys in table order, floats
// in their shortest form at their declared width, non-finite numbers as null. Readers are
// strict: object or positional form, no repeated key, only the listed defaults, nothing after
// the value, nesting at most 128 deep.
#include <string>
#include <string_view>

#include "tamrix/base/json.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::proxy_protocol {

// The one command without a link form, and the text its encoding fails with.
inline constexpr std::string_view kKeyerConfigNotSerializable =
    "the enum variant RadioCommand::SetKeyerConfig cannot be serialized";

// Externally tagged: "Stop", {"SetPtt":true}, {"SetRxFrequency":{"rx":0,"freq":7074000}};
// LoadTxLoopBuffer carries its samples as Base64 of little-endian i16.
Result<std::string, std::string> encode_command(const types::RadioCommand& command);

std::string write_link_rx_state(const types::RxState& state);
std::string write_link_tx_state(const types::TxState& state);

Result<types::RxState, json::Error> read_link_rx_state(std::string_view text);
Result<types::TxState, json::Error> read_link_tx_state(std::string_view text);

// Base64 (RFC 4648, padded) of the samples as i16: clamp to -1..1, times 32767, truncated.
std::string encode_loop_samples(const std::vector<float>& samples);

}  // namespace tamrix::proxy_protocol
