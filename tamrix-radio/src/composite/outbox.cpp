/*
 * Holds back commands for one child and passes them to the child's channel from a single pump
 * coroutine. Producers change the state under m_, let go of the lock and then put a token in a
 * one-slot wake channel. The pump looks for work under the lock, waits for room without it, and
 * takes it again to send one command or one part of a retune. A PTT release is kept as a flag
 * beside the queue, which is how it gets ahead of queued entries. After finish() producers' calls
 * change nothing, and the pump ends once flag and queue are empty.
 */
#include "composite/outbox.hpp"

#include <algorithm>
#include <utility>

namespace tamrix::radio::composite {

namespace cmd = types::cmd;
using types::RadioCommand;

// With b set, parts() is 3 and i runs 0, 1, 2: VFO A, VFO B, then split. Without b the pump asks
// for i = 0 alone.
RadioCommand Retune::part(std::uint8_t i) const {
  if (i == 0) return cmd::SetVfoAFrequency{a};
  if (i == 1) return cmd::SetVfoBFrequency{b.value_or(a)};
  return cmd::ToggleSplit{split};
}

// gone_ reads child_, not the parameter, which has been moved from by then. This relies on child_
// being declared before gone_ in the class.
ChildOutbox::ChildOutbox(runtime::Sender<RadioCommand> child) : child_(std::move(child)), gone_(!child_.valid()) {
  // One slot is enough: a token means "look again", and the pump then reads the real state under
  // the lock.
  std::tie(wake_tx_, wake_rx_) = runtime::Channel<char>::bounded(1);
}

void ChildOutbox::wake() noexcept { (void)wake_tx_.try_send(0); }  // Full: a wake is pending

void ChildOutbox::push(RadioCommand command) {
  {
    std::lock_guard lock(m_);
    if (gone_ || finishing_) return;
    queue_.push_back(Entry{std::move(command)});
  }
  wake();
}

void ChildOutbox::retune(const Retune& r) {
  {
    std::lock_guard lock(m_);
    if (gone_ || finishing_) return;
    // A retune with sent > 0 is left alone, since replacing it would mix two tunings: after the
    // old A had gone out, the new B would follow. The new one is then queued as an entry of its
    // own.
    auto waiting = std::find_if(queue_.begin(), queue_.end(),
                                [](const Entry& e) { return e.sent == 0 && std::holds_alternative<Retune>(e.item); });
    if (waiting != queue_.end()) {
      waiting->item = r;
    } else {
      queue_.push_back(Entry{r});
    }
  }
  wake();
}

void ChildOutbox::ptt(bool on) {
  {
    std::lock_guard lock(m_);
    if (gone_ || finishing_) return;
    if (on) {
      queue_.push_back(Entry{RadioCommand{cmd::SetPtt{true}}});
    } else {
      // The release overtakes the queue, so a keying left in it would go out afterwards and key
      // the transmitter again.
      std::erase_if(queue_, [](const Entry& e) {
        const auto* c = std::get_if<RadioCommand>(&e.item);
        return c != nullptr && c->is<cmd::SetPtt>();
      });
      // As a flag, several releases before the next send become one. A keying queued later still
      // follows it, because the flag is served first.
      release_pending_ = true;
    }
  }
  wake();
}

void ChildOutbox::finish() {
  {
    std::lock_guard lock(m_);
    finishing_ = true;
  }
  wake();
}

// Takes the next command, offers it to the child and puts it back when the child's queue has
// no room after all (the command sink feeds the same queue). One lock, so no producer sees the
// half-step.
ChildOutbox::Step ChildOutbox::send_next_locked() {
  if (release_pending_) {
    auto r = child_.try_send(cmd::SetPtt{false});
    if (r) {
      release_pending_ = false;
      return Step::Sent;
    }
    return r.error().full() ? Step::Full : Step::Gone;
  }
  if (queue_.empty()) return Step::Idle;
  Entry& front = queue_.front();
  if (auto* retune = std::get_if<Retune>(&front.item)) {
    auto r = child_.try_send(retune->part(front.sent));
    if (!r) return r.error().full() ? Step::Full : Step::Gone;
    // The count moves on only after a successful send, so a full channel repeats the same part. A
    // release may go out between two parts without losing the place.
    if (++front.sent == retune->parts()) queue_.pop_front();
    return Step::Sent;
  }
  auto& command = std::get<RadioCommand>(front.item);
  auto r = child_.try_send(std::move(command));
  if (r) {
    queue_.pop_front();
    return Step::Sent;
  }
  // The failed send hands the command back, and it returns to the entry still at the front, so the
  // order holds.
  command = std::move(r.error().item);
  return r.error().full() ? Step::Full : Step::Gone;
}

runtime::Task<void> ChildOutbox::pump(std::shared_ptr<ChildOutbox> self) {
  for (;;) {
    bool work = false;
    {
      std::lock_guard lock(self->m_);
      work = self->has_work_locked();
      if (!work && self->finishing_) break;
    }
    if (!work) {
      // No wake is lost between the unlock and this wait: a producer that came in between has left
      // its token in the channel.
      auto woken = co_await self->wake_rx_.recv();
      (void)woken;
      continue;
    }
    // Awaited without the lock, so producers are not blocked meanwhile. Room seen here may be
    // taken by another sender before the send; that gives Step::Full and another turn of the loop.
    const bool room = co_await self->child_.wait_room();
    Step step = Step::Gone;
    if (room) {
      std::lock_guard lock(self->m_);
      step = self->send_next_locked();
    }
    if (step == Step::Gone) {
      std::lock_guard lock(self->m_);
      // From here on producers return early; otherwise the queue would grow with no pump to empty
      // it.
      self->gone_ = true;
      self->queue_.clear();
      self->release_pending_ = false;
      break;
    }
  }
  // Our copy of the child's sender goes with the frame's end; the orchestrator holds the rest.
  self->child_ = runtime::Sender<RadioCommand>();
}

}  // namespace tamrix::radio::composite
