#pragma once
// Lines of the "tamrix-control" channel: one text message each, no terminator.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/base/enum_spec.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::proxy_protocol {

enum class ProxyAudioCodec : std::uint8_t { Pcm, Ulaw, Opus32, Opus64, AdaptivePcm };
// Stored by name in the settings ("Pcm" … "AdaptivePcm").
const json::EnumSpec& json_enum_spec(ProxyAudioCodec);

// "pcm", "ulaw", "opus32", "opus64", "adaptive".
std::string_view codec_word(ProxyAudioCodec codec) noexcept;
// The audio frame's codec byte for this choice (both Opus rates are 2).
std::uint8_t codec_byte(ProxyAudioCodec codec) noexcept;

struct ProxyConfig {
  std::uint32_t bins = 4096;  // spectrum bins per frame
  std::uint32_t rate = 12;    // spectrum frames per second
  ProxyAudioCodec codec = ProxyAudioCodec::Opus32;
  bool waterfall = true;
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// "proxy:config:codec=opus32,waterfall=on,bins=4096,rate=12".
std::string config_line(const ProxyConfig& config);

inline constexpr std::string_view kModeLine = "mode:dsp";
inline constexpr std::string_view kCwResetLine = "cw:reset";
std::string connect_line(std::string_view target);
std::string ping_line(std::uint64_t ms_since_start);
// "cw:<ms since the run's first edge>:down" or ":up".
std::string cw_edge_line(std::uint64_t ms_since_first_edge, bool key_down);

// Command JSON longer than this goes in "cmdc:" pieces.
inline constexpr std::size_t kMaxCommandPiece = 49152;

// The command task's lines: every encoded command takes the next message id (from 1,
// wrapping); a command that cannot be encoded takes none.
class CommandLines {
 public:
  // One "cmd:" line, or the "cmdc:id:i:n:piece" lines; the encoding error otherwise.
  Result<std::vector<std::string>, std::string> lines_for(const types::RadioCommand& command);
  // The same for JSON text already made.
  std::vector<std::string> lines_for_json(std::string_view json);

  std::uint32_t last_id() const noexcept { return id_; }

 private:
  std::uint32_t id_ = 0;
};

// The number of a "pong:" line: one optional '+', then decimal digits that fit 64 bits.
// None for anything else (the line is then ignored without a log).
std::optional<std::uint64_t> parse_pong(std::string_view line);
bool is_pong_line(std::string_view line) noexcept;
// Milliseconds now minus the echoed ping time, 0 if negative, limited to 32 bits.
std::uint32_t round_trip_ms(std::uint64_t now_ms, std::uint64_t echoed_ms) noexcept;

// What the console does with a text from the proxy: a pong updates the round trip (returned),
// a malformed pong is dropped silently, anything else is logged at debug level (cut to a
// bounded length on a character boundary).
std::optional<std::uint32_t> handle_proxy_text(std::string_view line, std::uint64_t now_ms);

// Longest peer text that reaches a log line, in bytes.
inline constexpr std::size_t kMaxLoggedPeerText = 1024;

}  // namespace tamrix::proxy_protocol
