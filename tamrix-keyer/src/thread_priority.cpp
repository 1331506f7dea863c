/*
 * Moves the calling thread to SCHED_RR at that policy's lowest priority and logs the outcome; a
 * failure is only logged, so the thread carries on under its previous scheduling.
 */
#include "tamrix/keyer/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tamrix/base/log.hpp"

namespace tamrix::keyer {

namespace {

constexpr const char* kTarget = "tamrix_keyer::thread_priority::linux";

std::string thread_label() {
  // On Linux the main thread's id equals the process id, so this thread gets a fixed label and its
  // name is not looked up.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "'main'";
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "'<unnamed>'";
  return std::string("'") + name + "'";
}

}  // namespace

namespace detail {

void log_elevation(const std::string& who, int p, int err) {
  // Tested first because err is still 0 when no priority was found, which would otherwise be
  // logged as success.
  if (p < 0) {
    TAMRIX_WARN(kTarget, "[keyer] thread {}: sched_get_priority_min(SCHED_RR) failed; staying at normal priority", who);
  } else if (err == 0) {
    TAMRIX_INFO(kTarget, "[keyer] thread {}: elevated to SCHED_RR (priority {})", who, p);
  } else if (err == EPERM) {
    TAMRIX_WARN(kTarget,
                "[keyer] thread {}: NOT elevated — SCHED_RR denied (EPERM). CW keying will be jitter-prone under load; "
                "grant real-time scheduling (RLIMIT_RTPRIO / CAP_SYS_NICE, e.g. the audio group or a pro-audio/PipeWire setup)",
                who);
  } else {
    TAMRIX_WARN(kTarget, "[keyer] thread {}: NOT elevated — pthread_setschedparam failed (errno {}); staying at normal priority",
                who, err);
  }
}

}  // namespace detail

void elevate_thread_priority() {
  const std::string who = thread_label();
  const int p = ::sched_get_priority_min(SCHED_RR);
  int err = 0;
  if (p >= 0) {
    sched_param param{};
    param.sched_priority = p;
    // The pthread call returns its error code rather than setting errno, so the result itself goes
    // to the log.
    err = ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param);
  }
  detail::log_elevation(who, p, err);
}

}  // namespace tamrix::keyer
