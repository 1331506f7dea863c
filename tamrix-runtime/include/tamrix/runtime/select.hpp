#pragma once
// Waiting on several sources at once.
//
//   auto r = co_await select(iq_rx, or_closed(cmd_rx), slow_tick, fast_tick, stop);
//   switch (r.index()) {
//     case 0: use(r.get<0>()); break;             // an IQ block
//     case 1: if (!r.get<1>()) co_return; ...      // a command, or nullopt: the queue closed
//     case 2: case 3: ...                          // an interval tick (its scheduled Instant)
//     case 4: co_return;                           // stop requested
//     default: /* r.all_closed(): every branch is closed and empty */
//   }
//
// Each pass polls the branches from a random starting branch (select(rng, ...) takes the
// generator), so no ready source starves the others; select(biased, ...) polls them in the
// order given instead. Only the delivered branch is consumed:
// waits wake the task and the branches are polled again, so a select that is aborted or whose
// result is not taken loses no item. A receiver branch that is closed and empty is disabled;
// or_closed(rx) reports that instead (nullopt). Branches are referenced, not copied: they must
// stay in place until the await ends.
//
// Branches: Receiver<T>& (item T), OneShotReceiver<T>& (T), or_closed(Receiver<T>&)
// (std::optional<T>), BroadcastReceiver<T>& (Result<T, BroadcastError>: an item or Lagged;
// disabled once closed and drained), Interval& (the tick's Instant), Deadline& (its Instant, whenever it has
// passed), const StopToken& (std::monostate once a stop is requested), fd_readable(FdWatch&) and
// fd_writable(FdWatch&) (std::monostate once the descriptor is ready; never disabled).
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include "tamrix/runtime/broadcast.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/fd_watch.hpp"
#include "tamrix/runtime/stop.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::runtime {

struct AllClosed {};

// Tag: poll the branches in the order given, first branch first.
struct Biased {};
inline constexpr Biased biased{};

// The outcome of a select: which branch fired, with its item.
template <class... Items>
class Selected {
 public:
  static constexpr std::size_t kAllClosed = sizeof...(Items);

  template <std::size_t I, class U>
  Selected(std::in_place_index_t<I> i, U&& item) : v_(i, std::forward<U>(item)) {}
  static Selected all_closed_result() { return Selected(std::in_place_index<kAllClosed>, AllClosed{}); }

  std::size_t index() const noexcept { return v_.index(); }
  bool all_closed() const noexcept { return v_.index() == kAllClosed; }
  template <std::size_t I>
  auto& get() & {
    return std::get<I>(v_);
  }
  template <std::size_t I>
  auto&& get() && {
    return std::get<I>(std::move(v_));
  }

 private:
  std::variant<Items..., AllClosed> v_;
};

namespace detail {

enum class Poll : std::uint8_t { Ready, Pending, Disabled };

template <class T>
struct RecvBranch {
  using item_type = T;
  Receiver<T>* rx;
  Poll poll(std::optional<T>& out) {
    auto r = rx->try_recv();
    if (r) {
      out.emplace(std::move(*r));
      return Poll::Ready;
    }
    return r.error() == TryRecvError::Closed ? Poll::Disabled : Poll::Pending;
  }
  WaitSource& source() { return rx->ready_source(); }
};

template <class T>
struct OrClosedBranch {
  using item_type = std::optional<T>;
  Receiver<T>* rx;
  Poll poll(std::optional<item_type>& out) {
    auto r = rx->try_recv();
    if (r) {
      out.emplace(std::move(*r));
      return Poll::Ready;
    }
    if (r.error() == TryRecvError::Closed) {
      out.emplace(std::nullopt);
      return Poll::Ready;
    }
    return Poll::Pending;
  }
  WaitSource& source() { return rx->ready_source(); }
};

template <class T>
struct BroadcastBranch {
  using item_type = Result<T, BroadcastError>;
  BroadcastReceiver<T>* rx;
  Poll poll(std::optional<item_type>& out) {
    auto r = rx->try_recv();
    if (r.ok() || r.error().kind == BroadcastError::Lagged) {
      out.emplace(std::move(r));
      return Poll::Ready;
    }
    return r.error().kind == BroadcastError::Closed ? Poll::Disabled : Poll::Pending;
  }
  WaitSource& source() { return rx->ready_source(); }
};

struct IntervalBranch {
  using item_type = Instant;
  Interval* iv;
  Poll poll(std::optional<Instant>& out) {
    out = iv->poll_tick();
    return out ? Poll::Ready : Poll::Pending;
  }
  WaitSource& source() { return iv->ready_source(); }
};

struct DeadlineBranch {
  using item_type = Instant;
  Deadline* d;
  Poll poll(std::optional<Instant>& out) {
    if (!d->expired()) return Poll::Pending;
    out = d->when();
    return Poll::Ready;
  }
  WaitSource& source() { return d->ready_source(); }
};

struct StopBranch {
  using item_type = std::monostate;
  const StopToken* t;
  Poll poll(std::optional<std::monostate>& out) {
    if (!t->stop_requested()) return Poll::Pending;
    out.emplace();
    return Poll::Ready;
  }
  WaitSource& source() { return t->ready_source(); }
};

template <class T>
RecvBranch<T> make_branch(Receiver<T>& rx) {
  TAMRIX_CHECK(rx.valid(), "select on an empty Receiver");
  return {&rx};
}
template <class T>
RecvBranch<T> make_branch(OneShotReceiver<T>& rx) {
  return make_branch(rx.receiver());
}
template <class T>
BroadcastBranch<T> make_branch(BroadcastReceiver<T>& rx) {
  TAMRIX_CHECK(rx.valid(), "select on an empty BroadcastReceiver");
  return {&rx};
}
struct FdReadyBranch {
  using item_type = std::monostate;
  FdBranch b;
  Poll poll(std::optional<std::monostate>& out) {
    if (!b.watch->ready(b.dir)) return Poll::Pending;
    out.emplace();
    return Poll::Ready;
  }
  WaitSource& source() { return b.dir == FdDirection::Read ? b.watch->read_source() : b.watch->write_source(); }
};

inline IntervalBranch make_branch(Interval& iv) { return {&iv}; }
inline FdReadyBranch make_branch(FdBranch b) { return {b}; }
inline DeadlineBranch make_branch(Deadline& d) { return {&d}; }
inline StopBranch make_branch(const StopToken& t) {
  TAMRIX_CHECK(t.valid(), "select on an empty StopToken");
  return {&t};
}
template <class T>
OrClosedBranch<T> make_branch(OrClosedBranch<T> b) {
  return b;
}

template <class B>
concept Selectable = requires(B&& b) { make_branch(std::forward<B>(b)); };

template <class B>
using BranchOf = decltype(make_branch(std::declval<B>()));

std::uint64_t fresh_seed() noexcept;

// Where each pass starts polling.
struct OwnedRng {
  std::minstd_rand gen{static_cast<std::minstd_rand::result_type>(fresh_seed() % 2147483646u + 1u)};
  std::size_t start(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen); }
};
template <class G>
struct RngRef {
  G* gen;
  std::size_t start(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(*gen); }
};
struct FixedOrder {
  std::size_t start(std::size_t) { return 0; }
};

template <std::size_t I, class Out, class B>
void poll_one(B& b, std::optional<Out>& out, bool& disabled) {
  std::optional<typename B::item_type> item;
  switch (b.poll(item)) {
    case Poll::Ready: out.emplace(std::in_place_index<I>, std::move(*item)); break;
    case Poll::Disabled: disabled = true; break;
    case Poll::Pending: break;
  }
}

template <class Out, class Tuple, std::size_t N, std::size_t... Is>
void poll_at(Tuple& t, std::size_t i, std::optional<Out>& out, std::array<bool, N>& disabled,
             std::index_sequence<Is...>) {
  ((i == Is ? poll_one<Is>(std::get<Is>(t), out, disabled[Is]) : void()), ...);
}

template <class Tuple, std::size_t N, std::size_t... Is>
std::size_t gather_sources(Tuple& t, const std::array<bool, N>& disabled, std::array<WaitSource*, N>& out,
                           std::index_sequence<Is...>) {
  std::size_t n = 0;
  ((disabled[Is] ? void() : void(out[n++] = &std::get<Is>(t).source())), ...);
  return n;
}

template <class Rng, class... Br>
Task<Selected<typename Br::item_type...>> select_impl(Rng rng, Br... br) {
  constexpr std::size_t N = sizeof...(Br);
  using Out = Selected<typename Br::item_type...>;
  std::tuple<Br...> branches(br...);
  co_await Checkpoint{};
  for (;;) {
    std::array<bool, N> disabled{};
    const std::size_t start = N > 1 ? rng.start(N) : 0;
    std::optional<Out> out;
    for (std::size_t k = 0; k < N && !out; ++k) {
      poll_at(branches, (start + k) % N, out, disabled, std::index_sequence_for<Br...>{});
    }
    if (out) co_return std::move(*out);
    std::array<WaitSource*, N> sources{};
    const std::size_t n = gather_sources(branches, disabled, sources, std::index_sequence_for<Br...>{});
    if (n == 0) co_return Out::all_closed_result();
    co_await WaitAny(sources.data(), n);
  }
}

}  // namespace detail

// A receiver branch that reports the close (nullopt) instead of being disabled.
template <class T>
detail::OrClosedBranch<T> or_closed(Receiver<T>& rx) {
  TAMRIX_CHECK(rx.valid(), "select on an empty Receiver");
  return {&rx};
}

template <class... Bs>
  requires(sizeof...(Bs) > 0 && (detail::Selectable<Bs> && ...))
Task<Selected<typename detail::BranchOf<Bs>::item_type...>> select(Bs&&... branches) {
  return detail::select_impl(detail::OwnedRng{}, detail::make_branch(std::forward<Bs>(branches))...);
}

template <class... Bs>
  requires(sizeof...(Bs) > 0 && (detail::Selectable<Bs> && ...))
Task<Selected<typename detail::BranchOf<Bs>::item_type...>> select(Biased, Bs&&... branches) {
  return detail::select_impl(detail::FixedOrder{}, detail::make_branch(std::forward<Bs>(branches))...);
}

template <class G, class... Bs>
  requires(std::uniform_random_bit_generator<G> && sizeof...(Bs) > 0 && (detail::Selectable<Bs> && ...))
Task<Selected<typename detail::BranchOf<Bs>::item_type...>> select(G& rng, Bs&&... branches) {
  return detail::select_impl(detail::RngRef<G>{&rng}, detail::make_branch(std::forward<Bs>(branches))...);
}

}  // namespace tamrix::runtime
