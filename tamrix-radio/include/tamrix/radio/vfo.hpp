#pragma once
// The two VFOs with split, reverse, RIT, XIT and dual watch, and the receive and transmit
// frequencies they stand for.
#include <cstdint>

#include "tamrix/types/enums.hpp"

namespace tamrix::radio {

struct VfoState {
  std::uint64_t vfo_a_hz = 7'074'000;
  std::uint64_t vfo_b_hz = 7'074'000;
  std::int32_t rit_hz = 0;  // held in -10000 .. 10000
  std::int32_t xit_hz = 0;  // held in -10000 .. 10000
  types::Vfo active_vfo = types::Vfo::A;
  bool split = false;
  bool rit_enabled = false;
  bool xit_enabled = false;
  bool reverse = false;
  bool dual_watch = false;

  // Where the receiver listens; never below 0 Hz.
  std::uint64_t rx_frequency() const noexcept;
  // Where the transmitter sends; never below 0 Hz.
  std::uint64_t tx_frequency() const noexcept;

  friend bool operator==(const VfoState&, const VfoState&) = default;
};

}  // namespace tamrix::radio
