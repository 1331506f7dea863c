/*
 * Keeps the radio's stored state up to date, publishes its changes, and carries out commands while
 * no connection is running. apply_state bundles its arguments into an Offline, lets the overload
 * of on for the command update state and pipelines, and then uses classify_radio_command to decide
 * which state events are due. State is written before a pipeline is rebuilt, because the rebuild
 * reads it. Receiver 0 takes its frequency from the VFOs, so tuning it means changing a VFO and
 * resolving again. The meter functions run apart from commands and can cut the transmitter on high
 * SWR.
 */
#include "tamrix/radio/state_apply.hpp"

#include "apply/apply.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <variant>

#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/dsp/rx/rx_chain.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/filter.hpp"

namespace tamrix::radio {

using types::Mode;
namespace cmd = types::cmd;

namespace {

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLo = std::numeric_limits<std::int32_t>::min();
  constexpr double kHi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, kLo, kHi));
}

// True when the command holds one of the listed alternatives; an empty list gives false.
template <class... Alts>
bool is_one_of(const types::RadioCommand& c) {
  return (c.is<Alts>() || ...);
}

}  // namespace

// The result is dropped on purpose of never blocking: an event the channel does not accept is
// lost, and the stored state remains the reference.
void send_event(Radio& radio, RadioEvent event) { (void)radio.event_tx.try_send(std::move(event)); }

std::pair<double, double> default_passband(Mode mode) {
  const auto pb = dsp::default_passband(mode);
  return {pb.low_hz, pb.high_hz};
}

std::pair<std::int32_t, std::int32_t> default_passband_i32(Mode mode) {
  const auto [lo, hi] = default_passband(mode);
  return {saturate_i32(lo), saturate_i32(hi)};
}

// Changing the mode also discards the receiver's filter in favour of the mode's default edges,
// which is why two events go out. Only the state changes here; the caller has to switch the
// pipeline.
void set_rx_mode(Radio& radio, std::uint64_t rx, Mode mode) {
  auto& receivers = radio.state.receivers;
  if (rx >= receivers.size()) {
    TAMRIX_WARN(kRadioTarget, "set_rx_mode: RX {} out of range (max {})", rx, receivers.size());
    return;
  }
  const auto [low, high] = default_passband_i32(mode);
  receivers[rx].mode = mode;
  receivers[rx].filter_low = low;
  receivers[rx].filter_high = high;
  send_event(radio, ev::RxMode{rx, mode});
  send_event(radio, ev::RxFilter{rx, low, high});
  TAMRIX_DEBUG(kRadioTarget, "RX {} mode set to {}", rx, mode);
}

// For receiver 0 the next resolve_vfos overwrites this value, so commands that tune it write the
// active VFO instead. The pipeline is not retuned here.
void set_rx_frequency(Radio& radio, std::uint64_t rx, std::uint64_t hz) {
  auto& receivers = radio.state.receivers;
  if (rx >= receivers.size()) {
    TAMRIX_WARN(kRadioTarget, "set_rx_frequency: RX {} out of range (max {})", rx, receivers.size());
    return;
  }
  receivers[rx].frequency = hz;
  send_event(radio, ev::RxFrequency{rx, hz});
  TAMRIX_DEBUG(kRadioTarget, "RX {} frequency set to {} Hz", rx, hz);
}

// Stores and publishes only. The SetRxFilter handler passes the edges to the pipeline itself.
void set_rx_filter(Radio& radio, std::uint64_t rx, std::int32_t low, std::int32_t high) {
  auto& receivers = radio.state.receivers;
  if (rx >= receivers.size()) {
    TAMRIX_WARN(kRadioTarget, "set_rx_filter: RX {} out of range (max {})", rx, receivers.size());
    return;
  }
  receivers[rx].filter_low = low;
  receivers[rx].filter_high = high;
  send_event(radio, ev::RxFilter{rx, low, high});
  TAMRIX_DEBUG(kRadioTarget, "RX {} filter set to {} - {} Hz", rx, low, high);
}

void set_tx_drive(Radio& radio, std::uint8_t drive) {
  apply::on(radio.state.tx, cmd::SetTxDrive{drive});
  TAMRIX_DEBUG(kRadioTarget, "TX drive set to {}", drive);
}

void set_ptt(Radio& radio, bool on) {
  radio.state.tx.ptt = on;
  send_event(radio, ev::Ptt{on});
  TAMRIX_DEBUG(kRadioTarget, "PTT {}", on ? "ON" : "OFF");
}

void emit_rx_state_event(Radio& radio, std::optional<types::ChangeOrigin> origin) {
  if (radio.state.receivers.empty()) return;
  // The origin is set on a copy, so it marks this one event and does not stay in the stored state.
  types::RxState copy = radio.state.receivers[0];
  copy.origin = origin;
  send_event(radio, ev::RxState{origin, std::move(copy)});
}

void emit_tx_state_event(Radio& radio, std::optional<types::ChangeOrigin> origin) {
  types::TxState copy = radio.state.tx;
  copy.origin = origin;
  send_event(radio, ev::TxState{std::move(copy)});
}

void emit_vfo_event(Radio& radio) { send_event(radio, ev::VfoChanged{radio.state.vfo}); }

// Sends the complete tuning picture, three events for each receiver and the VFOs last, whether or
// not anything changed.
void publish_all_receivers(Radio& radio) {
  const auto& receivers = radio.state.receivers;
  for (std::uint64_t i = 0; i < receivers.size(); ++i) {
    send_event(radio, ev::RxFrequency{i, receivers[i].frequency});
    send_event(radio, ev::RxMode{i, receivers[i].mode});
    send_event(radio, ev::RxFilter{i, receivers[i].filter_low, receivers[i].filter_high});
  }
  emit_vfo_event(radio);
}

// Writes both resolved frequencies into the state and sends no event. A frequency put directly
// into receiver 0 or the transmitter is lost here, so the VFO fields must be changed first.
void resolve_vfos(RadioState& state) {
  const VfoState& v = state.vfo;
  const std::uint64_t rx_hz = v.rx_frequency();
  const std::uint64_t tx_hz = v.tx_frequency();
  if (!state.receivers.empty()) state.receivers[0].frequency = rx_hz;
  state.tx.frequency = tx_hz;
  TAMRIX_DEBUG(kRadioTarget, "VFO resolved: RX={} TX={} (split={}, rit={}/{}, xit={}/{}, rev={})", rx_hz, tx_hz,
               v.split, v.rit_enabled, v.rit_hz, v.xit_enabled, v.xit_hz, v.reverse);
}

// Resolves, retunes the full-precision pipelines and both spectrum centres, and publishes last, so
// listeners hear of a frequency already in effect. Lite pipelines have no frequency field to
// update.
VfoFrequencies apply_vfo_change(Radio& radio, RxPipeline& rx, TxPipeline& tx, spectrum::SpectrumProcessor& rx_spectrum,
                                spectrum::SpectrumProcessor& tx_spectrum) {
  resolve_vfos(radio.state);
  // Read from the VFOs and not from receivers[0], so the result is valid with an empty receiver
  // list too.
  const VfoFrequencies f{radio.state.vfo.rx_frequency(), radio.state.vfo.tx_frequency()};
  if (auto* full = std::get_if<RxPipeline::Full>(&rx.variant())) full->frequency_hz = f.rx_hz;
  rx_spectrum.center_hz = f.rx_hz;
  if (auto* full = std::get_if<TxPipeline::Full>(&tx.variant())) full->dsp.frequency_hz = f.tx_hz;
  tx_spectrum.center_hz = f.tx_hz;
  send_event(radio, ev::RxFrequency{0, f.rx_hz});
  emit_vfo_event(radio);
  return f;
}

bool update_tx_meters(Radio& radio, const StatusWords& words, const protocol::Protocol1Status& status, double alc_db,
                      double alc_gr_db, double mic_db) {
  // The steady clock does not jump when the system time is set, so the SWR dwell below cannot be
  // cut short or stretched by it.
  const auto since = std::chrono::steady_clock::now() - radio.created_at;
  const double now_ms = std::chrono::duration<double, std::milli>(since).count();
  return update_tx_meters_at(radio, words, status, alc_db, alc_gr_db, mic_db, now_ms);
}

// Turns the status words into readings, runs the SWR protection and publishes meters and link
// status. Returns true while a trip holds the transmitter off. The time is a parameter, so the
// dwell depends only on the values passed in.
bool update_tx_meters_at(Radio& radio, const StatusWords& words, const protocol::Protocol1Status& status,
                         double alc_db, double alc_gr_db, double mic_db, double now_ms) {
  const double f = words.forward;
  const double r = words.reflected;
  double swr = 1.0;
  // Without forward power there is no ratio to form, and the SWR stays 1.
  if (words.forward != 0) {
    // The words act as amplitudes: 950 reflected over 1900 forward is 0.5 and an SWR of 3. The cap
    // at 0.95 avoids a division by zero and limits the result to 39.
    const double rho = std::min(r / f, 0.95);
    swr = std::clamp((1.0 + rho) / (1.0 - rho), 1.0, 99.0);
  }
  // Power grows with the square of the word: 3800 reads 5 W and 1900 reads 1.25 W.
  const double forward_w = 5.0 * (f / 3800.0) * (f / 3800.0);
  const double reflected_w = 5.0 * (r / 3800.0) * (r / 3800.0);
  const double supply = words.supply / 800.0;
  // This snapshot is what gets published. The trip test below uses the raw swr, and only the test
  // that clears the timer looks at the snapshot.
  const types::TxMeterReadings snapshot =
      radio.tx_meters.update({forward_w, reflected_w, swr, alc_db, alc_gr_db, mic_db, supply}, now_ms);

  const types::TxState& tx = radio.state.tx;
  bool holding = false;
  // Ending the transmission or switching the protection off clears both timer and trip, so the
  // next transmission starts afresh.
  if (!tx.ptt || !tx.swr_protect_enabled) {
    radio.swr_over_since_ms.reset();
    radio.swr_tripped = false;
  } else if (radio.swr_tripped) {
    // Once tripped, good readings do not release it; an update has to see PTT or the protection
    // off first.
    holding = true;
  } else if (forward_w > 0.5 && swr > tx.swr_protect_threshold) {
    // Set only by the first reading over the limit. Later ones must leave it alone, or the dwell
    // would never run out.
    if (!radio.swr_over_since_ms) radio.swr_over_since_ms = now_ms;
    // Whole milliseconds, never negative even if now_ms steps back. With a start at 1000 and a
    // dwell of 500, 1499.9 gives 499 and waits, while 1500 trips.
    const double over_ms = std::floor(std::max(0.0, now_ms - *radio.swr_over_since_ms));
    if (over_ms >= tx.swr_protect_dwell_ms) {
      const double threshold = tx.swr_protect_threshold;
      send_event(radio, ev::SwrTrip{swr, threshold});
      TAMRIX_WARN(kRadioTarget, "[SWR PROTECT] SWR={:.1f} > {:.1f} for ≥{} ms — cutting TX", swr, threshold,
                  tx.swr_protect_dwell_ms);
      // Set so that later updates hold instead of sending another trip event if PTT is still on or
      // comes back before the trip is cleared.
      radio.swr_tripped = true;
      holding = true;
      // Cut here rather than wait behind a full command queue; the queued command only
      // makes sure the rest of the loop sees PTT off too.
      set_ptt(radio, false);
      (void)radio.command_tx.try_send(types::RadioCommand{cmd::SetPtt{false}});
    }
  } else if (forward_w > 0.5) {
    // The raw SWR is fine again, but the timer is cleared only once the snapshot agrees, so one
    // good reading need not restart the dwell. The negated comparison also clears it for NaN.
    if (!(snapshot.swr > tx.swr_protect_threshold)) radio.swr_over_since_ms.reset();
  } else {
    // At 0.5 W or less the ratio says too little to count towards a trip.
    radio.swr_over_since_ms.reset();
  }

  // Sent on every update, after any trip and PTT events from the same readings.
  send_event(radio, ev::TxMeters{snapshot});
  send_event(radio, ev::LinkStatus{status});
  return holding;
}

// Tells which state events a command calls for. A command may set both flags, or neither, in which
// case apply_state reports nothing.
CommandSides classify_radio_command(const types::RadioCommand& c) {
  // Every receiver setting is receive side; so are these.
  const bool rx_side =
      std::visit([](const auto& a) { return apply::ReceiverCommand<std::decay_t<decltype(a)>>; }, c.base()) ||
      is_one_of<cmd::ApplyRxState, cmd::SetRxMode, cmd::SetRxFilterPreset, cmd::SetRxFilterCustom,
                cmd::SetRxFilterSize, cmd::SetCwPitch, cmd::SetClickTuneOffset, cmd::SetRxAttenuation>(c);
  // Every transmitter setting is transmit side but the values only the pipelines hold, which the
  // state does not show.
  const bool tx_side = std::visit(
                           [](const auto& a) {
                             using C = std::decay_t<decltype(a)>;
                             // Decided at compile time for each command type, so a new command is
                             // sorted by the concepts it satisfies and not by a list kept here.
                             return apply::TransmitterCommand<C> && !apply::PipelineCommand<C>;
                           },
                           c.base()) ||
                       is_one_of<cmd::ApplyTxState, cmd::SetTxMode>(c);
  return {rx_side, tx_side};
}

}  // namespace tamrix::radio

namespace tamrix::radio {
namespace {

using types::RadioCommand;

bool is_full(const types::DspProfile& p) { return std::holds_alternative<types::dsp_profile::Full>(p.base()); }

// Wide FM needs the full-precision chain and at least 192 kHz; anything else runs it as FM.
bool wfm_falls_back(const types::DspProfile& p, std::uint32_t rate) { return !(is_full(p) && rate > 191'999); }

// Receiver 0 and the transmitter to FM, with FM's transmit passband.
void fall_back_to_fm(Radio& radio) {
  // This publishes the receiver's new mode and filter, while the transmitter fields change without
  // an event. Rebuilding the pipelines is left to the caller.
  set_rx_mode(radio, 0, Mode::FM);
  radio.state.tx.mode = Mode::FM;
  std::tie(radio.state.tx.filter_low, radio.state.tx.filter_high) = default_passband_i32(Mode::FM);
}

// What a command works on while the radio waits to reconnect.
struct Offline {
  // All references belong to the caller of apply_state, so an Offline must not outlive that call.
  Radio& radio;
  RxPipeline& rxp;
  TxPipeline& txp;
  spectrum::SpectrumProcessor& rx_spectrum;
  spectrum::SpectrumProcessor& tx_spectrum;
  std::uint32_t sample_rate;
  // A reference, because SetTxMode changes the block size for the caller as well.
  std::uint64_t& block_size;
  // Null means state events go out at once. Otherwise the side is only marked here, and the caller
  // can send one event for several commands.
  CommandSides* due;

  RadioState& st() { return radio.state; }
  void report_rx(std::optional<types::ChangeOrigin> origin) {
    // The marks cannot carry an origin, so a change that has one is published immediately even
    // when due is set.
    if (due && !origin)
      due->receive_side = true;
    else
      emit_rx_state_event(radio, origin);
  }
  void report_tx(std::optional<types::ChangeOrigin> origin) {
    if (due && !origin)
      due->transmit_side = true;
    else
      emit_tx_state_event(radio, origin);
  }
  types::TxState& tx() { return radio.state.tx; }
  std::vector<types::RxState>& receivers() { return radio.state.receivers; }
  void vfo_change() { apply_vfo_change(radio, rxp, txp, rx_spectrum, tx_spectrum); }
};

// While disconnected a state's drive replaces the drive at once, under TUNE too.
constexpr apply::RxKeep kRxKeep{};
constexpr apply::TxKeep kTxKeep{};

// Merges a whole receiver state into the stored one. A different mode only draws a warning, since
// a mode change needs the pipeline rebuild that SetRxMode does.
void on(Offline& o, const cmd::ApplyRxState& c) {
  auto& receivers = o.receivers();
  const std::uint64_t n = c.rx;
  if (n >= receivers.size()) {
    TAMRIX_WARN(kRadioTarget, "ApplyRxState: rx {} out of range", n);
  } else {
    types::RxState& current = receivers[n];
    if (c.state.mode != current.mode)
      TAMRIX_WARN(kRadioTarget,
                  "ApplyRxState[{}]: mode change while disconnected ignored — send SetRxMode for the pipeline rebuild",
                  n);
    types::RxState merged = apply::merge(c.state, current, kRxKeep);
    // An unchanged state leaves the pipeline alone, so repeating the same state does not disturb
    // its stages.
    if (merged != current) {
      current = std::move(merged);
      if (n == 0) apply_rx_state_to_pipeline(o.rxp, current, o.st().rx_filter_size);
    }
  }
  // Reported even if nothing changed, so the sender still gets an answer marked with its origin.
  o.report_rx(c.state.origin);
}

void on(Offline& o, const cmd::ApplyTxState& c) {
  types::TxState& current = o.tx();
  if (c.value.mode != current.mode)
    TAMRIX_WARN(kRadioTarget, "ApplyTxState: mode change while disconnected ignored — send SetTxMode for the pipeline "
                              "rebuild");
  types::TxState merged = apply::merge(c.value, current, kTxKeep);
  // The transmit pipeline gets the full state again only when some field really differs.
  if (merged != current) {
    current = std::move(merged);
    // The whole state now holds what the single pipeline-only commands had set.
    o.st().pipeline_only.forget_tx_state_fields();
    o.txp.apply_tx_state(current, o.st().tx_filter_size, tx_cw_pitch(o.st()));
  }
  o.report_tx(c.value.origin);
}

template <apply::ReceiverCommand C>
void on(Offline& o, const C& c) {
  apply::receiver_setting(o.receivers(), &o.rxp, c);
}

// Transmitter settings that only the stored state keeps until the next connection.
template <apply::TransmitterCommand C>
void on(Offline& o, const C& c) {
  apply::on(o.tx(), c);
}

// Takes every command for which apply has a VfoState overload, so a new VFO command works here
// without its own handler.
template <class C>
  requires requires(VfoState& v, const C& c) { apply::on(v, c); }
void on(Offline& o, const C& c) {
  apply::on(o.st().vfo, c);
  o.vfo_change();
}

void on(Offline& o, const cmd::SetRxFrequency& c) {
  RadioState& st = o.st();
  // Other receivers have no VFO and are stored directly; an unknown index warns there and changes
  // nothing.
  if (c.rx != 0) return set_rx_frequency(o.radio, c.rx, c.freq);
  (st.vfo.active_vfo == types::Vfo::B ? st.vfo.vfo_b_hz : st.vfo.vfo_a_hz) = c.freq;
  // What gets published is the frequency resolved from the VFOs, which need not equal c.freq.
  o.vfo_change();
}

void on(Offline& o, const cmd::SetRxMode& c) {
  RadioState& st = o.st();
  if (c.rx >= st.receivers.size()) return set_rx_mode(o.radio, c.rx, c.mode);  // warns
  // Wide FM asked for at 96000 Hz, or on a lite profile, is stored and announced as FM, so the
  // state shows what really runs.
  const Mode effective = c.mode == Mode::WFM && wfm_falls_back(st.dsp_profile, o.sample_rate) ? Mode::FM : c.mode;
  set_rx_mode(o.radio, c.rx, effective);
  // Only receiver 0 takes the transmitter and the pipelines along with it.
  if (c.rx != 0) return;
  st.tx.mode = effective;
  // Both calls read the new modes from the state, so they must follow the assignments above.
  change_rx_mode(o.rxp, st);
  change_tx_mode(o.txp, st);
}

void on(Offline& o, const cmd::SetRxFilter& c) {
  set_rx_filter(o.radio, c.rx, c.low, c.high);
  if (c.rx == 0) o.rxp.set_filter(c.low, c.high);
}

void on(Offline& o, const cmd::SetTxMode& c) {
  types::TxState& tx = o.tx();
  tx.mode = c.value;
  std::tie(tx.filter_low, tx.filter_high) = default_passband_i32(c.value);
  // CW uses blocks a sixteenth as long. At 48 kHz, 64 samples last about 1.3 ms and 1024 about
  // 21.3 ms. The value also serves the next pipeline build, as in SetDspProfile.
  o.block_size = c.value == Mode::CWL || c.value == Mode::CWU ? 64 : 1024;
  change_tx_mode(o.txp, o.st());
}

void on(Offline& o, const cmd::SetTxDrive& c) { set_tx_drive(o.radio, c.value); }
void on(Offline& o, const cmd::SetVolume& c) { apply::on(o.radio.volume, c); }
void on(Offline& o, const cmd::SetOutOfPhase& c) { o.radio.out_of_phase = c.value; }

void on(Offline& o, const cmd::SetRxFilterPreset& c) {
  // A null result means there is no changed receiver to announce, so no event goes out.
  if (const types::RxState* r = apply::on(o.receivers(), c))
    send_event(o.radio, ev::RxFilter{c.rx, r->filter_low, r->filter_high});
}

void on(Offline& o, const cmd::SetRxFilterCustom& c) {
  if (apply::on(o.receivers(), c)) send_event(o.radio, ev::RxFilter{c.rx, c.low, c.high});
}

void on(Offline& o, const cmd::SetTxFilter& c) {
  apply::on(o.tx(), c);
  o.txp.set_tx_filter(c.low, c.high);
}

void on(Offline& o, const cmd::SetRxFilterSize& c) {
  apply::on(o.st().rx_filter_size, c);
  // Passes on the stored size and not c.value, so pipeline and state agree even if apply adjusts
  // the value.
  o.rxp.set_filter_size(o.st().rx_filter_size);
}

void on(Offline& o, const cmd::SetTxFilterSize& c) {
  apply::on(o.st().tx_filter_size, c);
  o.txp.set_tx_filter_size(o.st().tx_filter_size);
}

// Both pipelines get the pitch, which keeps the tone heard on receive and the transmit side in
// step.
void on(Offline& o, const cmd::SetCwPitch& c) {
  apply::on(o.receivers(), c);
  o.rxp.set_cw_pitch(c.value);
  o.txp.set_cw_pitch(c.value);
}

void on(Offline& o, const cmd::SetCwRiseTimeMs& c) {
  apply::on(o.tx(), c);
  o.txp.set_cw_rise_time(c.value);
}

void on(Offline& o, const cmd::SetClickTuneOffset& c) { apply::on(o.receivers(), c); }
void on(Offline& o, const cmd::SetTune& c) { o.tx().tune_enabled = c.value; }

void on(Offline& o, const cmd::SetCessb& c) {
  apply::on(o.tx(), c);
  o.txp.set_cessb(c.value);
}

// Replaces both pipelines for the new profile. There must be at least one receiver, as receiver 0
// is used without a check.
void on(Offline& o, const cmd::SetDspProfile& c) {
  RadioState& st = o.st();
  auto& receivers = st.receivers;
  st.dsp_profile = c.value;
  // Comes after storing the profile, which the test reads, and before the build, so that the new
  // pipeline starts in FM.
  if (receivers[0].mode == Mode::WFM && wfm_falls_back(st.dsp_profile, o.sample_rate)) fall_back_to_fm(o.radio);
  o.rxp = build_rx_pipeline(st.dsp_profile, receivers[0].mode, o.sample_rate, o.block_size);
  apply_rx_state_to_pipeline(o.rxp, receivers[0], st.rx_filter_size);
  // A fresh pipeline knows nothing of settings that the receiver state does not hold, so the
  // recorded ones are replayed last.
  apply_pipeline_only_settings(o.rxp, st.pipeline_only);
  o.txp = rebuild_tx_pipeline(st, o.block_size);
}

void on(Offline& o, const cmd::SetSampleRate& c) {
  RadioState& st = o.st();
  const std::uint32_t rate = c.value;
  const bool standard = rate == 48'000 || rate == 96'000 || rate == 192'000 || rate == 384'000;
  // With no link the list is empty, which counts as no restriction, and the four standard rates
  // are all accepted.
  const auto offered = o.radio.link ? o.radio.link->supported_sample_rates() : std::vector<std::uint32_t>{};
  const bool offered_ok = offered.empty() || std::find(offered.begin(), offered.end(), rate) != offered.end();
  // Refused without a message or event. A link offering only 48000 and 96000 turns down 192000 and
  // the old rate stays.
  if (!standard || !offered_ok) return;
  st.sample_rate = rate;
  send_event(o.radio, ev::SampleRateChanged{rate});
  // Tests the new rate, because o.sample_rate still holds the one passed in. Going from 192000 to
  // 96000 in wide FM ends in FM.
  if (st.receivers[0].mode == Mode::WFM && wfm_falls_back(st.dsp_profile, rate)) {
    fall_back_to_fm(o.radio);
    change_rx_mode(o.rxp, st);
    change_tx_mode(o.txp, st);
  }
}

void on(Offline& o, const cmd::SetSquelch& c) {
  const std::uint8_t l = apply::on(o.receivers(), c);
  // Switch and level are both taken from the updated state of receiver 0, since the pipeline
  // expects them together.
  const types::RxState& main = o.receivers()[0];
  o.rxp.set_squelch(main.squelch_enabled, main.squelch_level);
  send_event(o.radio, ev::SquelchLevel{l});
}

// The state field now holds the newest value; a rebuild must not restore an older one.
void on(Offline& o, const cmd::SetVoxThreshold& c) {
  apply::on(o.tx(), c);
  o.st().pipeline_only.vox_threshold_db.reset();
  o.txp.set_vox_threshold_db(c.value);
}
void on(Offline& o, const cmd::SetVoxHangMs& c) {
  apply::on(o.tx(), c);
  o.st().pipeline_only.vox_hang_ms.reset();
}

void on(Offline& o, const cmd::SetQrgOffset& c) { apply::on(o.st().qrg_offset_hz, c); }

void on(Offline& o, const cmd::SetDualWatch& c) {
  apply::on(o.st(), c);
  // Publishes the VFO state with the dual-watch flag as stored, so listeners see whether the
  // request was taken.
  o.vfo_change();
}

void on(Offline& o, const cmd::SetAudioOutputDevice& c) { o.radio.audio_output_device = c.value; }
void on(Offline& o, const cmd::SetAudioInputDevice& c) { o.radio.audio_input_device = c.value; }
void on(Offline& o, const cmd::SetAdcGainCalibration& c) { o.radio.adc_gain_calibration = c.value; }
// Kept for the next connection and the next rebuild.
void on(Offline& o, const cmd::SetRxAttenuation& c) { apply::on(o.st().link_only, c); }
void on(Offline& o, const cmd::SetRfGain& c) { apply::on(o.st().link_only, c); }

// Records the setting besides applying it, because only that record can restore it when
// SetDspProfile builds a new pipeline.
void on(Offline& o, const apply::ReceivePipelineCommand auto& c) {
  apply::pipeline_setting(o.st().pipeline_only, o.rxp, c);
}
void on(Offline& o, const apply::TransmitPipelineCommand auto& c) {
  apply::pipeline_setting(o.st().pipeline_only, o.txp, c);
}
// Nothing is captured while disconnected. The empty recording goes back at once, so the requester
// is not left waiting.
void on(Offline& o, const cmd::CaptureMicInput&) { send_event(o.radio, ev::MicCaptured{{}, 48'000}); }

// True when exactly one best overload of on accepts the command. Two equally good overloads fail
// the test just as a missing one does, so such a command would be skipped without a compile error.
template <class C>
concept Handled = requires(Offline& o, const C& c) { on(o, c); };

}  // namespace

// Carries out one command offline. The command is applied first and classified afterwards, so the
// events show the finished state.
void apply_state(Radio& radio, const RadioCommand& command, RxPipeline& rxp, TxPipeline& txp,
                 spectrum::SpectrumProcessor& rx_spectrum, spectrum::SpectrumProcessor& tx_spectrum,
                 std::uint32_t sample_rate, std::uint64_t& block_size, CommandSides* due) {
  Offline o{radio, rxp, txp, rx_spectrum, tx_spectrum, sample_rate, block_size, due};
  std::visit(
      [&](const auto& c) {
        // Commands without a handler pass through here untouched, though they may still cause a
        // state event below.
        if constexpr (Handled<std::decay_t<decltype(c)>>) on(o, c);
      },
      command.base());

  // The two whole-state arms report with their own origin.
  if (command.is<cmd::ApplyRxState>() || command.is<cmd::ApplyTxState>()) return;
  const CommandSides sides = classify_radio_command(command);
  // With due set these calls only mark the side; without it they send the event now.
  if (sides.receive_side) o.report_rx(std::nullopt);
  if (sides.transmit_side) o.report_tx(std::nullopt);
}

}  // namespace tamrix::radio
