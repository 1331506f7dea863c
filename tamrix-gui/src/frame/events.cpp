// Radio events in the window: the rigctld mirror, the display record and the window's own
// state. The radio-event step of App::update runs the three (and the digital-mode bypass) per
// event.
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/gui/keys.hpp"
#include "tamrix/gui/panadapter_record.hpp"
#include "tamrix/gui/recorder.hpp"
#include "tamrix/gui/remote_frame.hpp"
#include "tamrix/gui/rigctl_record.hpp"
#include "tamrix/gui/session_record.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/gui/window_queues.hpp"
#include "tamrix/ui/tune_mic.hpp"
#include "tamrix/radio/traditional.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/types/rx_settings.hpp"
#include "tamrix/types/mode_traits.hpp"
#include "tamrix/ui/controls/snapshot.hpp"
#include "tamrix/viewmodel/display_text.hpp"

namespace tamrix::gui::frame {

namespace {

constexpr const char* kTarget = "tamrix_gui::app";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
void set_if_changed(T& field, const T& value) {
  if (!(field == value)) field = value;
}

std::uint64_t active_frequency(const radio::VfoState& v) {
  return v.active_vfo == types::Vfo::B ? v.vfo_b_hz : v.vfo_a_hz;
}

std::vector<types::ModeWidths> filter_widths_of(const std::vector<std::vector<std::uint8_t>>& records) {
  std::vector<types::ModeWidths> out;
  for (const radio::ModeWidthTable& t : radio::width_tables_from_records(records)) {
    const auto mode = static_cast<types::Mode>(t.mode);
    if (!types::is_known_mode(mode)) continue;
    types::ModeWidths w{mode, {}};
    w.widths.reserve(t.widths.size());
    for (std::uint32_t hz : t.widths) w.widths.push_back(saturating_cast<std::int32_t>(hz));
    out.push_back(std::move(w));
  }
  return out;
}

// The preset that the edges are, or none for edges of no preset: a radio (or rigctld through it)
// that sets a width of its own leaves no preset selected. Kept is the chosen preset while its
// edges still hold, since two presets may share theirs.
std::optional<types::FilterPreset> preset_of_edges(types::Mode mode, std::uint32_t click_tune_offset,
                                                   std::int32_t low, std::int32_t high,
                                                   std::optional<types::FilterPreset> chosen) {
  const std::optional<types::FilterPresetTable> table = types::filter_presets_for_mode(mode, click_tune_offset);
  if (!table) return std::nullopt;
  auto holds = [&](types::FilterPreset p) { return (*table)[p].low == low && (*table)[p].high == high; };
  if (chosen && holds(*chosen)) return chosen;
  for (std::size_t i = 0; i < table->entries.size(); ++i)
    if (holds(static_cast<types::FilterPreset>(i))) return static_cast<types::FilterPreset>(i);
  return std::nullopt;
}

void follow_filter_edges(viewmodel::ViewState& v) {
  // A radio with widths of its own shows those, not the presets.
  if (!types::widths_for_mode(v.radio_filter_widths, v.mode).empty()) return;
  v.filter = preset_of_edges(v.mode, v.click_tune_offset, v.filter_low, v.filter_high, v.filter);
}

void copy_into_view(const types::RxState& rx, viewmodel::ViewState& v) {
  v.mode = rx.mode;
  v.filter_low = rx.filter_low;
  v.filter_high = rx.filter_high;
  viewmodel::copy_rx_settings(rx, v);
  // The view keeps the squelch as a percentage, 0 meaning off.
  v.squelch_pct = rx.squelch_enabled
                      ? static_cast<std::uint8_t>(std::lround(clamp_total(rx.squelch_level, 0.0, 1.0) * 100.0))
                      : std::uint8_t{0};
  v.filter = rx.filter;
  v.cw_pitch = rx.cw_pitch;
  v.click_tune_offset = rx.click_tune_offset;
  follow_filter_edges(v);
}

// Frequency, mode, PTT and TUNE have events of their own; the saved TUNE values are the radio's.
void copy_into_view(const types::TxState& tx, viewmodel::ViewState& v) {
  viewmodel::copy_tx_settings(tx, v);
  v.tx_audio_gain_db = tx.tx_audio_gain_db;
  v.vox_threshold_db = gain_to_db(std::max(tx.vox_threshold, 1e-6));
}

// An echo of an older change of this window's own.
bool is_stale_echo(const std::optional<types::ChangeOrigin>& origin, std::uint64_t emitter, std::uint64_t last_seq) {
  return origin && origin->emitter == emitter && origin->seq < last_seq;
}

// How long a whole state sent may go unseen before the radio's reports count again as what it
// holds: beyond the radio's second of holding a state back, for a radio that takes the state
// without showing it (an echo lost with a full queue).
constexpr std::chrono::milliseconds kInFlightWait{2000};

// Own echo of the last state sent: the radio has applied it.
bool is_own_echo(const std::optional<types::ChangeOrigin>& origin, std::uint64_t emitter, std::uint64_t last_seq) {
  return origin && origin->emitter == emitter && origin->seq == last_seq;
}

// A report as it stands beside the state sent and not yet seen on the radio: a field still on
// its way that the report shows at its old value keeps the value sent. A field the report shows
// changed (as sent, or to a value of the radio's own) is the radio's from now on.
template <class State>
State beside_state_in_flight(const State& reported, bool own_echo, std::optional<StateSync::InFlight<State>>& in_flight,
                             Instant now, bool (*same)(const State&, const State&)) {
  if (!in_flight) return reported;
  if (own_echo || now - in_flight->sent_at > kInFlightWait) {
    in_flight.reset();
    return reported;
  }
  const State before = in_flight->before;
  json::keep_changed_fields(in_flight->sent, reported, before);
  json::keep_changed_fields(in_flight->before, reported, before);
  if (same(in_flight->sent, in_flight->before)) {
    in_flight.reset();
    return reported;
  }
  State out = reported;
  json::keep_changed_fields(out, in_flight->sent, in_flight->before);
  in_flight->held = reported;
  return out;
}

// A radio's report of a whole receive or transmit state (`part` of the controls' snapshot) into
// the view. The radio may have made it before it took the operator's change, whose command is
// still on its way: the fields changed since the last whole state stay as the operator set them
// (else the next whole state would carry the undone value to the radio), the rest follow the
// report, and the change still goes out. Otherwise what the radio holds now is what the window
// would send: no echo goes back.
template <class State>
void take_reported_state(const State& reported, std::optional<State>& last, State types::ModeChangeState::*part,
                         bool (*same)(const State&, const State&), viewmodel::ViewState& v) {
  const State local = ui::controls::control_snapshot(v).*part;
  if (last && !same(local, *last)) {
    State kept = reported;
    json::keep_changed_fields(kept, local, *last);
    copy_into_view(kept, v);
    // What the view took from the report is the radio's, not the operator's change: the next
    // report must not find it changed (a transmit passband would stay on the sideband it left).
    State radio = reported;
    json::keep_changed_fields(radio, *last, local);
    last = radio;
    return;
  }
  copy_into_view(reported, v);
  last = ui::controls::control_snapshot(v).*part;
}

// A network or local radio reconnects by itself and stays controllable through its queue; only
// a remote session's command task is gone with the link.
void on_disconnected(SessionRecord& session, PanadapterRecord& panadapter, bool start_failed) {
  if (std::holds_alternative<RemoteConnection>(session.connection)) session.radio_tx.reset();
  panadapter.clear_history();
  {
    std::lock_guard lock(session.phase->lock);
    session.phase->value = kSessionPhaseIdle;
  }
  if (start_failed) {
    // The failed start's own text stays.
  } else if (!session.pending_connect.operator_disconnected && session.pending_connect.target) {
    // A remote session that is to reconnect shows no banner.
  } else if (session.disconnect_requested) {
    // The operator's own Disconnect answered: a status, not an error.
    session.status_text.reset();
    session.status_notice = "Disconnected";
  } else {
    session.status_text = "Disconnected";
  }
}

// The transmit state carries the one mode of the view, which only the receive reports bring;
// a whole transmit state never sets it. A mode taken from the radio that still counted as a
// change would send the transmit state for it, passband and all: a passband reported before
// the radio took the operator's mode would go back to the radio under that mode.
void settle_reported_mode(StateSync& sync, const viewmodel::ViewState& v) {
  if (sync.last_tx) sync.last_tx->mode = v.mode;
  if (auto& held = sync.tx_in_flight) {
    held->sent.mode = held->before.mode = v.mode;
    if (same_tx_state(held->sent, held->before)) held.reset();
  }
}

// A mode or passband the radio reports is what it holds: the state synchronisation must not
// send it back as if it were the window's change (a report from before the opening push, late,
// would otherwise return the radio to it, the tuned frequency with it).
// The same for a whole state still on its way: these fields are no longer held against the
// radio's reports (a later report that shows them at the value before the state would otherwise
// put the sent passband back, though the radio has since left it).
void settle_reported_rx(StateSync& sync, const viewmodel::ViewState& v) {
  settle_reported_mode(sync, v);
  const types::RxState now = ui::controls::control_snapshot(v).rx;
  auto settle = [&](types::RxState& s) {
    s.mode = now.mode;
    s.filter_low = now.filter_low;
    s.filter_high = now.filter_high;
    s.filter = now.filter;  // the preset the reported edges select
  };
  if (auto& held = sync.rx_in_flight) {
    settle(held->sent);
    settle(held->before);
    if (same_rx_state(held->sent, held->before)) held.reset();
  }
  if (sync.last_rx) settle(*sync.last_rx);
}

// ---- a proxy's reports, held to the window's own ranges ----

using Held = std::vector<std::string_view>;

// A non-finite number is dropped: the window keeps what it has.
template <class V>
void hold_finite(V& value, const V& kept, std::string_view name, Held& out) {
  if constexpr (std::is_floating_point_v<V>) {
    if (!std::isfinite(value)) {
      value = kept;
      out.push_back(name);
    }
  }
}

// Within the range its command carries (the one the local appliers hold to).
template <class V>
void hold_range(V& value, V lo, V hi, std::string_view name, Held& out) {
  if (value < lo || value > hi) {
    value = clamp_total(value, lo, hi);
    out.push_back(name);
  }
}

template <class C, class V>
void hold_to(V& value, const V& kept, std::string_view name, Held& out) {
  hold_finite(value, kept, name, out);
  if constexpr (requires { C::kMin; C::kMax; }) hold_range(value, static_cast<V>(C::kMin), static_cast<V>(C::kMax), name, out);
}

Held hold_rx_report(types::RxState& rx, const types::RxState& kept) {
  Held out;
#define TAMRIX_HOLD_RX_FINITE(c, kind, type, member, ...) hold_finite(rx.member, kept.member, #member, out);
  TAMRIX_RX_SETTINGS(TAMRIX_HOLD_RX_FINITE, _)
#undef TAMRIX_HOLD_RX_FINITE
#define TAMRIX_HOLD_RX_RANGE(c, kind, type, member, key, stored, start, presence, command, ...) \
  TAMRIX_ROW_IF_##kind(hold_to<types::cmd::command>(rx.member, kept.member, #member, out);)
  TAMRIX_RX_SETTINGS(TAMRIX_HOLD_RX_RANGE, _)
#undef TAMRIX_HOLD_RX_RANGE
  hold_finite(rx.squelch_level, kept.squelch_level, "squelch_level", out);
  hold_range(rx.squelch_level, 0.0, 1.0, "squelch_level", out);
  hold_to<types::cmd::SetCwPitch>(rx.cw_pitch, kept.cw_pitch, "cw_pitch", out);
  return out;
}

Held hold_tx_report(types::TxState& tx, const types::TxState& kept) {
  namespace c = types::cmd;
  Held out;
  hold_to<c::SetMicGain>(tx.mic_gain_db, kept.mic_gain_db, "mic_gain_db", out);
  hold_to<c::SetTxAudioGain>(tx.tx_audio_gain_db, kept.tx_audio_gain_db, "tx_audio_gain_db", out);
  // Linear here; the command's range is in dB.
  hold_finite(tx.vox_threshold, kept.vox_threshold, "vox_threshold", out);
  hold_range(tx.vox_threshold, db_to_gain(c::SetVoxThreshold::kMin),
             db_to_gain(c::SetVoxThreshold::kMax), "vox_threshold", out);
  hold_to<c::SetEqGains>(tx.eq_low_db, kept.eq_low_db, "eq_low_db", out);
  hold_to<c::SetEqGains>(tx.eq_mid_db, kept.eq_mid_db, "eq_mid_db", out);
  hold_to<c::SetEqGains>(tx.eq_high_db, kept.eq_high_db, "eq_high_db", out);
  hold_to<c::SetLevelerTarget>(tx.leveler_target_db, kept.leveler_target_db, "leveler_target_db", out);
  hold_to<c::SetLevelerMaxGain>(tx.leveler_max_gain_db, kept.leveler_max_gain_db, "leveler_max_gain_db", out);
  hold_to<c::SetCompressorThreshold>(tx.compressor_threshold_db, kept.compressor_threshold_db, "compressor_threshold_db",
                                     out);
  hold_to<c::SetCompressorRatio>(tx.compressor_ratio, kept.compressor_ratio, "compressor_ratio", out);
  hold_to<c::SetTunePower>(tx.tune_power, kept.tune_power, "tune_power", out);
  hold_to<c::SetSwrProtectionThreshold>(tx.swr_protect_threshold, kept.swr_protect_threshold, "swr_protect_threshold", out);
  hold_to<c::SetSwrProtectionDwellMs>(tx.swr_protect_dwell_ms, kept.swr_protect_dwell_ms, "swr_protect_dwell_ms", out);
  hold_to<c::SetAlcMaxLevel>(tx.alc_max_level_db, kept.alc_max_level_db, "alc_max_level_db", out);
  hold_to<c::SetMonitorVolume>(tx.monitor_volume_pct, kept.monitor_volume_pct, "monitor_volume_pct", out);
  hold_range(tx.filter_low, c::SetTxFilter::kMinEdgeHz, c::SetTxFilter::kMaxEdgeHz, "filter_low", out);
  hold_range(tx.filter_high, c::SetTxFilter::kMinEdgeHz, c::SetTxFilter::kMaxEdgeHz, "filter_high", out);
  types::SpectralCompressorSettings& sc = tx.spectral_compressor;
  bool finite = std::isfinite(sc.pre_gain_db) && std::isfinite(sc.post_gain_db);
  for (const types::SpectralAnchor& a : sc.anchors)
    finite = finite && std::isfinite(a.frequency_hz) && std::isfinite(a.comp_gain_db) && std::isfinite(a.eq_gain_db);
  if (!finite) {
    sc = kept.spectral_compressor;
    out.push_back("spectral_compressor");
  }
  return out;
}

// Holds one remote report in place; one log line names what was out.
void hold_remote_report(radio::RadioEvent& event, const viewmodel::ViewState& v) {
  auto& e = static_cast<radio::RadioEventBase&>(event);
  Held out;
  std::string_view what;
  if (auto* rx = std::get_if<radio::ev::RxState>(&e)) {
    out = hold_rx_report(rx->state, ui::controls::control_snapshot(v).rx);
    what = "receive state";
  } else if (auto* tx = std::get_if<radio::ev::TxState>(&e)) {
    out = hold_tx_report(tx->state, ui::controls::control_snapshot(v).tx);
    what = "transmit state";
  } else if (auto* vfo = std::get_if<radio::ev::VfoChanged>(&e)) {
    constexpr std::int32_t m = types::cmd::SetRit::kMaxOffsetHz;
    hold_range(vfo->vfo.rit_hz, -m, m, "rit_hz", out);
    hold_range(vfo->vfo.xit_hz, -types::cmd::SetXit::kMaxOffsetHz, types::cmd::SetXit::kMaxOffsetHz, "xit_hz", out);
    what = "VFO report";
  } else if (auto* sq = std::get_if<radio::ev::SquelchLevel>(&e)) {
    hold_range(sq->percent, types::cmd::SetSquelch::kMin, types::cmd::SetSquelch::kMax, "squelch", out);
    what = "squelch report";
  } else if (auto* rf = std::get_if<radio::ev::RfGain>(&e)) {
    hold_range(rf->percent, types::cmd::SetRfGain::kMin, types::cmd::SetRfGain::kMax, "rf_gain", out);
    what = "RF gain report";
  } else if (auto* tp = std::get_if<radio::ev::TunePower>(&e)) {
    hold_range(tp->percent, types::cmd::SetTunePower::kMin, types::cmd::SetTunePower::kMax, "tune_power", out);
    what = "tune power report";
  }
  if (!out.empty()) TAMRIX_WARN(kTarget, "the proxy's {} had values out of range, held: {}", what, fmt::join(out, ", "));
}

}  // namespace

radio::Capabilities default_capability_block() {
  radio::Capabilities c;
  c.mode_mask = 0xFFFF;
  radio::CapabilityFlags& f = c.flags;
  f.has_split = f.has_vfo_b = f.has_rit = f.has_xit = f.has_dual_watch = true;
  f.has_attenuator = f.has_coupler = f.has_reflected = f.has_squelch = true;
  return c;
}

void mirror_into_rig_state(RigctlRecord& rig, const radio::RadioEvent& event, bool cat_meters) {
  if (!rig.rig_state) return;
  rigctl::SharedSnapshot& shared = *rig.rig_state;
  using rigctl::RigctlSnapshot;
  // What a client sets and reads back at once lands as a report, so the radio's echo of an
  // overtaken setting cannot undo a newer one.
  std::visit(Overloaded{
                 [&](const radio::ev::Ptt& e) {
                   shared.report(rigctl::kReportsPtt, [&](RigctlSnapshot& s) { s.ptt = e.on; });
                 },
                 // A lost radio is not transmitting: a client polling `t` must not see it keyed
                 // until it is found again and keyed anew. The rest stays as last reported.
                 [&](const radio::ev::Disconnected&) {
                   shared.radio_lost([](RigctlSnapshot& s) { s.ptt = false; });
                 },
                 [&](const radio::ev::RxFrequency& e) {
                   if (e.rx != 0) return;
                   // The receiver follows the active VFO: with B active it is B that moved.
                   shared.report(rigctl::kReportsRxFrequency,
                                 [&](RigctlSnapshot& s) { rigctl::on_rx_frequency(s, e.hz); });
                 },
                 [&](const radio::ev::RxMode& e) {
                   if (e.rx != 0) return;
                   // Edges that fit the new mode stay, as the window keeps them; a radio that
                   // sets its own filter reports it next.
                   shared.report(rigctl::kReportsMode, [&](RigctlSnapshot& s) {
                     s.rx_mode = e.mode;
                     s.tx_mode = e.mode;
                     std::int32_t low = s.filter_low_hz, high = s.filter_high_hz;
                     types::conform_filter_edges(e.mode, low, high);
                     rigctl::on_rx_filter(s, low, high);
                   });
                 },
                 [&](const radio::ev::RxFilter& e) {
                   if (e.rx != 0) return;
                   shared.report(rigctl::kReportsFilter,
                                 [&](RigctlSnapshot& s) { rigctl::on_rx_filter(s, e.low_hz, e.high_hz); });
                 },
                 [&](const radio::ev::RxMeter& e) { shared.write([&](RigctlSnapshot& s) { s.signal_dbm = e.dbm; }); },
                 [&](const radio::ev::TxMeters& e) {
                   shared.write([&](RigctlSnapshot& s) {
                     s.swr = e.readings.swr;
                     s.alc = cat_meters ? rigctl::alc_level_from_cat(e.readings.alc_db)
                                        : rigctl::alc_level_from_db(e.readings.alc_db);
                   });
                 },
                 [&](const radio::ev::VfoChanged& e) {
                   const radio::VfoState& v = e.vfo;
                   shared.report(rigctl::kReportsVfos, [&](RigctlSnapshot& s) {
                     s.vfo_a_hz = v.vfo_a_hz;
                     s.vfo_b_hz = v.vfo_b_hz;
                     rigctl::on_active_vfo(s, v.active_vfo == types::Vfo::B ? 1 : 0);
                     s.split = v.split;
                     s.rit_on = v.rit_enabled;
                     s.rit_hz = v.rit_hz;
                     s.xit_on = v.xit_enabled;
                     s.xit_hz = v.xit_hz;
                     s.dual_watch = v.dual_watch;
                     s.reverse = v.reverse;
                   });
                 },
                 [&](const radio::ev::Capabilities& e) {
                   shared.write([&](RigctlSnapshot& s) { s.selects_vfo_b = e.caps.selects_vfo_b; });
                 },
                 [&](const radio::ev::RxState& e) {
                   const types::RxState& rx = e.state;
                   shared.write([&](RigctlSnapshot& s) {
                     s.nb_on = rx.nb_enabled;
                     s.nb_level = rx.nb_threshold;
                     s.anf_on = rx.anf_enabled;
                     s.nr_on = rx.nr_mode != types::NrMode::Off;
                     s.nr_level = rx.nr_strength;
                     s.agc_mode = rx.agc_mode;
                     s.click_tune_offset = rx.click_tune_offset;
                   });
                 },
                 [&](const radio::ev::TxState& e) {
                   const types::TxState& tx = e.state;
                   shared.write([&](RigctlSnapshot& s) {
                     s.comp_on = tx.compressor_enabled;
                     s.vox_on = tx.vox_enabled;
                     s.mon_on = tx.monitor_enabled;
                     s.mic_gain_db = tx.mic_gain_db;
                     s.rf_power = tx.drive;
                   });
                 },
                 [](const auto&) {},
             },
             static_cast<const radio::RadioEventBase&>(event));
}

void take_rigctl_settings(RigctlRecord& rigctl, viewmodel::ViewState& view) {
  if (!rigctl.shown.valid()) return;
  while (auto r = rigctl.shown.try_recv()) {
    const types::RadioCommand c = std::move(r).value();
    if (const auto* volume = c.get_if<types::cmd::SetVolume>()) {
      // The radio holds the level to the same range and ignores a NaN.
      if (!std::isnan(volume->value))
        view.volume = clamp_total(volume->value, types::cmd::SetVolume::kMin, types::cmd::SetVolume::kMax);
    } else if (const auto* wpm = c.get_if<types::cmd::SetKeyerSpeed>()) {
      view.keyer_config.speed_wpm =
          clamp_total(wpm->value, types::cmd::SetKeyerSpeed::kMin, types::cmd::SetKeyerSpeed::kMax);
    }
  }
}

void publish_window_levels(RigctlRecord& rigctl, const viewmodel::ViewState& view) {
  if (!rigctl.rig_state) return;
  const WindowLevels now{view.volume, view.keyer_config.speed_wpm};
  const std::optional<WindowLevels> before = std::exchange(rigctl.published, now);
  // Only what the window changed: a level a client set (MUTE) stays until the window moves it.
  const bool volume = !before || before->volume != now.volume;
  const bool wpm = !before || before->keyer_wpm != now.keyer_wpm;
  if (!volume && !wpm) return;
  rigctl.rig_state->write([&](rigctl::RigctlSnapshot& s) {
    if (volume) s.af_level = now.volume;
    if (wpm) s.keyer_wpm = now.keyer_wpm;
  });
}

void forget_radio_reports(DisplayRecord& d) {
  set_if_changed(d.ptt, false);
  set_if_changed(d.capabilities, default_capability_block());
  d.filter_widths.clear();
  d.sample_rates.clear();
  d.rx_only_bands.clear();
}

void update_display_record(DisplayRecord& d, const radio::RadioEvent& event) {
  std::visit(Overloaded{
                 [&](const radio::ev::Disconnected&) { forget_radio_reports(d); },
                 [&](const radio::ev::Ptt& e) { set_if_changed(d.ptt, e.on); },
                 [&](const radio::ev::RfGain& e) { set_if_changed(d.rf_gain_pct, e.percent); },
                 [&](const radio::ev::SquelchLevel& e) { set_if_changed(d.squelch_level, e.percent); },
                 [&](const radio::ev::RxFrequency& e) {
                   if (e.rx != 0) return;
                   set_if_changed(d.vfo.vfo_a_hz, e.hz);
                   // With split on and B active the receiver listens on B.
                   if (!(d.vfo.split && d.vfo.active_vfo == types::Vfo::B)) set_if_changed(d.rx_frequency, e.hz);
                 },
                 [&](const radio::ev::RxMode& e) {
                   if (e.rx == 0) set_if_changed(d.rx_mode, e.mode);
                 },
                 [&](const radio::ev::VfoChanged& e) {
                   const std::uint64_t before = active_frequency(d.vfo);
                   const std::uint64_t after = active_frequency(e.vfo);
                   set_if_changed(d.vfo, e.vfo);
                   if (after != before) set_if_changed(d.rx_frequency, after);
                 },
                 [&](const radio::ev::Capabilities& e) { set_if_changed(d.capabilities, e.caps); },
                 [&](const radio::ev::ModelRecords& e) { set_if_changed(d.filter_widths, filter_widths_of(e.records)); },
                 [&](const radio::ev::SampleRates& e) { set_if_changed(d.sample_rates, e.rates); },
                 [&](const radio::ev::RxOnlyBands& e) { set_if_changed(d.rx_only_bands, e.bands); },
                 [](const auto&) {},
             },
             static_cast<const radio::RadioEventBase&>(event));
}

void apply_event(EventRecords r, const radio::RadioEvent& event) {
  viewmodel::ViewState& v = r.settings.view;
  FrameState& f = r.frame;
  std::visit(
      Overloaded{
          [&](const radio::ev::Disconnected&) {
            r.session.radio_lost = false;  // no longer looked for
            if (std::holds_alternative<RemoteConnection>(r.session.connection)) {
              // The transmitter behind the link is released by the session's close; the window
              // must not go on showing it keyed.
              v.ptt = false;
              v.tune_enabled = false;
            }
            const bool start_failed = remote_link_lost(r.session, r.rigctl, r.runtime, f.now(), r.repaint);
            on_disconnected(r.session, r.panadapter, start_failed);
            // "Sending…" or "Stop M1" would otherwise stay lit over the next radio's session.
            on_radio_disconnected(r.recorder_frame);
          },
          [&](const radio::ev::Connected&) {
            r.session.disconnect_requested = false;
            r.session.status_notice.reset();
          },
          [&](const radio::ev::Ptt& e) {
            v.ptt = e.on;
            if (!e.on) r.panadapter.clear_history();  // no transmit peaks left in the receive trace
          },
          [&](const radio::ev::Tune& e) { v.tune_enabled = e.on; },
          [&](const radio::ev::TunePower& e) { v.tune_power = e.percent; },
          [&](const radio::ev::RxFrequency& e) {
            if (e.rx == 0) v.frequency = e.hz;
          },
          [&](const radio::ev::RxMode& e) {
            if (e.rx != 0) return;
            types::conform_filter_edges(e.mode, v.filter_low, v.filter_high);
            v.mode = e.mode;
            follow_filter_edges(v);
            settle_reported_rx(f.sync, v);
          },
          [&](const radio::ev::RxFilter& e) {
            if (e.rx != 0) return;
            v.filter_low = e.low_hz;
            v.filter_high = e.high_hz;
            follow_filter_edges(v);
            settle_reported_rx(f.sync, v);
          },
          [&](const radio::ev::DspLoad& e) { r.session.status->update([&](RadioStatus& s) { s.dsp_load = e; }); },
          [&](const radio::ev::VfoChanged& e) {
            const radio::VfoState& b = e.vfo;
            v.frequency = b.vfo_a_hz;
            v.vfo_b_frequency = b.vfo_b_hz;
            v.vfo_b_active = b.active_vfo == types::Vfo::B;
            v.split = b.split;
            v.rit_enabled = b.rit_enabled;
            v.xit_enabled = b.xit_enabled;
            v.reverse = b.reverse;
            v.dual_watch = b.dual_watch;
            v.rit_offset_hz = b.rit_hz;
            v.xit_offset_hz = b.xit_hz;
          },
          [&](const radio::ev::RxState& e) {
            if (is_stale_echo(e.origin, r.emitter_id, f.sync.last_rx_seq)) return;
            const types::RxState reported =
                beside_state_in_flight(e.state, is_own_echo(e.origin, r.emitter_id, f.sync.last_rx_seq),
                                       f.sync.rx_in_flight, f.now(), same_rx_state);
            take_reported_state(reported, f.sync.last_rx, &types::ModeChangeState::rx, same_rx_state, v);
            if (v.mode == e.state.mode) settle_reported_mode(f.sync, v);
          },
          [&](const radio::ev::TxState& e) {
            if (is_stale_echo(e.state.origin, r.emitter_id, f.sync.last_tx_seq)) return;
            const types::TxState reported =
                beside_state_in_flight(e.state, is_own_echo(e.state.origin, r.emitter_id, f.sync.last_tx_seq),
                                       f.sync.tx_in_flight, f.now(), same_tx_state);
            take_reported_state(reported, f.sync.last_tx, &types::ModeChangeState::tx, same_tx_state, v);
          },
          [&](const radio::ev::Reconnecting& e) {
            r.session.radio_lost = true;
            // No blocks run while the radio is lost: the last load would pass for the present one.
            // Here, in the events' order, so that a load reported before the loss cannot come after.
            r.session.status->update([](RadioStatus& s) { s.dsp_load = {}; });
            r.session.status_text = viewmodel::reconnect_status_text({e.wait_s, e.attempt});
          },
          [&](const radio::ev::Reconnected&) {
            r.session.radio_lost = false;
            r.session.status_text.reset();
            r.settings.radio_state_sent = false;  // the whole state goes again
          },
          [&](const radio::ev::KeymapInput& e) { on_midi_event({r.keys, r.settings, *session_command_sink(r.session, r.queues)}, e); },
          [&](const radio::ev::SwrTrip& e) { f.swr_trip = SwrTripInfo{e.swr, e.threshold}; },
          [&](const radio::ev::MicCaptured& e) {
            ui::tune_mic::on_mic_captured(r.tune_job, ui::controls::control_snapshot(r.settings.view).tx, e.samples,
                                          e.sample_rate, f.now());
          },
          [&](const radio::ev::TxLoopStatus& e) {
            if (e.playing) {
              on_tx_loop_active(r.recorder_frame);
            } else {
              if (f.tx_loop.playing) r.panadapter.clear_history();
              on_tx_loop_inactive(r.recorder_frame);
            }
            f.tx_loop.recording = e.recording;
            f.tx_loop.playing = e.playing;
            f.tx_loop.secs = e.length_s;
            if (e.capacity_s > 0.0f) f.tx_loop.capacity_secs = e.capacity_s;
          },
          [&](const radio::ev::TxLoopRecorded& e) { on_tx_loop_clip(r.recorder, r.recorder_frame, e.samples, e.sample_rate); },
          [&](const radio::ev::StatusText& e) {
            note_remote_status_text(r.session, e.text);
            r.session.status_text = e.text;
          },
          [](const auto&) {},
      },
      static_cast<const radio::RadioEventBase&>(event));
}

namespace {
// The events that write the receive or transmit settings of the window.
bool reports_radio_state(const radio::RadioEvent& e) {
  namespace ev = radio::ev;
  return e.is<ev::RxFrequency>() || e.is<ev::RxMode>() || e.is<ev::RxFilter>() || e.is<ev::VfoChanged>() ||
         e.is<ev::RxState>() || e.is<ev::TxState>();
}
bool reports_tuning(const radio::RadioEvent& e) {
  namespace ev = radio::ev;
  return e.is<ev::RxFrequency>() || e.is<ev::RxMode>() || e.is<ev::VfoChanged>();
}
}  // namespace

namespace {
// What has reports of its own is newer in the view than in the last whole report.
void take_own_reports(types::RxState& report, const viewmodel::ViewState& v) {
  const types::RxState now = ui::controls::control_snapshot(v).rx;
  report.mode = now.mode;
  report.filter_low = now.filter_low;
  report.filter_high = now.filter_high;
  report.filter = now.filter;
  report.squelch_enabled = now.squelch_enabled;
  report.squelch_level = now.squelch_level;
}
void take_own_reports(types::TxState& report, const viewmodel::ViewState& v) { report.tune_power = v.tune_power; }

// A state sent that the radio has not shown within the wait: its last report is what it holds.
template <class State>
void expire_in_flight(std::optional<StateSync::InFlight<State>>& in_flight, Instant now, std::optional<State>& last,
                      State types::ModeChangeState::*part, bool (*same)(const State&, const State&),
                      viewmodel::ViewState& v) {
  if (!in_flight || now - in_flight->sent_at <= kInFlightWait) return;
  std::optional<State> held = std::move(in_flight->held);
  in_flight.reset();
  if (!held) return;
  take_own_reports(*held, v);
  take_reported_state(*held, last, part, same, v);
}
}  // namespace

void drain_radio_events(EventRecords r) {
  if (!r.session.receivers) return;
  FrameState& f = r.frame;
  expire_in_flight(f.sync.rx_in_flight, f.now(), f.sync.last_rx, &types::ModeChangeState::rx, same_rx_state,
                   r.settings.view);
  expire_in_flight(f.sync.tx_in_flight, f.now(), f.sync.last_tx, &types::ModeChangeState::tx, same_tx_state,
                   r.settings.view);
  std::vector<radio::RadioEvent>& events = f.event_batch;
  events.clear();
  while (auto e = r.session.receivers->events.try_recv()) events.push_back(std::move(e).value());
  if (events.empty()) return;
  const Instant now = f.now();
  r.session.last_event_at = now;
  if (r.session.remote) r.session.link_up_at = now;
  // A radio that has just connected reports the state it started with, and it can do so before
  // this frame's initial push has gone: the operator's saved state, about to be sent, must not be
  // replaced by those defaults. Once the push is out, what the radio reports is what it holds.
  const bool push_pending = r.session.radio_tx && r.session.status->snapshot().connected;
  // A CAT rig's frequency, mode and VFOs are the ones it reports, the push leaves them out; its
  // transmit meters are its own readings too.
  const bool keeps_tuning = radio_keeps_its_tuning(r.session);
  const bool keeps_filter = radio_keeps_its_filter(r.session);
  // A radio met for the first time has no saved state to keep: what it starts with is taken.
  const bool saved_state = !radio_starts_as_configured(r.session, r.settings);
  const bool announces = std::holds_alternative<NetworkConnection>(r.session.connection);
  for (radio::RadioEvent& e : events) {
    if (const auto* filter = e.get_if<radio::ev::RxFilter>(); filter && filter->rx == 0) f.sync.filter_reported = true;
    // What a proxy reports is kept, saved and sent back: it is held to the window's ranges first.
    if (std::holds_alternative<RemoteConnection>(r.session.connection)) hold_remote_report(e, r.settings.view);
    mirror_into_rig_state(r.rigctl, e, keeps_tuning);
    update_display_record(f.display, e);
    digital_mode_bypass(r.session, f, r.settings.view);
    if (announces && e.is<radio::ev::Connected>() && r.settings.radio_state_sent) f.sync.stale_announcement = true;
    if (f.sync.stale_announcement && reports_radio_state(e)) {
      if (e.is<radio::ev::VfoChanged>()) f.sync.stale_announcement = false;  // the announcement's last report
      continue;
    }
    if (push_pending && saved_state && !r.settings.radio_state_sent && reports_radio_state(e) &&
        !(keeps_tuning && reports_tuning(e)) && !(keeps_filter && e.is<radio::ev::RxFilter>()))
      continue;
    apply_event(r, e);
  }
  events.clear();
}

}  // namespace tamrix::gui::frame
