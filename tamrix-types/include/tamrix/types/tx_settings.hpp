#pragma once
// The transmitter's stored values, one row each. From this table come the `TxState` field and
// its JSON key, the value's command (`{"SetMicGain": 6.0}`), the stored settings key and the
// window's live field, the radio's start-up value, the applier's store (held to the range for
// Clamped rows) and, for the rows the radio does not handle itself, its pipeline call and log
// line, and the copies between the transmit state and the window. A new transmit value is one
// row here, its command's place in RadioCommand, what the pipeline does with it (its setter and
// its line in TxPipeline::apply_tx_state), and its control.
//
// Columns:
//   kind      Command: set by its own one-value command; StateOnly: carried in TxState alone
//             (its command, if any, is written by hand in command.hpp)
//   type      the value's type
//   member    TxState member and its JSON key
//   where     Stored: a settings.json key and live-state field; Unstored: neither
//   key       settings.json key and live-state field
//   stored    the key's stored default
//   start     the radio's start-up value; the command's kDefault when it has a range; also what
//             an absent Defaulted TxState key reads as
//   presence  how an absent TxState key reads (json::Presence); a new key must be Defaulted
//   command   the command's name (and its RadioCommand tag); its value member is `value`
//   range     Unranged, Control(lo, hi): the control's range, the radio takes any value,
//             Clamped(lo, hi): the radio holds the value to the range
//   radio     Own: the radios handle the command by hand; Quiet: stored only; Logged: stored and
//             logged; Driven: stored, handed to the transmit pipeline's setter, logged
//   setter    the transmit pipeline's setter (Driven)
//   text      the log line, fmt syntax, for the stored value (booleans as enabled/disabled)
//
// TxState keeps the order in which stored states and peers already hold its keys (state.cpp),
// new keys coming after them. Values that do not fit a row stay hand-written in TxState: the
// keying (PTT, TUNE and what TUNE's end brings back), frequency and mode, and the VOX threshold,
// which the window and the pipeline read as a linear level and its settings key holds in dB.
// `c` is passed through to every row for expansions that need a second macro.
#include <cstddef>
#include <cstdint>

#include "tamrix/types/setting_rows.hpp"

#define TAMRIX_TX_SETTINGS(X, c)                                                                                     \
  X(c, StateOnly, std::uint8_t, drive, Stored, tx_drive, 255, 255, Required, _, _, _, _, _)                           \
  X(c, Command, double, mic_gain_db, Stored, mic_gain_db, 0.0, 0.0, Required,                                        \
    SetMicGain, Clamped(-10.0, 40.0), Logged, _, "[TX] Mic gain set to {} dB")                                       \
  X(c, Command, bool, mic_auto_gain, Stored, mic_auto_gain, false, false, Required,                                  \
    SetMicAutoGain, Unranged, Driven, set_mic_auto_gain, "[TX] Mic auto gain {}")                                    \
  X(c, Command, double, tx_audio_gain_db, Unstored, _, _, 0.0, Defaulted,                                            \
    SetTxAudioGain, Clamped(-40.0, 40.0), Quiet, _, _)                                                               \
  X(c, Command, bool, vox_enabled, Stored, vox_enabled, false, false, Required,                                      \
    SetVoxEnabled, Unranged, Own, _, _)                                                                              \
  X(c, StateOnly, std::uint32_t, vox_delay_ms, Stored, vox_hang_ms, 500, 300, Required, _, _, _, _, _)                \
  X(c, Command, bool, eq_enabled, Stored, eq_enabled, false, false, Required,                                        \
    SetEqEnabled, Unranged, Driven, set_eq_enabled, "[TX] EQ {}")                                                    \
  X(c, StateOnly, double, eq_low_db, Stored, eq_low_db, 0.0, 0.0, Required, _, _, _, _, _)                            \
  X(c, StateOnly, double, eq_mid_db, Stored, eq_mid_db, 0.0, 0.0, Required, _, _, _, _, _)                            \
  X(c, StateOnly, double, eq_high_db, Stored, eq_high_db, 0.0, 0.0, Required, _, _, _, _, _)                          \
  X(c, Command, bool, leveler_enabled, Stored, leveler_enabled, true, true, Required,                                \
    SetLevelerEnabled, Unranged, Own, _, _)                                                                          \
  X(c, Command, double, leveler_target_db, Stored, leveler_target_db, -18.0, -18.0, Required,                        \
    SetLevelerTarget, Control(-40.0, 0.0), Own, _, _)                                                                \
  X(c, Command, double, leveler_max_gain_db, Stored, leveler_max_gain_db, 12.0, 12.0, Required,                      \
    SetLevelerMaxGain, Control(0.0, 40.0), Own, _, _)                                                                \
  X(c, Command, bool, compressor_enabled, Stored, compressor_enabled, true, true, Required,                          \
    SetCompressorEnabled, Unranged, Own, _, _)                                                                       \
  X(c, Command, double, compressor_threshold_db, Stored, compressor_threshold_db, -10.0, -10.0, Required,            \
    SetCompressorThreshold, Control(-40.0, 0.0), Own, _, _)                                                          \
  X(c, Command, double, compressor_ratio, Stored, compressor_ratio, 2.0, 2.0, Required,                              \
    SetCompressorRatio, Control(1.0, 10.0), Own, _, _)                                                               \
  X(c, Command, bool, cessb_enabled, Stored, cessb_enabled, true, true, Required,                                    \
    SetCessb, Unranged, Driven, set_cessb, "[TX] CESSB {}")                                                          \
  X(c, StateOnly, std::int32_t, filter_low, Stored, tx_filter_low, 100, 100, Required, _, _, _, _, _)                 \
  X(c, StateOnly, std::int32_t, filter_high, Stored, tx_filter_high, 2900, 2900, Required, _, _, _, _, _)             \
  X(c, Command, std::uint8_t, tune_power, Stored, tune_power, 10, 10, Required,                                      \
    SetTunePower, Clamped(0, 100), Own, _, _)                                                                        \
  X(c, Command, bool, swr_protect_enabled, Stored, swr_protect_enabled, false, false, Required,                      \
    SetSwrProtectionEnabled, Unranged, Own, _, _)                                                                    \
  X(c, Command, double, swr_protect_threshold, Stored, swr_protect_threshold, 3.5, 3.5, Required,                    \
    SetSwrProtectionThreshold, Clamped(1.5, 99.0), Own, _, _)                                                        \
  X(c, Command, std::uint32_t, swr_protect_dwell_ms, Stored, swr_protect_dwell_ms, 200, 200, Required,               \
    SetSwrProtectionDwellMs, Clamped(10, 5000), Own, _, _)                                                           \
  X(c, Command, std::uint32_t, cw_rise_time_ms, Stored, cw_rise_time_ms, 8, 8, Required,                             \
    SetCwRiseTimeMs, Control(1, 15), Driven, set_cw_rise_time, "CW rise time set to {} ms")                          \
  X(c, StateOnly, bool, alc_enabled, Stored, alc_enabled, true, true, Required, _, _, _, _, _)                        \
  X(c, StateOnly, double, alc_max_level_db, Stored, alc_max_level_db, 0.0, 0.0, Required, _, _, _, _, _)              \
  X(c, Command, bool, monitor_enabled, Stored, monitor_enabled, false, false, Required,                              \
    SetMonitorEnabled, Unranged, Logged, _, "[TX] monitor {}")                                                       \
  X(c, Command, float, monitor_volume_pct, Stored, monitor_volume_pct, 50.0f, 50.0f, Required,                       \
    SetMonitorVolume, Clamped(0.0f, 100.0f), Quiet, _, _)                                                            \
  X(c, Command, types::CompressorMode, compressor_mode, Stored, compressor_mode, types::CompressorMode::Legacy,       \
    types::CompressorMode::Legacy, Defaulted, SetCompressorMode, Unranged, Own, _, _)                                \
  X(c, Command, types::SpectralCompressorSettings, spectral_compressor, Stored, spectral_compressor, {},              \
    types::SpectralCompressorSettings::default_settings(), Defaulted, SetSpectralCompressorSettings, Unranged, Own,  \
    _, _)

// Expansion helpers beside setting_rows.hpp's: a part only for stored rows, and kDefault.
#define TAMRIX_TX_IF_Stored(...) __VA_ARGS__
#define TAMRIX_TX_IF_Unstored(...)
// A ranged command's kDefault: TAMRIX_TX_DEFAULT_##range(start).
#define TAMRIX_TX_DEFAULT_Unranged(start)
#define TAMRIX_TX_DEFAULT_Control(lo, hi) TAMRIX_TX_DEFAULT_IS
#define TAMRIX_TX_DEFAULT_Clamped(lo, hi) TAMRIX_TX_DEFAULT_IS
#define TAMRIX_TX_DEFAULT_IS(start) static constexpr Value kDefault = start;

namespace tamrix::types {

#define TAMRIX_TX_COUNT_STORED(c, kind, type, member, where, ...) TAMRIX_TX_IF_##where(+1)
inline constexpr std::size_t kTxStoredSettingCount = 0 TAMRIX_TX_SETTINGS(TAMRIX_TX_COUNT_STORED, _);
#undef TAMRIX_TX_COUNT_STORED

}  // namespace tamrix::types
