#pragma once
// Checking and walking the descriptors a usbfs node yields.
#include <cstdint>
#include <optional>
#include <span>

namespace tamrix::usb {

inline constexpr std::uint8_t kDescDevice = 1;
inline constexpr std::uint8_t kDescConfig = 2;
inline constexpr std::uint8_t kDescInterface = 4;
inline constexpr std::uint8_t kDescEndpoint = 5;

// True when the first bytes hold a valid device descriptor; each fault is warned about.
bool validate_device_descriptor(std::span<const std::uint8_t> bytes);

// The configuration descriptor (with its sub-descriptors) that starts `bytes`, or nothing.
std::optional<std::span<const std::uint8_t>> parse_config_descriptor(std::span<const std::uint8_t> bytes);

// Every configuration after the device descriptor, in order.
template <class F>
void for_each_config(std::span<const std::uint8_t> all, F&& f) {
  if (all.size() < 18) return;
  auto rest = all.subspan(18);
  while (auto cfg = parse_config_descriptor(rest)) {
    if (!f(*cfg)) return;
    rest = rest.subspan(cfg->size());
  }
}

// Walks the descriptors of `bytes` from the start. Calls f(descriptor) for each of `type`
// that is long enough; stops early when f returns false.
template <class F>
void for_each_descriptor(std::span<const std::uint8_t> bytes, std::uint8_t type, F&& f);

// The next descriptor at the start of `bytes`, with the walk's warnings; nothing at the end.
std::optional<std::span<const std::uint8_t>> next_descriptor(std::span<const std::uint8_t> bytes);
void warn_short_descriptor(std::uint8_t type, std::size_t length, std::size_t minimum);

constexpr std::size_t min_descriptor_length(std::uint8_t type) {
  return type == kDescInterface ? 9 : type == kDescEndpoint ? 7 : 2;
}

template <class F>
void for_each_descriptor(std::span<const std::uint8_t> bytes, std::uint8_t type, F&& f) {
  while (auto d = next_descriptor(bytes)) {
    bytes = bytes.subspan(d->size());
    if ((*d)[1] != type) continue;
    if (d->size() < min_descriptor_length(type)) {
      warn_short_descriptor(type, d->size(), min_descriptor_length(type));
      continue;
    }
    if (!f(*d)) return;
  }
}

}  // namespace tamrix::usb
