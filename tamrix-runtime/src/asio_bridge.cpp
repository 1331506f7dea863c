/*
 * Hands out the io_context behind a runtime, found from a valid handle or from the calling thread,
 * and queues functions on a runtime; asking without a runtime fails a check.
 */
#include "tamrix/runtime/asio_bridge.hpp"

#include "runtime_shared.hpp"

namespace tamrix::runtime::asio_bridge {

asio::io_context& io_context(const RuntimeHandle& rt) {
  TAMRIX_CHECK(rt.valid(), "io_context of an empty RuntimeHandle");
  return rt.shared()->io();
}

asio::io_context& current_io_context() {
  auto* rt = runtime::detail::RuntimeShared::current();
  TAMRIX_CHECK(rt != nullptr, "current_io_context outside the runtime");
  return rt->io();
}

namespace detail {
void post_to(runtime::detail::RuntimeShared& rt, std::function<void()> fn) { rt.post(std::move(fn)); }
}  // namespace detail

}  // namespace tamrix::runtime::asio_bridge
