/*
 * Builds the login, token and stream-request packets of the control channel and decodes the
 * capability list a radio sends. The encoders share one path: encode_header gives a zero-filled
 * buffer, encode_inner_header fills bytes 16 to 31, then each writes its own fields at fixed
 * offsets. The outer sequence number stays 0 here, since IcomStream::send_tracked has
 * IcomStreamState::track write the real one. Records from parse_capabilities feed
 * IcomConnInfoRequest::for_radio, whose result encode_conninfo serialises.
 */
#include <algorithm>
#include <atomic>

#include "tamrix/cat/icom_net.hpp"

namespace tamrix::cat::icom_net::control {

using namespace proto;

std::array<std::uint8_t, 16> substitute(const CredentialTable& table, std::string_view text) noexcept {
  std::array<std::uint8_t, 16> out{};
  // Text past 16 bytes is cut off, and shorter text leaves the tail of the result zero.
  const std::size_t n = std::min<std::size_t>(text.size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t idx = i + static_cast<std::uint8_t>(text[i]);
    // The position is added to the character, so a repeated letter gives different table entries.
    // 'z' (122) at position 15 makes 137, which wraps to 137 % 127 + 32 = 42; 'a' (97) at position
    // 0 stays 97.
    if (idx >= 127) idx = (idx % 127) + 32;
    out[i] = table.bytes[idx];
  }
  return out;
}

// Needs at least 32 bytes in p, because the put functions do not check bounds. The length excludes
// the 16-byte outer header, so a 64-byte packet stores 48. Byte order is mixed: length and inner
// sequence are big-endian, request id and token little-endian.
void encode_inner_header(std::span<std::uint8_t> p, RequestKind kind, std::uint16_t inner_seq,
                         std::uint16_t token_request_id, std::uint32_t token) noexcept {
  put_be32(p, 16, static_cast<std::uint32_t>(p.size() - 16));
  p[20] = 1;
  p[21] = static_cast<std::uint8_t>(kind);
  put_be16(p, 22, inner_seq);
  p[24] = 0;
  p[25] = 0;
  put_le16(p, 26, token_request_id);
  put_le32(p, 28, token);
}

std::vector<std::uint8_t> encode_login(std::uint32_t local_id, std::uint32_t remote_id, std::uint16_t inner_seq,
                                       std::uint16_t token_request_id, std::string_view user, const Secret& password,
                                       std::string_view client, const CredentialTable& table) {
  auto p = encode_header(kLoginLen, 0, 0, local_id, remote_id);
  encode_inner_header(p, RequestKind::Login, inner_seq, token_request_id, 0);
  const auto u = substitute(table, user);
  const auto pw = substitute(table, password.expose());
  std::copy(u.begin(), u.end(), p.begin() + 64);
  std::copy(pw.begin(), pw.end(), p.begin() + 80);
  // Unlike user and password, the client name goes out as plain bytes, cut to 16.
  std::copy_n(client.begin(), std::min<std::size_t>(client.size(), 16), p.begin() + 96);
  return p;
}

std::vector<std::uint8_t> encode_token(std::uint32_t local_id, std::uint32_t remote_id, std::uint16_t inner_seq,
                                       std::uint16_t token_request_id, std::uint32_t token, RequestKind kind) {
  auto p = encode_header(kTokenLen, 0, 0, local_id, remote_id);
  encode_inner_header(p, kind, inner_seq, token_request_id, token);
  p[36] = 0x07;
  p[37] = 0x98;
  return p;
}

bool is_capabilities(std::span<const std::uint8_t> d) noexcept {
  // Reading before the size test stays in bounds, because le32 returns 0 when fewer than 4 bytes
  // are there.
  const std::uint32_t len = le32(d, 0);
  return d.size() >= kHeaderLen && len == d.size() && len >= 168 && (len - 66) % kRecordLen == 0;
}

std::vector<IcomRadioInfo> parse_capabilities(std::span<const std::uint8_t> d) {
  std::vector<IcomRadioInfo> out;
  if (d.size() < 66) return out;
  const std::size_t count = le16(d, 64);
  const std::size_t whole = (d.size() - 66) / kRecordLen;
  // The smaller of the announced count and the records that really fit wins: a count of 3 with
  // bytes for only 2 gives 2 entries.
  for (std::size_t k = 0; k < std::min(count, whole); ++k) {
    const auto r = d.subspan(66 + k * kRecordLen, kRecordLen);
    IcomRadioInfo info;
    std::copy_n(r.begin(), 16, info.id.begin());
    // Bytes 7 and 8, and the short id at 10 to 15, lie inside the 16 id bytes copied above; they
    // are second views of the same data.
    info.id_form = le16(r, 7);
    std::copy_n(r.begin() + 10, 6, info.short_id.begin());
    info.name = read_cstr(r, kRecordLen, 16, 32);
    info.name2 = read_cstr(r, kRecordLen, 48, 32);
    info.unknown80 = le16(r, 80);
    info.civ_addr = r[82];
    info.unknown83 = le16(r, 83);
    info.tx_capability = le16(r, 85);
    info.unknown90 = be32(r, 90);
    out.push_back(std::move(info));
  }
  return out;
}

IcomConnInfoRequest IcomConnInfoRequest::for_radio(const IcomRadioInfo& radio, std::string user_name,
                                                   std::uint32_t token, std::uint16_t inner_seq,
                                                   std::uint16_t token_request_id, std::uint16_t civ_port,
                                                   std::uint16_t audio_port, bool transmit_wanted) {
  IcomConnInfoRequest r;
  r.radio_name = radio.name;
  r.user_name = std::move(user_name);
  r.token = token;
  r.inner_seq = inner_seq;
  r.token_request_id = token_request_id;
  r.civ_port = civ_port;
  r.audio_port = audio_port;
  r.id_form_a = radio.id_form != kIdFormB;
  r.id = radio.id;
  r.short_id = radio.short_id;
  // Transmit needs both the caller's wish and a capability of 2 or more. With a capability of 1,
  // enable, codec and rate all stay 0 even if transmit was wanted.
  const bool tx = transmit_wanted && radio.tx_capability >= 2;
  r.tx_enable = tx ? 1 : 0;
  r.tx_codec = tx ? 4 : 0;
  r.tx_rate = tx ? 48000 : 0;
  return r;
}

std::vector<std::uint8_t> encode_conninfo(std::uint32_t local_id, std::uint32_t remote_id,
                                          const IcomConnInfoRequest& q, const CredentialTable& table) {
  auto p = encode_header(kConnInfoLen, 0, 0, local_id, remote_id);
  encode_inner_header(p, RequestKind::StreamRequest, q.inner_seq, q.token_request_id, q.token);
  if (q.id_form_a) {
    std::copy(q.id.begin(), q.id.end(), p.begin() + 32);
  } else {
    // An id placed at 32 has its form field at 32 + 7 = 39 and its short part at 32 + 10 = 42, so
    // this branch fills the same slots and leaves the rest zero.
    p[39] = 0x10;
    p[40] = 0x80;
    std::copy(q.short_id.begin(), q.short_id.end(), p.begin() + 42);
  }
  std::copy_n(q.radio_name.begin(), std::min<std::size_t>(q.radio_name.size(), 32), p.begin() + 64);
  const auto u = substitute(table, q.user_name);
  std::copy(u.begin(), u.end(), p.begin() + 96);
  // Codec and rate are gated again here, so values set in a request without tx_enable still go out
  // as 0.
  const bool tx = q.tx_enable != 0;
  p[112] = q.rx_enable;
  p[113] = q.tx_enable;
  p[114] = q.rx_codec;
  p[115] = tx ? q.tx_codec : 0;
  put_be32(p, 116, q.rx_rate);
  put_be32(p, 120, tx ? q.tx_rate : 0);
  // Ports are widened to four big-endian bytes: 50002 becomes 00 00 C3 52.
  put_be32(p, 124, q.civ_port);
  put_be32(p, 128, q.audio_port);
  put_be32(p, 132, q.value132);
  p[136] = 1;
  return p;
}

std::uint16_t token_request_id(std::uint32_t subsec_nanos, std::uint16_t counter_prev) noexcept {
  // The final OR keeps the id odd and therefore never 0. Nanoseconds 0x12345678 with counter
  // 0xC1A5 give 0x5678 ^ 0xC1A5 = 0x97DD.
  return static_cast<std::uint16_t>(((subsec_nanos & 0xFFFF) ^ counter_prev) | 1);
}

std::uint16_t new_token_request_id() {
  // Atomic, so concurrent callers draw different counter values. The step 0x9E37 is odd, so the
  // counter passes through all 65536 values before it repeats.
  static std::atomic<std::uint16_t> counter{0xC1A5};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint32_t nanos = 0;
  // A clock set before the epoch leaves nanos at 0, and the counter alone then varies the id.
  if (since.count() >= 0) {
    nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
  }
  return token_request_id(nanos, counter.fetch_add(0x9E37));
}

}  // namespace tamrix::cat::icom_net::control
