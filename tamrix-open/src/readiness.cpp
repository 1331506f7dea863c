// How an opener learns that a radio it started came up, and how it stops the ones it started.
#include "tamrix/base/log.hpp"
#include "tamrix/open/open.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::open {

using namespace devices;  // the records radios are opened from

namespace {
// Covers the time between starting a radio's task and knowing whether it came up.
// await_ready_report reduces the readiness channel to one of four outcomes, and wait_child_ready
// turns all but Ok into an error after stopping the task, so its caller holds either a running
// task or none. The task bodies at the end run a radio until it finishes and log a failed result.
// The FLEX-1500 body also sends the failure to the window, as its opener does not wait.
constexpr std::chrono::seconds kPowerOnDefault{20};  // the connect sequence's wait when unset
constexpr std::chrono::seconds kAudioRetries{10};

// a + b without overflow, for non-negative durations.
runtime::Duration add_saturating(runtime::Duration a, runtime::Duration b) noexcept {
  // Compares by subtraction, because adding first could already overflow. With a maximum of 100, a
  // = 90 and b = 20, 20 exceeds the 10 left and the result is 100.
  if (b > runtime::Duration::max() - a) return runtime::Duration::max();
  return a + b;
}
}  // namespace

runtime::Task<ReadyReport> await_ready_report(ReadyReceiver& ready, runtime::Duration deadline) {
  runtime::Deadline until = runtime::Deadline::after(deadline);
  // Biased: a report that arrived together with the deadline still counts.
  auto got = co_await runtime::select(runtime::biased, runtime::or_closed(ready.receiver()), until);
  // Index 0 is the report, any other the deadline.
  if (got.index() != 0) co_return ReadyReport{ReadyOutcome::Deadline, {}};
  std::optional<ReadyResult> report = std::move(got).get<0>();
  // An empty value means the channel closed without a report, which is kept apart from a reported
  // error.
  if (!report) co_return ReadyReport{ReadyOutcome::Dropped, {}};
  if (report->ok()) co_return ReadyReport{ReadyOutcome::Ok, {}};
  co_return ReadyReport{ReadyOutcome::Error, report->error().message()};
}

std::string ReadyError::message() const {
  switch (code) {
    case Code::Stopped:
      return fmt::format("{} stopped before it reported being ready", label);
    case Code::Late:
      return fmt::format("{} did not come up within {}", label, devices::compact_duration(deadline));
    case Code::NotReady:
      return fmt::format("{} is not ready — {}", label, detail);
  }
  return label;
}

runtime::Task<Result<runtime::TaskHandle<void>, ReadyError>> wait_child_ready(std::string label,
                                                                               runtime::TaskHandle<void> task,
                                                                               ReadyReceiver ready,
                                                                               runtime::Duration deadline) {
  ReadyReport report = co_await await_ready_report(ready, deadline);
  ReadyError failure{.label = std::move(label), .deadline = deadline};
  switch (report.outcome) {
    case ReadyOutcome::Ok:
      co_return std::move(task);
    case ReadyOutcome::Dropped:
      failure.code = ReadyError::Code::Stopped;
      break;
    case ReadyOutcome::Deadline:
      failure.code = ReadyError::Code::Late;
      break;
    case ReadyOutcome::Error:
      failure.code = ReadyError::Code::NotReady;
      failure.detail = std::move(report.error);
      break;
  }
  TAMRIX_ERROR(kOpenTarget, "{}", failure);
  // Abort comes before the join, since a task that is merely late could otherwise keep the join
  // waiting. The join makes sure the task has ended before the caller sees the error; its result
  // is dropped because the failure is already known.
  task.abort();
  auto joined = co_await std::move(task).join_async();
  (void)joined;
  co_return Err{std::move(failure)};
}

// All tasks are told to stop before the first is awaited, so they wind down side by side instead
// of one after another.
runtime::Task<void> abort_and_join_children(std::vector<runtime::TaskHandle<void>> tasks) {
  for (const auto& t : tasks) t.abort();
  for (auto& t : tasks) {
    if (!t.valid()) continue;
    auto joined = co_await std::move(t).join_async();
    (void)joined;
  }
}

// Adds the power-on wait and the audio retries to the base, but only when connecting may power the
// radio on. A base of 10 s with a timeout of 0 gives 10 + 20 + 10 = 40 s; with a timeout of 60 s
// it is 80 s.
runtime::Duration cat_ready_deadline(const CatOpenParams& params, runtime::Duration base) {
  if (!params.power_on_connect) return base;
  const std::chrono::seconds power_on =
      params.power_on_timeout > std::chrono::seconds::zero() ? params.power_on_timeout : kPowerOnDefault;
  // Seconds beyond what the clock's duration holds mean "no end".
  const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(runtime::Duration::max());
  // The comparison is made in whole seconds, before the conversion to the clock's unit could
  // overflow.
  const runtime::Duration wait = power_on >= max_seconds ? runtime::Duration::max()
                                                         : std::chrono::duration_cast<runtime::Duration>(power_on);
  return add_saturating(add_saturating(base, wait), kAudioRetries);
}

// ---- Task bodies --------------------------------------------------------------------------

runtime::Task<void> run_rtl_task(radio::RtlSdrRadio radio, ReadySender ready) {
  auto run = radio::RtlSdrRadio::run(std::move(radio), std::move(ready));
  auto result = co_await std::move(run);
  if (!result) TAMRIX_ERROR(kOpenTarget, "RTL-SDR run exited: {}", result.error().message());
  TAMRIX_DEBUG(kOpenTarget, "RTL-SDR task finished");
}

runtime::Task<void> run_flex1500_task(radio::Radio radio, radio::RunOptions options) {
  // The opening does not wait for the link, so a failed run is told to the window on the
  // radio's own event queue (kept open by this copy until the text is in it).
  runtime::Sender<radio::RadioEvent> events = radio.event_tx;
  auto result = co_await radio::run_radio_actor(radio, std::move(options));
  if (!result) {
    TAMRIX_ERROR(kOpenTarget, "FLEX-1500: Radio::run exited: {}", result.error());
    // The record may have come without an event sender, and the text is then only logged.
    if (events.valid()) {
      radio::RadioEvent text{radio::ev::StatusText{fmt::format("FLEX-1500: {}", result.error())}};
      // The window may have closed its end by now, so a failed send is ignored.
      auto sent = co_await events.send(std::move(text));
      (void)sent;
    }
  }
  TAMRIX_DEBUG(kOpenTarget, "FLEX-1500 task finished");
}

// Differs from run_rtl_task in logging the member's name, which tells several members of one
// composite apart.
runtime::Task<void> run_composite_rtl_child(radio::RtlSdrRadio radio, std::string name, ReadySender ready) {
  auto run = radio::RtlSdrRadio::run(std::move(radio), std::move(ready));
  auto result = co_await std::move(run);
  if (!result) TAMRIX_ERROR(kOpenTarget, "composite: RTL-SDR child '{}' run exited: {}", name, result.error().message());
}

runtime::Task<void> run_composite_hermes_child(radio::Radio radio, std::string name, radio::RunOptions options) {
  auto result = co_await radio::run_radio_actor(radio, std::move(options));
  if (!result) TAMRIX_ERROR(kOpenTarget, "composite: Hermes child '{}' run exited: {}", name, result.error());
}

runtime::Task<void> run_composite_orchestrator(radio::CompositeRadio radio) {
  auto run = radio::CompositeRadio::run(std::move(radio));
  auto result = co_await std::move(run);
  if (!result) TAMRIX_ERROR(kOpenTarget, "composite orchestrator exited: {}", result.error().message());
}

}  // namespace tamrix::open
