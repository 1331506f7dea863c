#pragma once
// What the orchestrator has for one child and the task that feeds it into the child's queue.
// The orchestrator never waits for a child: a slow child holds up only its own pump. Retunes
// are coalesced (the latest wins) and a PTT release overtakes everything still waiting, so a
// queue of tuning can never keep a transmitter keyed.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::radio::composite {

// SetVfoAFrequency a; for a child that both transmits and receives also SetVfoBFrequency b and
// ToggleSplit split.
struct Retune {
  std::uint64_t a = 0;
  std::optional<std::uint64_t> b;
  bool split = false;
  std::uint8_t parts() const noexcept { return b ? 3 : 1; }
  types::RadioCommand part(std::uint8_t i) const;
};

class ChildOutbox {
 public:
  explicit ChildOutbox(runtime::Sender<types::RadioCommand> child);
  ChildOutbox(const ChildOutbox&) = delete;
  ChildOutbox& operator=(const ChildOutbox&) = delete;

  // In arrival order.
  void push(types::RadioCommand command);
  // Takes the place of a retune that has not started going out, else joins the queue.
  void retune(const Retune& r);
  // Keying waits its turn behind what was queued before it (tuning first); a release goes out
  // before anything still waiting and voids every keying not yet sent.
  void ptt(bool on);
  // The pump ends once everything queued has gone out.
  void finish();

  // Feeds the child's queue; ends after finish() and an empty queue, or when the child's queue
  // closes (what is left is dropped).
  static runtime::Task<void> pump(std::shared_ptr<ChildOutbox> self);

 private:
  struct Entry {
    std::variant<types::RadioCommand, Retune> item;
    std::uint8_t sent = 0;  // parts of a retune already delivered
  };
  enum class Step : std::uint8_t { Sent, Full, Gone, Idle };

  void wake() noexcept;
  bool has_work_locked() const noexcept { return release_pending_ || !queue_.empty(); }
  Step send_next_locked();

  runtime::Sender<types::RadioCommand> child_;
  std::mutex m_;
  std::deque<Entry> queue_;
  bool release_pending_ = false;
  bool finishing_ = false;
  bool gone_ = false;
  runtime::Sender<char> wake_tx_;
  runtime::Receiver<char> wake_rx_;  // the pump's alone
};

}  // namespace tamrix::radio::composite
