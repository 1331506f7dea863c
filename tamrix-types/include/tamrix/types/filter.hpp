#pragma once
// Receive-filter presets per mode, the passband a width yields, default edges and the rule
// that resets edges which do not fit a mode, the radio's selectable widths, the short
// bandwidth label, and the filter edges that follow a change of mode.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamrix/types/command_fwd.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/mode_traits.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::types {


struct FilterPresetEntry {
  std::string_view label;
  std::int32_t low = 0;
  std::int32_t high = 0;
};

struct FilterPresetTable {
  std::array<FilterPresetEntry, 12> entries;  // in FilterPreset order
  FilterPreset default_preset = FilterPreset::F5;

  const FilterPresetEntry& operator[](FilterPreset p) const { return entries[code(p)]; }
};

// The widths a connected radio itself can select in one mode.
struct ModeWidths {
  Mode mode = Mode::USB;
  std::vector<std::int32_t> widths;
  friend bool operator==(const ModeWidths&, const ModeWidths&) = default;
};

// The twelve presets of a mode with the digital ones centred on the click-tune offset; none
// for WFM.
std::optional<FilterPresetTable> filter_presets_for_mode(Mode mode, std::uint32_t click_tune_offset);

// The edges a width yields in a mode (a negative width counts as 0; symmetric modes lose the
// odd hertz).
FilterEdges passband_for_mode(Mode mode, std::int32_t width, std::uint32_t click_tune_offset);

// Resets both edges to the mode's defaults unless each edge has the sign of its default
// (0 is a sign of its own). Returns whether the edges were replaced.
bool conform_filter_edges(Mode mode, std::int32_t& low, std::int32_t& high);

// The radio width nearest to the target (clamped to >= 0); on a tie the smaller width. None
// when the radio lists no widths for the mode.
std::optional<std::int32_t> nearest_radio_width(std::span<const ModeWidths> radio_filter_widths, Mode mode,
                                                std::int32_t target);
// The mode's list in `radio_filter_widths`, empty when it has none.
std::span<const std::int32_t> widths_for_mode(std::span<const ModeWidths> radio_filter_widths, Mode mode);

// "12k" from 10 kHz up, "2.7k" from 1 kHz, "500" below.
std::string bandwidth_label(std::uint32_t width);

// A working copy of one receiver's state and the transmit state during a mode change.
struct ModeChangeState {
  RxState rx;
  TxState tx;
};

// The second half of a mode change: sets both modes, conforms the edges, snaps to the radio's
// nearest width, and returns the six commands in sending order (SetRxMode, SetTxMode,
// SetRxFilterCustom, SetTxFilter, ApplyRxState, ApplyTxState, receiver 0).
std::vector<RadioCommand> apply_mode_filter_edges(Mode mode, ModeChangeState& state,
                                                  std::span<const std::int32_t> widths);

// A whole mode change as the mode selector runs it.
struct ModeChange {
  ModeChangeState state;                // the edges to copy back into the live state
  std::optional<FilterPreset> selection;  // the preset selection afterwards
  std::vector<RadioCommand> commands;     // to send in order
};
ModeChange change_mode(Mode mode, const RxState& rx, const TxState& tx, std::optional<FilterPreset> selection,
                       std::span<const ModeWidths> radio_filter_widths);

// Setting a width directly: the receive edges, the transmit edges when the mode has them, and
// the commands (SetRxFilterCustom, then SetTxFilter when the transmit edges follow). The preset
// selection becomes empty.
struct WidthChange {
  FilterEdges rx;
  std::optional<FilterEdges> tx;
  std::vector<RadioCommand> commands;
};
WidthChange set_filter_width(Mode mode, std::int32_t width, std::uint32_t click_tune_offset);

// DRM, SPEC and TUNE leave the transmit edges alone.
bool mode_keeps_tx_edges(Mode mode);

}  // namespace tamrix::types
