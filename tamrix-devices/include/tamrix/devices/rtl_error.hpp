#pragma once
// Why an RTL-SDR dongle did not open or did not do what it was asked: a code with its fixed
// text and the values the text names. Light: the radio's sample source reports it too.
#include <cstdint>
#include <string>

namespace tamrix::devices {

struct RtlError {
  enum class Code : std::uint8_t {
    HostProvider,   // the USB host provider's own text: {detail}
    OpenFailed,     // can't open the RTL-SDR: {detail}
    NoSerial,       // no RTL-SDR with serial {serial}: {detail}
    OpenIndex,      // can't open RTL-SDR #{number}: {detail}
    SampleRate,     // set sample rate {hz} Hz: {detail}
    Ppm,            // set ppm {number}: {detail}
    ManualGain,     // enable manual gain: {detail}
    DisableRtlAgc,  // disable RTL AGC: {detail}
    TunerGain,      // set tuner gain {number}: {detail}
    TunerAgc,       // enable tuner AGC: {detail}
    EnableRtlAgc,   // enable RTL AGC: {detail}
    OutOfRange,     // center frequency {hz} Hz out of range
    Tune,           // tune to {hz} Hz: {detail}
    ResetBuffer,    // reset buffer: {detail}
    Retune,         // retune to {hz} Hz: {detail}
    Read,           // read: {detail}
    Failed,         // a source's own text: {detail}
  };
  Code code = Code::Failed;
  std::uint64_t hz = 0;
  std::int64_t number = 0;  // ppm, gain in tenths of a dB, or device index
  std::string serial;       // quoted as the text shows it
  std::string detail;       // the failing step's own text

  static RtlError failed(std::string text) { return RtlError{.code = Code::Failed, .detail = std::move(text)}; }
  std::string message() const;
};

}  // namespace tamrix::devices
