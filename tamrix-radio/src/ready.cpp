/*
 * Turns start and run error codes into text, filling in the rates or the detail stored beside the
 * code. A RunError holds a StartError and passes its message through when the start itself failed.
 */
#include "tamrix/radio/ready.hpp"

#include <fmt/format.h>

namespace tamrix::radio {

std::string StartError::message() const {
  switch (code) {
    case Code::NoSampleSource:
      return "RTL-SDR: no sample source";
    case Code::RateTooLow:
      return fmt::format("RTL-SDR native rate {} Hz is below the {} Hz the receiver needs", rate, needed);
    case Code::CaptureThread:
      return fmt::format("failed to spawn RTL-SDR capture thread: {}", detail);
    case Code::CatReadFailed:
      return fmt::format("radio not responding (CAT read failed: {})", detail);
    case Code::CatReadTimedOut:
      return "radio not responding (CAT read timed out)";
    // Failed has its whole text in detail, so it leaves the switch for the return below.
    case Code::Failed:
      break;
  }
  return detail;
}

std::string RunError::message() const {
  switch (code) {
    case Code::StartedTwice: return "RTL-SDR radio run started twice";
    case Code::StreamsTaken: return "composite: streams already taken";
    case Code::CommandsTaken: return "composite: cmd_rx already taken";
    case Code::StartFailed: break;
  }
  return start.message();
}

}  // namespace tamrix::radio
