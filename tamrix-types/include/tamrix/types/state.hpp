#pragma once
// The whole receive state of one receiver and the whole transmit state of a radio, each with
// an optional stamp of who emitted the change. The receive settings are rx_settings.hpp's rows.
#include <cstdint>
#include <optional>

#include "tamrix/base/json_record.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/rx_settings.hpp"
#include "tamrix/types/spectral.hpp"

namespace tamrix::types {

struct ChangeOrigin {
  std::uint64_t emitter = 0;
  std::uint64_t seq = 0;

  static const json::RecordSpec& json_record();
  friend bool operator==(const ChangeOrigin&, const ChangeOrigin&) = default;
};

struct RxState {
  std::uint64_t frequency = 0;  // Hz
  Mode mode = Mode::LSB;
  std::int32_t filter_low = 0;   // Hz, relative to the tuned frequency
  std::int32_t filter_high = 0;  // Hz, relative to the tuned frequency
#define TAMRIX_RX_STATE_MEMBER(c, kind, type, member, ...) type member{};
  TAMRIX_RX_SETTINGS(TAMRIX_RX_STATE_MEMBER, _)
#undef TAMRIX_RX_STATE_MEMBER
  bool squelch_enabled = false;
  double squelch_level = 0.0;  // fraction of full scale, 0 .. 1
  std::optional<FilterPreset> filter;  // none: a custom passband
  std::uint32_t cw_pitch = 0;           // Hz
  std::uint32_t click_tune_offset = 0;  // Hz
  std::optional<ChangeOrigin> origin;

  static const json::RecordSpec& json_record();
  friend bool operator==(const RxState&, const RxState&) = default;
};

// The squelch command's percentage as it lands in every receiver: level min(p, 100) / 100,
// on unless p is 0.
void apply_squelch_percent(RxState& state, std::uint8_t percent);

struct TxState {
  std::uint64_t frequency = 0;  // Hz
  Mode mode = Mode::LSB;
  std::uint8_t drive = 0;  // 0 .. 255
  double mic_gain_db = 0.0;
  bool mic_auto_gain = false;
  double tx_audio_gain_db = 0.0;
  bool ptt = false;
  bool vox_enabled = false;
  double vox_threshold = 0.0;  // dB
  std::uint32_t vox_delay_ms = 0;
  bool eq_enabled = false;
  double eq_low_db = 0.0;
  double eq_mid_db = 0.0;
  double eq_high_db = 0.0;
  bool leveler_enabled = false;
  double leveler_target_db = 0.0;  // dBFS
  double leveler_max_gain_db = 0.0;
  bool compressor_enabled = false;
  double compressor_threshold_db = 0.0;
  double compressor_ratio = 0.0;
  bool cessb_enabled = false;
  std::int32_t filter_low = 0;   // Hz, relative to the carrier
  std::int32_t filter_high = 0;  // Hz, relative to the carrier
  bool tune_enabled = false;
  std::uint8_t tune_power = 0;  // percent
  std::optional<Mode> original_mode;           // saved while TUNE is on
  std::optional<std::uint8_t> original_drive;  // saved while TUNE is on
  bool swr_protect_enabled = false;
  double swr_protect_threshold = 0.0;
  std::uint32_t swr_protect_dwell_ms = 0;
  std::uint32_t cw_rise_time_ms = 0;
  bool alc_enabled = false;
  double alc_max_level_db = 0.0;
  bool monitor_enabled = false;
  float monitor_volume_pct = 0.0f;
  CompressorMode compressor_mode = CompressorMode::Legacy;
  SpectralCompressorSettings spectral_compressor;
  std::optional<ChangeOrigin> origin;

  // Drive as percent of 255 (128 is about 50.2).
  double drive_percent() const noexcept { return drive / 255.0 * 100.0; }

  static const json::RecordSpec& json_record();
  friend bool operator==(const TxState&, const TxState&) = default;
};

}  // namespace tamrix::types

TAMRIX_DEBUG_FORMATTER(tamrix::types::ChangeOrigin);
TAMRIX_DEBUG_FORMATTER(tamrix::types::RxState);
TAMRIX_DEBUG_FORMATTER(tamrix::types::TxState);
