#pragma once
// The window's reconnection of a lost remote link: a delay that doubles from 2 s up to 30 s,
// each draw shortened by a random factor in [0.5, 1] so that many consoles that lost one proxy
// do not all come back at the same instant, and the countdown the status line shows.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tamrix/gui/session_record.hpp"

namespace tamrix::gui {

inline constexpr double kReconnectMaxDelayS = 30.0;

// A number in [0, 1); empty: no jitter.
using JitterSource = std::function<double()>;
// The fraction of the current wall-clock second; 0.5 when the clock is before the epoch.
double wall_clock_jitter();

struct ReconnectCountdown {
  double seconds = 0.0;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_failure;
};

// A lost link with a target to return to: schedules the next attempt, or, when one is pending
// already, only reports how long it still has to go (no new attempt is counted).
ReconnectCountdown schedule_reconnect(PendingSlot& slot, std::chrono::steady_clock::time_point now,
                                      const JitterSource& jitter);

// Each frame with no connection: the target to start now (the slot no longer pending, the next
// delay doubled), or nothing and the countdown in `countdown`.
std::optional<RemoteTarget> reconnect_due(PendingSlot& slot, std::chrono::steady_clock::time_point now,
                                          ReconnectCountdown& countdown);

// "Connection lost. Reconnecting (attempt N, next in Ss)...", "99+" beyond 99, and then
// "Last attempt failed: {}" once an attempt of this cycle has failed.
std::string reconnect_text(const ReconnectCountdown& c);

}  // namespace tamrix::gui
