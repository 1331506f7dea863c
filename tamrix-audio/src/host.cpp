/*
 * Turns sample formats and buffer size ranges into short text for the capability log lines.
 */
#include "tamrix/audio/host.hpp"

#include <fmt/format.h>

namespace tamrix::audio {

std::string_view sample_format_name(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::U8: return "u8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::U32: return "u32";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  // Reached by a value that has no case above.
  return "unknown";
}

std::string format_buffer_size_range(const BufferSizeRange& range) {
  if (!range.known) return "Unknown";
  // Doubled braces print as single ones: 64 and 4096 give Range { min: 64, max: 4096 }.
  return fmt::format("Range {{ min: {}, max: {} }}", range.min, range.max);
}

}  // namespace tamrix::audio
