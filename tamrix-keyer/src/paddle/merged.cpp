/*
 * Merges several paddle inputs by giving each a thread that waits on it and publishes contact
 * changes to one shared paddle. The consumer waits for that paddle's counter to pass the value it
 * last returned, so a change made between two calls is returned at once. Destruction stops and
 * joins the threads.
 */
#include "tamrix/keyer/merged.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <system_error>

#include "paddle/shared_paddle.hpp"
#include "tamrix/keyer/thread_priority.hpp"

namespace tamrix::keyer {

namespace {
constexpr auto kSourceWait = std::chrono::milliseconds(100);
}

Result<std::unique_ptr<MergedPaddleInput>, std::string> MergedPaddleInput::create(
    std::vector<std::unique_ptr<PaddleInput>> sources) {
  std::unique_ptr<MergedPaddleInput> m(new MergedPaddleInput());
  m->sources_ = std::move(sources);
  m->shared_ = std::make_shared<detail::SharedPaddle>(PaddleClock::now());
  m->returned_counter_ = 0;
  for (auto& source : m->sources_) {
    try {
      // The thread borrows the source and the stop flag by raw pointer, which holds because the
      // object stays on the heap and its destructor joins before members go.
      m->threads_.emplace_back([src = source.get(), shared = m->shared_, stop = &m->stop_] {
        ::pthread_setname_np(::pthread_self(), "keyer-input");
        elevate_thread_priority();
        PaddleState previous = src->state();
        while (!stop->load(std::memory_order_acquire)) {
          // The timeout bounds how long a quiet source can delay the join.
          const PaddleState s = src->wait_for_change(kSourceWait);
          if (s.same_contacts(previous)) continue;
          previous = s;
          shared->publish(s);
        }
      });
    } catch (const std::system_error&) {
      return Err{std::string("failed to spawn keyer-input thread")};  // the destructor joins the rest
    }
  }
  return m;
}

MergedPaddleInput::~MergedPaddleInput() {
  stop_.store(true, std::memory_order_release);
  for (auto& t : threads_) t.join();
}

PaddleState MergedPaddleInput::wait_for_change(std::optional<Duration> timeout) {
  auto snap = shared_->snapshot();
  if (snap.counter == returned_counter_) snap = shared_->wait_past(returned_counter_, timeout);
  returned_counter_ = snap.counter;
  return snap.state;
}

PaddleState MergedPaddleInput::state() { return shared_->snapshot().state; }

std::string MergedPaddleInput::name() const { return fmt::format("Merged input ({} sources)", sources_.size()); }

}  // namespace tamrix::keyer
