#pragma once
// The plain thread every owner of sound devices runs: it builds an AudioEngine, opens what it
// needs, reports the ring end (or why it could not) over a one-shot, then waits on its stop
// channel. The engine, and with it the sound device, lives exactly as long as that thread.
//
//   auto started = co_await spawn_engine_thread<SampleWriter>("local-radio-aud", body);
//   if (started) { use(started->ring); ... started->control.stop(); }
#include <functional>
#include <string>
#include <utility>

#include "tamrix/audio/engine.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::audio {

// The message that ends an engine thread's wait (dropping every sender does the same).
struct EngineThreadStop {};
using EngineStopSender = runtime::Sender<EngineThreadStop>;
using EngineStopReceiver = runtime::Receiver<EngineThreadStop>;

// The engine a thread body works with, on the given layer.
std::unique_ptr<AudioEngine> make_engine(const HostPtr& host);

// The caller's end of one engine thread. Dropping it ends the thread as stop() does.
class EngineThreadControl {
 public:
  EngineThreadControl() = default;
  EngineThreadControl(EngineStopSender stop, EngineStopReceiver ended) noexcept
      : stop_(std::move(stop)), ended_(std::move(ended)) {}

  // Sends the stop message and lets the sender go; a thread that is already gone is ignored.
  // Does not wait.
  void stop() noexcept;
  // Stops the thread and waits until it has released its engine (and with it the device), at
  // most `timeout`. True when it has. For a caller that is about to open the device again.
  runtime::Task<bool> stop_and_wait(runtime::Duration timeout);
  // The same for plain threads.
  bool stop_and_wait_blocking(runtime::Duration timeout);
  // The thread has released its engine.
  bool ended();

 private:
  EngineStopSender stop_;
  runtime::Receiver<EngineThreadStop> ended_;  // never fed; closes when the thread ends
};

// A started thread: the ring end it reported and its control.
template <class End>
struct EngineThread {
  End ring;
  EngineThreadControl control;
};

struct EngineThreadError {
  enum class Kind : std::uint8_t {
    Failed,       // the thread reported `text`
    Exited,       // the thread ended without a report
    SpawnFailed,  // no thread: `text` is the system's error
  };
  Kind kind = Kind::Failed;
  std::string text;
};

template <class End>
using EngineReport = runtime::OneShotSender<Result<End, std::string>>;

// A thread body: opens the stream, sends its report, and waits on the stop receiver.
template <class End>
using EngineThreadBody = std::function<void(EngineStopReceiver, EngineReport<End>)>;

namespace detail {
// Starts a detached thread named `name` (cut to the 15 characters Linux keeps; unnamed when
// empty) that runs `body` and then drops `ended`.
Result<void, std::string> launch_engine_thread(std::string name, std::function<void()> body,
                                               runtime::Sender<EngineThreadStop> ended);
}  // namespace detail

// Spawns the thread and waits, suspending, for its report.
template <class End>
runtime::Task<Result<EngineThread<End>, EngineThreadError>> spawn_engine_thread(std::string name,
                                                                               EngineThreadBody<End> body) {
  using Outcome = Result<EngineThread<End>, EngineThreadError>;
  auto report = runtime::oneshot<Result<End, std::string>>();
  auto stop = runtime::Channel<EngineThreadStop>::unbounded();
  auto ended = runtime::Channel<EngineThreadStop>::bounded(1);
  std::function<void()> run = [body = std::move(body), stop_rx = std::make_shared<EngineStopReceiver>(std::move(stop.second)),
                               report_tx = std::make_shared<EngineReport<End>>(std::move(report.first))]() mutable {
    body(std::move(*stop_rx), std::move(*report_tx));
  };
  auto launched = detail::launch_engine_thread(std::move(name), std::move(run), std::move(ended.first));
  if (!launched) {
    EngineThreadError e{EngineThreadError::Kind::SpawnFailed, std::move(launched).error()};
    co_return Outcome(Err{std::move(e)});
  }
  auto wait = report.second.recv();
  std::optional<Result<End, std::string>> got = co_await std::move(wait);
  EngineThreadControl control(std::move(stop.first), std::move(ended.second));
  if (!got) {
    EngineThreadError e{EngineThreadError::Kind::Exited, {}};
    co_return Outcome(Err{std::move(e)});
  }
  if (!got->ok()) {
    // The thread has ended or is ending; releasing the control makes sure.
    control.stop();
    EngineThreadError e{EngineThreadError::Kind::Failed, std::move(*got).error()};
    co_return Outcome(Err{std::move(e)});
  }
  EngineThread<End> thread{std::move(*got).value(), std::move(control)};
  co_return Outcome(std::move(thread));
}

}  // namespace tamrix::audio
