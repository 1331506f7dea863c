/*
 * Runs a receive-only USB dongle as a radio: commands arrive on one queue, while events, spectrum
 * frames and audio leave on others. `create` builds the record and its queues; `run` then takes
 * the record over, starts the capture thread, builds the receive path and serves sample blocks and
 * commands in a single loop until it is told to stop. The capture thread owns the sample source,
 * so tuning and gain reach it as messages through `capture_tx`. `handle_command` picks an `on`
 * overload by command type, and these overloads keep the record, the pipeline and the listeners in
 * step. The command receiver is used up by `run`, so a record runs once.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "apply/apply.hpp"
#include "rtlsdr/receive_path.hpp"
#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/radio/rtlsdr.hpp"
#include "tamrix/radio/state_apply.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/select.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/filter.hpp"

namespace tamrix::radio {

namespace {

using types::Mode;
namespace cmd = types::cmd;

// Full-scale manual gain, tenths of a dB: what 100 % of the RF-gain control stands for.
constexpr std::int64_t kFullGain = 496;

// Integer division rounds down after the clamp: 248 gives 24800 / 496 = 50, 495 gives 99, and
// anything from 496 up gives 100. Clamping first keeps the result within 0 to 100, so the
// narrowing cast loses nothing.
std::uint8_t gain_percent(std::int64_t tenth_db) {
  return static_cast<std::uint8_t>(clamp_total<std::int64_t>(tenth_db, 0, kFullGain) * 100 / kFullGain);
}

Capabilities rtl_capabilities() {
  Capabilities c;
  c.mode_mask = 0x03FB;  // LSB, USB, CWL, CWU, FM, AM, SAM, DIGL, DIGU
  c.lna_gain_min_db = 0;
  c.lna_gain_max_db = 49;
  c.flags.has_rf_gain = true;
  c.flags.has_coupler = c.flags.has_reflected = c.flags.has_squelch = true;
  return c;
}

// Takes a level from 0 to 1 and rounds to the nearest percent, so 0.347 becomes 35; levels outside
// the range count as 0 or 1.
std::uint8_t squelch_percent(double level) {
  return saturating_cast<std::uint8_t>(std::round(clamp_total(level, 0.0, 1.0) * 100.0));
}

// The receiver state the reset command returns to: the start-up state with frequency and mode
// kept, the mode's passband and a 20 ms AGC look-ahead.
void reset_rx_state(types::RxState& s) {
  types::RxState fresh = default_rx_state();
  // Frequency and mode are copied before the passband is worked out and before `s` is overwritten,
  // because `s` is still their only source here.
  fresh.frequency = s.frequency;
  fresh.mode = s.mode;
  std::tie(fresh.filter_low, fresh.filter_high) = default_passband_i32(s.mode);
  fresh.agc_lookahead_ms = 20.0f;
  s = std::move(fresh);
}

}  // namespace

RtlSdrRadio::RtlSdrRadio(RtlSdrRadio&&) noexcept = default;
RtlSdrRadio& RtlSdrRadio::operator=(RtlSdrRadio&&) noexcept = default;
RtlSdrRadio::~RtlSdrRadio() = default;

// A null source is accepted here and leaves the rate at 0; `run` is where it is refused, with an
// error the caller can read.
RtlSdrRadio RtlSdrRadio::create(std::unique_ptr<RtlSource> source, const RtlRadioParams& params) {
  RtlSdrRadio r;
  types::RxState rx = default_rx_state();
  rx.frequency = params.frequency;
  // A code outside the mode table keeps the receiver's default mode.
  rx.mode = types::from_code<Mode>(params.mode).value_or(rx.mode);
  // The passband has to follow the mode chosen just above, otherwise a start in another mode would
  // keep the default mode's filter edges.
  std::tie(rx.filter_low, rx.filter_high) = default_passband_i32(rx.mode);
  r.receivers.push_back(rx);
  r.vfo.vfo_a_hz = params.frequency;
  r.configured_gain = params.manual_gain;
  r.level_calibration_db = params.level_calibration_db;
  r.dc_block = params.dc_block;
  // The rate is read before the source is moved into the record, since the local pointer is null
  // afterwards.
  r.sample_rate = source ? source->sample_rate() : 0;
  r.source = std::move(source);

  auto [cmd_tx, cmd_rx] = runtime::Channel<types::RadioCommand>::bounded(kCommandQueue);
  auto [ev_tx, ev_rx] = runtime::Channel<RadioEvent>::bounded(kEventQueue);
  auto [sp_tx, sp_rx] = runtime::Channel<spectrum::SpectrumFrame>::bounded(kSpectrumQueue);
  auto [tsp_tx, tsp_rx] = runtime::Channel<spectrum::SpectrumFrame>::bounded(kSpectrumQueue);
  auto [mon_tx, mon_rx] = runtime::Channel<spectrum::SpectrumFrame>::bounded(kSpectrumQueue);
  r.command_tx = std::move(cmd_tx);
  // The receiving ends sit in optionals so that each can be taken out once; `run` relies on this
  // for the command receiver.
  r.command_rx.emplace(std::move(cmd_rx));
  r.event_tx = std::move(ev_tx);
  r.event_rx.emplace(std::move(ev_rx));
  r.spectrum_tx = std::move(sp_tx);
  r.spectrum_rx.emplace(std::move(sp_rx));
  r.tx_spectrum_tx = std::move(tsp_tx);
  r.tx_spectrum_rx.emplace(std::move(tsp_rx));
  r.monitor_spectrum_tx = std::move(mon_tx);
  r.monitor_spectrum_rx.emplace(std::move(mon_rx));
  return r;
}

// Nothing waits here: the queue is bounded and the result is dropped, so an event it does not
// accept is lost rather than holding up reception.
void RtlSdrRadio::send_event(RadioEvent event) { (void)event_tx.try_send(std::move(event)); }

// Gives the frequency for the dongle, which is the dial frequency plus the QRG offset, limited to
// what 32 unsigned bits hold. A dial of 14200000 with an offset of -125000 gives 14075000; a
// negative sum gives 0, and a dial of 5000000000 without offset gives 4294967295.
std::uint32_t RtlSdrRadio::retune_frequency() const noexcept {
  // Capped first, so the sum stays far inside i64 for every frequency and offset.
  const auto freq = static_cast<std::int64_t>(std::min<std::uint64_t>(receivers[0].frequency, 1ull << 40));
  const std::int64_t sum = freq + qrg_offset_hz;
  return static_cast<std::uint32_t>(clamp_total<std::int64_t>(sum, 0, std::numeric_limits<std::uint32_t>::max()));
}

void RtlSdrRadio::send_retune() {
  // There is no capture thread to talk to before `start_capture` succeeds. A frequency set earlier
  // is not lost, because `run` calls this again once the thread is up.
  if (!capture_tx) return;
  const CaptureControl c{CaptureControl::Retune{retune_frequency()}};
  (void)capture_tx->try_send(c);
}

void RtlSdrRadio::emit_rx_state() { send_event(ev::RxState{receivers[0].origin, receivers[0]}); }
void RtlSdrRadio::emit_vfo() { send_event(ev::VfoChanged{vfo}); }

// The common path for tuning. The record is written first because `send_retune` and the events
// read it back; the active VFO gets the same value, so the two cannot drift apart.
void RtlSdrRadio::set_frequency(std::uint64_t hz) {
  receivers[0].frequency = hz;
  (vfo.active_vfo == types::Vfo::A ? vfo.vfo_a_hz : vfo.vfo_b_hz) = hz;
  // The spectrum is centred on the dial frequency, without the QRG offset that only the hardware
  // tuning includes.
  if (path) path->spectrum.center_hz = hz;
  send_retune();
  reset_front_end();
  send_event(ev::RxFrequency{0, hz});
  emit_vfo();
}

// Stores the edges as well as passing them on, so a path built later from `receivers[0]` starts
// with the same filter.
void RtlSdrRadio::set_filter(std::int32_t low, std::int32_t high) {
  receivers[0].filter_low = low;
  receivers[0].filter_high = high;
  if (path) path->pipeline.set_filter(low, high);
  send_event(ev::RxFilter{0, low, high});
}

// Needs the final `sample_rate`, so `run` calls it only after `start_capture` has read the rate
// from the source and checked it.
void RtlSdrRadio::build_receive_path() {
  path = std::make_unique<RtlReceivePath>(sample_rate, receivers[0], rx_filter_size, dc_block);
}

void RtlSdrRadio::reset_front_end() {
  if (path) path->reset_front_end();
}

// Volume and calibration are passed with every block, so a command that changes them takes effect
// from the next block without touching the path.
void RtlSdrRadio::process_block(std::span<const std::complex<double>> block) {
  if (!path) return;
  const RtlReceivePath::Sinks sinks{
      [this](spectrum::SpectrumFrame f) { (void)spectrum_tx.try_send(std::move(f)); },
      [this](const RtlMeter& m) { send_event(ev::RxMeter{m.level_dbm, m.s_fraction, m.agc_gain_db}); },
      [this](std::span<const float> audio) {
        // The samples are copied into a block of their own, because the queued block outlives this
        // callback while a span owns nothing. Without an audio queue the samples are simply
        // dropped.
        if (audio_tx) (void)audio_tx->try_send(SampleBlock(audio.begin(), audio.end()));
      }};
  path->process_block(block, volume, level_calibration_db, sinks);
}

namespace {

using R = RtlSdrRadio;

// Commands can arrive before the path exists only in tests; the state still follows.
RxPipeline* pipeline(R& r) { return r.path ? &r.path->pipeline : nullptr; }

template <class F>
void pipe(R& r, F&& fn) {
  if (RxPipeline* p = pipeline(r)) fn(*p);
}

// Gain is in tenths of a dB and travels on the same control channel as retuning. With no capture
// thread the request is dropped.
void set_gain(R& r, std::int32_t tenth_db) {
  if (!r.capture_tx) return;
  const CaptureControl c{CaptureControl::SetGain{tenth_db}};
  (void)r.capture_tx->try_send(c);
}

std::uint64_t active_hz(const R& r) { return r.vfo.active_vfo == types::Vfo::A ? r.vfo.vfo_a_hz : r.vfo.vfo_b_hz; }

void on(R& r, const cmd::ApplyRxState& c) {
  // `rx` is a reference into the record, so the merge below updates the stored state that
  // `emit_rx_state` then sends.
  types::RxState& rx = r.receivers[0];
  const types::RxState& next = c.state;
  // This condition guards the log line alone; the rest of the state is still merged and applied
  // when the mode differs.
  if (next.mode != rx.mode)
    TAMRIX_WARN(kRtlTarget,
                "RTL-SDR ApplyRxState: mode change ({} → {}) ignored — mode is a structural pipeline "
                "transition; send SetRxMode",
                rx.mode, next.mode);
  // The state event carries the record's origin: the state's own.
  rx = apply::merge(next, rx, apply::RxKeep{.clear_origin = false});
  // The pipeline is given the merged record rather than the command's state, so both hold the same
  // values afterwards.
  pipe(r, [&](RxPipeline& pl) { apply_rx_state_to_pipeline(pl, rx, r.rx_filter_size); });
  r.emit_rx_state();
}

void on(R& r, const cmd::SetRxFrequency& c) { r.set_frequency(c.freq); }
void on(R& r, const cmd::SetVfoAFrequency& c) { r.set_frequency(c.value); }
void on(R& r, const cmd::SetVfoBFrequency& c) {
  apply::on(r.vfo, c);
  r.emit_vfo();
}
void on(R& r, const cmd::SetActiveVfo& c) {
  apply::on(r.vfo, c);
  // After the switch `active_hz` reads the newly active VFO, and `set_frequency` writes that same
  // value back, so the VFO keeps its frequency while the receiver moves to it.
  r.set_frequency(active_hz(r));
}
void on(R& r, const cmd::VfoEqualize& c) {
  apply::on(r.vfo, c);
  r.emit_vfo();
}
void on(R& r, const cmd::VfoSwap& c) {
  apply::on(r.vfo, c);
  // Swapping changes what the active VFO holds, so the receiver has to be tuned again even though
  // the active VFO is still the same one.
  r.set_frequency(active_hz(r));
}
// The dial does not move, only the hardware frequency, so no frequency event is sent. The offset
// is stored first because `send_retune` reads it.
void on(R& r, const cmd::SetQrgOffset& c) {
  apply::on(r.qrg_offset_hz, c);
  r.send_retune();
  r.reset_front_end();
}

void on(R& r, const cmd::SetRxMode& c) {
  types::RxState& rx = r.receivers[0];
  rx.mode = c.mode;
  // A mode change replaces the user's passband with the new mode's default, which is why a filter
  // event follows the mode event.
  std::tie(rx.filter_low, rx.filter_high) = default_passband_i32(c.mode);
  pipe(r, [&](RxPipeline& pl) {
    // The mode is switched before the state is applied, since applying a state does not change the
    // mode by itself.
    pl.set_mode(c.mode);
    apply_rx_state_to_pipeline(pl, rx, r.rx_filter_size);
  });
  r.send_event(ev::RxMode{0, rx.mode});
  r.send_event(ev::RxFilter{0, rx.filter_low, rx.filter_high});
  r.emit_rx_state();
}

void on(R& r, const cmd::SetRxFilter& c) { r.set_filter(c.low, c.high); }
void on(R& r, const cmd::SetRxFilterCustom& c) { r.set_filter(c.low, c.high); }
// The preset number is stored even when the mode has no preset table; in that case the present
// passband stays and no filter event is sent.
void on(R& r, const cmd::SetRxFilterPreset& c) {
  types::RxState& rx = r.receivers[0];
  rx.filter = c.filter;
  if (const auto table = types::filter_presets_for_mode(rx.mode, rx.click_tune_offset)) {
    const auto& e = (*table)[c.filter];
    r.set_filter(e.low, e.high);
  }
}
void on(R& r, const cmd::SetRxFilterSize& c) {
  // The size is kept on the radio, outside the receiver state, and handed over again whenever a
  // whole state is applied to the pipeline.
  apply::on(r.rx_filter_size, c);
  pipe(r, [&](RxPipeline& pl) { pl.set_filter_size(r.rx_filter_size); });
}
void on(R& r, const cmd::SetCwPitch& c) {
  apply::on(r.receivers, c);
  pipe(r, [&](RxPipeline& pl) { pl.set_cw_pitch(c.value); });
}
// Only stored: the passband stays as it is, and the new offset counts the next time a preset is
// looked up.
void on(R& r, const cmd::SetClickTuneOffset& c) { apply::on(r.receivers, c); }

template <apply::ReceiverCommand C>
void on(R& r, const C& c) {
  apply::receiver_setting(r.receivers, pipeline(r), c);
}
// Being a plain function, this overload wins over the template above when both match; it exists to
// add the state event.
void on(R& r, const cmd::SetAgc& c) {
  apply::receiver_setting(r.receivers, pipeline(r), c);
  r.emit_rx_state();
}

// Nothing rebuilds the path, so these need no keeping.
void on(R& r, const apply::ReceivePipelineCommand auto& c) {
  pipe(r, [&](RxPipeline& pl) { apply::follow(pl, c); });
}
void on(R& r, const cmd::SetSquelch& c) {
  // The percent comes from the applier, so the event reports what was stored. The pipeline gets
  // the enable flag together with the level, because one call sets both.
  const std::uint8_t percent = apply::on(r.receivers, c);
  const types::RxState& rx = r.receivers[0];
  pipe(r, [&](RxPipeline& pl) { pl.set_squelch(rx.squelch_enabled, rx.squelch_level); });
  r.send_event(ev::SquelchLevel{percent});
}
void on(R& r, const cmd::SetRfGain& c) {
  // The product is formed in 64 bits and rounded down: 50 % gives 248 and 33 % gives 163 tenths of
  // a dB.
  set_gain(r, static_cast<std::int32_t>(std::int64_t{apply::rf_gain_percent(c)} * kFullGain / 100));
}
void on(R& r, const cmd::SetRxAttenuation& c) {
  // Attenuation is made by lowering the manual gain, and zero leaves the gain alone instead of
  // raising it to full scale. A value of 20 dB gives 496 - 200 = 296, reported as 59 %; 50 dB
  // would go below zero and stops at 0.
  if (c.value == 0) return;
  const std::int64_t g = std::max<std::int64_t>(0, kFullGain - 10 * std::int64_t{c.value});
  set_gain(r, static_cast<std::int32_t>(g));
  r.send_event(ev::RfGain{gain_percent(g)});
}
void on(R& r, const cmd::SetVolume& c) { apply::on(r.volume, c); }
void on(R& r, const cmd::SetAdcGainCalibration& c) { r.level_calibration_db = c.value; }
void on(R& r, const cmd::SetSpectrumSmoothing& c) {
  if (!r.path || std::isnan(c.value)) return;
  r.path->spectrum.averaging = spectrum::averaging::Exponential{clamp_total(double{c.value}, 0.0, 1.0)};
  // The running average was built with the former weight, so it is emptied and starts again with
  // the new one.
  r.path->spectrum.average.clear();
}
// Only the receiver state goes back to its defaults; volume, VFOs, QRG offset and filter size are
// left as they are.
void on(R& r, const cmd::ResetSettings&) {
  types::RxState& rx = r.receivers[0];
  reset_rx_state(rx);
  pipe(r, [&](RxPipeline& pl) {
    pl.set_mode(rx.mode);
    apply_rx_state_to_pipeline(pl, rx, r.rx_filter_size);
  });
  r.reset_front_end();
  r.emit_rx_state();
  r.send_event(ev::RxFilter{0, rx.filter_low, rx.filter_high});
}

// The rest has nothing to do on a receive-only dongle.
template <class C>
concept Handled = requires(R& r, const C& c) { on(r, c); };

}  // namespace

// The result tells `run` whether to go on. Only a stop returns false; refused commands and those
// without a handler count as done and return true.
bool RtlSdrRadio::handle_command(const types::RadioCommand& command) {
  if (command.is<cmd::Stop>()) return false;
  if (types::refuse_non_finite(command, kRtlTarget)) return true;
  std::visit(
      [&](const auto& c) {
        // A command type without an `on` overload compiles to nothing and is skipped without a log
        // line, so leaving one out by mistake gives no build error here.
        if constexpr (Handled<std::decay_t<decltype(c)>>) on(*this, c);
      },
      command.base());
  return true;
}

namespace {

// The capture thread as the run holds it. Should the run be torn down before its stop
// sequence (an aborted task), the thread is still stopped and joined, never left running.
struct CaptureThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;

  CaptureThread(std::thread t, std::shared_ptr<std::atomic<bool>> s) : thread(std::move(t)), stop(std::move(s)) {}
  // A moved-from `std::thread` is not joinable, so the emptied object's destructor returns before
  // it touches `stop`, which is null after the move.
  CaptureThread(CaptureThread&&) noexcept = default;
  // Assigning over a joinable `std::thread` ends the program, so replacing a held thread is ruled
  // out at compile time.
  CaptureThread& operator=(CaptureThread&&) = delete;
  ~CaptureThread() {
    // On the normal path `run` has already moved the thread out and joins it itself, so there is
    // nothing left to do here.
    if (!thread.joinable()) return;
    stop->store(true, std::memory_order_release);
    thread.join();
  }
};

// What the run holds besides the record while the capture thread runs.
struct CapturePlumbing {
  runtime::Receiver<IqBuffer> iq_rx;
  runtime::Sender<IqBuffer> return_tx;
  // Declared last and therefore destroyed first: the thread is stopped and joined before this
  // side's queue ends go away.
  CaptureThread capture;
};

// Set-up steps 1 to 3. The error, and whether `ready` should carry it.
struct SetupFailure {
  StartError error;
  // When false, the failure reaches the caller only through the result of `run`.
  bool tell_ready;
};

// Starts the thread and hands it the source. The source leaves the radio at once, so a failed
// start cannot be tried again with the same record.
Result<CapturePlumbing, SetupFailure> start_capture(RtlSdrRadio& radio) {
  auto source = std::move(radio.source);
  if (!source) return Err{SetupFailure{StartError{.code = StartError::Code::NoSampleSource}, true}};
  radio.sample_rate = source->sample_rate();
  // Below 48 kHz there is nothing to decimate from, and 0 would build a zero-ratio converter.
  if (radio.sample_rate < kRtlAudioRate) {
    StartError refused{.code = StartError::Code::RateTooLow, .rate = radio.sample_rate, .needed = kRtlAudioRate};
    TAMRIX_ERROR(kRtlTarget, "{}", refused.message());
    return Err{SetupFailure{std::move(refused), true}};
  }

  // Unbounded, so a retune or gain request is not turned away because earlier ones are still
  // waiting; the sample queues are bounded to limit memory.
  auto [control_tx, control_rx] = runtime::Channel<CaptureControl>::unbounded();
  auto [iq_tx, iq_rx] = runtime::Channel<IqBuffer>::bounded(kRtlIqQueue);
  auto [return_tx, return_rx] = runtime::Channel<IqBuffer>::bounded(kRtlReturnQueue);
  auto stop = std::make_shared<std::atomic<bool>>(false);

  // Shared so the body stays copyable; the thread is its only user.
  auto ends = std::make_shared<CaptureEnds>(
      CaptureEnds{std::move(source), std::move(control_rx), std::move(iq_tx), std::move(return_rx), stop,
                  radio.capture_clock, [events = radio.event_tx](std::string text) {
                    (void)events.try_send(ev::StatusText{std::move(text)});
                  }});
  auto spawned = radio.spawn_capture([ends]() mutable {
    // Moving the ends into a local and dropping the shared pointer ties the source and the queue
    // ends to the thread function, not to the lifetime of the stored closure.
    CaptureEnds mine = std::move(*ends);
    ends.reset();
    rtl_capture_thread(std::move(mine));
  });
  if (!spawned) {
    StartError failed{.code = StartError::Code::CaptureThread, .detail = std::move(spawned).error().detail};
    TAMRIX_ERROR(kRtlTarget, "{}", failed.message());
    return Err{SetupFailure{std::move(failed), false}};
  }
  // Set only once the thread exists, so `send_retune` and `set_gain` never queue messages for a
  // thread that failed to start.
  radio.capture_tx.emplace(std::move(control_tx));
  return CapturePlumbing{std::move(iq_rx), std::move(return_tx), CaptureThread(std::move(spawned).value(), std::move(stop))};
}

void announce(RtlSdrRadio& radio) {
  const types::RxState& rx = radio.receivers[0];
  radio.send_event(ev::Capabilities{rtl_capabilities()});
  // The dongle streams at the one rate it was opened with: the window offers no other.
  radio.send_event(ev::SampleRates{{radio.sample_rate}});
  // With no manual gain configured there is no percentage to show, so no gain event goes out.
  if (radio.configured_gain) radio.send_event(ev::RfGain{gain_percent(*radio.configured_gain)});
  radio.send_event(ev::SquelchLevel{squelch_percent(rx.squelch_level)});
  radio.emit_vfo();
  radio.emit_rx_state();
  radio.send_event(ev::RxFrequency{0, rx.frequency});
  radio.send_event(ev::RxMode{0, rx.mode});
}

}  // namespace

runtime::Task<RunResult> RtlSdrRadio::run(RtlSdrRadio radio, ReadySender ready) {
  std::optional<runtime::Receiver<types::RadioCommand>> taken = std::move(radio.command_rx);
  // Moving from an optional leaves it engaged with a moved-from value. The reset is what makes a
  // second run find it empty and end with StartedTwice.
  radio.command_rx.reset();
  if (!taken) co_return Err{RunError{.code = RunError::Code::StartedTwice}};
  runtime::Receiver<types::RadioCommand> command_rx = std::move(*taken);

  auto started = start_capture(radio);
  if (!started) {
    SetupFailure failure = std::move(started.error());
    if (failure.tell_ready) {
      // The error is copied here because the run result below needs it too.
      ReadyResult refused = Err{failure.error};
      (void)std::move(ready).send(std::move(refused));
    }
    co_return Err{RunError{.code = RunError::Code::StartFailed, .start = std::move(failure.error)}};
  }
  CapturePlumbing capture = std::move(started).value();

  // Both steps depend on `start_capture`: retuning needs the control channel, and the receive path
  // needs the checked sample rate.
  radio.send_retune();
  radio.build_receive_path();
  // The opening events are queued before `ready` is answered, so whoever waits on it finds them
  // already sent.
  announce(radio);
  ReadyResult ok{};
  (void)std::move(ready).send(std::move(ok));

  for (;;) {
    // Both branches are made anew on each turn, and an empty optional from either means that its
    // channel has closed.
    auto iq_branch = runtime::or_closed(capture.iq_rx);
    auto command_branch = runtime::or_closed(command_rx);
    auto wait = runtime::select(iq_branch, command_branch);
    auto picked = co_await std::move(wait);
    if (picked.index() == 0) {
      std::optional<IqBuffer>& block = picked.get<0>();
      if (!block) {
        TAMRIX_WARN(kRtlTarget, "RTL-SDR: capture stream ended");
        radio.send_event(ev::StatusText{"RTL-SDR stream ended"});
        break;
      }
      // Processing comes before the move that gives the buffer back to the capture thread; the
      // other order would read an emptied block.
      radio.process_block(*block);
      (void)capture.return_tx.try_send(std::move(*block));
    } else if (picked.index() == 1) {
      std::optional<types::RadioCommand>& command = picked.get<1>();
      // A closed command channel ends the run just as a stop does, since nobody is left to control
      // the radio.
      if (!command || !radio.handle_command(*command)) break;
    } else {
      break;
    }
  }

  TAMRIX_INFO(kRtlTarget, "RTL-SDR: stopping — joining capture thread to release the dongle");
  capture.capture.stop->store(true, std::memory_order_release);
  // The join waits for a USB read: on the blocking pool, never on this worker.
  auto thread = std::make_shared<std::thread>(std::move(capture.capture.thread));
  // Without a current runtime there is no blocking pool, and the plain join further down does the
  // work instead.
  if (auto rt = runtime::RuntimeHandle::current()) {
    auto job = rt->spawn_blocking([thread] {
      if (thread->joinable()) thread->join();
    });
    auto joined = co_await std::move(job).join_async();
    if (!joined) TAMRIX_DEBUG(kRtlTarget, "RTL-SDR: capture thread join did not complete cleanly");
  }
  // Also covers a pool job that did not run to its end: the handle is shared, so it still shows
  // whether the thread needs joining.
  if (thread->joinable()) thread->join();
  TAMRIX_DEBUG(kRtlTarget, "RTL-SDR: capture thread joined; device released");
  // Sent after the join, so a listener that reopens the dongle on this event does not compete with
  // the old thread.
  radio.send_event(ev::Disconnected{});
  co_return RunResult{};
}

}  // namespace tamrix::radio
