/*
 * Turns hertz values, radio records and link state into short display strings, and reads a typed
 * frequency back into hertz. The frequency path first cleans the text of white space and commas,
 * then picks one of three parsers by the number of dots left, each returning nothing when the text
 * does not fit its form. The digit helpers are shared between the public interface and those
 * parsers. The functions keep no state between calls, and the age check takes the current time as
 * an argument.
 */
#include "tamrix/viewmodel/display_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace tamrix::viewmodel {

std::string format_frequency(std::uint64_t hz) {
  // 7074000 splits into 7, 074 and 000. The megahertz field pads to three characters but does not
  // cut, so values from 1000 MHz up widen the text.
  return fmt::format("{:>3}.{:03}.{:03}", hz / 1000000, (hz % 1000000) / 1000, hz % 1000);
}

std::string format_hz(std::uint32_t hz) {
  if (hz % 1000 == 0) return fmt::format("{} kHz", hz / 1000);
  return fmt::format("{} Hz", hz);
}

std::string format_device_label(const protocol::GenericDevice& d) {
  using Source = protocol::GenericDevice::Source;
  switch (d.source) {
    case Source::Attached: return fmt::format("{} ({}) \u2014 attached to this computer", d.hw_type, d.protocol);
    case Source::Proxy:
      return fmt::format("{} ({}) \u2014 {} [FW {}, via {}]", d.hw_type, d.protocol, d.addr, d.firmware_version,
                         d.proxy_url);
    case Source::Local: break;
  }
  return fmt::format("{} ({}) \u2014 {} [FW {}, local]", d.hw_type, d.protocol, d.addr, d.firmware_version);
}

std::string reconnect_status_text(const ReconnectStatus& s) {
  // From attempt 100 on the number is replaced by a fixed "99+", which bounds the length of that
  // part.
  if (s.attempt < 100)
    return fmt::format("Connection lost. Reconnecting (attempt {}, next in {:.0f}s)...", s.attempt,
                       s.seconds_until_next);
  return fmt::format("Connection lost. Reconnecting (attempt 99+, next in {:.0f}s)...", s.seconds_until_next);
}

std::uint8_t status_age_class(const LinkActivity& a, std::chrono::steady_clock::time_point now) {
  if (a.link_state == 0) return 2;
  // With no update yet, a link that is up counts as ageing rather than stale.
  if (!a.last_update) return a.link_state == 1 ? 1 : 2;
  // An update stamped later than `now` counts as zero elapsed time, so it reads as fresh.
  const auto elapsed = now > *a.last_update ? now - *a.last_update : std::chrono::steady_clock::duration::zero();
  // The cast drops fractions: 5.9 s is still fresh and 11.9 s still ageing.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (secs <= 5) return 0;
  if (secs <= 11) return 1;
  return 2;
}

bool all_digits(std::span<const std::string_view> pieces) {
  // Empty pieces pass, as does an empty list, so callers check for emptiness themselves.
  for (std::string_view p : pieces)
    for (char c : p)
      if (c < '0' || c > '9') return false;
  return true;
}

std::string filter_text_input(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without white space, ',' read as '.'. Bytes that are not valid UTF-8 are kept as
// they are: they fail the digit checks later.
std::string normalise_entry(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte; 0 marks a byte that cannot start a character, such as a
    // stray continuation byte.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    bool valid = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!valid) {
      // Advances by one byte only, so a valid character right after a broken lead byte is still
      // recognised.
      out.push_back(text[i++]);
      continue;
    }
    if (!is_white_space(c)) out.append(c == ',' ? std::string_view(".") : text.substr(i, len));
    i += len;
  }
  return out;
}

// Three groups "M.kkk.hhh" read as hertz.
std::optional<std::uint64_t> parse_grouped_hz(std::string_view text) {
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // A trailing dot yields an empty last group, which the size checks below refuse.
    groups.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (groups.size() != 3 || groups[0].empty() || groups[0].size() > 3 || groups[1].size() != 3 ||
      groups[2].size() != 3 || !all_digits(groups))
    return std::nullopt;
  // Dropping the dots joins the groups: "14.074.000" becomes 14074000. At most nine digits remain,
  // so the conversion cannot overflow.
  const std::string digits = filter_text_input(text);
  std::uint64_t hz = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hz);
  if (ec != std::errc() || hz == 0) return std::nullopt;
  return hz;
}

// Megahertz with one decimal point, in (0, 1000); rounded to the hertz, halves up.
std::optional<std::uint64_t> parse_mhz(std::string_view text) {
  // from_chars takes no '+'; a second sign after it must still fail.
  if (!text.empty() && text.front() == '+' && (text.size() < 2 || (text[1] != '+' && text[1] != '-')))
    text.remove_prefix(1);
  double mhz = 0.0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), mhz, std::chars_format::general);
  // The whole text must be consumed, so trailing characters refuse the entry.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (!(mhz > 0.0 && mhz < 1000.0)) return std::nullopt;
  return static_cast<std::uint64_t>(std::round(mhz * 1e6));
}

// A whole number: kilohertz below 100000, else hertz.
std::optional<std::uint64_t> parse_whole(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !all_digits(std::span(&text, 1))) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v == 0) return std::nullopt;
  // 14074 becomes 14074000 and 99999 becomes 99999000, while 100000 stays 100000 Hz.
  return v < 100000 ? v * 1000 : v;
}

}  // namespace

std::optional<std::uint64_t> parse_frequency_entry(std::string_view text) {
  const std::string s = normalise_entry(text);
  if (s.empty()) return std::nullopt;
  // Commas are already dots here, so "14,074" is read as megahertz.
  switch (std::count(s.begin(), s.end(), '.')) {
    case 0: return parse_whole(s);
    case 1: return parse_mhz(s);
    case 2: return parse_grouped_hz(s);
    default: return std::nullopt;
  }
}

RadioCapabilities make_mode_set(std::span<const std::uint8_t> codes, bool f0, bool f1, bool f2, bool f3) {
  RadioCapabilities c;
  std::uint32_t bits = 0;
  // The remainder keeps the shift below the width of the 32-bit value; bits 16 and up are lost in
  // the narrowing below.
  for (std::uint8_t m : codes) bits |= 1u << (m % 32);
  c.modes = static_cast<std::uint16_t>(bits);
  c.flags[0] = f0;
  c.flags[1] = f1;
  c.flags[2] = f2;
  c.flags[3] = f3;
  c.flags[8] = c.flags[9] = c.flags[10] = true;
  return c;
}

double second_fraction_of(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A negative count would give a negative remainder, hence the fixed midpoint.
  if (ns < 0) return 0.5;
  return static_cast<double>(ns % 1000000000) / 1e9;
}

double wall_clock_second_fraction() { return second_fraction_of(std::chrono::system_clock::now()); }

}  // namespace tamrix::viewmodel
