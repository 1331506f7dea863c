#pragma once
// Whether T is one of a std::variant's alternatives, for constructors that take exactly those.
#include <type_traits>
#include <variant>

namespace tamrix {

template <class T, class Variant>
inline constexpr bool is_alternative_v = false;
template <class T, class... Alts>
inline constexpr bool is_alternative_v<T, std::variant<Alts...>> = (std::is_same_v<T, Alts> || ...);

}  // namespace tamrix
