#pragma once
// The keyer thread ("cw-keyer"): one KeyerCore ticked once per millisecond of wall-clock time,
// fed by one paddle input, keying the sidetone and reporting every event to its owner.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "tamrix/base/result.hpp"
#include "tamrix/keyer/core.hpp"
#include "tamrix/keyer/paddle.hpp"
#include "tamrix/runtime/channel.hpp"

namespace tamrix::keyer {

namespace command {
struct SetConfig {
  std::unique_ptr<KeyerConfig> config;
};
struct SendText {
  std::string text;
};
struct Abort {};
struct Stop {};
}  // namespace command
using KeyerCommand = std::variant<command::SetConfig, command::SendText, command::Abort, command::Stop>;

// One event of the keyer thread. `press`: a KeyDown that begins a new paddle press
// (KeyerCore::key_down_from_press); the owner sees no paddle but the keyboard's.
struct KeyerReport {
  KeyerEvent event = KeyerEvent::PttOff;
  bool press = false;
  friend bool operator==(const KeyerReport&, const KeyerReport&) = default;
};

// Where key edges go: the sidetone's push_key (milliseconds since the previous edge, key down).
using SidetoneSink = std::function<void(std::uint32_t delay_ms, bool key_down)>;

inline constexpr std::size_t kKeyerCommandCapacity = 64;
inline constexpr std::size_t kKeyerEventCapacity = 256;

namespace detail {
// What the thread and its owner share besides the queues.
struct KeyerShared {
  std::atomic<bool> running{true};
  std::mutex m;
  bool key_down = false;  // the engine's outputs after its last event
  bool ptt_on = false;
  bool dropped = false;   // an event did not fit in the queue since the owner last looked
};
}  // namespace detail

struct KeyerThreadOptions {
  NowFn now = steady_now;  // the thread's monotonic clock
};

class KeyerHandle {
 public:
  using Options = KeyerThreadOptions;

  // Starts "cw-keyer". Error "failed to spawn cw-keyer thread" when the thread cannot be made.
  static Result<KeyerHandle, std::string> spawn(KeyerConfig config, std::unique_ptr<PaddleInput> input,
                                                SidetoneSink sidetone, Options options = {});
  // With a shared sidetone record (anything with push_key(delay_ms, key_down)); may be null.
  template <class Sidetone>
    requires requires(Sidetone& s) { s.push_key(std::uint32_t{}, bool{}); }
  static Result<KeyerHandle, std::string> spawn(KeyerConfig config, std::unique_ptr<PaddleInput> input,
                                                std::shared_ptr<Sidetone> sidetone, Options options = {}) {
    SidetoneSink sink;
    if (sidetone) sink = [s = std::move(sidetone)](std::uint32_t delay_ms, bool down) { s->push_key(delay_ms, down); };
    return spawn(std::move(config), std::move(input), std::move(sink), std::move(options));
  }

  KeyerHandle(KeyerHandle&&) noexcept = default;
  KeyerHandle& operator=(KeyerHandle&&) noexcept;
  ~KeyerHandle();

  // Never waits; dropped when the queue is full or the thread has ended.
  void send(KeyerCommand command) const;
  void set_config(const KeyerConfig& config) const;

  // The next event, without waiting. Events that did not fit in the full queue come back as the
  // engine's latest key and PTT state once the queue has been read empty, so a release is never
  // lost; after shutdown a key still down or PTT still on is released here.
  std::optional<KeyerEvent> try_recv_event();
  // The same with the event's origin; events brought back after a full queue carry no press.
  std::optional<KeyerReport> try_recv_report();

  // Clears the running flag, sends Stop and joins the thread. Idempotent.
  void shutdown();
  bool running() const noexcept { return shared_ && shared_->running.load(); }

 private:
  KeyerHandle() = default;
  runtime::Sender<KeyerCommand> commands_;
  runtime::Receiver<KeyerReport> events_;
  std::shared_ptr<detail::KeyerShared> shared_;
  std::thread thread_;
  std::deque<KeyerEvent> tail_;  // state events after the queue ran dry
};

}  // namespace tamrix::keyer
