// The window's copy of the radio state and the radio's: whole states sent on the third frame
// of a difference, the whole state pushed to a newly connected radio, the transmit processing
// switched off while a digital mode is keyed, and the commands the sink hands back.
#include <utility>

#include "tamrix/base/log.hpp"
#include "tamrix/gui/panadapter_record.hpp"
#include "tamrix/gui/session_record.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/ui/controls/snapshot.hpp"
#include "tamrix/ui/spectrum/view.hpp"

namespace tamrix::gui::frame {

namespace cmd = types::cmd;
using types::RadioCommand;

namespace {

// A non-waiting send on the radio's queue; a release also raises the safety lane.
bool send_to_radio(SessionRecord& session, RadioCommand command) {
  if (!session.radio_tx) return false;
  raise_safety_lane(*session.radio_tx, command);
  return static_cast<bool>(session.radio_tx->commands.try_send(std::move(command)));
}

BypassSet bypass_set_of(const ui::controls::ControlSnapshot& s) {
  BypassSet b;
  b.cessb = s.tx.cessb_enabled;
  b.compressor = s.tx.compressor_enabled;
  b.leveler = s.tx.leveler_enabled;
  b.eq = s.tx.eq_enabled;
  b.mic_auto_gain = s.tx.mic_auto_gain;
  b.vox = s.tx.vox_enabled;
  b.alc = s.tx.alc_enabled;
  b.anf = s.rx.anf_enabled;
  b.nr_mode = s.rx.nr_mode;
  b.monitor = s.tx.monitor_enabled;
  return b;
}

// How long the opening push waits for a rig's filter report (a rig that cannot be asked sends none).
constexpr std::chrono::milliseconds kFilterReportWait{2000};

// The digital modes' processing: everything off but the ALC.
constexpr BypassSet kDigitalBypass{false, false, false, false, false, false, true, false, types::NrMode::Off, false};

// The ten commands in their order; true when all went.
bool send_bypass_set(SessionRecord& session, const BypassSet& b) {
  const RadioCommand commands[] = {
      cmd::SetCessb{b.cessb},
      cmd::SetCompressorEnabled{b.compressor},
      cmd::SetLevelerEnabled{b.leveler},
      cmd::SetEqEnabled{b.eq},
      cmd::SetMicAutoGain{b.mic_auto_gain},
      cmd::SetVoxEnabled{b.vox},
      cmd::SetAlcEnabled{b.alc},
      cmd::SetAnfEnabled{0, b.anf},
      cmd::SetNrMode{0, b.nr_mode},
      cmd::SetMonitorEnabled{b.monitor},
  };
  bool all = true;
  for (const RadioCommand& c : commands) all = send_to_radio(session, c) && all;
  return all;
}

// The whole states are compared without their frequencies (the frequency commands carry
// tuning), but they go out with the current ones: a peer that honours the field must not be
// sent back to a frequency the operator has left.
types::RxState rx_with_frequency(types::RxState rx, const viewmodel::ViewState& v) {
  rx.frequency = v.frequency;
  return rx;
}
types::TxState tx_with_frequency(types::TxState tx, const viewmodel::ViewState& v) {
  tx.frequency = v.split ? v.vfo_b_frequency : v.frequency;
  return tx;
}

template <class State>
bool same_ignoring_origin(State a, State b) {
  // The defaulted comparison already finds NaN unequal.
  a.origin.reset();
  b.origin.reset();
  return a == b;
}

// What a whole state never sets on the radio (it keeps its own), and what the window does not
// send as its own: never on its way.
void never_in_flight(types::RxState& before, const types::RxState& sent) {
  before.origin = sent.origin;
  before.frequency = sent.frequency;
  before.mode = sent.mode;
  before.squelch_enabled = sent.squelch_enabled;
  before.squelch_level = sent.squelch_level;
}
void never_in_flight(types::TxState& before, const types::TxState& sent) {
  before.origin = sent.origin;
  before.frequency = sent.frequency;
  before.mode = sent.mode;
  before.ptt = sent.ptt;
  before.tune_enabled = sent.tune_enabled;
  before.original_mode = sent.original_mode;
  before.original_drive = sent.original_drive;
  before.tx_audio_gain_db = sent.tx_audio_gain_db;
}

template <class State>
void track_sent(std::optional<StateSync::InFlight<State>>& in_flight, const std::optional<State>& last,
                const State& sent, Instant now) {
  if (!last) {
    in_flight.reset();  // nothing known of the radio's state
    return;
  }
  State before = *last;
  // A field of the state before still on its way: the radio may hold its older value yet.
  if (in_flight) json::keep_changed_fields(before, in_flight->before, in_flight->sent);
  never_in_flight(before, sent);
  in_flight = StateSync::InFlight<State>{sent, std::move(before), now, std::nullopt};
}

}  // namespace

bool same_rx_state(const types::RxState& a, const types::RxState& b) { return same_ignoring_origin(a, b); }
bool same_tx_state(const types::TxState& a, const types::TxState& b) { return same_ignoring_origin(a, b); }

void drop_earlier_session_texts(SessionRecord& session, FrameState& f) {
  // Ahead of this frame's events and status read, so the new session's own texts still show.
  const std::uint64_t generation = session.status->update([](const RadioStatus& s) { return s.generation; });
  if (generation <= f.claimed_generation) return;
  f.claimed_generation = generation;
  session.status_text.reset();
  session.status_notice.reset();
}

void read_status(SessionRecord& session, SettingsModel& settings, FrameState& f) {
  session.status->update([&](RadioStatus& s) {
    if (s.error) session.status_text = std::exchange(s.error, std::nullopt);
    f.status = s;
  });
  // The attempt is over once the radio is up or its session has ended (a failed open included).
  if (session.connecting && (f.status.connected || (session.task.valid() && session.task.is_finished())))
    session.connecting = false;
  if (!f.status.connected) {
    settings.radio_state_sent = false;
    f.sync.out_of_phase.reset();
    f.sync.filter_reported = false;
    f.sync.stale_announcement = false;
    f.sync.push_held_since.reset();
    f.sync.rx_in_flight.reset();
    f.sync.tx_in_flight.reset();
    return;
  }
  if (!settings.radio_state_sent && session.radio_tx) {
    if (radio_keeps_its_filter(session) && !f.sync.filter_reported) {
      const Instant now = f.now();
      if (!f.sync.push_held_since) f.sync.push_held_since = now;
      if (now - *f.sync.push_held_since < kFilterReportWait) return;
    }
    f.sync.push_held_since.reset();
    initial_push(session, settings);
    const viewmodel::ViewState& v = settings.view;
    f.sync.pushed_rx_frequency = v.frequency;
    f.sync.pushed_tx_frequency = v.split ? v.vfo_b_frequency : v.frequency;
    f.sync.out_of_phase = v.out_of_phase;
  }
}

bool radio_keeps_its_tuning(const SessionRecord& session) {
  // A CAT transceiver (alone or in a composite) keeps its frequency, mode and VFOs on its front
  // panel: the connect reads them into the window, and the stored ones must not retune it.
  const auto* local = std::get_if<LocalDeviceConnection>(&session.connection);
  return local && (local->kind == LocalRadioKind::Cat || local->kind == LocalRadioKind::Composite);
}

bool radio_keeps_its_filter(const SessionRecord& session) {
  // The connect reads the rig's filter into the window; the stored passband may be another
  // mode's. A composite that receives on an SDR has the window's passband.
  const auto* local = std::get_if<LocalDeviceConnection>(&session.connection);
  return local &&
         (local->kind == LocalRadioKind::Cat || (local->kind == LocalRadioKind::Composite && local->receives_on_cat));
}

bool radio_starts_as_configured(const SessionRecord& session, const SettingsModel& settings) {
  const auto* local = std::get_if<LocalDeviceConnection>(&session.connection);
  return local && settings.radio_record_is_new &&
         (local->kind == LocalRadioKind::Rtl || local->kind == LocalRadioKind::Flex);
}

void initial_push(SessionRecord& session, SettingsModel& settings) {
  viewmodel::ViewState& v = settings.view;
  v.ptt = false;
  v.tune_enabled = false;
  // A radio starts with its key up: a KEY left down by the last session (a disconnect, a lost
  // link) would otherwise stay lit, and the next click would only send the key-up again.
  v.cw_key_down = false;
  const ui::controls::ControlSnapshot s = ui::controls::control_snapshot(v);
  const RadioCommand batch[] = {
      cmd::SetPtt{false},
      cmd::SetTune{false},
      cmd::SetSampleRate{s.sample_rate},
      cmd::SetRxMode{0, s.rx.mode},
      cmd::SetTxMode{s.tx.mode},
      cmd::SetCwPitch{s.cw_pitch},
      cmd::SetCwRiseTimeMs{s.tx.cw_rise_time_ms},
      cmd::SetRxFrequency{0, s.frequency},
      cmd::SetRxFilterSize{s.rx_filter_size},
      cmd::SetTxFilterSize{s.tx_filter_size},
      cmd::SetRxFilterCustom{0, s.rx.filter_low, s.rx.filter_high},
      cmd::SetTxFilter{s.tx.filter_low, s.tx.filter_high},
      cmd::SetSwrProtectionEnabled{s.tx.swr_protect_enabled},
      cmd::SetSwrProtectionThreshold{s.tx.swr_protect_threshold},
      cmd::SetSwrProtectionDwellMs{s.tx.swr_protect_dwell_ms},
      cmd::ApplyRxState{0, rx_with_frequency(s.rx, v)},
      cmd::ApplyTxState{tx_with_frequency(s.tx, v)},
      cmd::SetVolume{s.volume},
      cmd::SetOutOfPhase{s.out_of_phase},
      cmd::SetRxAttenuation{s.rx_attenuation},
      cmd::SetKeyerConfig{s.keyer},
      cmd::SetKeyerEnabled{s.keyer_enabled},
      cmd::SetKeyerPractice{s.keyer_practice},
      cmd::SetQrgOffset{s.qrg_offset_hz},
      // The S-meter's calibration lives in the radio: without it a reconnected radio reads
      // uncalibrated while the panadapter keeps the calibration.
      cmd::SetAdcGainCalibration{s.adc_gain_calibration_db},
      cmd::ToggleSplit{s.split},
      cmd::SetVfoBFrequency{s.vfo_b_frequency},
      cmd::SetRit{s.rit_enabled, s.rit_offset_hz},
      cmd::SetXit{s.xit_enabled, s.xit_offset_hz},
      cmd::SetActiveVfo{s.vfo_b_active ? types::Vfo::B : types::Vfo::A},
      cmd::VfoReverse{s.vfo_reverse},
      cmd::SetDualWatch{s.dual_watch},
      cmd::SetDspProfile{v.dsp_profile},
      cmd::SetAudioOutputDevice{settings.audio_output_device},
      cmd::SetAudioInputDevice{settings.audio_input_device},
  };
  static_assert(std::size(batch) == 35);
  const bool as_configured = radio_starts_as_configured(session, settings);
  const bool keeps_tuning = radio_keeps_its_tuning(session) || as_configured;
  auto tunes = [](const RadioCommand& c) {
    return c.is<cmd::SetRxMode>() || c.is<cmd::SetTxMode>() || c.is<cmd::SetRxFrequency>() ||
           c.is<cmd::ToggleSplit>() || c.is<cmd::SetVfoBFrequency>() || c.is<cmd::SetActiveVfo>() ||
           c.is<cmd::VfoReverse>();
  };
  // A radio met for the first time keeps the receive state it starts with, whether or not its
  // report of it has reached the window yet: the window's passband here may still be another
  // mode's.
  auto receive_state = [](const RadioCommand& c) { return c.is<cmd::SetRxFilterCustom>() || c.is<cmd::ApplyRxState>(); };
  // A send that fails is dropped; the rest still go.
  const bool keeps_filter = radio_keeps_its_filter(session);
  for (const RadioCommand& c : batch)
    if (!(keeps_tuning && tunes(c)) && !(as_configured && receive_state(c)) &&
        !(keeps_filter && c.is<cmd::SetRxFilterCustom>()))
      (void)send_to_radio(session, c);
  settings.radio_state_sent = true;
  // From now on the window's own state is this radio's, and a later push sends it.
  settings.radio_record_is_new = false;
}

void digital_mode_bypass(SessionRecord& session, FrameState& f, const viewmodel::ViewState& view) {
  if (!session.radio_tx) return;
  const DisplayRecord& d = f.display;
  const bool digital = d.rx_mode == types::Mode::DIGL || d.rx_mode == types::Mode::DIGU;
  bool all_sent = true;
  if (digital && d.ptt) {
    if (f.sync.bypass_saved) return;
    f.sync.bypass_saved = bypass_set_of(ui::controls::control_snapshot(view));
    all_sent = send_bypass_set(session, kDigitalBypass);
  } else if (!d.ptt && f.sync.bypass_saved) {
    const BypassSet saved = *std::exchange(f.sync.bypass_saved, std::nullopt);
    all_sent = send_bypass_set(session, saved);
  } else {
    return;
  }
  if (!all_sent) {
    // The radio may be left with the other set: send the operator's whole states again.
    f.sync.last_rx.reset();
    f.sync.last_tx.reset();
  }
}

void state_synchronisation(StateSync& s, const viewmodel::ViewState& view, std::uint64_t emitter_id, Instant now,
                           viewmodel::CommandSink& sink) {
  // While the opening push waits for the rig's filter, a whole state would carry the window's.
  if (s.push_held_since) return;
  // In neither whole state: the switch has its own command, sent when it is flipped.
  if (s.out_of_phase && *s.out_of_phase != view.out_of_phase) {
    s.out_of_phase = view.out_of_phase;
    sink.route_radio_command(cmd::SetOutOfPhase{view.out_of_phase});
  }
  const ui::controls::ControlSnapshot snap = ui::controls::control_snapshot(view);
  const bool rx_differs = !s.last_rx || !same_rx_state(snap.rx, *s.last_rx);
  const bool tx_differs = !s.last_tx || !same_tx_state(snap.tx, *s.last_tx);
  // The push's frequency serves only the whole state that directly follows it.
  if (!rx_differs) s.pushed_rx_frequency.reset();
  if (!tx_differs) s.pushed_tx_frequency.reset();
  if (!rx_differs && !tx_differs) {
    s.send_counter = 0;
    return;
  }
  const std::uint32_t pending = s.send_counter;
  s.send_counter = pending + 1;
  if (pending < 2) return;
  s.send_counter = 0;
  if (rx_differs) {
    s.last_rx_seq = ++s.change_seq;
    types::RxState rx = snap.rx;
    rx.origin = types::ChangeOrigin{emitter_id, s.last_rx_seq};
    track_sent(s.rx_in_flight, s.last_rx, rx, now);
    s.last_rx = rx;
    rx = rx_with_frequency(std::move(rx), view);
    if (const auto pushed = std::exchange(s.pushed_rx_frequency, std::nullopt)) rx.frequency = *pushed;
    sink.route_radio_command(cmd::ApplyRxState{0, std::move(rx)});
  }
  if (tx_differs) {
    s.last_tx_seq = ++s.change_seq;
    types::TxState tx = snap.tx;
    tx.origin = types::ChangeOrigin{emitter_id, s.last_tx_seq};
    track_sent(s.tx_in_flight, s.last_tx, tx, now);
    s.last_tx = tx;
    tx = tx_with_frequency(std::move(tx), view);
    if (const auto pushed = std::exchange(s.pushed_tx_frequency, std::nullopt)) tx.frequency = *pushed;
    sink.route_radio_command(cmd::ApplyTxState{std::move(tx)});
  }
}

void handle_app_command(AppCommandRecords r, RadioCommand command) {
  ui::spectrum::SpectrumView* view = r.panadapter.spectrum.get();
  if (command.is<cmd::ResetSettings>()) {
    r.settings.reset_to_defaults();
    // A default view: both whole states go again.
    r.sync.last_rx.reset();
    r.sync.last_tx.reset();
  } else if (const auto* p = command.get_if<cmd::SetWaterfallPalette>()) {
    if (view) ui::spectrum::set_palette(*view, p->value);
  } else if (const auto* sm = command.get_if<cmd::SetSpectrumSmoothing>()) {
    if (view) ui::spectrum::set_spectrum_smoothing(*view, sm->value);
  } else if (const auto* g = command.get_if<cmd::SetSpectrumGamma>()) {
    if (view) ui::spectrum::set_spectrum_gamma(*view, g->value);
  } else if (const auto* c = command.get_if<cmd::SetAdcGainCalibration>()) {
    if (view) ui::spectrum::set_adc_gain_calibration(*view, c->value);
  } else {
    (void)send_to_radio(r.session, std::move(command));
  }
}

void drain_app_commands(runtime::Receiver<RadioCommand>& commands, AppCommandRecords records) {
  while (auto r = commands.try_recv()) handle_app_command(records, std::move(r).value());
}

}  // namespace tamrix::gui::frame
