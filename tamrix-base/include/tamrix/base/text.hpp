#pragma once
#include <cstddef>
#include <string_view>

namespace tamrix {

// The C locale's white space, whatever locale the process runs in.
constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without ASCII white space at either end.
constexpr std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes of the Unicode White_Space character in UTF-8 that `s` begins with, 0 for none.
constexpr std::size_t unicode_space_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    const unsigned c1 = b(1), c2 = b(2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) && c2 >= 0x80) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  }
  return 0;
}

// `s` without Unicode white space at its start (bytes that are not UTF-8 stay).
constexpr std::string_view trim_unicode_start(std::string_view s) noexcept {
  while (const std::size_t n = unicode_space_length(s)) s.remove_prefix(n);
  return s;
}

// `s` without Unicode white space at either end (bytes that are not UTF-8 stay).
constexpr std::string_view trim_unicode(std::string_view s) noexcept {
  s = trim_unicode_start(s);
  for (;;) {
    std::size_t n = 1;
    while (n <= 3 && n <= s.size() && unicode_space_length(s.substr(s.size() - n)) != n) ++n;
    if (n > 3 || n > s.size()) return s;
    s.remove_suffix(n);
  }
}

}  // namespace tamrix
