#pragma once
// The built-in emulator's signal-generator window. UI thread only.
#include "tamrix/ui/fonts.hpp"

namespace tamrix::emu {
struct SharedSignalSettings;
}

namespace tamrix::gui {

// Writes the noise fraction without waiting: false (and nothing written) while the lock is held.
bool try_write_noise(emu::SharedSignalSettings& settings, double noise_fraction);
// Contents of the window "Emulator Settings". `noise_fraction` is the window's own copy; `fonts`
// null: the small label in the current font.
void signal_generator_window(const ui::FontSet* fonts, double& noise_fraction, emu::SharedSignalSettings* settings,
                             bool& close_request);

}  // namespace tamrix::gui
