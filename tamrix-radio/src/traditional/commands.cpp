// The traditional radio's command handling: what each console command does to the CAT
// transceiver and to the record.
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "apply/apply.hpp"
#include "detail.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "transmit.hpp"

namespace tamrix::radio {
namespace {

using detail::contains;
using detail::is_unsupported;
using R = TraditionalRadio;
using Step = runtime::Task<void>;
namespace cmd = types::cmd;

// The index is unsigned, so this one comparison is enough; with no receivers every index is
// invalid.
bool valid_rx(const R& r, std::uint64_t rx) { return rx < r.rx.size(); }

// Gives a reference into the record, so callers can assign through it. Anything other than B means
// A.
std::uint64_t& vfo_hz(R& r, types::Vfo v) { return v == types::Vfo::B ? r.vfo.vfo_b_hz : r.vfo.vfo_a_hz; }
std::uint64_t active_hz(R& r) { return vfo_hz(r, r.vfo.active_vfo); }

// The radio guards its own transmitter against a high SWR; the console's protection is not its.
template <class C>
concept SwrProtection = std::is_same_v<C, cmd::SetSwrProtectionEnabled> ||
                        std::is_same_v<C, cmd::SetSwrProtectionThreshold> ||
                        std::is_same_v<C, cmd::SetSwrProtectionDwellMs>;

// Transmitter values only this program's processing reads; nothing goes to the radio.
template <apply::TransmitterCommand C>
  requires(!SwrProtection<C>)
Step on(R& r, const C& c) {
  // A command with its own overload below does not come here, since a plain function wins over an
  // equally good template.
  apply::on(r.tx, c);
  co_return;
}

// The record takes a whole state's origin; PTT and drive follow the state, sent to the radio; the
// TX audio gain is set by its own command alone, which also sets the gain the audio path uses.
constexpr apply::RxKeep kRxKeep{.clear_origin = false};
constexpr apply::TxKeep kTxKeep{.keying = false, .audio_gain = true, .clear_origin = false};

Step on(R& r, const cmd::ApplyRxState& c) {
  if (!valid_rx(r, c.rx)) co_return;
  types::RxState& stored = r.rx[c.rx];
  types::RxState next = apply::merge(c.state, stored, kRxKeep);
  // Compared before the stored state is overwritten, so a whole state that leaves the edges alone
  // causes no filter command.
  const bool edges_changed = next.filter_low != stored.filter_low || next.filter_high != stored.filter_high;
  const types::Mode mode = stored.mode;
  stored = std::move(next);
  if (c.rx == 0 && edges_changed) {
    auto push = push_rx_filter(r, mode, stored.filter_low, stored.filter_high);
    co_await std::move(push);
  }
}

Step on(R& r, const cmd::ApplyTxState& c) {
  types::TxState next = apply::merge(c.value, r.tx, kTxKeep);
  // Both comparisons need the old r.tx and must stay ahead of the move. The drive is sent before
  // PTT, so a state that changes both sets the power first and keys afterwards.
  const bool drive_changed = next.drive != r.tx.drive;
  const bool ptt_changed = next.ptt != r.tx.ptt;
  r.tx = std::move(next);
  if (drive_changed) {
    auto power = push_tx_power(r, r.tx.drive);
    co_await std::move(power);
  }
  if (ptt_changed) {
    // Copied so that the key command and the event carry the same value, even if r.tx changes
    // during the wait.
    const bool on = r.tx.ptt;
    auto key = push_ptt(r, on);
    co_await std::move(key);
    r.send_event(ev::Ptt{on});
  }
}

// Tunes the active VFO and gives the frequency to show. One the radio refuses (outside its
// range) must not show as tuned: the radio is asked where it stayed, and the window told why.
runtime::Task<std::uint64_t> tune_active(R& r, std::uint64_t hz) {
  r.frequency_set_at = std::chrono::steady_clock::now();
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  auto call = t->set_frequency(hz);
  cat::CatResult<void> set = co_await std::move(call);
  if (set.ok()) co_return hz;
  TAMRIX_WARN(kTraditionalTarget, "CAT set_frequency({}): {}", hz, set.error().message());
  // An error that is not a refusal does not show that the radio kept its old frequency, so the
  // requested one stands without a read-back.
  if (!detail::is_refusal(set.error())) co_return hz;
  auto read = t->read_frequency();
  cat::CatResult<std::uint64_t> stayed = co_await std::move(read);
  // With no answer, or when the radio is on the requested frequency after all, there is nothing to
  // correct and no message is sent.
  if (!stayed.ok() || stayed.value() == hz) co_return hz;
  r.send_event(ev::StatusText{fmt::format("The radio refused {:.6f} MHz; it stays on {:.6f} MHz",
                                          static_cast<double>(hz) / 1e6, static_cast<double>(stayed.value()) / 1e6)});
  co_return stayed.value();
}

Step on(R& r, const cmd::SetRxFrequency& c) {
  if (!valid_rx(r, c.rx)) co_return;
  auto tune = tune_active(r, c.freq);
  // Everything below uses the returned frequency, not the one asked for. If 14.350 MHz is refused
  // and the radio stays on 14.200, the record and the events all say 14.200.
  const std::uint64_t hz = co_await std::move(tune);
  // Only receiver 0 is tied to the VFOs. The active VFO is looked up after the wait, so a change
  // made in the meantime is respected.
  if (c.rx == 0) vfo_hz(r, r.vfo.active_vfo) = hz;
  r.rx[c.rx].frequency = hz;
  r.tx.frequency = hz;
  r.send_event(ev::RxFrequency{c.rx, hz});
  if (c.rx == 0) emit_vfo_state(r);
}

Step on(R& r, const cmd::SetRxMode& c) {
  if (!valid_rx(r, c.rx)) co_return;
  // Stored before the call so that anything running during the wait sees the requested mode. It is
  // stored again below, because push_mode may return the mode the radio stayed in.
  r.rx[c.rx].mode = c.mode;
  r.tx.mode = c.mode;
  auto push = push_mode(r, c.mode);
  const types::Mode mode = co_await std::move(push);
  r.rx[c.rx].mode = mode;
  r.tx.mode = mode;
  r.send_event(ev::RxMode{c.rx, mode});
  if (c.rx == 0) {
    // Sent after the mode has settled, since the filter command names a CAT mode and must name the
    // one the radio is really in.
    auto filter = push_rx_filter(r, mode, r.rx[0].filter_low, r.rx[0].filter_high);
    co_await std::move(filter);
  }
}

// The edges are stored as given, even when low is not below high; push_rx_filter then sends
// nothing to the radio.
Step set_rx_filter(R& r, std::uint64_t rx, std::int32_t low, std::int32_t high) {
  if (!valid_rx(r, rx)) co_return;
  r.rx[rx].filter_low = low;
  r.rx[rx].filter_high = high;
  if (rx == 0) {
    auto push = push_rx_filter(r, r.rx[0].mode, low, high);
    co_await std::move(push);
  }
}
// Not a coroutine itself: it returns the task of the shared function, which takes the numbers by
// value and so keeps no reference to the command.
Step on(R& r, const cmd::SetRxFilter& c) { return set_rx_filter(r, c.rx, c.low, c.high); }
Step on(R& r, const cmd::SetRxFilterCustom& c) { return set_rx_filter(r, c.rx, c.low, c.high); }
// Does nothing, but because the overload exists the command counts as mapped and is not traced as
// unmapped.
Step on(R&, const cmd::SetRxFilterPreset&) { co_return; }

Step on(R& r, const cmd::SetPtt& c) { return set_ptt(r, c.value); }
Step on(R& r, const cmd::SetTune& c) { return set_tune(r, c.value); }
Step on(R& r, const cmd::CaptureMicInput& c) { return capture_mic_input(r, c.duration_ms); }
Step on(R& r, const cmd::TxLoopRecordStart& c) { return tx_loop_record_start(r, c.max_seconds); }
Step on(R& r, const cmd::TxLoopRecordStop&) { return tx_loop_record_stop(r); }
Step on(R& r, const cmd::LoadTxLoopBuffer& c) { return load_tx_loop_buffer(r, c.samples, c.sample_rate); }
Step on(R& r, const cmd::TxLoopPlayStart& c) { return tx_loop_play_start(r, c.transmit, c.repeat); }
Step on(R& r, const cmd::TxLoopPlayStop&) { return tx_loop_play_stop(r); }

// The key goes either over CAT or straight to a serial line, by the configured method; with any
// other method the command has no effect.
Step on(R& r, const cmd::SetCwKey& c) {
  CwKeyMethod& key = r.cw_key();
  if (auto* by_cat = std::get_if<CwKeyMethod::Cat>(&key.method)) {
    // As in push_ptt, keying down withdraws the owner's released mark before the key command goes
    // out; keying up leaves the mark alone.
    if (c.value && r.transmit_owner) r.transmit_owner->set_released(false);
    std::shared_ptr<cat::Transceiver> t = r.transceiver;
    auto call = t->set_cw_key(by_cat->line, c.value);
    cat::CatResult<void> set = co_await std::move(call);
    if (!set.ok()) TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: CW key ({}): {}", c.value, set.error().message());
  } else if (auto* serial = std::get_if<CwKeyMethod::SerialLine>(&key.method)) {
    if (c.value && r.transmit_owner) r.transmit_owner->set_released(false);
    (void)cat::keying::set_key_line(serial->port, c.value);  // logs its own failure
  }
}

// Stores the mode push_mode returns, so a refused mode does not stay in the transmitter's record.
// The receivers' modes are not touched.
Step on(R& r, const cmd::SetTxMode& c) {
  auto push = push_mode(r, c.value);
  r.tx.mode = co_await std::move(push);
}

// The record takes the drive first and keeps it whether or not the radio has a settable power
// level.
Step on(R& r, const cmd::SetTxDrive& c) {
  apply::on(r.tx, c);
  auto power = push_tx_power(r, c.value);
  co_await std::move(power);
}

Step on(R& r, const cmd::SetTxAudioGain& c) {
  apply::on(r.tx, c);
  // Read back from the record after the command is applied, so the stored decibels and the linear
  // gain in tx_gain come from the same value.
  const double db = r.tx.tx_audio_gain_db;
  r.tx_gain = static_cast<float>(db_to_gain(db));
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: TX audio gain = {} dB", db);
  emit_tx_state(r);
  co_return;
}

// The radio's own audio may be raised up to fourfold.
constexpr double kVolumeCeiling = 4.0;
Step on(R& r, const cmd::SetVolume& c) {
  apply::on(r.volume, c, kVolumeCeiling);
  co_return;
}

Step on(R& r, const cmd::SetRxAudioSource& c) {
  const bool iq_wanted = c.value == types::RxAudioSource::IqDsp;
  // IqDsp is granted only when an IQ source is configured. Otherwise the flag ends up false and
  // the radio's own audio is used.
  r.rx_audio_source = iq_wanted && r.settings.iq_source.has_value();
  if (iq_wanted && !r.rx_audio_source) {
    TAMRIX_WARN(kTraditionalTarget,
                "TraditionalRadio: IqDsp requested but no --iq-source device is configured — staying on Radio "
                "passthrough. Pass `--iq-source <name>` to enable wideband IQ.");
  }
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: RX audio source = {}", r.rx_audio_source ? "IqDsp" : "Radio");
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  // The radio's IQ mode is not switched while PTT is on; the chosen source is recorded all the
  // same.
  if (t->model_info().has_iq_mode && !r.tx.ptt) {
    const bool on = r.rx_audio_source;
    auto call = t->set_iq_mode(on);
    cat::CatResult<void> set = co_await std::move(call);
    if (set.ok()) {
      TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: radio IQ mode -> {}", on ? "on" : "off");
    } else {
      TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: set_iq_mode({}) failed: {}", on, set.error().message());
    }
  }
  // Both reports depend on rx_audio_source: the squelch flags change with it, and the width tables
  // are empty for IqDsp. They are sent even when the request fell back to Radio.
  r.send_event(ev::Capabilities{radio_capabilities(r)});
  r.send_event(ev::ModelRecords{width_table_records(filter_width_tables(r))});
}

Step on(R& r, const cmd::SetClientTxDsp& c) {
  r.client_tx_dsp = c.value;
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: client TX DSP = {} (server bypass {})", c.value,
              c.value ? "on" : "off");
  co_return;
}

Step on(R& r, const cmd::StartIqCalibration&) {
  // Only raises a flag; no calibration runs inside this command.
  r.iq_calibration_requested = true;
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: IQ calibration requested");
  co_return;
}

Step on(R& r, const cmd::ResetIqCalibration&) {
  r.iq_calibration = {0.0f, 0.0f};
  r.send_event(ev::IqCalibration{0.0f, 0.0f});
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: IQ calibration reset");
  co_return;
}


Step on(R& r, const cmd::SetCwPitch& c) {
  apply::on(r.rx, c);
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  auto call = t->set_cw_pitch_hz(c.value);
  cat::CatResult<void> set = co_await std::move(call);
  // A radio without a pitch setting is no reason to warn, as the new pitch is already in the
  // receivers' record.
  if (!set.ok() && !is_unsupported(set.error()))
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: set_cw_pitch_hz({}): {}", c.value, set.error().message());
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: CW pitch = {} Hz", c.value);
}


Step on(R& r, const cmd::SetTunePower& c) {
  apply::on(r.tx, c);
  // Reports the value held in the record after the command was applied.
  r.send_event(ev::TunePower{r.tx.tune_power});
  co_return;
}


Step on(R& r, const cmd::SetSampleRate& c) {
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  // The sample rate is sent to the radio as the span of its scope, so a model that lists no spans
  // ignores the command.
  if (t->model_info().scope_spans_hz.empty()) co_return;
  auto call = t->set_scope_span(c.value);
  cat::CatResult<void> set = co_await std::move(call);
  if (!set.ok()) TAMRIX_WARN(kTraditionalTarget, "set scope span {} Hz: {}", c.value, set.error().message());
}

Step on(R& r, const cmd::SetRfGain& c) {
  const std::uint8_t p = apply::rf_gain_percent(c);
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  if (contains(t->model_info().settable_levels, cat::CatLevel::RfGain)) {
    // The radio takes a fraction: 40 percent is sent as 0.4.
    const float level = static_cast<float>(p) / 100.0f;
    auto call = t->set_level(cat::CatLevel::RfGain, level);
    cat::CatResult<void> set = co_await std::move(call);
    if (!set.ok()) TAMRIX_WARN(kTraditionalTarget, "CAT set_level(RfGain, {}): {}", level, set.error().message());
  }
  // Recorded even if the model has no such level or the command failed. The time is taken after
  // the reply, not before the call.
  r.rf_gain_known = true;
  r.rf_gain = p;
  r.rf_gain_set_at = std::chrono::steady_clock::now();
}

Step on(R& r, const cmd::SetSquelch& c) {
  // Applied to the receivers' record first; the resulting percentage is what goes to the radio, as
  // a fraction (50 as 0.5), and into the event.
  const std::uint8_t q = apply::on(r.rx, c);
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  if (contains(t->model_info().settable_levels, cat::CatLevel::Squelch)) {
    const float level = static_cast<float>(q) / 100.0f;
    auto call = t->set_level(cat::CatLevel::Squelch, level);
    cat::CatResult<void> set = co_await std::move(call);
    if (!set.ok()) TAMRIX_WARN(kTraditionalTarget, "CAT set_level(Squelch, {}): {}", level, set.error().message());
  }
  r.squelch_known = true;
  r.squelch = q;
  r.squelch_set_at = std::chrono::steady_clock::now();
  r.send_event(ev::SquelchLevel{q});
}


Step on(R& r, const cmd::SetActiveVfo& c) {
  // Choosing the VFO already in use sends nothing to the radio but still answers with the current
  // state.
  if (c.value == r.vfo.active_vfo) {
    emit_vfo_state(r);
    co_return;
  }
  // Provisional: the read-back below replaces it if the radio reports another VFO.
  r.vfo.active_vfo = c.value;
  r.frequency_set_at = std::chrono::steady_clock::now();
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  {
    auto call = t->set_vfo(detail::to_cat(c.value));
    cat::CatResult<void> set = co_await std::move(call);
    if (!set.ok())
      TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: set_vfo({}): {}", cat::to_string(detail::to_cat(c.value)),
                  set.error().message());
  }
  {
    // Asked even when set_vfo failed. If the radio stayed on A, the record goes back to A here.
    auto call = t->read_vfo();
    cat::CatResult<cat::Vfo> vfo = co_await std::move(call);
    if (vfo.ok()) r.vfo.active_vfo = detail::from_cat(vfo.value());
  }
  {
    // Must come after the VFO is settled, because the frequency read is stored under whichever VFO
    // is active by then. If the read fails, the frequency already on record stays.
    auto call = t->read_frequency();
    cat::CatResult<std::uint64_t> hz = co_await std::move(call);
    if (hz.ok()) {
      vfo_hz(r, r.vfo.active_vfo) = hz.value();
    } else {
      TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: read freq after VFO switch: {}", hz.error().message());
    }
  }
  follow_active_vfo(r);
  r.send_event(ev::RxFrequency{0, active_hz(r)});
  emit_vfo_state(r);
}

Step on(R& r, const cmd::ToggleSplit& c) {
  // The state asked for, not a toggle.
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  auto call = t->set_split(c.value);
  cat::CatResult<void> set = co_await std::move(call);
  if (!set.ok()) TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: set_split({}): {}", c.value, set.error().message());
  // A refusal and a missing split command both mean that nothing changed on the rig. After any
  // other error the rig may have switched, so the requested state is recorded.
  if (!set.ok() && (detail::is_refusal(set.error()) || is_unsupported(set.error()))) {
    // The rig stays as it was; showing split as asked would have the station transmit elsewhere.
    r.send_event(ev::StatusText{fmt::format("The radio refused split {}; it stays {}", c.value ? "on" : "off",
                                            r.vfo.split ? "on" : "off")});
  } else {
    r.vfo.split = c.value;  // taken, or not known to be refused
  }
  // Sent on both paths, so a window that already shows the requested split is corrected after a
  // refusal.
  emit_vfo_state(r);
}

Step on(R& r, const cmd::VfoEqualize&) {
  const types::Vfo active = r.vfo.active_vfo;
  const types::Vfo inactive = active == types::Vfo::A ? types::Vfo::B : types::Vfo::A;
  const std::uint64_t hz = active_hz(r);
  vfo_hz(r, inactive) = hz;
  // Since the target is never the active VFO here, the frequency is written by VFO name, through
  // set_vfo_frequency.
  auto push = push_vfo_frequency(r, detail::to_cat(inactive), detail::to_cat(active), hz);
  co_await std::move(push);
  emit_vfo_state(r);
}

Step on(R& r, const cmd::VfoSwap&) {
  // The record is swapped first, and the fallback below relies on it. With A on 7.1 MHz and B on
  // 14.2, a radio without a swap command is sent 14.2 for A and 7.1 for B. The active VFO stays
  // the same.
  std::swap(r.vfo.vfo_a_hz, r.vfo.vfo_b_hz);
  r.frequency_set_at = std::chrono::steady_clock::now();
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  auto call = t->vfo_swap();
  cat::CatResult<void> swapped = co_await std::move(call);
  if (!swapped.ok() && is_unsupported(swapped.error())) {
    const cat::Vfo active = detail::to_cat(r.vfo.active_vfo);
    auto a = push_vfo_frequency(r, cat::Vfo::A, active, r.vfo.vfo_a_hz);
    co_await std::move(a);
    auto b = push_vfo_frequency(r, cat::Vfo::B, active, r.vfo.vfo_b_hz);
    co_await std::move(b);
  } else if (!swapped.ok()) {
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: vfo_swap: {}", swapped.error().message());
  } else {
    // The radio's own swap brings in what its other VFO held, which may have been set on its
    // panel unannounced, or never read at all: ask what it is on now.
    auto call = t->read_frequency();
    cat::CatResult<std::uint64_t> hz = co_await std::move(call);
    if (hz.ok()) {
      vfo_hz(r, r.vfo.active_vfo) = hz.value();
    } else {
      TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: read freq after VFO swap: {}", hz.error().message());
    }
  }
  // Needed after every outcome: the active VFO now holds another frequency, which receiver 0 and
  // the transmitter have to take over.
  follow_active_vfo(r);
  r.send_event(ev::RxFrequency{0, active_hz(r)});
  emit_vfo_state(r);
}

Step set_vfo_frequency(R& r, types::Vfo which, std::uint64_t hz) {
  if (which == r.vfo.active_vfo) {
    auto tune = tune_active(r, hz);
    // From here on hz is the frequency to show, which after a refusal is the one the radio stayed
    // on.
    hz = co_await std::move(tune);
  } else {
    auto push = push_vfo_frequency(r, detail::to_cat(which), detail::to_cat(r.vfo.active_vfo), hz);
    if (!co_await std::move(push)) {
      // Refused: the other VFO keeps what it had, which the radio is asked for where it can say.
      std::uint64_t stayed = vfo_hz(r, which);
      std::shared_ptr<cat::Transceiver> t = r.transceiver;
      auto read = t->read_vfo_frequency(detail::to_cat(which));
      cat::CatResult<std::uint64_t> read_back = co_await std::move(read);
      if (read_back.ok()) stayed = read_back.value();
      r.send_event(ev::StatusText{fmt::format("The radio refused {:.6f} MHz for VFO {}; it stays on {:.6f} MHz",
                                              static_cast<double>(hz) / 1e6, which == types::Vfo::B ? "B" : "A",
                                              static_cast<double>(stayed) / 1e6)});
      hz = stayed;
    }
  }
  vfo_hz(r, which) = hz;
  // Receiver 0 listens on the active VFO, so a change to the other one is reported only through
  // the VFO state.
  if (which == r.vfo.active_vfo) {
    follow_active_vfo(r);
    r.send_event(ev::RxFrequency{0, hz});
  }
  emit_vfo_state(r);
}
Step on(R& r, const cmd::SetVfoAFrequency& c) { return set_vfo_frequency(r, types::Vfo::A, c.value); }
Step on(R& r, const cmd::SetVfoBFrequency& c) { return set_vfo_frequency(r, types::Vfo::B, c.value); }

// The radio filters and demodulates by itself: these only concern the console's own DSP.
Step unmapped(const types::RadioCommand& command) {
  TAMRIX_TRACE(kTraditionalTarget, "TraditionalRadio: unmapped command (deferred to DSP): {}", command);
  co_return;
}

// True when one of the overloads above accepts the command. Both the dispatch and
// command_is_mapped use it, so a new overload is enough to connect a command, but it must be
// declared above this line to be found.
template <class C>
concept Handled = requires(R& r, const C& c) { on(r, c); };

}  // namespace

// Answers from the command's type alone and does not run it. The SWR protection commands give
// false, because the transmitter template excludes them and no other overload takes them.
bool TraditionalRadio::command_is_mapped(const types::RadioCommand& command) {
  return std::visit([](const auto& c) { return Handled<std::decay_t<decltype(c)>>; }, command.base());
}

// The command is taken by value and lives in this coroutine's frame. The overloads hold references
// into it, which stay valid because the step is awaited here before the frame ends.
runtime::Task<void> TraditionalRadio::handle_command(types::RadioCommand command) {
  auto step = std::visit(
      [&](const auto& c) -> Step {
        // Decided at compile time for each command type, so a type without an overload still
        // compiles and goes to unmapped.
        if constexpr (Handled<std::decay_t<decltype(c)>>) {
          return on(*this, c);
        } else {
          return unmapped(command);
        }
      },
      command.base());
  co_await std::move(step);
}

}  // namespace tamrix::radio
