#pragma once
// Reports that mean the same whether a radio on this computer sends them or a remote link
// decodes them from the wire: one struct each, so a link passes them to the window as they are.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tamrix/types/enums.hpp"
#include "tamrix/types/meter.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::types::report {

struct Ptt {
  bool on = false;
  friend bool operator==(const Ptt&, const Ptt&) = default;
};
struct Tune {
  bool on = false;
  friend bool operator==(const Tune&, const Tune&) = default;
};
struct SquelchLevel {
  std::uint8_t percent = 0;
  friend bool operator==(const SquelchLevel&, const SquelchLevel&) = default;
};
struct RxFrequency {
  std::uint64_t rx = 0;
  std::uint64_t hz = 0;
  friend bool operator==(const RxFrequency&, const RxFrequency&) = default;
};
struct RxMode {
  std::uint64_t rx = 0;
  Mode mode{};
  friend bool operator==(const RxMode&, const RxMode&) = default;
};
struct RxFilter {
  std::uint64_t rx = 0;
  std::int32_t low_hz = 0;
  std::int32_t high_hz = 0;
  friend bool operator==(const RxFilter&, const RxFilter&) = default;
};
struct RxMeter {
  double dbm = 0.0;
  double scale = 0.0;
  double agc_gain_db = 0.0;
  friend bool operator==(const RxMeter&, const RxMeter&) = default;
};
struct TxMeters {
  TxMeterReadings readings;
  friend bool operator==(const TxMeters&, const TxMeters&) = default;
};
struct DspLoad {
  double rx = 0.0;
  double tx = 0.0;
  friend bool operator==(const DspLoad&, const DspLoad&) = default;
};
struct RxState {
  std::optional<ChangeOrigin> origin;
  types::RxState state;
  friend bool operator==(const RxState&, const RxState&) = default;
};
// Its state's origin field carries the change's origin.
struct TxState {
  types::TxState state;
  friend bool operator==(const TxState&, const TxState&) = default;
};
struct SwrTrip {
  double swr = 0.0;
  double threshold = 0.0;
  friend bool operator==(const SwrTrip&, const SwrTrip&) = default;
};
struct SampleRates {
  std::vector<std::uint32_t> rates;
  friend bool operator==(const SampleRates&, const SampleRates&) = default;
};
// Where the radio may only receive: (low, high) Hz, both inclusive.
struct RxOnlyBands {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bands;
  friend bool operator==(const RxOnlyBands&, const RxOnlyBands&) = default;
};
// A remote session's state report 12, passed on unread: its two values; the two wide values
// are carried for the event's shape and no sender fills them.
struct SessionValues {
  std::uint32_t report_first = 0, report_second = 0;
  std::uint64_t reserved_first = 0, reserved_second = 0;
  friend bool operator==(const SessionValues&, const SessionValues&) = default;
};

}  // namespace tamrix::types::report
