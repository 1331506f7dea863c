#pragma once
// What the settings tables (rx_settings.hpp, tx_settings.hpp) share: the expansion helpers for a
// part only for rows of one kind, presence or range, and the order records keep their keys in.
#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "tamrix/base/json_record.hpp"

#define TAMRIX_ROW_IF_Command(...) __VA_ARGS__
#define TAMRIX_ROW_IF_StateOnly(...)
#define TAMRIX_ROW_IF_DEFAULTED_Required(...)
#define TAMRIX_ROW_IF_DEFAULTED_Defaulted(...) __VA_ARGS__
#define TAMRIX_ROW_LIMITS_Unranged
#define TAMRIX_ROW_LIMITS_Control(lo, hi) \
  static constexpr Value kMin = lo;       \
  static constexpr Value kMax = hi;
#define TAMRIX_ROW_LIMITS_Clamped(lo, hi) TAMRIX_ROW_LIMITS_Control(lo, hi)

namespace tamrix::types {

// A key's place in the order stored records and peers already hold; past the end for a key
// added later.
template <std::size_t N>
constexpr std::size_t key_rank(const std::string_view (&order)[N], std::string_view name) {
  return static_cast<std::size_t>(std::find(std::begin(order), std::end(order), name) - std::begin(order));
}

// The fields in their keys' ranks, the last `fixed_tail` of them left at the end; keys of one
// rank (those added later) keep the table's order.
template <std::size_t N, class Rank>
std::array<json::FieldSpec, N> sorted_by_rank(std::array<json::FieldSpec, N> fields, std::size_t fixed_tail, Rank rank) {
  std::stable_sort(fields.begin(), fields.end() - fixed_tail,
                   [&](const json::FieldSpec& a, const json::FieldSpec& b) { return rank(a.name) < rank(b.name); });
  return fields;
}

}  // namespace tamrix::types
