#pragma once
// Real-time round-robin scheduling for the threads that time CW (keyer, paddle merging, MIDI).
#include <string>

namespace tamrix::keyer {

// Raises the calling thread to SCHED_RR at the lowest real-time priority when the system
// allows it, and logs the outcome; the thread runs on in every case.
void elevate_thread_priority();

namespace detail {
// The log line for a thread label ('cw-keyer'), the minimum priority found (negative: failed)
// and the pthread_setschedparam result.
void log_elevation(const std::string& who, int priority, int error);
}  // namespace detail

}  // namespace tamrix::keyer
