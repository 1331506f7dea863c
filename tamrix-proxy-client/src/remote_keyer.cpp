/*
 * Turns paddle movements, text and macros into timed key and PTT edges for a remote transmitter,
 * with a sidetone played here. Paddle levels come from a detached feeder thread through a queue;
 * the task's select loop hands them, the commands and the timer to one LocalKeyer, whose engine
 * advances in tick. The keyer sends nothing over the link itself: it appends to an outbox that the
 * task delivers in order after each step. What the far side was last told is kept in
 * link_key_down_, ptt_sent_ and first_key_at_, and release_far_side undoes it whenever keying has
 * to stop early.
 */
#include "tamrix/proxy_client/remote_keyer.hpp"

#include <pthread.h>

#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/keyer/thread_priority.hpp"
#include "tamrix/runtime/select.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::proxy_client {

namespace {

// Instants in the wrong order yield 0, because the cast to unsigned would turn a negative span
// into a huge one.
std::uint64_t whole_us(KeyerInstant from, KeyerInstant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace

// config_ keeps a copy beside the one the engine takes over: restart_engine builds a fresh engine
// from it, and macros are expanded from it.
LocalKeyer::LocalKeyer(KeyerConfig config, std::shared_ptr<audio::Sidetone> sidetone, FeederSpawner spawn_feeder,
                       LocalKeyerTiming timing)
    : config_(config),
      core_(std::move(config)),
      sidetone_(std::move(sidetone)),
      spawn_feeder_(std::move(spawn_feeder)),
      timing_(timing) {}

// The key-up is pushed with delay 0, so unlike the edges of key_edge it does not count from an
// earlier one.
void LocalKeyer::silence_sidetone() {
  if (!sidetone_) return;
  sidetone_->key_down.store(false);
  sidetone_->push_key(0, false);
}

// Only raises the flag: the detached thread is not joined and ends when it next looks. Dropping
// our reference lets SetEnabled see that a feeder has to be started again.
void LocalKeyer::stop_feeder() {
  if (feeder_stop_) feeder_stop_->store(true);
  feeder_stop_.reset();
}

// A fresh engine knows of no pressed paddle, so the applied levels go back to false with it.
// Otherwise apply_paddles would take a held paddle for already reported and not pass it on.
void LocalKeyer::restart_engine() {
  core_ = keyer::KeyerCore(config_);
  applied_dit_ = applied_dah_ = false;
  key_again_ = local_only_ = false;
}

void LocalKeyer::apply_paddles() {
  if (dit_ == applied_dit_ && dah_ == applied_dah_) return;
  core_.update_paddles(dit_, dah_);
  applied_dit_ = dit_;
  applied_dah_ = dah_;
}

// Queues the key-up, then the PTT drop, then the reset that closes the run, each only if the far
// side still needs it. The result tells command whether the engine has to be rebuilt. The flags
// are cleared on the way, so a second call adds nothing.
bool LocalKeyer::release_far_side(KeyerOutbox& out) {
  bool sent = false;
  if (link_key_down_) {
    // The offset counts from the run's first edge, as in key_edge: a run begun at clock 500 and
    // released at 620 gives 120.
    const std::uint64_t ms = first_key_at_ ? keyer_clock_ms_ - *first_key_at_ : 0;
    out.emplace_back(CwEvent(cw_event::Edge{false, ms}));
    link_key_down_ = false;
    sent = true;
  }
  if (ptt_sent_) {
    out.emplace_back(PttChange{false});
    ptt_sent_ = false;
    sent = true;
  }
  if (first_key_at_) {
    end_run(out);
    sent = true;
  }
  return sent;
}

void LocalKeyer::end_run(KeyerOutbox& out) {
  first_key_at_.reset();
  last_key_at_.reset();
  link_key_down_ = false;  // a reset releases the far key too
  out.emplace_back(CwEvent(cw_event::Reset{}));
}

void LocalKeyer::command(LocalKeyerCommand c, KeyerOutbox& out) {
  namespace lc = local_keyer_command;
  std::visit(Overload{
                 [&](lc::SetEnabled& e) {
                   enabled_ = e.value;
                   if (e.value) {
                     // A flag already held means a feeder was started, so enabling twice does not
                     // open the device twice. A spawner that returned null leaves it empty and is
                     // asked again on the next enable.
                     if (!feeder_stop_ && spawn_feeder_) feeder_stop_ = spawn_feeder_(config_);
                     return;
                   }
                   silence_sidetone();
                   // The paddles are let go here because the feeder is about to stop and its up
                   // events may not come; a held level would otherwise survive into the next
                   // enable.
                   dit_ = dah_ = false;
                   apply_paddles();
                   last_sidetone_edge_.reset();
                   stop_feeder();
                   // A disabled engine no longer ticks: the far side must not stay keyed
                   // waiting for a key-up or PTT drop that would never come.
                   const bool released = release_far_side(out);
                   // An engine whose key or PTT was released behind its back would resume in the
                   // middle of its message on the next enable.
                   if (released || !core_.fully_idle()) restart_engine();
                 },
                 [&](lc::SetPractice& p) {
                   practice_ = p.value;
                   // As on a radio of this computer: an over of ours on the air ends now, its text
                   // with it, or the rest would go out on the air once practice is switched off.
                   if (!p.value || !ptt_sent_) return;
                   core_.abort_text();
                   release_far_side(out);
                   // Whatever the engine still keys is heard in the sidetone only, until its next
                   // PTT edge or a key-down that raises the PTT again.
                   local_only_ = true;
                 },
                 [&](lc::SetCwMode& m) {
                   cw_mode_ = m.value;
                   if (m.value) return;
                   key_again_ = local_only_ = false;  // the engine's events are dropped from here on
                   silence_sidetone();
                   last_sidetone_edge_.reset();
                   // Outside CW the engine's events are dropped, so its key-up and PTT drop
                   // would never reach the far side.
                   if (release_far_side(out)) {
                     restart_engine();
                     // A paddle held through the mode change is handed to the new engine, which
                     // starts with both up.
                     if (enabled_) apply_paddles();
                   }
                   first_key_at_.reset();
                   last_key_at_.reset();
                 },
                 [&](lc::SetConfig& s) {
                   if (!s.value) return;
                   const KeyerConfig& next = *s.value;
                   if (sidetone_) {
                     sidetone_->frequency_hz.store(static_cast<double>(next.sidetone_freq));
                     sidetone_->volume.store(next.sidetone_volume);
                   }
                   core_.set_config(next);
                   // This has to be compared before config_ is overwritten below, or both sides
                   // would be equal and a changed device would go unnoticed. A change outside the
                   // paddle fields leaves the running feeder alone.
                   if (enabled_ && paddle_device_changed(config_, next)) {
                     stop_feeder();
                     if (spawn_feeder_) feeder_stop_ = spawn_feeder_(next);
                   }
                   config_ = next;
                 },
                 [&](lc::SendMacro& m) {
                   std::string text = keyer::expand_macro(config_, m.slot);
                   if (text.empty()) return;
                   note_new_message();
                   core_.queue_text(text);
                 },
                 [&](lc::SendText& t) {
                   if (t.text.empty()) return;
                   note_new_message();
                   core_.queue_text(t.text);
                 },
                 [&](lc::Abort&) { core_.abort_text(); },
                 // The radio's PTT is off: what the keyer still keys of a stopped message stays
                 // off the air, a message sent after it raises the PTT again.
                 [&](lc::PttReleased&) { ptt_sent_ = key_again_ = false; },
             },
             c);
}

// Levels are recorded while disabled too, but reach the engine only when enabled.
void LocalKeyer::paddle(PaddleEvent e) {
  switch (e) {
    case PaddleEvent::DitDown: dit_ = true; break;
    case PaddleEvent::DitUp: dit_ = false; break;
    case PaddleEvent::DashDown: dah_ = true; break;
    case PaddleEvent::DashUp: dah_ = false; break;
  }
  if (enabled_) apply_paddles();
}

// Reports one edge to the sidetone and, unless the rest of the over is local, to the link. The two
// count differently: the sidetone gets the time since the previous edge, the link the time since
// the run's first edge. Edges at clock 100, 160 and 220 after idle give the sidetone 0, 60 and 60,
// and the link 0, 60 and 120.
void LocalKeyer::key_edge(bool down, KeyerInstant now, KeyerOutbox& out) {
  // The sidetone first: it is what the operator hears, the link can wait for room.
  const std::uint32_t delay =
      last_sidetone_edge_ ? static_cast<std::uint32_t>(keyer_clock_ms_ - *last_sidetone_edge_) : 0;
  if (sidetone_) sidetone_->push_key(delay, down);
  last_sidetone_edge_ = keyer_clock_ms_;
  if (local_only_) return;

  std::uint64_t ms = 0;
  if (!first_key_at_) {
    first_key_at_ = keyer_clock_ms_;
  } else {
    ms = keyer_clock_ms_ - *first_key_at_;
  }
  out.emplace_back(CwEvent(cw_event::Edge{down, ms}));
  link_key_down_ = down;
  // This is real time, not the keyer clock, because the idle check in tick compares it with its
  // own now.
  last_key_at_ = now;
}

// Covers a message that joins an over whose PTT is no longer up at the far side while the engine
// still holds its own. The engine will not report PttOn again, so the next key-down has to raise
// the PTT. With the engine's PTT off, its ordinary PttOn does that.
void LocalKeyer::note_new_message() {
  if (cw_mode_ && core_.ptt_on() && !ptt_sent_ && !practice_) key_again_ = true;
}

void LocalKeyer::ptt_edge(bool on, KeyerOutbox& out) {
  // A pending re-key or a local-only rest belongs to the over that was running, so either edge
  // ends both.
  key_again_ = local_only_ = false;
  if (on) {
    if (practice_) return;
    out.emplace_back(PttChange{true});
    ptt_sent_ = true;
    return;
  }
  // A PTT raised before practice was switched on is still dropped at the far side.
  if (practice_ && !ptt_sent_) return;
  // Outside practice the drop goes out even when ptt_sent_ is already false, as after PttReleased.
  // Ending the run makes the next over count from 0.
  out.emplace_back(PttChange{false});
  ptt_sent_ = false;
  end_run(out);
}

// Advances the engine in fixed steps to catch up with real time and carries the remainder. With a
// step of 1000 us, a call 3400 us after the last one runs three steps and leaves 400 us for the
// next. A late call delays when edges are queued, not the spacing stamped on them, since the
// stamps come from the keyer clock.
void LocalKeyer::tick(KeyerInstant now, KeyerOutbox& out) {
  if (!enabled_) {
    // Time spent disabled must not be caught up later: without a last tick, the first one after
    // enabling counts as a single step.
    last_tick_at_.reset();
    backlog_us_ = 0;
    return;
  }
  // A run without edges for longer than run_idle_reset is closed even if the PTT stays up. It
  // happens before the engine steps, so an edge in this same call already opens a new run.
  if (first_key_at_ && last_key_at_ && now - *last_key_at_ > timing_.run_idle_reset) end_run(out);
  // After a pause the first sidetone edge then gets delay 0 instead of the length of the pause.
  if (core_.fully_idle()) last_sidetone_edge_.reset();

  const std::uint64_t tick_us = static_cast<std::uint64_t>(timing_.tick.count());
  const std::uint64_t elapsed = last_tick_at_ ? whole_us(*last_tick_at_, now) : tick_us;
  last_tick_at_ = now;
  // The cap limits how many steps one call can run after a long stall; time above it is lost to
  // the keyer clock as well.
  backlog_us_ = std::min<std::uint64_t>(backlog_us_ + elapsed, static_cast<std::uint64_t>(timing_.max_backlog.count()));

  while (backlog_us_ >= tick_us) {
    backlog_us_ -= tick_us;
    ++keyer_clock_ms_;
    const auto event = core_.tick();
    if (!event || !cw_mode_) continue;
    switch (*event) {
      case keyer::KeyerEvent::KeyDown:
        // This must come before the exchange below: a paddle press may set key_again_, and the PTT
        // has to be queued ahead of this very key-down.
        if (core_.key_down_from_press()) note_new_message();
        if (std::exchange(key_again_, false) && !practice_) {
          out.emplace_back(PttChange{true});
          ptt_sent_ = true;
          local_only_ = false;
        }
        key_edge(true, now, out);
        break;
      case keyer::KeyerEvent::KeyUp: key_edge(false, now, out); break;
      case keyer::KeyerEvent::PttOn: ptt_edge(true, out); break;
      case keyer::KeyerEvent::PttOff: ptt_edge(false, out); break;
    }
  }
}

// A second run adds nothing to the outbox, which matters because the task calls it at its end and
// the teardown guard calls it again.
void LocalKeyer::finish(KeyerOutbox& out) {
  stop_feeder();
  silence_sidetone();
  release_far_side(out);
}

// Lists the fields whose change restarts the feeder; one left out would take effect only when the
// feeder is next started.
bool paddle_device_changed(const KeyerConfig& a, const KeyerConfig& b) {
  return a.serial_port != b.serial_port || a.midi_device != b.midi_device || a.midi_dit != b.midi_dit ||
         a.midi_dah != b.midi_dah || a.dit_pin != b.dit_pin || a.dash_pin != b.dash_pin;
}

// ---- the paddle feeder ----

std::chrono::milliseconds feeder_retry_delay(std::size_t attempt) noexcept {
  // Attempts count from 0: attempt 0 waits 100 ms, attempt 5 waits 2000 ms, and later ones stay at
  // 2000 ms.
  static constexpr std::array<int, 6> kDelays{100, 200, 400, 800, 1200, 2000};
  return std::chrono::milliseconds(attempt < kDelays.size() ? kDelays[attempt] : kDelays.back());
}

// Retries opening the input with growing pauses, then sends one event for each level that changed.
// Both levels start as up, so a paddle already held when the device opens is reported as a press.
void paddle_feeder(const KeyerConfig& config, const FeederStop& stop, const runtime::Sender<PaddleEvent>& paddles,
                   const runtime::Sender<MidiMessage>& midi, const PaddleFeederOptions& options) {
  if (options.elevate) keyer::elevate_thread_priority();
  auto stopped = [&] { return stop->load() || paddles.is_closed(); };
  if (stop->load()) return;
  // The warning comes once, on the seventh failure, after pauses of 100 + 200 + 400 + 800 + 1200 +
  // 2000 = 4700 ms; from there on the pause no longer grows.
  constexpr std::size_t kWarnAttempt = 6;
  for (std::size_t attempt = 0; !stopped(); ++attempt) {
    keyer::OpenedPaddleInputs opened = options.open ? options.open(config) : keyer::open_paddle_inputs(config);
    if (!opened.input) {
      const auto delay = feeder_retry_delay(attempt);
      if (attempt == kWarnAttempt)
        TAMRIX_WARN(kLocalKeyerTarget, "[LocalKeyer] paddle device still unavailable; retrying every {} ms until it appears",
                    feeder_retry_delay(kWarnAttempt).count());
      if (options.sleep) {
        options.sleep(delay);
      } else {
        std::this_thread::sleep_for(delay);
      }
      continue;
    }
    bool dit = false;
    bool dah = false;
    // The stop flag is read between waits, so a feeder told to stop still finishes the wait it is
    // in.
    while (!stopped()) {
      const keyer::PaddleState s = opened.input->wait_for_change(std::chrono::milliseconds(200));
      if (s.dit != dit) {
        dit = s.dit;
        (void)paddles.try_send(dit ? PaddleEvent::DitDown : PaddleEvent::DitUp);
      }
      if (s.dah != dah) {
        dah = s.dah;
        (void)paddles.try_send(dah ? PaddleEvent::DashDown : PaddleEvent::DashUp);
      }
      if (opened.midi) {
        // The queue is emptied even when there is no valid sender; the messages are then discarded
        // here.
        for (auto m = opened.midi->try_recv(); m; m = opened.midi->try_recv())
          if (midi.valid()) (void)midi.try_send(*m);
      }
    }
    return;  // an input once opened is not reopened
  }
}

FeederStop spawn_paddle_feeder(const KeyerConfig& config, runtime::Sender<PaddleEvent> paddles,
                               runtime::Sender<MidiMessage> midi, PaddleFeederOptions options) {
  if (!config.serial_port && !config.midi_device) return nullptr;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    // The detached thread can outlive the keyer, so it owns copies of the config, the flag and the
    // senders instead of references.
    std::thread t([config, stop, paddles = std::move(paddles), midi = std::move(midi), options = std::move(options)] {
      ::pthread_setname_np(::pthread_self(), "local-keyer-pad");
      paddle_feeder(config, stop, paddles, midi, options);
    });
    t.detach();
  } catch (const std::system_error& e) {
    TAMRIX_WARN(kLocalKeyerTarget, "[LocalKeyer] failed to spawn paddle feeder thread: {}", e.what());
    return nullptr;
  }
  return stop;
}

// ---- the task ----

namespace {

// Sends the outbox in order, waiting for room; a closed queue loses its items silently.
runtime::Task<void> deliver(KeyerOutbox& out, const runtime::Sender<CwEvent>& cw_tx,
                            const runtime::Sender<types::RadioCommand>& command_tx) {
  for (KeyerOutput& o : out) {
    if (auto* cw = std::get_if<CwEvent>(&o)) {
      if (!cw_tx.valid()) continue;
      auto send = cw_tx.send(*cw);
      (void)co_await std::move(send);
    } else if (command_tx.valid()) {
      auto send = command_tx.send(types::RadioCommand(types::cmd::SetPtt{std::get<PttChange>(o).on}));
      (void)co_await std::move(send);
    }
  }
  // The task reuses this outbox, so items left in it would be sent again.
  out.clear();
}

// A task torn down at a suspension point cannot wait: the release goes out without waiting,
// which a full queue can refuse, but it is the best a vanished keyer can do.
struct ReleaseOnTeardown {
  LocalKeyer* keyer;
  const runtime::Sender<CwEvent>* cw_tx;
  const runtime::Sender<types::RadioCommand>* command_tx;
  ~ReleaseOnTeardown() {
    KeyerOutbox out;
    keyer->finish(out);
    for (KeyerOutput& o : out) {
      if (auto* cw = std::get_if<CwEvent>(&o)) {
        if (cw_tx->valid()) (void)cw_tx->try_send(*cw);
      } else if (command_tx->valid()) {
        (void)command_tx->try_send(types::RadioCommand(types::cmd::SetPtt{std::get<PttChange>(o).on}));
      }
    }
  }
};

}  // namespace

// One loop owns the keyer, so its state needs no lock. While deliver waits for room no input is
// read, and the next tick makes up for that time within the backlog cap. The loop ends when the
// command or the paddle queue closes.
runtime::Task<void> local_keyer_task(LocalKeyerInputs in) {
  LocalKeyer::FeederSpawner spawner = in.spawn_feeder;
  if (!spawner) {
    spawner = [paddle_tx = in.paddle_tx, midi_tx = in.midi_tx](const KeyerConfig& c) -> FeederStop {
      if (!paddle_tx.valid()) return nullptr;
      return spawn_paddle_feeder(c, paddle_tx, midi_tx);
    };
  }
  LocalKeyer keyer(std::move(in.config), std::move(in.sidetone), std::move(spawner), in.timing);
  // Declared after the keyer, so it is destroyed first and can still call it; the two senders live
  // in the coroutine's parameter, which outlasts both.
  ReleaseOnTeardown guard{&keyer, &in.cw_tx, &in.command_tx};
  // The runtime's intervals keep to whole scheduler periods; the engine's own clock and the
  // backlog make up for late or skipped ticks.
  runtime::Interval timer(std::chrono::duration_cast<runtime::Duration>(in.timing.tick), runtime::MissedTick::Skip);
  KeyerOutbox out;
  out.reserve(16);
  for (;;) {
    auto wait = runtime::select(runtime::or_closed(in.commands), runtime::or_closed(in.paddles), timer);
    auto r = co_await std::move(wait);
    if (r.index() == 0) {
      auto& c = r.get<0>();
      if (!c) break;
      keyer.command(std::move(*c), out);
    } else if (r.index() == 1) {
      auto& p = r.get<1>();
      if (!p) break;
      keyer.paddle(*p);
    } else if (r.index() == 2) {
      keyer.tick(KeyerClock::now(), out);
    } else {
      break;
    }
    if (!out.empty()) {
      auto send = deliver(out, in.cw_tx, in.command_tx);
      co_await std::move(send);
    }
  }
  // On this orderly way out the release can wait for room, and the guard then finds nothing left
  // to release.
  keyer.finish(out);
  auto send = deliver(out, in.cw_tx, in.command_tx);
  co_await std::move(send);
}

}  // namespace tamrix::proxy_client
