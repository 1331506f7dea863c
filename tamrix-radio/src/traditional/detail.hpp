#pragma once
// Pieces the traditional radio's source files share.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tamrix/radio/traditional.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::radio::detail {

template <class T>
bool contains(std::span<const T> list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The S-meter scale the rigs' readings are put on: its floor and its span.
inline constexpr double kSmeterFloorDbm = -127.0;
inline constexpr double kSmeterRangeDb = 114.0;

inline bool is_unsupported(const cat::CatError& e) { return e.kind() == cat::CatError::Kind::Unsupported; }
// The radio said no, or the driver could not even put the value into a command: either way the
// radio stays where it was.
inline bool is_refusal(const cat::CatError& e) {
  return e.kind() == cat::CatError::Kind::Nak || e.kind() == cat::CatError::Kind::OutOfRange;
}

// The models that cannot say which VFO is active are the ones that do not track it.
inline bool can_read_vfo(const cat::ModelInfo& m) { return m.tracks_active_vfo; }

inline cat::Vfo to_cat(types::Vfo v) { return v == types::Vfo::B ? cat::Vfo::B : cat::Vfo::A; }
inline types::Vfo from_cat(cat::Vfo v) { return v == cat::Vfo::B ? types::Vfo::B : types::Vfo::A; }
inline cat::Vfo other(cat::Vfo v) { return v == cat::Vfo::A ? cat::Vfo::B : cat::Vfo::A; }

// A duration as the log lines show it: "20s", "1.5s", "500ms".
std::string duration_text(runtime::Duration d);

// Clears a poll's in-flight flag on every way out of the task, aborts included.
struct InFlightGuard {
  explicit InFlightGuard(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  std::shared_ptr<std::atomic<bool>> flag;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    if (flag) flag->store(false);
  }
};

// Aborts a helper task when the waiting frame goes, whichever way it goes.
template <class T>
struct AbortOnExit {
  explicit AbortOnExit(runtime::TaskHandle<T> h) : handle(std::move(h)) {}
  runtime::TaskHandle<T> handle;
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { handle.abort(); }
};

template <class T>
runtime::Task<void> deliver_to(runtime::Task<T> task, runtime::OneShotSender<T> out, std::shared_ptr<void> keep) {
  T value = co_await std::move(task);
  (void)std::move(out).send(std::move(value));
  (void)keep;
}

// Runs `task` beside the caller and gives up after `limit` (nullopt); the abandoned task is
// aborted. `keep` holds what the task refers to (the transceiver) for as long as it runs.
template <class T>
runtime::Task<std::optional<T>> with_timeout(runtime::Task<T> task, runtime::Duration limit, std::shared_ptr<void> keep) {
  std::optional<runtime::RuntimeHandle> rt = runtime::RuntimeHandle::current();
  auto channel = runtime::oneshot<T>();
  runtime::OneShotReceiver<T> rx = std::move(channel.second);
  auto body = deliver_to<T>(std::move(task), std::move(channel.first), std::move(keep));
  AbortOnExit<void> helper(rt->spawn(std::move(body)));
  runtime::Deadline deadline = runtime::Deadline::after(limit);
  auto wait = runtime::select(runtime::biased, rx, deadline);
  auto got = co_await std::move(wait);
  if (got.index() == 0) {
    std::optional<T> out(std::move(got.template get<0>()));
    co_return out;
  }
  co_return std::nullopt;
}

}  // namespace tamrix::radio::detail

namespace tamrix::radio::detail {

// The run's two rings and what feeds them: the sound-card thread or the network pumps.
struct AudioPaths {
  std::optional<AudioLink> link;
  audio::SampleReader rx;  // receive audio, rx_channels interleaved
  audio::SampleWriter tx;  // transmit audio, tx_channels interleaved
  std::vector<runtime::TaskHandle<void>> pumps;

  AudioPaths() = default;
  AudioPaths(AudioPaths&&) noexcept = default;
  AudioPaths& operator=(AudioPaths&&) noexcept = default;
  ~AudioPaths() {
    for (auto& p : pumps) p.abort();
  }
};

// Poll results: dropped when the console changed the value after the poll started, or when
// nothing changed; otherwise stored and announced.
void accept_level(TraditionalRadio& radio, const PolledLevel& reading, bool rf_gain);
void accept_width(TraditionalRadio& radio, const PolledWidth& reading);
void accept_frequency(TraditionalRadio& radio, const PolledFrequency& reading);

// The main loop, from loop preparation to its exit (teardown and power-off not included).
runtime::Task<void> main_loop(TraditionalRadio& radio, AudioPaths& audio,
                              runtime::BroadcastReceiver<cat::CatEvent>& cat_events);

}  // namespace tamrix::radio::detail
