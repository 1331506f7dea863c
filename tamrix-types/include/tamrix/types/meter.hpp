#pragma once
// Meter ballistics: the S-meter (fast attack, slow release, held peak), the transmit meters
// (peaks held 500 ms, published at most every 200 ms) and a window that counts rising
// threshold crossings. Time comes from the caller in milliseconds of a monotonic clock.
// Non-finite readings are skipped so one bad value cannot poison a meter for good.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tamrix::types {

struct MeterEventWindow {
  static constexpr std::size_t kSlots = 32;

  double window_ms = 5000.0;
  double threshold = -1.0;
  std::array<double, kSlots> times{};  // times of the most recent rising crossings
  std::size_t head = 0;                // next slot to write
  std::size_t count = 0;               // valid entries
  bool above = false;                  // previous reading at or above the threshold

  static MeterEventWindow make(double window_ms, double threshold) {
    MeterEventWindow w;
    w.window_ms = window_ms;
    w.threshold = threshold;
    return w;
  }
};

// Feeds one reading; returns the crossings inside the window.
std::uint32_t meter_event_window(MeterEventWindow& window, double level, double now_ms);

struct SMeterReading {
  double smoothed = 0.0;  // dBm
  double peak = 0.0;      // dBm
  double s_units = 0.0;
  double aux = 0.0;
  std::uint8_t zone = 0;  // 0 under S5, 1 S5..S9, 2 up to S9+20, 3 above
  friend bool operator==(const SMeterReading&, const SMeterReading&) = default;
};

// S-units and zone of a level in dBm.
double s_units_for(double dbm);
std::uint8_t s_zone_for(double dbm);

struct SMeter {
  std::optional<double> hold;  // time until which the peak is held
  double smoothed = 0.0;
  double peak = 0.0;
  double aux = 0.0;
  bool started = false;

  SMeterReading update(double dbm, double aux_value, double now_ms);
  // The reading of the current state.
  SMeterReading reading() const;
};

struct TxMeterReadings {
  double forward_w = 0.0;
  double reflected_w = 0.0;
  double swr = 0.0;
  double alc_db = 0.0;
  double alc_gr_db = 0.0;
  double mic_db = 0.0;
  double aux = 0.0;
  friend bool operator==(const TxMeterReadings&, const TxMeterReadings&) = default;
};

// Forward power below which SWR reads 1.0. The meter shows such power as "0.0W"; a coupler at
// rest reads a few tens of ADC counts (well under 0.01 W), and with reverse ≈ forward that noise
// alone would give the 0.95 clamp, SWR 39.
inline constexpr double kSwrMinForwardW = 0.05;

// SWR from forward and reflected power: 1.0 below kSwrMinForwardW, else 1 .. 99 with the
// reflection coefficient limited to 0.95.
double swr_from_powers(double forward_w, double reflected_w);

struct TxMeters {
  struct Held {
    std::optional<double> hold_until;
    double value = 0.0;
  };
  Held forward_w, reflected_w, mic_db, alc_db, alc_gr_db;
  double aux = 0.0;
  std::optional<double> last_publish_ms;
  TxMeterReadings published;

  // Returns the published readings (unchanged between publications).
  TxMeterReadings update(const TxMeterReadings& readings, double now_ms);
};

}  // namespace tamrix::types
