#pragma once
// Turning a triggered action into radio commands, from a snapshot of the console state.
// Stateless: the same action and snapshot always give the same commands.
#include <array>
#include <cstdint>
#include <vector>

#include "tamrix/types/command_fwd.hpp"
#include "tamrix/types/keymap.hpp"

namespace tamrix::viewmodel {
struct ViewState;
}

namespace tamrix::keybindings {

using types::RadioCommand;

// What the dispatch reads of the console.
struct ActionContext {
  std::array<std::uint64_t, 2> vfo_freq{};  // Hz, VFO A and VFO B
  std::uint8_t active_vfo = 0;              // 0 = A, otherwise B
  std::uint64_t tune_step_hz = 1000;
  double volume = 0.0;  // 0..1
  double unmute_volume = 0.0;
  double mic_gain_db = 0.0;
  double agc_fixed_gain = 0.0;
  double vox_threshold = 0.0;
  std::int32_t filter_low = 0;  // Hz
  std::int32_t filter_high = 0;
  std::uint32_t click_tune_offset = 0;  // centres the digital-mode presets
  std::uint32_t cw_pitch_hz = 0;
  std::int32_t rit_hz = 0;
  std::int32_t xit_hz = 0;
  std::uint8_t tx_drive = 0;
  std::uint8_t rx_attenuation_db = 0;
  std::uint8_t wpm = 0;
  std::uint8_t mode = 0;           // Mode code 0..13
  std::uint8_t filter_preset = 0;  // FilterPreset code: F1..F10, Var1, Var2
  std::uint8_t agc_mode = 0;       // AgcMode code
  bool nr_on = false;
  bool keyer_enabled = false;
  bool rit_on = false;
  bool xit_on = false;
  bool nb_on = false;
  bool anf_on = false;
  bool split = false;
  bool ptt = false;
  bool tune = false;

  // Both volumes are the current one; the application puts the last audible volume into
  // unmute_volume. A custom filter (no preset chosen) counts as the default preset F5.
  static ActionContext from_view(const viewmodel::ViewState& view);

  std::uint64_t active_frequency() const { return vfo_freq[active_vfo == 0 ? 0 : 1]; }
};

// Tuning-step index 0..7 -> 1, 10, 100, 500, 1000, 10 000, 100 000, 1 000 000 Hz; else 1000.
std::uint64_t tune_step_hz(std::uint64_t index);

// The commands of a press. Empty for value actions and for those the application handles.
std::vector<RadioCommand> dispatch_action(const types::Action& action, const ActionContext& ctx);

// The value a fader or encoder of the action starts from (0 for actions without one).
double current_value(types::ActionKind action, const ActionContext& ctx);

// The commands that set a value action to `value`, clamped to what the radio takes. Empty for
// every other action.
std::vector<RadioCommand> dispatch_value_action(types::ActionKind action, const ActionContext& ctx, double value);

}  // namespace tamrix::keybindings
