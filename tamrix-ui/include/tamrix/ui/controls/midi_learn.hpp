#pragma once
// MIDI learning: while the key-binding editor waits for a control, the distinct controls the
// operator touches are collected, oldest first.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "tamrix/types/midi.hpp"

namespace tamrix::ui::controls {

inline constexpr std::uint8_t kMidiLearnIdle = 2;

struct MidiLearnState {
  std::uint8_t mode = kMidiLearnIdle;  // what the editor learns; kMidiLearnIdle: nothing
  std::optional<std::chrono::steady_clock::time_point> started_at;  // the first message of this learning
  std::deque<types::MidiMessage> seen;  // one message per control
};

// Takes one message that reached the window; nothing while idle.
void midi_learn_capture(MidiLearnState& state, const types::MidiMessage& message,
                        std::chrono::steady_clock::time_point now);

}  // namespace tamrix::ui::controls
