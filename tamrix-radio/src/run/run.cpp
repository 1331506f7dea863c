// Radio::run: set-up, the six-way select loop and the end of a run.
#include <exception>

#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/radio/audio_threads.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/pipelines.hpp"
#include "tamrix/radio/state_apply.hpp"
#include "tamrix/runtime/select.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::radio {

using namespace run_detail;
namespace cmd = types::cmd;

// The doorbell holds one token, which is enough because a ring only says that some flag is set.
// Several requests raised before the loop looks share that ring, and take() finds each one in its
// own flag.
SafetyLane::SafetyLane() {
  auto [tx, rx] = runtime::Channel<std::uint8_t>::bounded(1);
  doorbell_tx_ = std::move(tx);
  doorbell_rx_ = std::move(rx);
}

void SafetyLane::raise(std::atomic<bool>& flag) noexcept {
  // The flag is set before the doorbell rings, so a task woken by the ring already finds the
  // request. The release store pairs with the acquire side in take().
  flag.store(true, std::memory_order_release);
  // A full doorbell already rings; the flags carry the requests.
  (void)doorbell_tx_.try_send(1);
}

// Each release is read and cleared in one atomic exchange, so a request raised at the same moment
// is either returned now or left for the next call, not wiped between a load and a store.
SafetyLane::Requests SafetyLane::take() noexcept {
  Requests r;
  r.ptt_off = ptt_off_.exchange(false, std::memory_order_acq_rel);
  r.tune_off = tune_off_.exchange(false, std::memory_order_acq_rel);
  r.cw_key_off = cw_key_off_.exchange(false, std::memory_order_acq_rel);
  r.dit_up = dit_up_.exchange(false, std::memory_order_acq_rel);
  r.dash_up = dash_up_.exchange(false, std::memory_order_acq_rel);
  r.abort_macro = abort_macro_.exchange(false, std::memory_order_acq_rel);
  // Stop is loaded without clearing, so a later take() still reports it.
  r.stop = stop_.load(std::memory_order_acquire);
  return r;
}

Capabilities build_capabilities(const types::DspProfile& profile, std::uint32_t sample_rate,
                                protocol::HpsdrBoard board) {
  const bool full = std::holds_alternative<types::dsp_profile::Full>(profile.base());
  const bool lna = board.is_hermes_lite();
  Capabilities c;
  // The condition is the one allowed_mode applies to WFM, so the two must change together. 0xDFFF
  // is 0xFFFF with bit 13 cleared.
  c.mode_mask = full && sample_rate >= 192'000 ? 0xFFFF : 0xDFFF;
  c.lna_gain_min_db = lna ? -12 : 0;
  c.lna_gain_max_db = lna ? 48 : 0;
  CapabilityFlags& f = c.flags;
  f.has_split = f.has_vfo_b = f.has_rit = f.has_xit = true;
  f.has_dual_watch = full;
  // RF gain and attenuator exclude each other: a Hermes Lite board gets the gain with its -12 to
  // 48 dB range, other boards get the attenuator and a gain range of 0 to 0.
  f.has_rf_gain = lna;
  f.has_attenuator = !lna;
  f.has_coupler = f.has_reflected = f.has_squelch = true;
  return c;
}

namespace run_detail {

// At 48 kHz a block lasts 64 / 48000 = 1.3 ms in CW and 1024 / 48000 = 21.3 ms otherwise. The mode
// switches compare this value with the current block size to choose between a mode change in place
// and a full pipeline rebuild.
std::uint64_t block_size_for(types::Mode tx_mode) noexcept {
  return tx_mode == types::Mode::CWL || tx_mode == types::Mode::CWU ? 64 : 1024;
}

namespace {

// The span is the rate of the samples fed in. For the receive spectrum it has to be renewed on
// every rate change, as change_sample_rate and follow_rate_change do.
spectrum::SpectrumProcessor make_spectrum(std::size_t fft, double alpha, std::uint64_t center,
                                          std::uint32_t rate) {
  spectrum::SpectrumProcessor p(fft, spectrum::SpectrumWindow::BlackmanHarris);
  p.averaging = spectrum::averaging::Exponential{alpha};
  p.center_hz = center;
  p.span_hz = rate;
  return p;
}

// The constructor folds this count into 1..2147483646, the non-zero states of minstd_rand: a count
// of 2147483646 leaves remainder 0 and gives seed 1.
std::uint64_t seed_from_clock() {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

// Initialisation follows the declaration order in RunLoop: block_size must come before the three
// pipelines built from it, and options before limiter, which reads the member because the
// parameter has been moved from.
RunLoop::RunLoop(Radio& r, RunOptions o)
    : radio(r),
      options(std::move(o)),
      block_size(block_size_for(r.state.tx.mode)),
      rx(rebuild_rx_pipeline(r.state, block_size)),
      dual(build_dual_watch_pipeline(r.state, r.state.dsp_profile, r.state.sample_rate, block_size)),
      tx(rebuild_tx_pipeline(r.state, block_size)),
      rx_spectrum(make_spectrum(kSpectrumFft, 0.8, r.state.receivers.at(0).frequency, r.state.sample_rate)),
      tx_signal_spectrum(make_spectrum(kSpectrumFft, 0.8, r.state.tx.frequency, kTxAudioRate)),
      monitor_spectrum(make_spectrum(kMonitorFft, 0.6, 0, kTxAudioRate)),
      limiter(options.timing.state_apply_window),
      safety(r.safety),
      rng(static_cast<std::minstd_rand::result_type>(seed_from_clock() % 2147483646u + 1u)) {
  const types::TxState& t = r.state.tx;
  TAMRIX_DEBUG(kRadioTarget, "TX DSP channel created (mode={}, drive={} ({:.1f}%), profile={})", t.mode, t.drive,
               t.drive / 255.0 * 100.0, r.state.dsp_profile.label());

  // A profile that cannot run the second receiver starts without it, and the window is told so
  // with the first VFO report.
  if (r.state.vfo.dual_watch && !dual) r.state.vfo.dual_watch = false;

  headless_sink = r.audio_out_tx;
  sample_pool = r.sample_pool;
  audio_taps[0] = r.rx_audio_taps[0];
  audio_taps[1] = r.rx_audio_taps[1];

  if (r.mic_source && r.mic_source->present()) {
    active_mic_source = r.mic_source;
    TAMRIX_DEBUG(kRadioTarget, "Headless microphone source attached; device input skipped");
  }

  // Built from the default keyer_config. It must exist before start_playback_at_setup, which hands
  // it to the audio output.
  sidetone = audio::Sidetone::create(keyer_config.sidetone_freq, keyer_config.sidetone_volume);

  // Needs the finished receive pipeline, whose input length sizes the buffers. rx_acc is still
  // empty here and stays so until a connection makes it.
  resize_blocks(*this);
  spectrum_block.assign(kSpectrumFft, Iq{});
  tx_iq.assign(kTxIqBuffer, Iq{});
  mic_buffer.assign(kMicBuffer, 0.0f);
}

namespace {

// Called from the destructor, which cannot await, so the link gets its commands through try_send
// and nothing here waits for room.
void release_at_teardown(RunLoop& loop) {
  // Read before the key, TUNE and PTT are cleared below, since keyed() looks at those same states.
  const bool was_keyed = keyed(loop);
  if (loop.link && loop.link->commands.valid()) {
    // A link task still running hears the release first; one that goes with us unkeys the
    // radio as its own frame is torn down.
    (void)loop.link->commands.try_send(protocol::Protocol1Command::SetPtt{false});
    (void)loop.link->commands.try_send(protocol::Protocol1Command::Stop{});
  }
  if (!was_keyed) return;
  TAMRIX_WARN(kRadioTarget, "Radio task ended without a stop while transmitting: PTT forced OFF");
  set_cw_key(loop, false);
  tune_off_without_link(loop);
  // Tested after the tune has ended, so PTT is dropped only if it is still up.
  if (loop.radio.state.tx.ptt) set_ptt(loop.radio, false);
  loop.transmitting = false;
}

}  // namespace

RunLoop::~RunLoop() {
  if (finished) return;
  // An exception leaving a destructor would terminate the process, so a failed release is
  // swallowed.
  try {
    release_at_teardown(*this);
  } catch (...) {
  }
}


namespace {

// The threads are told to stop before the playback writer goes. The handles are cleared as well,
// so a second call finds nothing left to stop.
void stop_audio_threads(RunLoop& loop) {
  for (auto& control : loop.audio_thread_controls) control.stop();
  loop.audio_thread_controls.clear();
  if (loop.mic_thread) loop.mic_thread->stop();
  loop.mic_thread.reset();
  loop.playback.reset();
}

// The parameters are taken by value so that the coroutine frame owns them across the wait;
// references could dangle once the caller has returned.
runtime::Task<PlaybackStart> start_own_playback(std::optional<std::string> device,
                                                std::shared_ptr<audio::Sidetone> sidetone, audio::HostPtr host) {
  auto starting = start_audio_output_thread(std::move(device), std::move(sidetone), std::move(host));
  auto started = co_await std::move(starting);
  if (started) co_return PlaybackStart{PlaybackStarted{std::move(started->ring), std::move(started->control)}};
  if (started.error().kind == AudioThreadError::Kind::Exited) co_return PlaybackStart{AudioThreadVanished{}};
  co_return PlaybackStart{std::move(started.error().text)};
}

runtime::Task<void> start_playback_at_setup(RunLoop& loop) {
  // With a headless sink the received audio goes there, and no output device is opened.
  if (loop.headless_sink) co_return;
  if (!loop.options.start_playback) {
    // The lambda is not a coroutine: it passes its copy of the host on to start_own_playback,
    // whose frame keeps it alive.
    loop.options.start_playback = [host = loop.radio.audio_host](std::optional<std::string> device,
                                                                 std::shared_ptr<audio::Sidetone> sidetone) {
      return start_own_playback(std::move(device), std::move(sidetone), host);
    };
  }
  auto starting = loop.options.start_playback(loop.radio.audio_output_device, loop.sidetone);
  PlaybackStart started = co_await std::move(starting);
  // A failed start is only logged: playback stays empty and the run goes on to connect.
  std::visit(Overload{
                 [&](PlaybackStarted& s) {
                   loop.playback = std::move(s.writer);
                   loop.audio_thread_controls.push_back(std::move(s.control));
                   TAMRIX_DEBUG(kRadioTarget, "Audio output started (48kHz stereo)");
                 },
                 [](std::string& text) { TAMRIX_WARN(kRadioTarget, "{}", text); },
                 [](AudioThreadVanished&) { TAMRIX_WARN(kRadioTarget, "Audio output thread exited unexpectedly"); },
             },
             started);
}

// Everything of a run that outlives its connections goes; `announce` when the run had connected.
void finish_run(RunLoop& loop, bool announce) {
  // Set first, so the destructor does not repeat the release even if a later step throws.
  loop.finished = true;
  loop.rx_acc.reset();
  loop.rx_spectrum_acc.reset();
  loop.link.reset();
  loop.connected = false;
  loop.last_error.reset();
  loop.radio.has_connected = false;
  if (announce) send_event(loop.radio, ev::Disconnected{});
  stop_audio_threads(loop);
  loop.active_mic_source.reset();
  if (announce) TAMRIX_DEBUG(kRadioTarget, "Radio run loop ended");
  // Quiet leaves the sidetone alone, as an output thread playing it was stopped above.
  stop_keyer(loop, true);
  loop.seq.keyer.control.reset();
}

enum class LoopExit : std::uint8_t { Stop, Lost };

runtime::Task<LoopExit> select_loop(RunLoop& loop, runtime::Interval& slow_tick, runtime::Interval& state_tick,
                                    runtime::Interval& fast_tick) {
  for (;;) {
    // Fetched anew on each pass and used only within it. The reference would not survive a
    // reconnection, which happens outside this function.
    protocol::LinkHandles& link = *loop.link;
    // Wrapped so that a closed IQ channel fires with an empty value, which case 0 reads as the
    // loss of the link.
    auto iq = runtime::or_closed(link.rx_iq);
    // The argument order fixes the case numbers below, from iq as 0 to commands as 5; inserting a
    // source renumbers those after it.
    auto waiting = runtime::select(loop.rng, iq, link.status, slow_tick, state_tick, fast_tick, loop.commands);
    auto fired = co_await std::move(waiting);
    switch (fired.index()) {
      case 0: {
        auto& block = fired.get<0>();
        if (!block) {
          TAMRIX_DEBUG(kRadioTarget, "IQ channel closed (connection lost)");
          loop.link_lost = true;
          co_return LoopExit::Lost;
        }
        note_link_alive(loop);
        on_iq_block(loop, *block);
        // on_iq_block is a plain function and cannot wait, so the transmitter edges it leaves in
        // the outbox are sent from here.
        if (loop.seq.outbox.count != 0) co_await flush_edges(loop);
        break;
      }
      case 1: {
        note_link_alive(loop);
        if (status_step(loop, fired.get<1>())) co_await swr_release(loop);
        break;
      }
      case 2:
        if (loop.transmitting) log_tx_debug(loop);
        break;
      case 3: co_await serve_state_tick(loop); break;
      case 4:
        // The safety lane comes before the keyer, so a release or stop takes effect before new key
        // events are handled.
        if (co_await serve_safety_lane(loop)) {
          // A stop from the lane takes the same path as a queued Stop command. The outcome is
          // dropped because the loop ends either way.
          types::RadioCommand stop{cmd::Stop{}};
          (void)co_await handle_command(loop, stop);
          co_return LoopExit::Stop;
        }
        // The events are a view into the keyer's own array, which stays untouched until the next
        // tick takes again, after this handling has finished.
        if (take_keyer_events(loop) != 0) co_await handle_keyer_events(loop, loop.seq.keyer.taken_events());
        break;
      case 5: {
        types::RadioCommand command = std::move(fired.get<5>());
        const CommandOutcome outcome = co_await handle_command(loop, command);
        if (outcome == CommandOutcome::Stop) co_return LoopExit::Stop;
        break;
      }
      default: co_return LoopExit::Lost;  // unreachable: the ticks never close
    }
  }
}

// The three intervals live here rather than in select_loop, so they run on across reconnections.
// Only a failed first attempt ends the run with an error; later losses go to recover_from_loss.
runtime::Task<Result<void, RadioError>> drive(RunLoop& loop) {
  const RunTiming& t = loop.options.timing;
  runtime::Interval slow_tick(t.slow_tick, runtime::MissedTick::Burst);
  runtime::Interval fast_tick(t.fast_tick, runtime::MissedTick::Skip);
  runtime::Interval state_tick(t.state_tick, runtime::MissedTick::Skip);
  loop.reconnect_backoff = kFirstBackoffSeconds;

  const ConnectOutcome first = co_await connect_once(loop, false);
  if (first == ConnectOutcome::Failed) {
    // Copied out first, because finish_run clears last_error.
    RadioError error = loop.last_error.value_or(RadioError::other("connection failed"));
    finish_run(loop, false);
    co_return Err{std::move(error)};
  }
  for (;;) {
    const LoopExit exit = co_await select_loop(loop, slow_tick, state_tick, fast_tick);
    if (exit == LoopExit::Stop) {
      co_await close_link(loop);
      break;
    }
    if (co_await recover_from_loss(loop) == BackoffOutcome::Stopped) break;
  }
  finish_run(loop, true);
  co_return Result<void, RadioError>{};
}

runtime::Task<Result<void, RadioError>> run_radio(Radio& radio, RunOptions options) {
  // The RunLoop constructor reads receivers.at(0), which would throw on an empty list.
  if (radio.state.receivers.empty()) co_return Err{RadioError::other("radio has no receiver")};
  auto loop = std::make_unique<RunLoop>(radio, std::move(options));
  co_await start_playback_at_setup(*loop);

  auto taken = radio.take_command_rx();
  if (!taken) {
    stop_audio_threads(*loop);
    co_return Err{std::move(taken).error()};
  }
  loop->commands = std::move(taken).value();

  Result<void, RadioError> result;
  // A catch handler cannot contain co_await, so only the text is kept there and the shutdown runs
  // after the try block.
  std::string failure;
  try {
    result = co_await drive(*loop);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    TAMRIX_ERROR(kRadioTarget, "Radio run loop failed: {}", failure);
    // The transmitter is unkeyed while the link still exists to carry the command; close_link then
    // drops the handles.
    co_await unkey_transmitter(*loop);
    co_await close_link(*loop);
    // The argument is evaluated before finish_run clears has_connected, so Disconnected is sent
    // only if a connection had been made.
    finish_run(*loop, loop->radio.has_connected);
    co_return Err{RadioError::other("radio run loop failed: " + failure)};
  }
  co_return result;
}

}  // namespace
}  // namespace run_detail

runtime::Task<Result<void, RadioError>> Radio::run() { return run_detail::run_radio(*this, RunOptions{}); }
runtime::Task<Result<void, RadioError>> Radio::run(RunOptions options) {
  return run_detail::run_radio(*this, std::move(options));
}

namespace {
runtime::Task<Result<void, RadioError>> refuse_protocol2() {
  co_return Err{RadioError::other("Protocol 2 streaming not yet implemented")};
}
}  // namespace

// A plain function that hands on one of two tasks. The radio is held by reference throughout the
// run and must outlive the returned task.
runtime::Task<Result<void, RadioError>> run_radio_actor(Radio& radio, RunOptions options) {
  if (radio.device.protocol == protocol::HpsdrProtocol::Protocol2) return refuse_protocol2();
  return radio.run(std::move(options));
}

}  // namespace tamrix::radio
