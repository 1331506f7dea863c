/*
 * Assembles frames byte by byte, with header count and payload given separately so that a test can
 * make them disagree. The helpers at the end lay out the headers through Builder.
 */
#pragma once
// Builders of media frames for the tests.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace tamrix::proxy_protocol::test {

using Frame = std::vector<std::uint8_t>;

struct Builder {
  Frame bytes;
  explicit Builder(std::uint8_t kind) { bytes.push_back(kind); }
  Builder& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // T sets the width, so integer literals need it spelled out. The bytes are copied in host order,
  // which is little-endian only on such a host.
  template <class T>
  Builder& le(T v) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    bytes.insert(bytes.end(), b, b + sizeof(T));
    return *this;
  }
  Builder& raw(const Frame& f) {
    bytes.insert(bytes.end(), f.begin(), f.end());
    return *this;
  }
  Builder& text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Builder& fill(std::size_t n, std::uint8_t v = 0) {
    bytes.insert(bytes.end(), n, v);
    return *this;
  }
  operator Frame() const { return bytes; }
  // This view is valid only while the Builder lives and is not appended to.
  operator std::span<const std::uint8_t>() const { return bytes; }
};

inline Frame audio(std::uint8_t codec, std::uint16_t count, const Frame& payload, std::uint8_t kind = 0xA0) {
  return Builder(kind).u8(codec).le<std::uint16_t>(7).le(count).raw(payload);
}

// Raw DEFLATE (no wrapper) with zlib's encoder.
inline Frame deflate_raw(const Frame& data) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for a single Z_FINISH call to complete the stream.
  Frame out(deflateBound(&s, data.size()) + 16);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

inline Frame spectrum(std::uint8_t codec, std::uint16_t count, const Frame& payload, std::uint8_t kind = 0xA1) {
  return Builder(kind).u8(codec).le<std::uint16_t>(0).le<std::uint64_t>(14074000).le<std::uint32_t>(192000).le(count).raw(payload);
}

inline Frame compact(std::uint16_t count, std::uint8_t codec, const Frame& payload) {
  // Here the count precedes the codec, unlike in the full spectrum header.
  return Builder(0xA4).le<std::uint32_t>(48000).le(count).u8(codec).raw(payload);
}

}  // namespace tamrix::proxy_protocol::test
