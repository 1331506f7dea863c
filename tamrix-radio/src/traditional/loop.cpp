// The traditional radio's main loop: commands, the transceiver's own reports, the polls and
// their results, the IQ-mode check and the 10 ms audio step, served in a fixed order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "audio_step.hpp"
#include "detail.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/radio/state_apply.hpp"

namespace tamrix::radio {
namespace {

using detail::contains;
using Flag = std::shared_ptr<std::atomic<bool>>;

Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Set with an exchange: true when the caller may start a poll.
bool claim(const Flag& f) { return !f->exchange(true); }

struct PollSwitches {
  bool frequency = false;
  bool rf_gain = false;
  bool squelch = false;
  bool filter = false;
};

PollSwitches poll_switches(const TraditionalRadio& r) {
  const cat::ModelInfo& m = r.model();
  PollSwitches s;
  s.frequency = !m.reports_frequency_changes;
  s.rf_gain = r.settings.rf_gain_poll && contains(m.readable_levels, cat::CatLevel::RfGain);
  s.squelch = contains(m.readable_levels, cat::CatLevel::Squelch);
  s.filter = m.can_read_filter_bw;
  return s;
}

void follow_frequency(TraditionalRadio& r, std::uint64_t hz) {
  if (hz == r.rx[0].frequency) return;
  r.rx[0].frequency = hz;
  r.tx.frequency = hz;
  (r.vfo.active_vfo == types::Vfo::B ? r.vfo.vfo_b_hz : r.vfo.vfo_a_hz) = hz;
  r.send_event(ev::RxFrequency{0, hz});
  emit_vfo_state(r);
}

void follow_mode(TraditionalRadio& r, cat::CatMode code, bool data) {
  types::Mode mode = mode_from_cat(code, data);
  // The radio repeating what the console just asked for.
  if (static_cast<std::uint8_t>(mode) == r.last_commanded_mode) return;
  if (r.settings.force_data_mode) {
    if (mode == types::Mode::DIGL) mode = types::Mode::LSB;
    if (mode == types::Mode::DIGU) mode = types::Mode::USB;
  }
  if (mode == r.rx[0].mode) return;
  r.last_commanded_mode = kNoCommandedMode;
  r.rx[0].mode = mode;
  r.tx.mode = mode;
  r.send_event(ev::RxMode{0, mode});
}

// Drivers pass on only the sweeps that lie inside the scope's range. A dual-scope radio sends
// its sub receiver's sweeps too; the panadapter shows the main receiver's.
void scope_frame(TraditionalRadio& r, const cat::ScopeLine& line) {
  if (!r.scope_enabled || line.receiver != 0 || line.amplitudes.empty()) return;
  const double m = line.full_scale();
  SpectrumFrame frame;
  frame.bins.resize(line.amplitudes.size());
  for (std::size_t i = 0; i < line.amplitudes.size(); ++i)
    frame.bins[i] = static_cast<float>(-120.0 + 120.0 * line.amplitudes[i] / m);
  frame.center_hz = line.center_hz;
  frame.span_hz = static_cast<std::uint32_t>(std::min<std::uint64_t>(line.span_hz, std::numeric_limits<std::uint32_t>::max()));
  (void)r.spectrum_tx.try_send(std::move(frame));
}

void on_cat_event(TraditionalRadio& r, const cat::CatEvent& e) {
  if (auto* f = std::get_if<cat::CatEvent::Frequency>(&e.value)) {
    if (r.model().reports_frequency_changes) {
      follow_frequency(r, f->hz);
    } else {
      // From a rig the console polls this is most likely the late answer to a read that gave up,
      // asked a poll's time ago or more; a change on its panel the next poll meets anyway.
      TraditionalRadio::Instant asked = runtime::Clock::now() - r.timing.poll_timeout;
      if (r.frequency_unanswered) asked = std::min(asked, *r.frequency_unanswered);
      detail::accept_frequency(r, PolledFrequency{asked, f->hz});
    }
  } else if (auto* m = std::get_if<cat::CatEvent::Mode>(&e.value)) {
    follow_mode(r, m->mode, m->data);
  } else if (auto* p = std::get_if<cat::CatEvent::Ptt>(&e.value)) {
    if (p->transmitting != r.tx.ptt) {
      r.tx.ptt = p->transmitting;
      if (p->transmitting && r.transmit_owner) r.transmit_owner->set_released(false);
      r.send_event(ev::Ptt{p->transmitting});
    }
  } else if (auto* s = std::get_if<cat::CatEvent::Scope>(&e.value)) {
    scope_frame(r, s->line);
  }
}

std::string lost_link_text(const TraditionalRadio& r) {
  const std::string_view name = r.model().name.empty() ? std::string_view("the radio") : r.model().name;
  if (r.settings.serial_port)
    return fmt::format("Lost the CAT link to {} on {}: check its cable and that the radio is on", name,
                       *r.settings.serial_port);
  return fmt::format("Lost the network link to {}: check that the radio is on and reachable", name);
}

// "The Xiegu G90 on /dev/ttyUSB0", "The Icom IC-705".
std::string the_radio(const TraditionalRadio& r) {
  const std::string name = r.model().name.empty() ? std::string("radio") : std::string(r.model().name);
  if (r.settings.serial_port) return fmt::format("The {} on {}", name, *r.settings.serial_port);
  return fmt::format("The {}", name);
}

std::string silent_text(const TraditionalRadio& r) {
  if (r.settings.serial_port) return the_radio(r) + " does not answer: is it switched on?";
  return the_radio(r) + " does not answer over the network: is it switched on?";
}

std::string answering_text(const TraditionalRadio& r) { return the_radio(r) + " answers again"; }

// False when the transceiver's events are gone: the CAT link has ended.
bool take_cat_item(TraditionalRadio& r, const Result<cat::CatEvent, runtime::BroadcastError>& item) {
  if (item.ok()) {
    on_cat_event(r, item.value());
    return true;
  }
  if (item.error().kind == runtime::BroadcastError::Lagged) {
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: lagged {} CAT events", item.error().missed);
    return true;
  }
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: CAT events closed, exiting");
  // Not the operator's Disconnect: the window says why the radio went.
  r.send_event(ev::StatusText{lost_link_text(r)});
  return false;
}

}  // namespace

namespace detail {

void accept_level(TraditionalRadio& r, const PolledLevel& got, bool rf) {
  const std::optional<TraditionalRadio::Instant>& set_at = rf ? r.rf_gain_set_at : r.squelch_set_at;
  if (set_at && *set_at > got.issued) return;  // the console changed it while the poll ran
  bool& known = rf ? r.rf_gain_known : r.squelch_known;
  std::uint8_t& value = rf ? r.rf_gain : r.squelch;
  if (known && value == got.percent) return;
  known = true;
  value = got.percent;
  if (rf) {
    r.send_event(ev::RfGain{got.percent});
  } else {
    r.send_event(ev::SquelchLevel{got.percent});
  }
}

void accept_width(TraditionalRadio& r, const PolledWidth& got) {
  if (got.hz == 0) return;
  if (r.filter_set_at && *r.filter_set_at > got.issued) return;
  if (r.radio_filter_width == got.hz) return;
  r.radio_filter_width = got.hz;
  types::RxState& rx0 = r.rx[0];
  const auto [low, high] = passband_for_mode(rx0.mode, got.hz, rx0.click_tune_offset);
  rx0.filter_low = low;
  rx0.filter_high = high;
  r.tx.filter_low = low;
  r.tx.filter_high = high;
  r.send_event(ev::RxFilter{0, low, high});
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: filter changed at the radio: {} Hz", got.hz);
}

// A reading asked for before the console tuned is the old frequency: the set went out behind it.
void accept_frequency(TraditionalRadio& r, const PolledFrequency& got) {
  if (r.frequency_set_at && *r.frequency_set_at > got.issued) return;
  follow_frequency(r, got.hz);
}

}  // namespace detail

namespace {

runtime::Task<std::optional<bool>> realign_read(std::shared_ptr<cat::Transceiver> t) {
  auto call = t->read_iq_mode();
  cat::CatResult<bool> got = co_await std::move(call);
  if (got.ok()) co_return got.value();
  if (!detail::is_unsupported(got.error()))
    TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: realign read_iq_mode: {}", got.error().message());
  co_return std::nullopt;
}

runtime::Task<bool> realign_iq_mode(std::shared_ptr<cat::Transceiver> t, bool wanted) {
  auto read = realign_read(t);
  std::optional<bool> radio = co_await std::move(read);
  if (!radio || *radio == wanted) co_return true;
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: IQ mode diverged (radio={}, app wants {}) — re-pushing", *radio,
              wanted);
  auto call = t->set_iq_mode(wanted);
  cat::CatResult<void> set = co_await std::move(call);
  if (!set.ok())
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: realign set_iq_mode({}): {}", wanted, set.error().message());
  co_return true;
}

// What the radio holds after a silence: the operator may have tuned it meanwhile, and a rig
// that reports its own changes said nothing of them.
runtime::Task<void> read_back_after_silence(TraditionalRadio& r) {
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  auto hz = detail::with_timeout(t->read_frequency(), r.timing.poll_timeout, t);
  std::optional<cat::CatResult<std::uint64_t>> freq = co_await std::move(hz);
  if (freq && freq->ok()) follow_frequency(r, freq->value());
  auto mode = detail::with_timeout(t->read_mode(), r.timing.poll_timeout, t);
  std::optional<cat::CatResult<cat::ModeAndData>> got = co_await std::move(mode);
  if (got && got->ok()) follow_mode(r, got->value().mode, got->value().data);
}

// The CAT link stays up through a silence (the port is open, nothing failed): the window is told
// once that the radio does not answer, and once that it does again.
struct SilenceWatch {
  bool told = false;
  std::uint64_t answers_then = 0;
};

runtime::Task<void> watch_silence(TraditionalRadio& r, const CatLiveness& liveness, SilenceWatch& watch) {
  const CatLiveness::Heard heard = liveness.heard();
  if (!watch.told) {
    const runtime::Duration quiet = runtime::Clock::now() - heard.last_answer;
    if (heard.unanswered < kSilentPolls || quiet < r.timing.silence_limit) co_return;
    watch.told = true;
    watch.answers_then = heard.answers;
    TAMRIX_WARN(kTraditionalTarget,
                "TraditionalRadio: no CAT answer for {} ({} polls unanswered) — the radio is off or its CAT line is "
                "silent",
                detail::duration_text(quiet), heard.unanswered);
    r.send_event(ev::StatusText{silent_text(r)});
    // Its last reading is not what it hears now: the meter goes to the bottom of its scale
    // until the rig answers again.
    r.send_event(ev::RxMeter{detail::kSmeterFloorDbm, 0.0, 0.0});
    co_return;
  }
  if (heard.answers == watch.answers_then) co_return;
  watch.told = false;
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: the radio answers CAT again");
  r.send_event(ev::StatusText{answering_text(r)});
  auto read_back = read_back_after_silence(r);
  co_await std::move(read_back);
}

}  // namespace

namespace detail {

runtime::Task<void> main_loop(TraditionalRadio& r, AudioPaths& audio,
                              runtime::BroadcastReceiver<cat::CatEvent>& cat_events) {
  std::optional<runtime::RuntimeHandle> rt = runtime::RuntimeHandle::current();
  runtime::Receiver<types::RadioCommand> commands = std::move(*r.cmd_rx);
  r.cmd_rx.reset();

  using runtime::Interval;
  using runtime::MissedTick;
  const TraditionalTiming& timing = r.timing;
  Interval meters(timing.meter_period, MissedTick::Skip);
  Interval audio_tick(kAudioTick, MissedTick::Skip);
  Interval iq_check(timing.iq_check_period, MissedTick::Skip);
  Interval freq_tick(timing.frequency_poll_period, MissedTick::Skip);
  Interval rf_tick(timing.rf_gain_poll_period, MissedTick::Skip);
  Interval squelch_tick(timing.squelch_poll_period, MissedTick::Skip);
  Interval filter_tick(timing.filter_poll_period, MissedTick::Skip);

  Flag meter_flight = make_flag(), freq_flight = make_flag(), rf_flight = make_flag(), squelch_flight = make_flag(),
       filter_flight = make_flag();
  auto [freq_tx, freq_rx] = runtime::Channel<PolledFrequency>::bounded(kPollResultQueue);
  auto [squelch_tx, squelch_rx] = runtime::Channel<PolledLevel>::bounded(kPollResultQueue);
  auto [rf_tx, rf_rx] = runtime::Channel<PolledLevel>::bounded(kPollResultQueue);
  auto [filter_tx, filter_rx] = runtime::Channel<PolledWidth>::bounded(kPollResultQueue);
  const PollSwitches polls = poll_switches(r);
  const cat::ModelInfo& model = r.model();
  // The connect reads have just been answered.
  auto liveness = std::make_shared<CatLiveness>();
  SilenceWatch silence;

  AudioStep step(r, audio);
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: running ({})", model.name);

  for (;;) {
    auto next = runtime::select(runtime::biased, commands, cat_events, freq_rx, squelch_rx, rf_rx,
                                filter_rx, meters, iq_check, freq_tick, rf_tick, squelch_tick, filter_tick,
                                audio_tick);
    auto got = co_await std::move(next);
    if (got.all_closed()) break;
    switch (got.index()) {
      case 0: {
        types::RadioCommand& command = got.get<0>();
        if (command.is<types::cmd::Stop>()) {
          TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: Stop received, exiting");
          co_return;
        }
        auto served = step.serve_command(std::move(command));
        co_await std::move(served);
        step.report_when_caught_up(commands.size() == 0);
        break;
      }
      case 1:
        if (!take_cat_item(r, got.get<1>())) co_return;
        break;
      case 2:
        r.frequency_unanswered.reset();
        accept_frequency(r, got.get<2>());
        break;
      case 3: accept_level(r, got.get<3>(), false); break;
      case 4: accept_level(r, got.get<4>(), true); break;
      case 5: accept_width(r, got.get<5>()); break;
      case 6: {
        const float peak = r.tx_peak->exchange(0.0f);
        std::optional<double> peak_db;
        if (r.tx.ptt) peak_db = peak > 0.0f ? std::max(gain_to_db(static_cast<double>(peak)), -60.0) : -60.0;
        if (claim(meter_flight))
          (void)rt->spawn(TraditionalRadio::poll_meters(r.tx.ptt, peak_db, r.transceiver, r.events_tx, meter_flight,
                                                        r.timing.poll_timeout, liveness));
        auto watch = watch_silence(r, *liveness, silence);
        co_await std::move(watch);
        break;
      }
      case 7: {
        if (!model.has_iq_mode || r.tx.ptt) break;
        const bool wanted = r.rx_audio_source && r.settings.iq_source.has_value();
        auto check = with_timeout(realign_iq_mode(r.transceiver, wanted), r.timing.poll_timeout, r.transceiver);
        (void)co_await std::move(check);
        break;
      }
      case 8:
        if (polls.frequency && !r.tx.ptt && claim(freq_flight)) {
          if (!r.frequency_unanswered) r.frequency_unanswered = runtime::Clock::now();
          (void)rt->spawn(poll_frequency_task(r.transceiver, freq_tx, freq_flight, *r.frequency_unanswered,
                                              r.timing.poll_timeout, liveness));
        }
        break;
      case 9:
        if (polls.rf_gain && !r.tx.ptt && claim(rf_flight))
          (void)rt->spawn(poll_rf_gain_task(r.transceiver, rf_tx, rf_flight, runtime::Clock::now(),
                                            r.timing.poll_timeout, liveness));
        break;
      case 10:
        if (polls.squelch && !r.tx.ptt && !r.rx_audio_source && claim(squelch_flight))
          (void)rt->spawn(poll_squelch_task(r.transceiver, squelch_tx, squelch_flight, runtime::Clock::now(),
                                            r.timing.poll_timeout, liveness));
        break;
      case 11:
        if (polls.filter && !r.tx.ptt && !r.rx_audio_source && claim(filter_flight))
          (void)rt->spawn(poll_filter_width_task(r.transceiver, filter_tx, filter_flight, runtime::Clock::now(),
                                                 r.timing.poll_timeout, liveness));
        break;
      case 12: {
        // A closed broadcast drops out of the wait without a word: look for it here, where
        // nothing of higher rank was ready.
        auto pending = cat_events.try_recv();
        if (pending.ok() || pending.error().kind != runtime::BroadcastError::Empty) {
          if (!take_cat_item(r, pending)) co_return;
          break;
        }
        auto audio_work = step.run(got.get<12>());
        co_await std::move(audio_work);
        break;
      }
      default: break;
    }
  }
}

}  // namespace detail
}  // namespace tamrix::radio
