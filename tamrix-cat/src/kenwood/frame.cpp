/*
 * Ends outgoing commands with ';', cuts received bytes back into frames at each ';', and parses
 * decimal fields strictly. Bad digits, empty fields and overflow come back as malformed errors.
 * The splitter leaves an unfinished tail in the caller's buffer for the next read.
 */
#include <limits>

#include "tamrix/base/log.hpp"
#include "tamrix/cat/kenwood.hpp"

namespace tamrix::cat::kenwood::frame {
namespace {

template <class U>
CatResult<U> parse_unsigned(std::string_view field) {
  if (field.empty()) return Err{CatError::malformed("kenwood: empty numeric field")};
  U v = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return Err{CatError::malformed("kenwood: non-digit in numeric field")};
    const U d = static_cast<U>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap: for 32 bits, 429496729 followed by 5
    // passes and followed by 6 fails.
    if (v > (std::numeric_limits<U>::max() - d) / 10) return Err{CatError::malformed("kenwood: numeric field overflow")};
    v = static_cast<U>(v * 10 + d);
  }
  return v;
}

}  // namespace

std::string append_terminator(std::string_view command) {
  std::string out;
  out.reserve(command.size() + 1);
  out.append(command);
  out.push_back(';');
  return out;
}

CatResult<std::uint32_t> parse_u32(std::string_view field) { return parse_unsigned<std::uint32_t>(field); }
CatResult<std::uint64_t> parse_u64(std::string_view field) { return parse_unsigned<std::uint64_t>(field); }

std::vector<std::string> take_frames(std::string& buffer) {
  std::vector<std::string> frames;
  std::size_t start = 0;
  for (std::size_t semi; (semi = buffer.find(';', start)) != std::string::npos; start = semi + 1) {
    // Nothing between two terminators means no frame, so ";;" yields none.
    if (semi > start) frames.emplace_back(buffer, start, semi - start);
  }
  buffer.erase(0, start);
  // Only the tail after the last ';' is measured here; complete frames were already taken out.
  if (buffer.size() > KenwoodConstants::kMaxUnterminated) {
    TAMRIX_WARN("tamrix_cat::kenwood::frame", "kenwood: discarding {} unterminated bytes (stream desync?)", buffer.size());
    buffer.clear();
  }
  return frames;
}

}  // namespace tamrix::cat::kenwood::frame
