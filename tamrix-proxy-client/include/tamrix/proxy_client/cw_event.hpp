#pragma once
// One item of a remote session's CW queue. Two writers share the queue (the command task and the
// local keyer of a remote radio); the CW sender turns each item into one control line.
#include <cstddef>
#include <cstdint>
#include <variant>

namespace tamrix::proxy_client {

namespace cw_event {
// A key edge; `ms` counts from the first key event of the current keying run.
struct Edge {
  bool down = false;
  std::uint64_t ms = 0;
  friend bool operator==(const Edge&, const Edge&) = default;
};
// Ends a keying run: the far side releases its key and forgets the run's clock.
struct Reset {
  friend bool operator==(const Reset&, const Reset&) = default;
};
}  // namespace cw_event

using CwEvent = std::variant<cw_event::Edge, cw_event::Reset>;

inline constexpr std::size_t kCwCapacity = 128;

}  // namespace tamrix::proxy_client
