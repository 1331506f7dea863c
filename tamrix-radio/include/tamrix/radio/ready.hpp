#pragma once
// The readiness report a starting radio sends its opener: success once its start-up is
// complete, or why the start-up failed. A run that ends before reporting drops the sender
// unsent.
#include <cstdint>
#include <string>

#include "tamrix/base/result.hpp"
#include "tamrix/runtime/channel.hpp"

namespace tamrix::radio {

// Why a radio did not start: a code with its fixed text and the values the text names.
struct StartError {
  enum class Code : std::uint8_t {
    NoSampleSource,  // RTL-SDR: no sample source
    RateTooLow,      // RTL-SDR native rate {rate} Hz is below the {needed} Hz the receiver needs
    CaptureThread,   // failed to spawn RTL-SDR capture thread: {detail}
    CatReadFailed,   // radio not responding (CAT read failed: {detail})
    CatReadTimedOut,  // radio not responding (CAT read timed out)
    Failed,          // a start-up step's own text: {detail}
  };
  Code code = Code::Failed;
  std::uint32_t rate = 0;    // Hz, RateTooLow
  std::uint32_t needed = 0;  // Hz, RateTooLow
  std::string detail;

  static StartError failed(std::string text) { return StartError{.code = Code::Failed, .detail = std::move(text)}; }
  std::string message() const;
};

// Why a radio's run ended in failure.
struct RunError {
  enum class Code : std::uint8_t {
    StartedTwice,   // RTL-SDR radio run started twice
    StreamsTaken,   // composite: streams already taken
    CommandsTaken,  // composite: cmd_rx already taken
    StartFailed,    // the start-up failure's own text: {start}
  };
  Code code = Code::StartFailed;
  StartError start;

  std::string message() const;
};
using RunResult = Result<void, RunError>;

using ReadyResult = Result<void, StartError>;
using ReadySender = runtime::OneShotSender<ReadyResult>;
using ReadyReceiver = runtime::OneShotReceiver<ReadyResult>;

}  // namespace tamrix::radio
