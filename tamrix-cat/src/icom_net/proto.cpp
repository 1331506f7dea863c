/*
 * Handles the byte level of the protocol: integers in both byte orders, the common header, pings,
 * text fields and the time of day that pings carry. The readers return 0 for a field that does not
 * fit, while the put functions write unchecked and rely on a buffer sized beforehand, as
 * encode_header does. The header is little-endian throughout: length at 0, type at 4, sequence at
 * 6, sender at 8 and receiver at 12.
 */
#include <algorithm>

#include "tamrix/cat/icom_net.hpp"

namespace tamrix::cat::icom_net::proto {

// A result of 0 may mean a real zero or a field past the end, so callers that must tell them apart
// check the size first.
std::uint16_t le16(std::span<const std::uint8_t> p, std::size_t at) noexcept {
  if (at + 2 > p.size()) return 0;
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> p, std::size_t at) noexcept {
  if (at + 4 > p.size()) return 0;
  // Each byte is widened before shifting; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
         (static_cast<std::uint32_t>(p[at + 2]) << 16) | (static_cast<std::uint32_t>(p[at + 3]) << 24);
}
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) noexcept {
  if (at + 2 > p.size()) return 0;
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) noexcept {
  if (at + 4 > p.size()) return 0;
  return (static_cast<std::uint32_t>(p[at]) << 24) | (static_cast<std::uint32_t>(p[at + 1]) << 16) |
         (static_cast<std::uint32_t>(p[at + 2]) << 8) | static_cast<std::uint32_t>(p[at + 3]);
}
// The caller guarantees that at + 2 bytes exist.
void put_le16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) noexcept {
  p[at] = static_cast<std::uint8_t>(v);
  p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) noexcept {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) noexcept {
  // The highest byte goes first: 48000 (0xBB80) is written as 00 00 BB 80.
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

std::vector<std::uint8_t> encode_header(std::uint32_t len, std::uint16_t type, std::uint16_t seq, std::uint32_t sender,
                                        std::uint32_t receiver) {
  // At least a full header is allocated even for a smaller len, so the writes below fit. The bytes
  // start at zero, which lets encoders skip fields that stay 0.
  std::vector<std::uint8_t> p(std::max<std::size_t>(len, kHeaderLen));
  put_le32(p, 0, len);
  put_le16(p, 4, type);
  put_le16(p, 6, seq);
  put_le32(p, 8, sender);
  put_le32(p, 12, receiver);
  return p;
}

std::optional<Header> read_header(std::span<const std::uint8_t> p) noexcept {
  if (p.size() < kHeaderLen) return std::nullopt;
  return Header{le32(p, 0), le16(p, 4), le16(p, 6), le32(p, 8), le32(p, 12)};
}

std::vector<std::uint8_t> encode_ping(std::uint16_t seq, std::uint32_t sender, std::uint32_t receiver, bool reply,
                                      std::uint32_t time_value) {
  auto p = encode_header(kPingLen, static_cast<std::uint16_t>(IcomPacketType::Ping), seq, sender, receiver);
  p[16] = reply ? 1 : 0;
  // The value starts at the odd offset 17; writing byte by byte avoids any alignment demand.
  put_le32(p, 17, time_value);
  return p;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `skip` = the bytes one U+FFFD stands for.
std::size_t utf8_seq(std::span<const std::uint8_t> s, std::size_t i, std::size_t& skip) {
  const std::uint8_t c = s[i];
  skip = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms; F5 and above would lie
  // past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second byte has a narrower range after some leads: E0 and F0 exclude overlong forms, ED
    // excludes surrogates, and F4 excludes values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t cc = s[i + k];
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    // Counts the good bytes so far, so a broken sequence becomes one replacement character: E2 82
    // followed by 41 gives U+FFFD and then 'A'.
    skip = k + 1;
  }
  return n;
}

}  // namespace

std::string read_cstr(std::span<const std::uint8_t> packet, std::size_t len, std::size_t offset, std::size_t max) {
  const std::size_t end_limit = std::min(len, packet.size());
  // Also keeps end_limit - offset below from wrapping around.
  if (offset >= end_limit) return {};
  std::span<const std::uint8_t> field = packet.subspan(offset, std::min(max, end_limit - offset));
  // The terminator is optional: a name that fills its whole field is taken up to max bytes.
  if (auto z = std::find(field.begin(), field.end(), 0); z != field.end()) {
    field = field.first(static_cast<std::size_t>(z - field.begin()));
  }
  std::string out;
  for (std::size_t i = 0; i < field.size();) {
    std::size_t skip;
    const std::size_t n = utf8_seq(field, i, skip);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += skip;
      continue;
    }
    out.append(reinterpret_cast<const char*>(field.data() + i), n);
    i += n;
  }
  return out;
}

std::uint32_t ms_since_midnight(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Days are counted in UTC, from the epoch: 90,000,000 ms gives 3,600,000, or 01:00. The result
  // stays below 86,400,000 and so fits 32 bits.
  return static_cast<std::uint32_t>(ms % 86'400'000);
}

std::uint32_t ms_since_midnight() { return ms_since_midnight(std::chrono::system_clock::now()); }

}  // namespace tamrix::cat::icom_net::proto
