// Text lines from a proxy on the control channel.
#include <fmt/format.h>

#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "tamrix/base/utf8.hpp"
#include "tamrix/proxy_protocol/control.hpp"

using namespace tamrix;
using namespace tamrix::proxy_protocol;

TAMRIX_FUZZ_TARGET(link_control_line) {
  const std::string_view line = fuzz::as_text(input);
  const auto pong = parse_pong(line);
  if (pong) {
    // Only a '+' and digits follow the keyword, and they spell the number.
    std::string_view rest = line.substr(5);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::size_t zeros = 0;
    while (zeros + 1 < rest.size() && rest[zeros] == '0') ++zeros;
    FUZZ_CHECK(rest.substr(zeros) == fmt::format("{}", *pong));
  }
  const auto rtt = handle_proxy_text(line, 123456);
  FUZZ_CHECK(rtt.has_value() == pong.has_value());
  const std::string shown = bounded_text(line, kMaxLoggedPeerText);
  FUZZ_CHECK(shown.size() <= kMaxLoggedPeerText + 3);
  if (valid_utf8(line)) FUZZ_CHECK(valid_utf8(shown));

  // The same bytes as command JSON cut into pieces join back whole.
  CommandLines lines;
  std::string joined;
  for (const std::string& l : lines.lines_for_json(line)) {
    if (l.starts_with("cmd:")) {
      joined += l.substr(4);
      continue;
    }
    std::size_t at = 5;
    for (int colons = 0; colons < 3; ++at)
      if (l[at] == ':') ++colons;
    FUZZ_CHECK(l.size() - at <= kMaxCommandPiece);
    joined += l.substr(at);
  }
  FUZZ_CHECK(joined == line);
}
