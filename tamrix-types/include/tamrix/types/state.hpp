#pragma once
// The whole receive state of one receiver and the whole transmit state of a radio, each with
// an optional stamp of who emitted the change. The receive settings are rx_settings.hpp's rows,
// the transmitter's stored values tx_settings.hpp's.
#include <cstdint>
#include <optional>

#include "tamrix/base/json_record.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/rx_settings.hpp"
#include "tamrix/types/spectral.hpp"
#include "tamrix/types/tx_settings.hpp"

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
  bool ptt = false;
  double vox_threshold = 0.0;  // dB
  bool tune_enabled = false;
  std::optional<Mode> original_mode;           // saved while TUNE is on
  std::optional<std::uint8_t> original_drive;  // saved while TUNE is on
#define TAMRIX_TX_STATE_MEMBER(c, kind, type, member, ...) type member{};
  TAMRIX_TX_SETTINGS(TAMRIX_TX_STATE_MEMBER, _)
#undef TAMRIX_TX_STATE_MEMBER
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
