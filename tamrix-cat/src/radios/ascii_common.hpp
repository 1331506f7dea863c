#pragma once
// Small pieces the ASCII drivers share.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tamrix/base/numeric.hpp"
#include "tamrix/cat/error.hpp"
#include "tamrix/cat/types.hpp"
#include "tamrix/runtime/broadcast.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::cat::radios::detail {

// The reply text after its first `n` characters; empty when it is not longer.
inline std::string_view after(std::string_view reply, std::size_t n) noexcept {
  return reply.size() > n ? reply.substr(n) : std::string_view{};
}

// The digit at `pos` of a reply.
inline CatResult<std::uint8_t> digit_at(std::string_view reply, std::size_t pos) {
  if (reply.size() <= pos || reply[pos] < '0' || reply[pos] > '9') {
    return Err{CatError::malformed("kenwood: expected single digit")};
  }
  return static_cast<std::uint8_t>(reply[pos] - '0');
}

// One row of an ASCII dialect's mode codes.
struct ModeCode {
  char code;
  CatMode::Kind kind;
  bool data;
};

// A table that names each mode kind but Other at least once: every mode can be sent.
constexpr bool names_every_kind(std::span<const ModeCode> table) noexcept {
  for (int k = CatMode::Lsb; k < CatMode::Other; ++k) {
    bool found = false;
    for (const ModeCode& row : table) found = found || row.kind == k;
    if (!found) return false;
  }
  return true;
}

// The first row with the code; a code the table lacks is Other with the code as its raw byte.
constexpr ModeAndData decode_mode(std::span<const ModeCode> table, char code) noexcept {
  for (const ModeCode& row : table) {
    if (row.code == code) return {row.kind, row.data};
  }
  return {CatMode::other(static_cast<std::uint8_t>(code)), false};
}

// The first row with the kind and the data flag, else the first with the kind: the flag counts
// only where the dialect has a data variant. Other sends its raw code.
constexpr char encode_mode(std::span<const ModeCode> table, CatMode mode, bool data) noexcept {
  if (mode.kind == CatMode::Other) return static_cast<char>(mode.raw);
  const ModeCode* any = nullptr;
  for (const ModeCode& row : table) {
    if (row.kind != mode.kind) continue;
    if (row.data == data) return row.code;
    if (!any) any = &row;
  }
  return any ? any->code : table.front().code;
}

inline std::string padded(std::uint64_t v, unsigned digits) { return fmt::format("{:0{}}", v, digits); }

// A fraction (limited to 0..1, NaN as 0) times `scale`, rounded half away from zero in single
// precision.
inline std::uint32_t scaled_level(float value, float scale) noexcept {
  const float v = std::isnan(value) ? 0.0f : clamp_total(value, 0.0f, 1.0f);
  return saturating_cast<std::uint32_t>(std::round(v * scale));
}

// CW text as a radio's keyer takes it: printable ASCII only (0x20-0x7E) without ';', which
// would end the command and start another one. At most `max_chars` characters are kept.
inline std::string clean_cw_text(std::string_view text, bool upper_case, std::size_t max_chars) {
  std::string out;
  for (const char ch : text) {
    if (out.size() >= max_chars) break;
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == ';') continue;
    out.push_back(upper_case && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : ch);
  }
  return out;
}

// An operation that fails at once, without touching the radio.
template <class T>
runtime::Task<CatResult<T>> fail(CatError e) {
  co_return Err{std::move(e)};
}

// The event listener of the NewCAT and QMX drivers: unsolicited "FA"/"FB" frames with a number
// become Frequency events; everything else is ignored. Ends when the frame broadcast closes.
runtime::Task<void> listen_frequency_reports(runtime::BroadcastReceiver<std::string> frames,
                                             runtime::BroadcastSender<CatEvent> events, const char* log_target,
                                             std::string name);

}  // namespace tamrix::cat::radios::detail
