#pragma once

namespace tamrix {

// A visitor from lambdas, for std::visit over the command and event variants.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace tamrix
