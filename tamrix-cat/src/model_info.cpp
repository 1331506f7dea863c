/*
 * Describes what each supported radio can do, as constant ModelInfo records that user code can
 * query without a connection. Fields a record does not name keep the defaults of ModelInfo. Models
 * that differ only in name come from a shared builder, and the NewCAT entries refer to descriptors
 * kept with their driver's records. The function at the end gathers the addresses of the records
 * for code that goes through all models.
 */
#include "tamrix/cat/model_info.hpp"

#include <array>

#include "model_lists.hpp"
#include "tamrix/cat/radios/yaesu_newcat.hpp"

namespace tamrix::cat::models {
namespace {

using types::Mode;
using L = CatLevel;
using M = CatMeter;
using F = CatFunction;
using lists::kAllFunctions;
using lists::kAllLevels;
using lists::kAllMeters;
using lists::kAllModes;

// The shared list without DIGU and DIGL.
constexpr std::array kNoDataModes{Mode::LSB, Mode::USB, Mode::CWL, Mode::CWU, Mode::AM, Mode::FM};

// All levels but Monitor. The FX-4CR reads and sets these; the X6100 sets these but reads Monitor
// too.
constexpr std::array kLevelsNoMonitor{L::AfGain, L::RfGain, L::Squelch, L::TxPower};
constexpr std::array kGainLevels{L::AfGain, L::RfGain};
constexpr std::array kG90Levels{L::AfGain, L::Squelch, L::TxPower};

constexpr std::array kSignalMeter{M::Signal};
constexpr std::array kG90Meters{M::Signal, M::Power, M::Swr};

constexpr std::array kVox{F::Vox};
constexpr std::array kG90Functions{F::Preamp, F::NoiseBlanker, F::Compressor};
// The X6100 reads all five functions but has no Compressor or Vox here, as those two cannot be
// set.
constexpr std::array kX6100Settable{F::Preamp, F::NoiseBlanker, F::NoiseReduction};

// The element type is spelled out because deduction from these literals would give int.
constexpr std::array<std::uint32_t, 8> kIcomSpans{5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000};

// Both FX-4CR variants share this record. The record keeps a view of the name, so pass a literal
// or text that lives as long.
constexpr ModelInfo fx4cr(std::string_view name) {
  return ModelInfo{.name = name, .modes = kNoDataModes, .readable_levels = kLevelsNoMonitor,
                   .settable_levels = kLevelsNoMonitor, .meters = kSignalMeter,
                   .has_vfo_b = true, .can_transmit = true, .tracks_active_vfo = true};
}

// A change here reaches all three Icom records; a model that differs needs its own initializer.
constexpr ModelInfo icom(std::string_view name) {
  return ModelInfo{.name = name, .modes = kAllModes, .readable_levels = kAllLevels, .settable_levels = kAllLevels,
                   .meters = kAllMeters, .readable_functions = kAllFunctions, .settable_functions = kAllFunctions,
                   .scope_spans_hz = kIcomSpans,
                   .has_vfo_b = true, .can_transmit = true, .can_read_filter_bw = true, .has_power_control = true,
                   .reports_frequency_changes = true, .has_scope = true};
}

}  // namespace

// The NewCAT models' descriptors stand in their records, with the rest of what the driver knows.
constinit const ModelInfo& ft991a = newcat_models::ft991a.descriptor;
// A reference and not a copy, so its address is that of the driver's own descriptor. constinit
// makes the build fail if binding it needed code at startup.
constinit const ModelInfo& ftdx10 = newcat_models::ftdx10.descriptor;
constinit const ModelInfo& ftdx3000 = newcat_models::ftdx3000.descriptor;

// Lists all four meters but only the two gains as levels, and Vox as the only function.
constinit const ModelInfo qmx{.name = "QRP Labs QMX+", .modes = kAllModes, .readable_levels = kGainLevels,
                              .settable_levels = kGainLevels, .meters = kAllMeters, .readable_functions = kVox,
                              .settable_functions = kVox, .iq_offset_hz = 12000,
                              .has_vfo_b = true, .can_transmit = true, .tracks_active_vfo = true,
                              .can_read_filter_bw = true, .has_iq_mode = true, .iq_offset_follows_cw_pitch = true};
constinit const ModelInfo fx4cr_stock = fx4cr("FX-4CR (stock)");
constinit const ModelInfo fx4cr_v2 = fx4cr("FX-4CR (custom v2)");
// Readable and settable lists are the same here; ALC is missing from the meters, and noise
// reduction and Vox from the functions.
constinit const ModelInfo xiegu_g90{.name = "Xiegu G90", .modes = kAllModes, .readable_levels = kG90Levels,
                                    .settable_levels = kG90Levels, .meters = kG90Meters,
                                    .readable_functions = kG90Functions, .settable_functions = kG90Functions,
                                    .has_vfo_b = true, .can_transmit = true, .can_read_filter_bw = true,
                                    .reports_frequency_changes = true};
// read_vfo is the driver's memory, not the radio's answer: the console selects A as it connects.
constinit const ModelInfo xiegu_x6100{.name = "Xiegu X6100", .modes = kAllModes, .readable_levels = kAllLevels,
                                      .settable_levels = kLevelsNoMonitor, .meters = kAllMeters,
                                      .readable_functions = kAllFunctions, .settable_functions = kX6100Settable,
                                      .has_vfo_b = true, .can_transmit = true, .can_read_filter_bw = true,
                                      .reports_frequency_changes = true};
constinit const ModelInfo ic705 = icom("Icom IC-705");
constinit const ModelInfo ic7300 = icom("Icom IC-7300");
constinit const ModelInfo icom_lan = icom("Icom (LAN/WLAN)");

// The span stays valid after the return because the array is static. Its size is fixed: a new
// model needs an entry and a higher count, since a count too high would leave null pointers at the
// end and one too low does not compile.
std::span<const ModelInfo* const> all() {
  static const std::array<const ModelInfo*, 11> list{&ft991a,      &ftdx10,    &ftdx3000, &qmx,
                                                     &fx4cr_stock, &fx4cr_v2,  &xiegu_g90, &xiegu_x6100,
                                                     &ic705,       &ic7300,    &icom_lan};
  return list;
}

}  // namespace tamrix::cat::models
