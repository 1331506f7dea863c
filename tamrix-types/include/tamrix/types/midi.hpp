#pragma once
// One MIDI message as the MIDI inputs deliver it to the keyer and the window. Light: no JSON.
#include <cstdint>

#include "tamrix/types/enums.hpp"

namespace tamrix::types {

// Five bytes in this order; kind, channel and number name the control, pressed and value do not.
struct MidiMessage {
  MidiMessageKind kind = MidiMessageKind::NoteOn;
  bool pressed = false;      // note on, or a controller above 0
  std::uint8_t channel = 1;  // 1..16
  std::uint8_t number = 0;   // note or controller number
  std::uint8_t value = 0;    // 7-bit velocity or controller value
  friend bool operator==(const MidiMessage&, const MidiMessage&) = default;
};

inline bool same_control(const MidiMessage& a, const MidiMessage& b) noexcept {
  return a.kind == b.kind && a.channel == b.channel && a.number == b.number;
}

}  // namespace tamrix::types
