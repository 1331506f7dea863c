#pragma once
// The keyer of a remote radio runs here, beside the operator's paddles: one KeyerCore on a 1 ms
// timer of the runtime keys the local sidetone at once and sends each key edge, stamped on the
// engine's own millisecond clock, to the session's CW queue; PTT changes become SetPtt commands.
// Paddle hardware is read by the "local-keyer-paddle" thread, which feeds the paddle queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamrix/audio/sidetone.hpp"
#include "tamrix/keyer/core.hpp"
#include "tamrix/keyer/inputs.hpp"
#include "tamrix/proxy_client/cw_event.hpp"
#include "tamrix/proxy_client/local_keyer_command.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/types/keyer.hpp"
#include "tamrix/types/midi.hpp"

namespace tamrix::proxy_client {

inline constexpr std::string_view kLocalKeyerTarget = "tamrix_proxy_client::local_keyer";

using types::KeyerConfig;
using types::MidiMessage;
using types::PaddleEvent;

// The running feeder's stop flag.
using FeederStop = std::shared_ptr<std::atomic<bool>>;

using KeyerClock = std::chrono::steady_clock;
using KeyerInstant = KeyerClock::time_point;

struct LocalKeyerTiming {
  std::chrono::microseconds tick{1000};               // the engine's step
  std::chrono::microseconds max_backlog{100'000};     // at most this much is made up after a stall
  std::chrono::milliseconds run_idle_reset{5000};     // a keying run without edges ends after this
};

// One thing the keyer hands to the session, in order: a CW queue item or a PTT change.
struct PttChange {
  bool on = false;
  friend bool operator==(const PttChange&, const PttChange&) = default;
};
using KeyerOutput = std::variant<CwEvent, PttChange>;
using KeyerOutbox = std::vector<KeyerOutput>;

// The keyer's state machine, apart from queues and timers: commands, paddle events and timer
// ticks in, sidetone edges (at once) and session outputs (appended to the outbox) out.
class LocalKeyer {
 public:
  // Starts a paddle feeder for these settings; none when nothing was started.
  using FeederSpawner = std::function<FeederStop(const KeyerConfig&)>;

  LocalKeyer(KeyerConfig config, std::shared_ptr<audio::Sidetone> sidetone, FeederSpawner spawn_feeder,
             LocalKeyerTiming timing = {});

  void command(LocalKeyerCommand c, KeyerOutbox& out);
  void paddle(PaddleEvent e);
  void tick(KeyerInstant now, KeyerOutbox& out);
  // The keyer goes away: whatever the far side holds keyed is released, the feeder stopped.
  void finish(KeyerOutbox& out);
  // The far side holds a key-down, a PTT or an open keying run of ours.
  bool holds_far_side() const noexcept { return link_key_down_ || ptt_sent_ || first_key_at_.has_value(); }

  const keyer::KeyerCore& core() const noexcept { return core_; }
  bool enabled() const noexcept { return enabled_; }
  bool practice() const noexcept { return practice_; }
  bool cw_mode() const noexcept { return cw_mode_; }
  bool feeder_running() const noexcept { return feeder_stop_ != nullptr; }
  std::uint64_t backlog_us() const noexcept { return backlog_us_; }
  std::uint64_t keyer_clock_ms() const noexcept { return keyer_clock_ms_; }

 private:
  void key_edge(bool down, KeyerInstant now, KeyerOutbox& out);
  void ptt_edge(bool on, KeyerOutbox& out);
  void note_new_message();
  void end_run(KeyerOutbox& out);
  // Lets go of the far side: key up, PTT off, end of the run, each only when it is held.
  // True when anything was sent.
  bool release_far_side(KeyerOutbox& out);
  void silence_sidetone();
  void stop_feeder();
  void restart_engine();
  void apply_paddles();

  KeyerConfig config_;
  keyer::KeyerCore core_;
  std::shared_ptr<audio::Sidetone> sidetone_;
  FeederSpawner spawn_feeder_;
  LocalKeyerTiming timing_;

  bool enabled_ = false;
  bool practice_ = false;
  bool cw_mode_ = false;
  bool dit_ = false;
  bool dah_ = false;
  bool applied_dit_ = false;  // the contacts the engine has
  bool applied_dah_ = false;
  FeederStop feeder_stop_;

  std::uint64_t keyer_clock_ms_ = 0;  // +1 per engine tick since start
  std::uint64_t backlog_us_ = 0;
  std::optional<KeyerInstant> last_tick_at_;
  std::optional<std::uint64_t> first_key_at_;  // keyer clock
  std::optional<KeyerInstant> last_key_at_;
  std::optional<std::uint64_t> last_sidetone_edge_;  // keyer clock

  bool link_key_down_ = false;  // the last edge the far side got was a key-down
  bool ptt_sent_ = false;       // SetPtt(true) went out and SetPtt(false) not yet
  // The next key-down begins a message or paddle press while the engine held its PTT with the far
  // side's off (released under it, or raised in practice): the engine raises none for it.
  bool key_again_ = false;
  // Practice ended our over on the air: the rest of it keys the sidetone only.
  bool local_only_ = false;
};

// The settings name a paddle device the feeder must reopen when they change.
bool paddle_device_changed(const KeyerConfig& a, const KeyerConfig& b);

struct PaddleFeederOptions {
  std::function<keyer::OpenedPaddleInputs(const KeyerConfig&)> open;  // empty: open_paddle_inputs
  std::function<void(std::chrono::milliseconds)> sleep;               // empty: this thread sleeps
  bool elevate = true;                                                // raise the thread's priority
};

// Waits between attempts to open a missing paddle device: 100, 200, 400, 800, 1200, then 2000 ms.
std::chrono::milliseconds feeder_retry_delay(std::size_t attempt) noexcept;

// Starts "local-keyer-paddle" (detached) when the settings name a serial port or a MIDI device.
FeederStop spawn_paddle_feeder(const KeyerConfig& config, runtime::Sender<PaddleEvent> paddles,
                               runtime::Sender<MidiMessage> midi, PaddleFeederOptions options = {});
// The thread's body: opens the paddle device (retrying until it appears) and turns contact
// changes into paddle events until stopped or the paddle queue closes.
void paddle_feeder(const KeyerConfig& config, const FeederStop& stop, const runtime::Sender<PaddleEvent>& paddles,
                   const runtime::Sender<MidiMessage>& midi, const PaddleFeederOptions& options);

struct LocalKeyerInputs {
  KeyerConfig config;
  std::shared_ptr<audio::Sidetone> sidetone;
  runtime::Sender<CwEvent> cw_tx;
  runtime::Sender<types::RadioCommand> command_tx;
  runtime::Receiver<LocalKeyerCommand> commands;
  runtime::Receiver<PaddleEvent> paddles;
  runtime::Sender<PaddleEvent> paddle_tx;  // handed to paddle feeders
  runtime::Sender<MidiMessage> midi_tx;
  LocalKeyerTiming timing;
  LocalKeyer::FeederSpawner spawn_feeder;  // empty: spawn_paddle_feeder with the queues above
};

// Runs until the command queue or the paddle queue closes. Whatever the far side holds keyed
// is released before it ends, also when it is aborted (then without waiting for room).
runtime::Task<void> local_keyer_task(LocalKeyerInputs in);

}  // namespace tamrix::proxy_client
