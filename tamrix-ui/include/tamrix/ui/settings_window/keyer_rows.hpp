#pragma once
// The keyer's rows, one helper per field, so that every window that edits the keyer draws the
// same controls with the same ranges. Each returns true when it changed its field; the caller
// batches the changes of a frame into one SetKeyerConfig.
#include <chrono>
#include <cstdint>

#include "tamrix/types/keyer.hpp"
#include "tamrix/ui/settings_window.hpp"

namespace tamrix::ui::settings_window::keyer {

// The pitch as stored: multiples of 50 Hz within 100..2000.
std::uint32_t pitch_from_entry(int hz);
// The rise time as stored: 1..15 ms.
std::uint32_t rise_time_from_entry(int ms);

bool pitch_row(std::uint32_t& cw_pitch);
bool rise_time_row(std::uint32_t& cw_rise_time_ms);

bool mode_row(types::KeyerConfig& c);
bool speed_row(types::KeyerConfig& c);
bool weight_row(types::KeyerConfig& c);
bool farnsworth_row(types::KeyerConfig& c);
bool keying_compensation_row(types::KeyerConfig& c);
bool dynamic_ratio_checkbox(types::KeyerConfig& c);
// Both ratio rows; their ranges come from the values before either slider moved.
bool dynamic_ratio_rows(types::KeyerConfig& c);
// "Timing:" and "Paddle memory:", shown in the modes that complete a squeeze.
bool iambic_timing_rows(types::KeyerConfig& c);
bool auto_spacing_checkbox(types::KeyerConfig& c);
bool reverse_paddles_checkbox(types::KeyerConfig& c);
bool hang_time_row(types::KeyerConfig& c);
bool sidetone_rows(types::KeyerConfig& c);
bool serial_port_rows(types::KeyerConfig& c, KeyerUiState& ui);
bool midi_device_row(types::KeyerConfig& c, KeyerUiState& ui);
bool midi_binding_rows(types::KeyerConfig& c, controls::MidiLearnState& learn);
bool macro_rows(types::KeyerConfig& c);

// Completes a running MIDI learn 500 ms after its first message: the first NoteOn captured, or
// the first message when there is none, becomes the binding. True when it bound one.
bool complete_midi_learn(types::KeyerConfig& c, controls::MidiLearnState& learn,
                         std::chrono::steady_clock::time_point now);

}  // namespace tamrix::ui::settings_window::keyer
