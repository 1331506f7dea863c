/*
 * Builds the text lines the console sends on the control channel and handles the ones that come
 * back. The config, connect, ping and cw builders each format one string, while CommandLines keeps
 * a message id that ties the pieces of a long command together. In the other direction
 * handle_proxy_text separates pongs from other text, and parse_pong and round_trip_ms turn a pong
 * into a delay. That delay means something only if the time passed in comes from the same clock as
 * the one given to ping_line.
 */
#include "tamrix/proxy_protocol/control.hpp"

#include <fmt/format.h>

#include <limits>

#include "tamrix/base/log.hpp"
#include "tamrix/base/utf8.hpp"
#include "tamrix/proxy_protocol/link_json.hpp"

namespace tamrix::proxy_protocol {

namespace {
constexpr std::string_view kSessionLog = "tamrix_proxy_client::session";
constexpr std::string_view kPong = "pong:";

struct CodecRow {
  std::string_view word;
  std::uint8_t byte;
};
// Indexed by the enum's numeric value, as is kCodecNames, so the rows of both must stay in the
// order of ProxyAudioCodec.
constexpr CodecRow kCodecs[] = {{"pcm", 0}, {"ulaw", 1}, {"opus32", 2}, {"opus64", 2}, {"adaptive", 3}};
constexpr std::string_view kCodecNames[] = {"Pcm", "Ulaw", "Opus32", "Opus64", "AdaptivePcm"};
}  // namespace

const json::EnumSpec& json_enum_spec(ProxyAudioCodec) {
  static const json::EnumSpec spec{"ProxyAudioCodec", kCodecNames};
  return spec;
}

std::string_view codec_word(ProxyAudioCodec codec) noexcept { return kCodecs[static_cast<std::size_t>(codec)].word; }
std::uint8_t codec_byte(ProxyAudioCodec codec) noexcept { return kCodecs[static_cast<std::size_t>(codec)].byte; }

std::string config_line(const ProxyConfig& c) {
  return fmt::format("proxy:config:codec={},waterfall={},bins={},rate={}", codec_word(c.codec),
                     c.waterfall ? "on" : "off", c.bins, c.rate);
}

std::string connect_line(std::string_view target) { return fmt::format("connect:{}", target); }
std::string ping_line(std::uint64_t ms) { return fmt::format("ping:{}", ms); }
std::string cw_edge_line(std::uint64_t ms, bool down) { return fmt::format("cw:{}:{}", ms, down ? "down" : "up"); }

Result<std::vector<std::string>, std::string> CommandLines::lines_for(const types::RadioCommand& command) {
  auto json = encode_command(command);
  if (!json) return Err{std::move(json).error()};
  return lines_for_json(*json);
}

std::vector<std::string> CommandLines::lines_for_json(std::string_view json) {
  // Counted before the size is looked at: a short command uses up an id too, although its "cmd:"
  // line does not carry it.
  const std::uint32_t id = ++id_;  // wraps
  std::vector<std::string> lines;
  if (json.size() <= kMaxCommandPiece) {
    lines.push_back(fmt::format("cmd:{}", json));
    return lines;
  }
  // Every line states the total, so all pieces are cut before the first is formatted. 100000 bytes
  // of ASCII give 49152, 49152 and 1696 bytes, numbered 0 to 2 of 3. The pieces are views into the
  // caller's text.
  std::vector<std::string_view> pieces;
  while (!json.empty()) {
    std::size_t n = utf8_cut(json, kMaxCommandPiece);
    if (n == 0) n = std::min(json.size(), kMaxCommandPiece);  // never an empty piece
    pieces.push_back(json.substr(0, n));
    json.remove_prefix(n);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i)
    lines.push_back(fmt::format("cmdc:{}:{}:{}:{}", id, i, pieces.size(), pieces[i]));
  return lines;
}

bool is_pong_line(std::string_view line) noexcept { return line.starts_with(kPong); }

std::optional<std::uint64_t> parse_pong(std::string_view line) {
  if (!is_pong_line(line)) return std::nullopt;
  std::string_view digits = line.substr(kPong.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit of 5 gives
    // exactly the 64-bit maximum and passes; a 6 lowers the bound by one and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint32_t round_trip_ms(std::uint64_t now_ms, std::uint64_t echoed_ms) noexcept {
  // The subtraction is unsigned, so an echo from the future would otherwise wrap to a huge delay.
  if (echoed_ms >= now_ms) return 0;
  const std::uint64_t d = now_ms - echoed_ms;
  return d > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(d);
}

std::optional<std::uint32_t> handle_proxy_text(std::string_view line, std::uint64_t now_ms) {
  if (is_pong_line(line)) {
    auto echoed = parse_pong(line);
    if (!echoed) return std::nullopt;
    return round_trip_ms(now_ms, *echoed);
  }
  TAMRIX_DEBUG(kSessionLog, "proxy text: {}", bounded_text(line, kMaxLoggedPeerText));
  return std::nullopt;
}

}  // namespace tamrix::proxy_protocol
