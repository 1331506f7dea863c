#pragma once
// The persisted record of one radio's working state: 85 keys in a fixed order plus two keys of
// an older layout that are read but never written. The keys the live state mirrors form one
// shared record. Reading is tolerant (absent keys take their per-key values, unknown keys are
// skipped) and applies no range limits; the limits are applied when a record is copied into
// the live state.
#include <cstdint>
#include <optional>
#include <string>

#include "tamrix/base/json_record.hpp"
#include "tamrix/types/band.hpp"
#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/keyer.hpp"
#include "tamrix/types/rx_settings.hpp"
#include "tamrix/types/spectral.hpp"
#include "tamrix/types/state.hpp"
#include "tamrix/types/tx_settings.hpp"

namespace tamrix::viewmodel {

// The shared types the window's records are written in.
using types::AgcMode;
using types::BandMemoryMap;
using types::CompressorMode;
using types::CwReaderConfig;
using types::Deemphasis;
using types::DspProfile;
using types::FilterPreset;
using types::FilterSize;
using types::KeyerConfig;
using types::LegacyBandMemoryMap;
using types::Mode;
using types::NrMode;
using types::SpectralCompressorSettings;
using types::UiTheme;
using types::WaterfallPalette;

// Every key of the stored record, in the order the file holds them: where the key lives, its
// type, name and default, and how an absent key reads (json::Presence). `Shared` keys are also
// fields of the live state (ViewState), with the same name, type and default; `FileOnly` keys
// belong to the stored record alone. A new setting is one row here; the receive settings are
// the rows of the receive-settings table (types/rx_settings.hpp) and the transmitter's the
// stored rows of the transmit table (types/tx_settings.hpp), each spliced in as one block. The
// file keeps the order in which stored files already hold the keys (settings.cpp), new keys
// coming after them.
#define TAMRIX_SETTINGS_RX_KEY(X, kind, type, member, key, stored, ...) X(Shared, type, key, stored, Defaulted)
#define TAMRIX_SETTINGS_TX_KEY(X, kind, type, member, where, key, stored, ...) \
  TAMRIX_TX_IF_##where(X(Shared, type, key, stored, Defaulted))
#define TAMRIX_SETTINGS_KEYS(X) \
  X(FileOnly, std::string, custom_ip, {}, Defaulted)                                   \
  X(Shared, std::uint64_t, frequency, 7074000, Defaulted)                              \
  X(Shared, Mode, mode, Mode::CWU, Defaulted)                                          \
  X(Shared, std::uint8_t, rx_attenuation, 0, Defaulted)                                \
  X(Shared, double, volume, 0.5, Defaulted)                                            \
  X(Shared, std::uint64_t, tune_step_idx, 4, Defaulted)                                \
  X(Shared, std::int32_t, filter_low, 100, Defaulted)                                  \
  X(Shared, std::int32_t, filter_high, 3000, Defaulted)                                \
  X(Shared, std::optional<FilterPreset>, filter, FilterPreset::F5, Defaulted)          \
  X(Shared, FilterSize, rx_filter_size, FilterSize::S2048, Defaulted)                  \
  X(Shared, FilterSize, tx_filter_size, FilterSize::S4096, Defaulted)                  \
  X(Shared, std::uint32_t, cw_pitch, 600, Defaulted)                                   \
  X(Shared, std::uint32_t, click_tune_offset, 1500, Defaulted)                         \
  X(Shared, std::int32_t, qrg_offset_hz, 0, Defaulted)                                 \
  X(Shared, bool, monitor_show_spectrum_window, false, Defaulted)                      \
  X(Shared, double, vox_threshold_db, -40.0, Defaulted)                                \
  TAMRIX_TX_SETTINGS(TAMRIX_SETTINGS_TX_KEY, X)                                        \
  TAMRIX_RX_SETTINGS(TAMRIX_SETTINGS_RX_KEY, X)                                        \
  X(Shared, bool, out_of_phase, false, Defaulted)                                      \
  X(Shared, DspProfile, dsp_profile, {}, Defaulted)                                    \
  X(Shared, std::uint32_t, sample_rate, 48000, Defaulted)                              \
  X(Shared, std::uint64_t, vfo_b_frequency, 7074000, Defaulted)                        \
  X(Shared, bool, split, false, Defaulted)                                             \
  X(Shared, bool, keyer_enabled, true, Defaulted)                                      \
  X(Shared, bool, keyer_practice, false, Defaulted)                                    \
  X(Shared, KeyerConfig, keyer_config, {}, Defaulted)                                  \
  X(FileOnly, CwReaderConfig, cw_reader_config, {}, Defaulted)                         \
  X(Shared, BandMemoryMap, band_memories_v2, {}, Defaulted)                            \
  X(Shared, std::optional<std::string>, current_band_id, {}, Defaulted)                \
  X(FileOnly, LegacyBandMemoryMap, band_memories, {}, ReadOnly)                        \
  X(FileOnly, std::optional<std::uint64_t>, current_band_index, {}, ReadOnly)          \
  X(FileOnly, std::optional<std::string>, audio_output_device, {}, Defaulted)          \
  X(FileOnly, std::optional<std::string>, audio_input_device, {}, Defaulted)           \
  X(FileOnly, bool, rigctl_enabled, false, Defaulted)                                  \
  X(FileOnly, std::uint16_t, rigctl_port, 4532, Defaulted)                             \
  X(FileOnly, std::string, rigctl_listen_address, "127.0.0.1", Defaulted)              \
  X(Shared, WaterfallPalette, waterfall_palette, WaterfallPalette::Classic, Defaulted) \
  X(Shared, UiTheme, ui_theme, UiTheme::System, Defaulted)                             \
  X(Shared, float, spectrum_smoothing, 0.25f, Defaulted)                               \
  X(Shared, float, spectrum_gamma, 1.0f, Defaulted)                                    \
  X(Shared, double, adc_gain_calibration_db, 0.0, Defaulted)                           \
  X(Shared, double, spectrum_swipe_slow_gain, 0.025, Defaulted)

#define TAMRIX_SETTINGS_IF_Shared(...) __VA_ARGS__
#define TAMRIX_SETTINGS_IF_FileOnly(...)
#define TAMRIX_SETTINGS_UNLESS_Shared(...)
#define TAMRIX_SETTINGS_UNLESS_FileOnly(...) __VA_ARGS__
#define TAMRIX_SETTINGS_SHARED_MEMBER(where, type, name, value, presence) \
  TAMRIX_SETTINGS_IF_##where(type name = value;)
#define TAMRIX_SETTINGS_FILE_ONLY_MEMBER(where, type, name, value, presence) \
  TAMRIX_SETTINGS_UNLESS_##where(type name = value;)

// The settings the stored record and the live state hold alike.
struct SharedSettings {
  TAMRIX_SETTINGS_KEYS(TAMRIX_SETTINGS_SHARED_MEMBER)
  friend bool operator==(const SharedSettings&, const SharedSettings&) = default;
};

// The receive settings between a receiver's state and the shared record, row by row.
void copy_rx_settings(const types::RxState& from, SharedSettings& to);
void copy_rx_settings(const SharedSettings& from, types::RxState& to);
// The transmitter's stored values between the transmit state and the shared record, row by row.
void copy_tx_settings(const types::TxState& from, SharedSettings& to);
void copy_tx_settings(const SharedSettings& from, types::TxState& to);

struct Settings : SharedSettings {
  TAMRIX_SETTINGS_KEYS(TAMRIX_SETTINGS_FILE_ONLY_MEMBER)

  // Every key at the default of the key table, no band memories, no legacy values.
  static Settings default_settings() { return {}; }
  // What absent keys read as: the table defaults except filter (none), leveler_enabled and
  // compressor_enabled (false), tune_power (128) and vfo_b_frequency (0).
  static Settings absent_values();

  static const json::RecordSpec& json_record();
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The tuning steps tune_step_idx indexes: labels and steps in hertz.
inline constexpr std::string_view kTuneSteps[] = {"1 Hz", "10 Hz", "100 Hz", "500 Hz", "1 kHz", "10 kHz", "100 kHz", "1 MHz"};
inline constexpr std::uint64_t kTuneStepHz[] = {1, 10, 100, 500, 1000, 10000, 100000, 1000000};
static_assert(std::size(kTuneSteps) == std::size(kTuneStepHz));

// The slow swipe gain's range, for its sliders, the loaded value and the spectrum's gestures.
inline constexpr double kSwipeSlowGainMin = 0.005;
inline constexpr double kSwipeSlowGainMax = 0.2;

}  // namespace tamrix::viewmodel

#undef TAMRIX_SETTINGS_IF_Shared
#undef TAMRIX_SETTINGS_IF_FileOnly
#undef TAMRIX_SETTINGS_UNLESS_Shared
#undef TAMRIX_SETTINGS_UNLESS_FileOnly
#undef TAMRIX_SETTINGS_SHARED_MEMBER
#undef TAMRIX_SETTINGS_FILE_ONLY_MEMBER

TAMRIX_DEBUG_FORMATTER(tamrix::viewmodel::Settings);
