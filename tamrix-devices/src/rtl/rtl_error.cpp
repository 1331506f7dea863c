/*
 * Builds the readable text of an RtlError from its code and whichever of its fields that code
 * uses.
 */
#include "tamrix/devices/rtl_error.hpp"

#include <fmt/format.h>

namespace tamrix::devices {

std::string RtlError::message() const {
  switch (code) {
    // The provider's own text is returned without a prefix, by leaving the switch for the final
    // return.
    case Code::HostProvider: break;
    case Code::OpenFailed: return fmt::format("can't open the RTL-SDR: {}", detail);
    // `serial` already contains its quotes when the open path fills it.
    case Code::NoSerial: return fmt::format("no RTL-SDR with serial {}: {}", serial, detail);
    case Code::OpenIndex: return fmt::format("can't open RTL-SDR #{}: {}", number, detail);
    case Code::SampleRate: return fmt::format("set sample rate {} Hz: {}", hz, detail);
    case Code::Ppm: return fmt::format("set ppm {}: {}", number, detail);
    case Code::ManualGain: return fmt::format("enable manual gain: {}", detail);
    case Code::DisableRtlAgc: return fmt::format("disable RTL AGC: {}", detail);
    case Code::TunerGain: return fmt::format("set tuner gain {}: {}", number, detail);
    case Code::TunerAgc: return fmt::format("enable tuner AGC: {}", detail);
    case Code::EnableRtlAgc: return fmt::format("enable RTL AGC: {}", detail);
    // Uses `hz` alone, since this error is raised by a range check and has no underlying error to
    // quote.
    case Code::OutOfRange: return fmt::format("center frequency {} Hz out of range", hz);
    case Code::Tune: return fmt::format("tune to {} Hz: {}", hz, detail);
    case Code::ResetBuffer: return fmt::format("reset buffer: {}", detail);
    case Code::Retune: return fmt::format("retune to {} Hz: {}", hz, detail);
    case Code::Read: return fmt::format("read: {}", detail);
    case Code::Failed: break;
  }
  // Without a default branch, a code that gets no case of its own also ends here.
  return detail;
}

}  // namespace tamrix::devices
