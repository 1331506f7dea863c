#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrix {

// How the first character of `s` (not empty) begins: `length` bytes form the longest well-formed
// beginning of a sequence (1 for a byte that cannot start one), `complete` when they are a whole
// character. Strict: no overlong forms, surrogates or values past U+10FFFF.
struct Utf8Step {
  std::size_t length = 1;
  bool complete = false;
};

inline Utf8Step utf8_step(std::string_view s) noexcept {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {1, true};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  while (k < len && k < s.size()) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) break;
    ++k;
  }
  return {k, k == len};
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s.substr(i));
    if (!step.complete) return false;
    i += step.length;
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
