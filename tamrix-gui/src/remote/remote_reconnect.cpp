/*
 * Paces the attempts to win back a remote link, with the state kept between calls in a PendingSlot
 * that the caller owns. schedule_reconnect arms the slot with a time, and reconnect_due is then
 * polled with the current time until it hands out the target. While the wait lasts, both yield a
 * countdown that reconnect_text puts into words.
 */
#include "tamrix/gui/remote_reconnect.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tamrix/viewmodel/display_text.hpp"

namespace tamrix::gui {

namespace {

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Takes the sub-second part of the system clock as a fraction in [0, 1): 250,000,000 ns gives
// 0.25.
double wall_clock_jitter() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.5;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return static_cast<double>(ns) / 1e9;
}

ReconnectCountdown schedule_reconnect(PendingSlot& slot, std::chrono::steady_clock::time_point now,
                                      const JitterSource& jitter) {
  // An armed slot stays as it is, so repeated calls neither move the time nor count another
  // attempt.
  if (slot.pending && slot.next_attempt)
    return {std::max(seconds_between(now, *slot.next_attempt), 0.0), slot.attempts, slot.last_failure};
  double d = std::min(slot.delay_s, kReconnectMaxDelayS);
  if (jitter) {
    double r = jitter();
    r = r >= 0.0 ? std::min(r, 1.0) : 0.0;  // NaN too goes to 0
    // Keeps the wait between half and the full delay: 8 s with r = 0.25 becomes 8 * 0.625 = 5 s.
    d *= 0.5 + 0.5 * r;
  }
  slot.attempts += 1;
  slot.next_attempt = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(d));
  slot.pending = true;
  return {d, slot.attempts, slot.last_failure};
}

std::optional<RemoteTarget> reconnect_due(PendingSlot& slot, std::chrono::steady_clock::time_point now,
                                          ReconnectCountdown& countdown) {
  if (!slot.pending || slot.operator_disconnected || !slot.next_attempt) return std::nullopt;
  if (now >= *slot.next_attempt) {
    if (!slot.target) return std::nullopt;
    // Disarmed as the target goes out, so the next poll cannot hand it out again.
    slot.pending = false;
    slot.delay_s = std::min(slot.delay_s * 2.0, kReconnectMaxDelayS);
    return slot.target;
  }
  countdown = {seconds_between(now, *slot.next_attempt), slot.attempts, slot.last_failure};
  return std::nullopt;
}

std::string reconnect_text(const ReconnectCountdown& c) {
  std::string text = viewmodel::reconnect_status_text({c.seconds, c.attempts});
  // An expired token or a refused offer fails every attempt alike: the operator must see why.
  if (c.last_failure) text += fmt::format(" Last attempt failed: {}", *c.last_failure);
  return text;
}

}  // namespace tamrix::gui
