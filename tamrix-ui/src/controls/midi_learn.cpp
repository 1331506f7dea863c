/*
 * Collects the MIDI messages that arrive during learning, one for each control, and notes when the
 * first came; in idle mode it ignores them.
 */
#include "tamrix/ui/controls/midi_learn.hpp"

#include <algorithm>

namespace tamrix::ui::controls {

void midi_learn_capture(MidiLearnState& state, const types::MidiMessage& message,
                        std::chrono::steady_clock::time_point now) {
  if (state.mode == kMidiLearnIdle) return;
  if (!state.started_at) state.started_at = now;  // a repeat still starts the clock
  const bool known = std::any_of(state.seen.begin(), state.seen.end(),
                                 [&](const types::MidiMessage& m) { return types::same_control(m, message); });
  // A control's first message is kept; later ones do not replace it.
  if (!known) state.seen.push_back(message);
}

}  // namespace tamrix::ui::controls
