#pragma once
// The receive settings of one receiver, one row each. From this table come the `RxState` field
// and its JSON key, the per-receiver command (`{"SetNrKneeDb": {"rx": 0, "db": 5.0}}`) and its
// JSON, the stored settings key and the window's live field, the radio's start-up value, the
// radio's applier (store, drive the receive pipeline, log line) and the copies between a
// receiver's state and the window. A new receive setting is one row here, its command's place
// in RadioCommand, and what the pipeline does with it.
//
// Columns:
//   kind      Command: set by a per-receiver command; StateOnly: carried in RxState alone
//   type      the value's type
//   member    RxState member and its JSON key
//   key       settings.json key and live-state field
//   stored    the key's stored default; also what an absent Defaulted RxState key reads as
//   start     the radio's start-up value; the command's kDefault
//   presence  how an absent RxState key reads (json::Presence); a new key must be Defaulted
//   command   the command's name (and its RadioCommand tag); payload: its value member
//   range     Unranged, Control(lo, hi): the control's range, the radio takes any value,
//             Clamped(lo, hi): the radio holds the value to the range
//   setter    the receive pipeline's setter
//   text      the log line, fmt syntax, for the stored value (booleans as enabled/disabled)
//
// Rows are in the order of the stored settings; RxState keeps the order in which stored states
// and peers already hold its keys (state.cpp), new keys coming after them.
// `c` is passed through to every row for expansions that need a second macro.
#include <cstddef>

#include "tamrix/types/setting_rows.hpp"

#define TAMRIX_RX_SETTINGS(X, c)                                                                                      \
  X(c, Command, types::NrMode, nr_mode, nr_mode, types::NrMode::Off, types::NrMode::Off, Required,                    \
    SetNrMode, mode, Unranged, set_nr_mode, "NR mode set to {}")                                                      \
  X(c, Command, double, nr_reduction, nr_reduction, 2.0, 2.0, Required,                                               \
    SetNrReduction, factor, Control(0.0, 20.0), set_nr_reduction, "NR reduction set to {:.1f}")                       \
  X(c, Command, float, nr_strength, nr_strength, 1.0f, 1.0f, Required,                                                \
    SetNrStrength, strength, Control(0.1f, 2.0f), set_nr_strength, "NR strength set to {:.2f}")                       \
  X(c, Command, float, nr_release_ms, nr_release_ms, 100.0f, 100.0f, Defaulted,                                       \
    SetNrReleaseMs, ms, Control(50.0f, 200.0f), set_nr_release_ms, "NR release set to {} ms")                         \
  X(c, Command, float, nr_threshold_db, nr_threshold_db, 5.0f, 5.0f, Defaulted,                                       \
    SetNrThresholdDb, db, Control(0.0f, 15.0f), set_nr_threshold_db, "NR threshold set to {:.1f} dB")                 \
  X(c, Command, float, nr_knee_db, nr_knee_db, 5.0f, 5.0f, Defaulted,                                                 \
    SetNrKneeDb, db, Control(1.0f, 15.0f), set_nr_knee_db, "NR knee set to {:.1f} dB")                                \
  X(c, Command, bool, nb_enabled, nb_enabled, false, false, Required,                                                 \
    SetNbEnabled, enabled, Unranged, set_nb_enabled, "NB {}")                                                         \
  X(c, Command, double, nb_threshold, nb_threshold, 0.3, 0.3, Required,                                               \
    SetNbThreshold, threshold, Control(0.0, 1.0), set_nb_threshold, "NB threshold set to {:.2f}")                     \
  X(c, Command, bool, anf_enabled, anf_enabled, false, false, Required,                                               \
    SetAnfEnabled, enabled, Unranged, set_anf_enabled, "ANF {}")                                                      \
  X(c, Command, types::AgcMode, agc_mode, agc_mode, types::AgcMode::Medium, types::AgcMode::Medium, Required,         \
    SetAgc, mode, Unranged, set_agc_mode, "AGC mode set to {}")                                                       \
  X(c, Command, float, agc_decay_ms, agc_decay_ms, 500.0f, 500.0f, Required,                                          \
    SetAgcDecay, decay_ms, Control(100.0f, 5000.0f), set_agc_decay_ms, "AGC decay set to {} ms")                      \
  X(c, Command, float, agc_target_db, agc_target_db, -12.0f, -12.0f, Required,                                        \
    SetAgcTarget, target_db, Control(-30.0f, -6.0f), set_agc_target, "AGC target set to {} dBFS")                     \
  X(c, StateOnly, float, agc_lookahead_ms, agc_lookahead_ms, 20.0f, 0.0f, Defaulted, _, _, _, _, _)                   \
  X(c, StateOnly, types::Deemphasis, fm_deemphasis, fm_deemphasis, types::Deemphasis::Off, types::Deemphasis::Off,    \
    Defaulted, _, _, _, _, _)                                                                                         \
  X(c, StateOnly, types::Deemphasis, wfm_deemphasis, wfm_deemphasis, types::Deemphasis::Us50,                         \
    types::Deemphasis::Us50, Defaulted, _, _, _, _, _)                                                                \
  X(c, Command, double, gain_db, agc_fixed_gain_db, 0.0, 0.0, Required,                                               \
    SetAgcFixedGain, gain_db, Control(-20.0, 80.0), set_agc_fixed_gain, "AGC fixed gain set to {:.1f} dB")             \
  X(c, Command, bool, superhet_enabled, superhet_enabled, false, false, Required,                                     \
    SetSuperhetEnabled, enabled, Unranged, set_superhet_enabled, "Superhet emulator {}")                              \
  X(c, Command, float, superhet_strength, superhet_strength, 1.0f, 1.0f, Defaulted,                                   \
    SetSuperhetStrength, strength, Clamped(0.0f, 1.0f), set_superhet_strength, "Superhet strength set to {:.2f}")

namespace tamrix::types {

#define TAMRIX_RX_COUNT_ROW(...) +1
inline constexpr std::size_t kRxSettingCount = 0 TAMRIX_RX_SETTINGS(TAMRIX_RX_COUNT_ROW, _);
#undef TAMRIX_RX_COUNT_ROW

}  // namespace tamrix::types
