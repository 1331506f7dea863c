#pragma once
// The rigctl server's picture of the radio. The application writes it from radio events, the
// dispatcher after setting commands (the change it has just handed over, so that a query right
// after it reads the new value); both through the rules below, so they cannot disagree. Queries
// read it. The lock is only ever held while values
// are copied in or out, never across a suspension point, so a plain shared mutex serves.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "tamrix/types/enums.hpp"

namespace tamrix::rigctl {

struct RigctlSnapshot {
  std::optional<std::chrono::steady_clock::time_point> cw_busy_until;
  std::uint64_t frequency_hz = 7074000;
  std::uint64_t vfo_a_hz = 7074000;
  std::uint64_t vfo_b_hz = 7074000;
  double af_before_mute = 0.0;
  double rf_level = 1.0;
  double nb_level = 0.5;
  double comp_level = 0.5;
  std::uint64_t tuning_step_hz = 100;
  double signal_dbm = 0.0;
  double swr = 0.0;
  double alc = 0.0;
  double af_level = 0.0;
  double mic_gain_db = 0.0;
  double squelch_level = 0.0;
  std::int32_t passband_hz = 2700;
  std::int32_t rit_hz = 0;
  std::int32_t xit_hz = 0;
  float nr_level = 0.5f;
  float monitor_gain = 0.5f;
  std::int32_t filter_low_hz = 150;
  std::int32_t filter_high_hz = 2850;
  std::uint32_t cw_pitch_hz = 600;
  std::uint32_t click_tune_offset = 1500;  // where digital-mode passbands are centred
  bool ptt = false;
  std::uint8_t active_vfo = 0;  // 0 = VFO A, 1 = VFO B
  bool split = false;
  bool rit_on = false;
  bool xit_on = false;
  bool dual_watch = false;
  bool reverse = false;
  bool nb_on = false;
  bool nr_on = false;
  bool anf_on = false;
  bool comp_on = false;
  bool vox_on = false;
  bool mon_on = false;
  bool muted = false;
  bool locked = false;
  types::AgcMode agc_mode = types::AgcMode::Medium;
  types::Mode rx_mode = types::Mode::USB;
  types::Mode tx_mode = types::Mode::USB;
  std::uint8_t attenuation_db = 0;
  std::uint8_t rf_power = 0;
  std::uint8_t keyer_wpm = 18;
};

// The one snapshot the application and every client task share.
class SharedSnapshot {
 public:
  RigctlSnapshot read() const {
    std::shared_lock lock(m_);
    return value_;
  }
  // Runs `f` on the value under the read lock and returns its result.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(m_);
    return std::forward<F>(f)(static_cast<const RigctlSnapshot&>(value_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(m_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex m_;
  RigctlSnapshot value_;
};

// ---- how one change of the radio lands in the snapshot ----
// VFO 0 is A, 1 is B. The active VFO's frequency is also `frequency_hz`.
void on_vfo_frequency(RigctlSnapshot& s, std::uint8_t vfo, std::uint64_t hz);
// The receiver follows the active VFO.
void on_rx_frequency(RigctlSnapshot& s, std::uint64_t hz);
void on_active_vfo(RigctlSnapshot& s, std::uint8_t vfo);
void on_rx_filter(RigctlSnapshot& s, std::int32_t low, std::int32_t high);
// Hamlib's ALC level, 0..1, from the transmit meter's ALC level in dB full scale (the
// -200/-400 dB of silence or no reading give 0).
double alc_level_from_db(double db);
// The same from a CAT transceiver's ALC reading, which the radio passes on as 20 x the rig's own
// 0..1 meter.
double alc_level_from_cat(double twenty_times);

// Default (low, high) audio edges of a mode in Hz, shared with the application's snapshot upkeep.
std::pair<double, double> default_passband_hz(types::Mode mode);
// high − low of the default edges, 0 when negative, saturated to 32 bits.
std::int32_t default_passband_width(types::Mode mode);

}  // namespace tamrix::rigctl
