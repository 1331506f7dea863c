/*
 * Decodes UTF-8 into code points through a callback and encodes code points back, so that text can
 * be rewritten symbol by symbol. Neither function keeps state between calls.
 */
#pragma once
// Minimal UTF-8 walking for labels: malformed bytes read as U+FFFD, one per byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace tamrix::ui {

template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    // The lead byte gives the length: 0xE2 gives 3, while a stray continuation byte gives 0 and is
    // consumed alone.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    char32_t c = 0xfffd;
    if (len == 1) {
      c = b;
    } else if (len > 1 && i + len <= n) {
      // The mask keeps the lead byte's payload, 0x0f for length 3, so E2 80 94 decodes to U+2014.
      c = b & (0x7f >> len);
      bool ok = true;
      for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xc0) != 0x80) ok = false;
        c = (c << 6) | (p[i + k] & 0x3f);
      }
      if (!ok) {
        c = 0xfffd;
        len = 1;
      }
    } else {
      len = 1;
    }
    f(c);
    i += len;
  }
}

// Appends to `out` without clearing it; U+2014 takes the three-byte branch.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace tamrix::ui
