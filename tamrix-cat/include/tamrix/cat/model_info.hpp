#pragma once
// ModelInfo: the static descriptor of a transceiver model, and the descriptor of every model
// this system drives. Descriptors live for the whole program; equal lists are shared.
#include <cstdint>
#include <span>
#include <string_view>

#include "tamrix/cat/types.hpp"

namespace tamrix::cat {

struct ModelInfo {
  std::string_view name;
  std::span<const types::Mode> modes;
  std::span<const CatLevel> readable_levels;
  std::span<const CatLevel> settable_levels;
  std::span<const CatMeter> meters;
  std::span<const CatFunction> readable_functions;
  std::span<const CatFunction> settable_functions;
  std::span<const std::uint32_t> scope_spans_hz;  // empty without a scope
  std::uint32_t iq_offset_hz = 0;
  bool has_vfo_b = false;
  // VFO B can be made the receiving VFO (some rigs only set B's frequency).
  bool selects_vfo_b = true;
  bool can_transmit = false;
  bool tracks_active_vfo = false;
  bool has_rit = false;
  bool has_xit = false;
  bool can_read_filter_bw = false;
  bool has_power_control = false;
  bool reports_frequency_changes = false;
  bool has_scope = false;
  bool has_iq_mode = false;
  bool iq_offset_follows_cw_pitch = false;
};

namespace models {
// The NewCAT models' descriptors are parts of their NewcatCaps records.
extern const ModelInfo& ft991a;
extern const ModelInfo& ftdx10;
extern const ModelInfo& ftdx3000;
extern const ModelInfo qmx;
extern const ModelInfo fx4cr_stock;
extern const ModelInfo fx4cr_v2;
extern const ModelInfo xiegu_g90;
extern const ModelInfo xiegu_x6100;
extern const ModelInfo ic705;
extern const ModelInfo ic7300;
extern const ModelInfo icom_lan;

// Every descriptor above, in this order.
std::span<const ModelInfo* const> all();
}  // namespace models

}  // namespace tamrix::cat
