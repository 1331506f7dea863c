#pragma once
// The name table of a closed enumeration: what a light header needs to give a variant's code
// and name without the JSON layer or fmt. The JSON codec (json_record.hpp) reads and writes
// every enumeration through the same table.
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace tamrix::json {

struct EnumSpec {
  std::string_view type_name;
  std::span<const std::string_view> names;  // in declaration order
  // The held value of each variant; empty when it is the position (the code).
  std::span<const std::uint64_t> values = {};
};

// An enumeration takes part by providing `const json::EnumSpec& json_enum_spec(E)` (found by ADL).
template <class E>
concept Enumeration = std::is_enum_v<E> && requires(E e) {
  { json_enum_spec(e) } -> std::same_as<const EnumSpec&>;
};

// Index of the variant with this held value, if any.
std::optional<std::size_t> enum_index(const EnumSpec& spec, std::uint64_t value);
// Name of a held value ("?" for a value outside the table, which does not occur).
std::string_view enum_name(const EnumSpec& spec, std::uint64_t value);

template <Enumeration E>
std::string_view name_of(E e) {
  return enum_name(json_enum_spec(e), static_cast<std::uint64_t>(e));
}

template <Enumeration E>
std::optional<E> enum_from_name(std::string_view name) {
  const EnumSpec& s = json_enum_spec(E{});
  for (std::size_t i = 0; i < s.names.size(); ++i)
    if (s.names[i] == name) return static_cast<E>(s.values.empty() ? i : s.values[i]);
  return std::nullopt;
}

}  // namespace tamrix::json
