#pragma once
// Bridge between Tasks and asio. Include ONLY from .cpp files: <asio.hpp> costs seconds per
// translation unit.
//
//   asio::ip::udp::socket sock(asio_bridge::io_context(rt));
//   auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio_bridge::use_task);
//
// Any asio operation takes `use_task` as its completion token and becomes awaitable inside a
// Task; the result is a tuple of the handler's arguments. Aborting the task while an operation
// is in flight cancels the operation (per-operation cancellation) and tears the task down once
// the operation has completed, so buffers in the frame are never written after they are gone.
// Operations without per-operation cancellation delay the abort until they complete.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tamrix/runtime/runtime.hpp"

namespace tamrix::runtime::asio_bridge {

// The context the runtime's workers run. Sockets and timers made on it complete on the workers.
asio::io_context& io_context(const RuntimeHandle& rt);
// The runtime of the calling task or worker thread.
asio::io_context& current_io_context();

struct use_task_t {};
inline constexpr use_task_t use_task{};

namespace detail {

void post_to(runtime::detail::RuntimeShared& rt, std::function<void()> fn);

template <class... Args>
struct OpState {
  // A cancellation must not reach an operation that has completed: asio's cancellation hooks
  // point into the I/O object, which the woken task may already have destroyed. Recursive in
  // case an operation completes from inside its own cancellation.
  std::recursive_mutex m;
  bool completed = false;
  asio::cancellation_signal signal;
  std::optional<std::tuple<Args...>> result;
  runtime::detail::Waker waker;
};

template <class Init, class... Args>
class [[nodiscard]] Operation final : private runtime::detail::PinnedCancel {
 public:
  explicit Operation(Init init) : init_(std::move(init)) {}
  Operation(Operation&&) = default;
  Operation(const Operation&) = delete;
  ~Operation() {
    if (core_) core_->end_pinned();
  }

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    core_ = h.promise().core;
    TAMRIX_CHECK(core_ != nullptr, "asio operation awaited outside a spawned task");
    const std::uint64_t gen = core_->begin_wait(h);
    st_ = std::make_shared<OpState<Args...>>();
    st_->waker = runtime::detail::Waker{core_->shared_from_this(), gen};
    auto handler = [st = st_](Args... args) {
      {
        std::lock_guard lock(st->m);
        st->completed = true;
        st->result.emplace(std::move(args)...);
      }
      st->waker.wake();
    };
    std::move(init_)(asio::bind_cancellation_slot(st_->signal.slot(), std::move(handler)));
    return core_->commit_wait(gen, false, this);
  }
  std::tuple<Args...> await_resume() {
    core_->end_pinned();
    core_ = nullptr;
    return std::move(*st_->result);
  }

 private:
  void cancel() noexcept override {
    // Emitted on a worker, never inside the operation's initiation.
    post_to(core_->runtime(), [st = st_] {
      std::lock_guard lock(st->m);
      if (!st->completed) st->signal.emit(asio::cancellation_type::all);
    });
  }

  Init init_;
  runtime::detail::TaskCore* core_ = nullptr;
  std::shared_ptr<OpState<Args...>> st_;
};

}  // namespace detail
}  // namespace tamrix::runtime::asio_bridge

template <class... Args>
struct asio::async_result<tamrix::runtime::asio_bridge::use_task_t, void(Args...)> {
  template <class Initiation, class... InitArgs>
  static auto initiate(Initiation&& initiation, tamrix::runtime::asio_bridge::use_task_t, InitArgs&&... args) {
    auto start = [initiation = std::forward<Initiation>(initiation),
                  ... args = std::forward<InitArgs>(args)](auto&& handler) mutable {
      std::move(initiation)(std::forward<decltype(handler)>(handler), std::move(args)...);
    };
    return tamrix::runtime::asio_bridge::detail::Operation<decltype(start), std::decay_t<Args>...>(std::move(start));
  }
};
