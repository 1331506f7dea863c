// Drains a queue that answers once (a one-shot, or a request's own result queue).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "tamrix/runtime/channel.hpp"

namespace tamrix::gui::frame {

// The queue's item when there is one; the queue is dropped (reset) after its item or once its
// sender went away, so a later frame does not poll it again.
template <class Rx>
auto take_once(std::optional<Rx>& rx) -> std::optional<std::decay_t<decltype(std::move(*rx->try_recv()))>> {
  if (!rx) return std::nullopt;
  auto r = rx->try_recv();
  if (r) {
    rx.reset();
    return std::move(r).value();
  }
  if (r.error() == runtime::TryRecvError::Closed) rx.reset();
  return std::nullopt;
}

}  // namespace tamrix::gui::frame
