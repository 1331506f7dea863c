/*
 * Carries failures through return values: a function returns a plain value or an Err, and the
 * implicit constructors turn either into its Result. Callers test ok() first, since value() and
 * error() each check that their side is held. TAMRIX_TRY evaluates its expression once and moves a
 * failure into a new Err, so the enclosing function may return another value type if its error
 * type can be built from that error.
 */
#pragma once
// Errors are values: Result<T, E> holds either a value or an error, never both.
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "tamrix/base/check.hpp"

namespace tamrix {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Result itself is excluded so that copying or moving one stays with the implicit copy and move
  // constructors.
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result>, int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { TAMRIX_CHECK(ok(), "Result::value() on an error"); return std::get<0>(v_); }
  const T& value() const& { TAMRIX_CHECK(ok(), "Result::value() on an error"); return std::get<0>(v_); }
  // The reference points into the expiring Result: move from it at once, as binding it to a
  // longer-lived reference leaves that dangling.
  T&& value() && { TAMRIX_CHECK(ok(), "Result::value() on an error"); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { TAMRIX_CHECK(!ok(), "Result::error() on a value"); return std::get<1>(v_); }
  const E& error() const& { TAMRIX_CHECK(!ok(), "Result::error() on a value"); return std::get<1>(v_); }
  E&& error() && { TAMRIX_CHECK(!ok(), "Result::error() on a value"); return std::get<1>(std::move(v_)); }

  // Copies the held value even out of a temporary, so T must be copyable.
  template <class U>
  T value_or(U&& fallback) const& { return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback)); }

 private:
  // Built and read by index, so T and E may be the same type: in Result<int, int>, 5 goes to index
  // 0 and Err{5} to index 1.
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // An empty err_ means success, so "return {};" reports it.
  Result() = default;
  template <class G>
  Result(Err<G> e) : err_(std::in_place, std::move(e.error)) {}

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { TAMRIX_CHECK(ok(), "Result::value() on an error"); }
  E& error() & { TAMRIX_CHECK(!ok(), "Result::error() on a value"); return *err_; }
  const E& error() const& { TAMRIX_CHECK(!ok(), "Result::error() on a value"); return *err_; }
  E&& error() && { TAMRIX_CHECK(!ok(), "Result::error() on a value"); return std::move(*err_); }

 private:
  std::optional<E> err_;  // E need not be default-constructible (it may carry a returned item)
};

}  // namespace tamrix

// Returns the error of `expr` from the enclosing function, else yields nothing.
#define TAMRIX_TRY(expr)                                           \
  do {                                                             \
    auto&& tamrix_try_r_ = (expr);                                 \
    if (!tamrix_try_r_.ok()) return ::tamrix::Err{std::move(tamrix_try_r_).error()}; \
  } while (0)
