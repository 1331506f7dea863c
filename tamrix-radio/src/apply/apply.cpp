/*
 * Writes each command's values into the record the caller passes by reference and drives no
 * pipeline or link itself. What the caller needs for its next step comes back as the return value:
 * the receiver that was written, the number that was stored, or whether the value in force
 * changed. The preset functions are linked through the receiver's stored preset, which one sets
 * and the other reads again later. The two merges work from the opposite side: they take a whole
 * incoming state and put back the fields the current record must keep.
 */
#include "apply/apply.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tamrix/base/numeric.hpp"
#include "tamrix/types/filter.hpp"

namespace tamrix::radio::apply {

void on(std::span<types::RxState> receivers, const cmd::SetCwPitch& c) {
  for (types::RxState& r : receivers) r.cw_pitch = c.value;
}
void on(std::span<types::RxState> receivers, const cmd::SetClickTuneOffset& c) {
  for (types::RxState& r : receivers) r.click_tune_offset = c.value;
}
std::uint8_t on(std::span<types::RxState> receivers, const cmd::SetSquelch& c) {
  for (types::RxState& r : receivers) types::apply_squelch_percent(r, c.value);
  return std::min(c.value, cmd::SetSquelch::kMax);
}

// Both early returns come before the first write, so a null result means the receiver is
// unchanged. Storing the preset beside its edges is what lets follow_preset work them out again.
types::RxState* on(std::span<types::RxState> receivers, const cmd::SetRxFilterPreset& c) {
  if (c.rx >= receivers.size()) return nullptr;
  types::RxState& r = receivers[c.rx];
  const auto table = types::filter_presets_for_mode(r.mode, r.click_tune_offset);
  if (!table) return nullptr;
  const auto& entry = (*table)[c.filter];
  r.filter_low = entry.low;
  r.filter_high = entry.high;
  r.filter = c.filter;
  return &r;
}
types::RxState* on(std::span<types::RxState> receivers, const cmd::SetRxFilterCustom& c) {
  if (c.rx >= receivers.size()) return nullptr;
  types::RxState& r = receivers[c.rx];
  r.filter_low = c.low;
  r.filter_high = c.high;
  return &r;
}
// Storing a new click-tune offset or mode does not move the edges by itself; this must run
// afterwards, since the table depends on both. On false the edges stay as they were.
bool follow_preset(types::RxState& r) {
  if (!r.filter) return false;
  const auto table = types::filter_presets_for_mode(r.mode, r.click_tune_offset);
  if (!table) return false;
  const auto& entry = (*table)[*r.filter];
  r.filter_low = entry.low;
  r.filter_high = entry.high;
  return true;
}

void on(types::TxState& tx, const cmd::SetTxFilter& c) {
  tx.filter_low = c.low;
  tx.filter_high = c.high;
}
// The command carries dB; the state holds the level the detector compares against (the window
// and a rebuild read it so).
void on(types::TxState& tx, const cmd::SetVoxThreshold& c) { tx.vox_threshold = std::clamp(db_to_gain(c.value), 0.0, 1.0); }
void on(types::TxState& tx, const cmd::SetVoxHangMs& c) { tx.vox_delay_ms = c.value; }
void on(types::TxState& tx, const cmd::SetEqGains& c) {
  tx.eq_low_db = c.low_db;
  tx.eq_mid_db = c.mid_db;
  tx.eq_high_db = c.high_db;
}

// With TUNE on and KeepForTuneEnd, a command for 50 while the drive is 10 leaves drive at 10, puts
// 50 in original_drive and returns false, because the power on the air did not change.
bool on(types::TxState& tx, const cmd::SetTxDrive& c, UnderTune under_tune) {
  if (under_tune == UnderTune::KeepForTuneEnd && tx.tune_enabled) {
    tx.original_drive = c.value;
    return false;
  }
  const bool changed = tx.drive != c.value;
  tx.drive = c.value;
  return changed;
}

namespace {
template <class T>
void set_volume(T& volume, const cmd::SetVolume& c, double ceiling) {
  // Tested before the clamp, so that NaN never reaches the stored volume.
  if (std::isnan(c.value)) return;
  volume = static_cast<T>(clamp_total(c.value, c.kMin, ceiling));
}
}  // namespace

void on(double& volume, const cmd::SetVolume& c, double ceiling) { set_volume(volume, c, ceiling); }
void on(float& volume, const cmd::SetVolume& c, double ceiling) { set_volume(volume, c, ceiling); }
void on(std::int32_t& qrg_offset_hz, const cmd::SetQrgOffset& c) { qrg_offset_hz = c.value; }
void on(std::uint16_t& taps, const cmd::SetRxFilterSize& c) { taps = static_cast<std::uint16_t>(types::length(c.value)); }
void on(std::uint16_t& taps, const cmd::SetTxFilterSize& c) { taps = static_cast<std::uint16_t>(types::length(c.value)); }
void on(RadioState& state, const cmd::SetDualWatch& c) {
  // In any other profile a request to switch on stores false, which also clears a flag left on.
  state.vfo.dual_watch = c.value && std::holds_alternative<types::dsp_profile::Full>(state.dsp_profile.base());
}

std::uint8_t rf_gain_percent(const cmd::SetRfGain& c) { return std::min(c.value, c.kMax); }
void on(LinkOnlySettings& s, const cmd::SetRxAttenuation& c) { s.attenuation_db = c.value; }
std::uint8_t on(LinkOnlySettings& s, const cmd::SetRfGain& c) {
  // Integer arithmetic rounds down: 100 gives 60, 50 gives 30, 99 gives 59 and 1 gives 0. The
  // product is formed as int, so 100 * 60 does not overflow the byte.
  const auto lna = static_cast<std::uint8_t>(rf_gain_percent(c) * 60 / 100);
  s.lna_gain = lna;
  return lna;
}

types::RxState merge(types::RxState incoming, const types::RxState& current, RxKeep keep) {
  incoming.frequency = current.frequency;
  incoming.mode = current.mode;
  incoming.squelch_enabled = current.squelch_enabled;
  incoming.squelch_level = current.squelch_level;
  if (keep.clear_origin) incoming.origin.reset();
  return incoming;
}

types::TxState merge(types::TxState incoming, const types::TxState& current, TxKeep keep) {
  incoming.frequency = current.frequency;
  incoming.mode = current.mode;
  if (keep.keying) {
    incoming.ptt = current.ptt;
    incoming.tune_enabled = current.tune_enabled;
    incoming.original_mode = current.original_mode;
    incoming.original_drive = current.original_drive;
  }
  // Must follow the keying block, which would otherwise overwrite original_drive with the old
  // value. With TUNE on at drive 10 and an incoming drive of 60, original_drive becomes 60 and
  // drive stays 10. The current record decides whether TUNE is on, not the incoming state.
  if (keep.drive_under_tune && current.tune_enabled) {
    // TUNE holds the drive at its tune power; the state's drive is the operator's, which TUNE's
    // end brings back.
    incoming.original_drive = incoming.drive;
    incoming.drive = current.drive;
  }
  if (keep.audio_gain) incoming.tx_audio_gain_db = current.tx_audio_gain_db;
  if (keep.clear_origin) incoming.origin.reset();
  return incoming;
}

void on(VfoState& vfo, const cmd::SetActiveVfo& c) { vfo.active_vfo = c.value; }
void on(VfoState& vfo, const cmd::ToggleSplit& c) { vfo.split = c.value; }  // the state asked for
void on(VfoState& vfo, const cmd::VfoReverse& c) { vfo.reverse = c.value; }
// The active VFO is the source, so its own frequency does not move.
void on(VfoState& vfo, const cmd::VfoEqualize&) {
  if (vfo.active_vfo == types::Vfo::B)
    vfo.vfo_a_hz = vfo.vfo_b_hz;
  else
    vfo.vfo_b_hz = vfo.vfo_a_hz;
}
// Only the frequencies change places; the active VFO, split, RIT and XIT stay as they are.
void on(VfoState& vfo, const cmd::VfoSwap&) { std::swap(vfo.vfo_a_hz, vfo.vfo_b_hz); }
void on(VfoState& vfo, const cmd::SetRit& c) {
  vfo.rit_enabled = c.enabled;
  // The offset is stored even when RIT is being switched off, and limited in both directions, so
  // 12000 becomes 10000.
  vfo.rit_hz = std::clamp(c.offset_hz, -c.kMaxOffsetHz, c.kMaxOffsetHz);
}
void on(VfoState& vfo, const cmd::SetXit& c) {
  vfo.xit_enabled = c.enabled;
  vfo.xit_hz = std::clamp(c.offset_hz, -c.kMaxOffsetHz, c.kMaxOffsetHz);
}
void on(VfoState& vfo, const cmd::SetVfoAFrequency& c) { vfo.vfo_a_hz = c.value; }
void on(VfoState& vfo, const cmd::SetVfoBFrequency& c) { vfo.vfo_b_hz = c.value; }

}  // namespace tamrix::radio::apply
