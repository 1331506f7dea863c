/*
 * Copies fixed-width integers and floats out of a byte span, at offsets that need not be aligned
 * for the type. The named readers only pick the type for one shared template, and nothing there
 * looks at the span's size: at + sizeof(T) must not exceed b.size().
 */
#pragma once
// Little-endian field reads at offsets the caller has checked.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace tamrix::proxy_protocol::wire {

template <class T>
T load(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  // No bytes are swapped below: 34 12 reads as 0x1234 only on a little-endian host, so other
  // builds stop here.
  static_assert(std::endian::native == std::endian::little, "the link is little-endian, as is this host");
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}
inline std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) noexcept { return load<std::uint16_t>(b, at); }
inline std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) noexcept { return load<std::uint32_t>(b, at); }
inline std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t at) noexcept { return load<std::uint64_t>(b, at); }
inline std::int16_t i16(std::span<const std::uint8_t> b, std::size_t at) noexcept { return load<std::int16_t>(b, at); }
inline std::int32_t i32(std::span<const std::uint8_t> b, std::size_t at) noexcept { return load<std::int32_t>(b, at); }
inline float f32(std::span<const std::uint8_t> b, std::size_t at) noexcept { return load<float>(b, at); }
inline double f64(std::span<const std::uint8_t> b, std::size_t at) noexcept { return load<double>(b, at); }

}  // namespace tamrix::proxy_protocol::wire
