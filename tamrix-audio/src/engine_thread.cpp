/*
 * Runs an engine's body on a detached thread and lets the owner stop it and wait for its end. The
 * stop request goes in through one channel; the end shows as the closing of another, whose sender
 * the thread drops after its body. Both waiting calls request the stop first and return false if
 * the time runs out.
 */
#include "tamrix/audio/engine_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "tamrix/runtime/select.hpp"
#include "named_thread.hpp"

namespace tamrix::audio {

std::unique_ptr<AudioEngine> make_engine(const HostPtr& host) {
  return host ? std::make_unique<AudioEngine>(host) : std::make_unique<AudioEngine>();
}

void EngineThreadControl::stop() noexcept {
  if (!stop_.valid()) return;
  // Moving the sender out leaves stop_ invalid, so a second call does nothing.
  EngineStopSender tx = std::move(stop_);
  (void)tx.try_send(EngineThreadStop{});
}

bool EngineThreadControl::ended() {
  if (!ended_.valid()) return true;
  auto r = ended_.try_recv();
  return !r && r.error() == runtime::TryRecvError::Closed;
}

runtime::Task<bool> EngineThreadControl::stop_and_wait(runtime::Duration timeout) {
  stop();
  if (!ended_.valid()) co_return true;
  runtime::Deadline limit = runtime::Deadline::after(timeout);
  // The ended channel carries no items: it only closes.
  auto wait = runtime::select(runtime::or_closed(ended_), limit);
  auto r = co_await std::move(wait);
  // Checked once more, because the thread may have ended just as the deadline won.
  co_return r.index() == 0 || ended();
}

bool EngineThreadControl::stop_and_wait_blocking(runtime::Duration timeout) {
  stop();
  if (!ended_.valid()) return true;
  auto r = ended_.recv_for(timeout);
  return !r && r.error() == runtime::RecvTimeoutError::Closed;
}

namespace detail {

Result<void, std::string> launch_engine_thread(std::string name, std::function<void()> body,
                                               runtime::Sender<EngineThreadStop> ended) {
  auto t = start_named_thread(std::move(name), [body = std::move(body), ended = std::move(ended)]() mutable {
    body();
    body = nullptr;  // the engine is gone with the body's frame; now say so
    ended = {};
  });
  if (!t) return Err{std::move(t.error())};
  t->detach();
  return {};
}

}  // namespace detail
}  // namespace tamrix::audio
