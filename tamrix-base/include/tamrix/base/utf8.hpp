#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrix {

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The largest length n <= max at which `s` can be cut without splitting a character: a cut
// that would fall before a continuation byte moves back to the start of its character (a run
// of continuation bytes longer than a character is cut at `max` as it stands).
inline std::size_t utf8_cut(std::string_view s, std::size_t max) noexcept {
  if (max >= s.size()) return s.size();
  std::size_t n = max;
  for (std::size_t back = 0; back < 4 && n > 0; ++back) {
    if ((static_cast<unsigned char>(s[n]) & 0xC0) != 0x80) return n;
    --n;
  }
  return (static_cast<unsigned char>(s[n]) & 0xC0) != 0x80 ? n : max;
}

// A text from outside shortened for a log line or a window: at most `max` bytes cut on a
// character boundary, followed by "…" when something was cut.
inline std::string bounded_text(std::string_view s, std::size_t max) {
  const std::size_t n = utf8_cut(s, max);
  std::string out(s.substr(0, n));
  if (n < s.size()) out += "\u2026";
  return out;
}

}  // namespace tamrix
