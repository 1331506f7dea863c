#pragma once
// Whether T is one of a std::variant's alternatives, for constructors that take exactly those;
// and one variant of several variants' alternatives in order, for lists built from lists.
#include <type_traits>
#include <variant>

namespace tamrix {

template <class T, class Variant>
inline constexpr bool is_alternative_v = false;
template <class T, class... Alts>
inline constexpr bool is_alternative_v<T, std::variant<Alts...>> = (std::is_same_v<T, Alts> || ...);

template <class... Variants>
struct variant_cat;
template <class... A>
struct variant_cat<std::variant<A...>> {
  using type = std::variant<A...>;
};
template <class... A, class... B, class... Rest>
struct variant_cat<std::variant<A...>, std::variant<B...>, Rest...> : variant_cat<std::variant<A..., B...>, Rest...> {};
template <class... Variants>
using variant_cat_t = typename variant_cat<Variants...>::type;

}  // namespace tamrix
