/*
 * Checks raw descriptor bytes before other code indexes into them and cuts out the piece that
 * belongs to one descriptor. The functions return views into the caller's buffer and keep no
 * state, so a walk moves on by dropping the returned span's size from the front. Malformed input
 * ends in a warning and an empty result, while an empty buffer is the normal end of a walk and
 * stays silent.
 */
#include "descriptors.hpp"

#include "tamrix/base/log.hpp"

namespace tamrix::usb {
namespace {
constexpr const char* kTarget = "tarsel::descriptors";
}

bool validate_device_descriptor(std::span<const std::uint8_t> b) {
  if (b.size() < 18) {
    if (!b.empty()) TAMRIX_WARN(kTarget, "device descriptor buffer is {} bytes, need {}", b.size(), 18);
    return false;
  }
  // bLength may exceed 18, but a smaller value would mean the fixed fields are incomplete.
  if (b[0] < 18) {
    TAMRIX_WARN(kTarget, "invalid device descriptor bLength");
    return false;
  }
  if (b[1] != kDescDevice) {
    TAMRIX_WARN(kTarget, "device bDescriptorType is {}, not a device descriptor", b[1]);
    return false;
  }
  return true;
}

std::optional<std::span<const std::uint8_t>> parse_config_descriptor(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  if (b.size() < 9) {
    TAMRIX_WARN(kTarget, "config descriptor buffer is {} bytes, need {}", b.size(), 9);
    return std::nullopt;
  }
  if (b[0] < 9) {
    TAMRIX_WARN(kTarget, "invalid config descriptor bLength");
    return std::nullopt;
  }
  if (b[1] != kDescConfig) {
    TAMRIX_WARN(kTarget, "config bDescriptorType is {}, not a configuration descriptor", b[1]);
    return std::nullopt;
  }
  // wTotalLength is little-endian: bytes 0x20 0x00 give 32. The total must cover the header, so a
  // result has at least 9 bytes and for_each_config moves forward each time.
  const std::size_t total = static_cast<std::size_t>(b[2]) | (static_cast<std::size_t>(b[3]) << 8);
  if (total < b[0] || total > b.size()) {
    TAMRIX_WARN(kTarget, "invalid config descriptor wTotalLen of {} (buffer size is {})", total, b.size());
    return std::nullopt;
  }
  return b.first(total);
}

std::optional<std::span<const std::uint8_t>> next_descriptor(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const std::size_t len = b[0];
  // Two bytes are the minimum because callers read the type at index 1, and a length of 0 would
  // keep the walk at the same place for ever.
  if (len < 2) {
    TAMRIX_WARN(kTarget, "descriptor with bLength {} can't point to next descriptor", len);
    return std::nullopt;
  }
  if (len > b.size()) {
    TAMRIX_WARN(kTarget, "descriptor with bLength {} exceeds remaining buffer length {}", len, b.size());
    return std::nullopt;
  }
  return b.first(len);
}

void warn_short_descriptor(std::uint8_t type, std::size_t length, std::size_t minimum) {
  TAMRIX_WARN(kTarget, "ignoring descriptor of type {} and length {} because the minimum length is {}", type, length,
              minimum);
}

}  // namespace tamrix::usb
