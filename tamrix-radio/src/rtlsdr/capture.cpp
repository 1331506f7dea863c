#include <pthread.h>

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/radio/rtlsdr.hpp"

namespace tamrix::radio {

namespace {

using Instant = std::chrono::steady_clock::time_point;

// A refusal is also told to the operator: the window already shows the new frequency or gain,
// while the dongle stays where it was.
void apply_control(const CaptureEnds& ends, const CaptureControl& c) {
  std::visit(Overload{[&](const CaptureControl::Retune& r) {
                        auto res = ends.source->retune(r.hz);
                        if (res) return;
                        TAMRIX_WARN(kRtlTarget, "RTL-SDR retune to {} Hz failed: {}", r.hz, res.error().message());
                        if (ends.tell) ends.tell(fmt::format("RTL-SDR could not tune: {}", res.error().message()));
                      },
                      [&](const CaptureControl::SetGain& g) {
                        auto res = ends.source->set_gain(g.tenth_db);
                        if (res) return;
                        TAMRIX_WARN(kRtlTarget, "RTL-SDR set gain failed: {}", res.error().message());
                        if (ends.tell) ends.tell(fmt::format("RTL-SDR gain not changed: {}", res.error().message()));
                      }},
             c.request);
}

// The I/Q queue was full: the block is lost, the warning comes at most once a second.
void note_drop(std::uint64_t& dropped, std::optional<Instant>& last_warning, const CaptureClock& now) {
  ++dropped;
  const Instant t = now ? now() : std::chrono::steady_clock::now();
  if (last_warning && (t < *last_warning || t - *last_warning < std::chrono::seconds(1))) return;
  TAMRIX_WARN(kRtlTarget,
              "RTL-SDR: I/Q queue full, dropped {} block(s) so far — the DSP actor is not keeping up with the dongle",
              dropped);
  last_warning = t;
}

}  // namespace

void rtl_capture_thread(CaptureEnds ends) {
  std::optional<IqBuffer> spare;
  std::uint64_t dropped = 0;
  std::optional<Instant> last_warning;
  const auto stopping = [&] { return ends.stop->load(std::memory_order_acquire); };

  while (!stopping()) {
    while (auto c = ends.control.try_recv()) apply_control(ends, *c);

    IqBuffer buffer;
    if (spare) {
      buffer = std::move(*spare);
      spare.reset();
    } else if (auto r = ends.returned.try_recv()) {
      buffer = std::move(*r);
    }

    auto got = ends.source->read_block(buffer);
    if (!got) {
      TAMRIX_ERROR(kRtlTarget, "RTL-SDR read failed: {}", got.error().message());
      break;
    }
    if (*got == 0) {
      spare = std::move(buffer);
      continue;
    }
    // A time-out may leave stale samples past the count.
    if (buffer.size() > *got) buffer.resize(*got);
    auto sent = ends.iq.try_send(std::move(buffer));
    if (!sent) {
      if (sent.error().closed()) break;
      spare = std::move(sent.error().item);
      note_drop(dropped, last_warning, ends.now);
    }
  }

  if (dropped > 0) TAMRIX_INFO(kRtlTarget, "RTL-SDR: capture thread exiting; {} I/Q block(s) were dropped", dropped);
  // The dongle goes last, after everything that refers to this run.
  spare.reset();
  { [[maybe_unused]] auto gone = std::move(ends.iq); }
  { [[maybe_unused]] auto gone = std::move(ends.returned); }
  { [[maybe_unused]] auto gone = std::move(ends.control); }
  ends.stop.reset();
  ends.tell = nullptr;
  ends.source.reset();
}

Result<std::thread, CaptureSpawnError> spawn_capture_thread(std::function<void()> body) {
  try {
    return std::thread([body = std::move(body)] {
      pthread_setname_np(pthread_self(), "rtlsdr-capture");
      // A failure inside the thread ends it like a read error: the run sees the queue close.
      try {
        body();
      } catch (const std::exception& e) {
        TAMRIX_ERROR(kRtlTarget, "RTL-SDR capture thread failed: {}", e.what());
      } catch (...) {
        TAMRIX_ERROR(kRtlTarget, "RTL-SDR capture thread failed");
      }
    });
  } catch (const std::system_error& e) {
    return Err{CaptureSpawnError{e.what()}};
  }
}

}  // namespace tamrix::radio
