/*
 * Works out the receive and transmit frequencies from the VFO record, adding RIT or XIT only
 * outside reverse.
 */
#include "tamrix/radio/vfo.hpp"

#include <limits>

namespace tamrix::radio {
namespace {

// An offset that would take the frequency to or below zero leaves 0 Hz.
std::uint64_t offset(std::uint64_t base, std::int32_t hz) {
  // 128 bits hold an unsigned base plus a negative offset: 100 Hz with -250 gives -150, where
  // 64-bit unsigned arithmetic would wrap.
  const __int128 sum = static_cast<__int128>(base) + hz;
  if (sum <= 0) return 0;
  constexpr auto kMax = static_cast<__int128>(std::numeric_limits<std::uint64_t>::max());
  return static_cast<std::uint64_t>(sum > kMax ? kMax : sum);
}

}  // namespace

std::uint64_t VfoState::rx_frequency() const noexcept {
  // Reverse listens where tx_frequency() transmits without reverse, before XIT.
  if (reverse) return split || active_vfo == types::Vfo::B ? vfo_b_hz : vfo_a_hz;
  const std::uint64_t base = active_vfo == types::Vfo::B && !dual_watch ? vfo_b_hz : vfo_a_hz;
  return offset(base, rit_enabled ? rit_hz : 0);
}

std::uint64_t VfoState::tx_frequency() const noexcept {
  if (reverse) return vfo_a_hz;
  const std::uint64_t base = split || active_vfo == types::Vfo::B ? vfo_b_hz : vfo_a_hz;
  return offset(base, xit_enabled ? xit_hz : 0);
}

}  // namespace tamrix::radio
