#pragma once
// The rigctl server's picture of the radio. The application writes it from radio events
// (`report`), the dispatcher after setting commands (`set_by_client`: the change it has just
// handed over, so that a query right after it reads the new value); both through the rules
// below, so they cannot disagree. Queries read it. The lock is only ever held while values are
// copied in or out, never across a suspension point, so a plain shared mutex serves.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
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
  bool selects_vfo_b = true;    // the open radio can make VFO B its receiving VFO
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

namespace detail {

// The values a client gave one field, oldest first, that the radio has not yet echoed. A report
// of an older one is an echo overtaken by a newer setting; a report of a value not listed is the
// radio's own (the operator, a clamp). A field whose values come back (PTT on, off, on) is
// `ordered`: the radio echoes it in the order it was set, so an echo also retires the settings
// before it. Frequencies are not: the radio reports them in more than one event, not always in
// order, and a value rarely comes back.
template <class T>
class Unechoed {
 public:
  explicit Unechoed(bool ordered = true) : ordered_(ordered) {}

  using Instant = std::chrono::steady_clock::time_point;
  // Long enough for the radio to echo; short enough that a lost echo cannot hold back a later
  // report for long.
  static constexpr std::chrono::seconds kLife{1};
  // A tracker's doppler steps over the life, and then some.
  static constexpr std::size_t kMost = 1024;

  void add(const T& value, Instant now) {
    forget_old(now);
    if (!items_.empty() && items_.back().first == value) {
      items_.back().second = now;
      return;
    }
    if (items_.size() == kMost) items_.pop_front();
    items_.emplace_back(value, now);
    echoed_ = false;
  }
  // True when `reported` is the echo of a setting older than the latest: the latest stays. The
  // echoed setting stays listed, as the radio may report one change in more than one event.
  bool overtaken(const T& reported, Instant now) {
    forget_old(now);
    if (!ordered_ && !items_.empty() && items_.back().first == reported) {
      // The latest is echoed; an older echo may still follow, and changes nothing.
      held_.reset();
      echoed_ = true;
      return false;
    }
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (!(it->first == reported)) continue;
      if (std::next(it) == items_.end()) {
        held_.reset();
        items_.clear();
        return false;
      }
      if (ordered_) items_.erase(items_.begin(), it);
      if (!echoed_) held_ = reported;
      return true;
    }
    items_.clear();
    held_.reset();
    echoed_ = false;
    return false;
  }
  // The last report held back, once the setting it seemed to echo has outlived its life: a radio
  // that refused a newer setting reports what it kept, and that is what it has.
  std::optional<T> due(Instant now) {
    forget_old(now);
    if (!held_) return std::nullopt;
    for (const auto& item : items_)
      if (item.first == *held_) return std::nullopt;
    return std::exchange(held_, std::nullopt);
  }

 private:
  void forget_old(Instant now) {
    while (!items_.empty() && now - items_.front().second >= kLife) items_.pop_front();
  }
  bool ordered_;
  bool echoed_ = false;  // the latest has come back
  std::deque<std::pair<T, Instant>> items_;
  std::optional<T> held_;
};

// What clients set and read back at once: frequencies, VFO, split, PTT, mode and filter. Every
// setting of a client notes all of them as it leaves them, changed or not: until the radio has
// acted on it, a report of any of them is from before.
struct PendingSettings {
  using Instant = Unechoed<bool>::Instant;
  Unechoed<std::uint64_t> vfo_a_hz{false}, vfo_b_hz{false};
  Unechoed<std::uint8_t> active_vfo;
  Unechoed<bool> split, ptt;
  Unechoed<types::Mode> rx_mode;
  Unechoed<std::pair<std::int32_t, std::int32_t>> filter{false};

  void note_client(const RigctlSnapshot& after, Instant now);
  // Puts back what an overtaken echo of the reported fields in `after` undid.
  void settle_report(const RigctlSnapshot& before, RigctlSnapshot& after, unsigned fields, Instant now);
  // Lets reports held back stand once they no longer look like echoes.
  void apply_due(RigctlSnapshot& s, Instant now);
};

}  // namespace detail

// The fields a radio report carries (`SharedSnapshot::report`).
enum ReportedField : unsigned {
  kReportsPtt = 1u << 0,
  kReportsRxFrequency = 1u << 1,  // the active VFO's frequency
  kReportsVfos = 1u << 2,         // both VFO frequencies, the active VFO and split
  kReportsMode = 1u << 3,         // the receive mode, with the filter fitted to it
  kReportsFilter = 1u << 4,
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
  using Instant = std::chrono::steady_clock::time_point;
  template <class F>
  auto write(F&& f, Instant now = std::chrono::steady_clock::now()) {
    return change(std::forward<F>(f), now, [&](const RigctlSnapshot&) {});
  }
  // What the radio reports of `fields` (ReportedField). A client may already have set a newer
  // value (the server answers before the radio has acted): an echo of an older setting leaves
  // the newer one, so a read-back right after a setting sees it.
  template <class F>
  auto report(unsigned fields, F&& f, Instant now = std::chrono::steady_clock::now()) {
    return change(std::forward<F>(f), now,
                  [&](const RigctlSnapshot& before) { pending_.settle_report(before, value_, fields, now); });
  }
  // The radio is gone: no echo of what clients set is on its way, and no report held back as
  // one may stand later.
  template <class F>
  auto radio_lost(F&& f, Instant now = std::chrono::steady_clock::now()) {
    return change(
        [&](RigctlSnapshot& s) {
          pending_ = detail::PendingSettings();
          return std::forward<F>(f)(s);
        },
        now, [](const RigctlSnapshot&) {});
  }
  // A client's setting: it stands until the radio has acted on it.
  template <class F>
  auto set_by_client(F&& f, Instant now = std::chrono::steady_clock::now()) {
    return change(std::forward<F>(f), now, [&](const RigctlSnapshot&) { pending_.note_client(value_, now); });
  }

 private:
  template <class F, class Then>
  auto change(F&& f, Instant now, Then&& then) {
    std::unique_lock lock(m_);
    const RigctlSnapshot before = value_;
    const auto settle = [&] {
      then(before);
      pending_.apply_due(value_, now);
    };
    if constexpr (std::is_void_v<decltype(std::forward<F>(f)(value_))>) {
      std::forward<F>(f)(value_);
      settle();
    } else {
      auto result = std::forward<F>(f)(value_);
      settle();
      return result;
    }
  }

  mutable std::shared_mutex m_;
  RigctlSnapshot value_;
  detail::PendingSettings pending_;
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
