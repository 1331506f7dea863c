#pragma once
// The CW keyer as the radio task owns it: started while CW is possible, stopped outside CW,
// restarted when its input sources change; its events read on the 1 ms tick become key changes
// of the transmit pipeline and the keyer's PTT edges.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tamrix/audio/sidetone.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/keyer/core.hpp"
#include "tamrix/keyer/handle.hpp"
#include "tamrix/keyer/inputs.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/types/keyer.hpp"

namespace tamrix::radio::run_detail {

struct RunLoop;

inline constexpr std::uint8_t kMinKeyerWpm = types::cmd::SetKeyerSpeed::kMin;
inline constexpr std::uint8_t kMaxKeyerWpm = types::cmd::SetKeyerSpeed::kMax;

struct KeyerInLoop {
  std::optional<keyer::KeyerHandle> handle;
  // The keyboard paddle of the running keyer's inputs (the handle owns the merged input).
  std::optional<keyer::KeyboardPaddleSender> keyboard;
  // MIDI messages of the external paddle device, for the key bindings.
  std::optional<runtime::Receiver<keyer::MidiMessage>> control;
  bool enabled = false;
  bool practice = false;
  // The KEY button raised the current PTT, as a straight key would, and drops it at key-up.
  bool straight_ptt = false;
  // The keyer's PttOn raised the current PTT: switching practice on ends that over.
  bool keyer_ptt = false;
  // The keyer's own PTT, as its events tell it. The keyer keeps it through its hang time even
  // when the over ended under it (the operator's PTT release, practice), and then sends no PttOn
  // for what it keys next.
  bool keyer_holds_ptt = false;
  // Its next key-down is a new message or paddle press (while its over had ended or was ending),
  // or follows a PttOn the trail ignored: it keys the transmitter again.
  bool key_again = false;
  // Commands already queued when the safety lane let go of each paddle: a press of that paddle
  // among them was sent before the release and is stale.
  std::size_t queued_before_dit_up = 0;
  std::size_t queued_before_dash_up = 0;
  // What the last tick took from the keyer. [size: the keyer's event queue]
  std::array<keyer::KeyerReport, keyer::kKeyerEventCapacity> taken{};
  std::size_t taken_count = 0;
  std::span<const keyer::KeyerReport> taken_events() const noexcept { return {taken.data(), taken_count}; }
  // Builds the inputs and spawns the thread; tests give their own.
  using Spawner = std::function<Result<keyer::KeyerHandle, std::string>(
      const types::KeyerConfig&, keyer::PaddleInputs inputs, std::shared_ptr<audio::Sidetone>)>;
  Spawner spawn;
};

// A MIDI message as the KeymapInput event carries it: kind 0 note, 1 controller; the value holds
// the data byte in bits 0-7, the note or controller number in 8-15, the channel (1..16) in
// 16-23 and the pressed flag in bit 24.
std::uint32_t keymap_value(const keyer::MidiMessage& m) noexcept;

// Whether two configurations open the same paddle inputs.
bool same_input_sources(const types::KeyerConfig& a, const types::KeyerConfig& b) noexcept;

// Start and stop procedures; start logs nothing (its callers do).
void start_keyer(RunLoop& loop);
// The thread is joined; the sidetone is keyed up unless `quiet`.
void stop_keyer(RunLoop& loop, bool quiet = false);

// Command arms.
void keyer_enabled_command(RunLoop& loop, bool on);
void keyer_practice_command(RunLoop& loop, bool on);
void keyer_speed_command(RunLoop& loop, std::uint8_t wpm);
void keyer_config_command(RunLoop& loop, const types::KeyerConfig& config);
// SetCwKey: a straight key. In CW it raises PTT from receive (after the CW lead) and the
// per-block straight_key_step drops it after key-up and the trail.
runtime::Task<void> cw_key_command(RunLoop& loop, bool down);
void send_cw_macro(RunLoop& loop, std::uint64_t index);
void send_cw_text(RunLoop& loop, const std::string& text);
void abort_cw_macro(RunLoop& loop);
void keyer_paddle_event(RunLoop& loop, types::PaddleEvent event);
// The safety lane's paddle releases, as the keyboard paddle's DitUp and DashUp.
void release_paddles(RunLoop& loop, bool dit, bool dash);
// Called for every command taken from the queue: true for a paddle press queued before that
// paddle's release.
bool stale_paddle_press(RunLoop& loop, const types::RadioCommand& command);
// While waiting to reconnect: the keyer's settings (enable, practice, speed, configuration)
// still apply, so none is lost with the link. True when the command was one of them.
bool keyer_setting_while_disconnected(RunLoop& loop, const types::RadioCommand& command);
// Starts or stops the keyer for the current transmit mode (after a receive-0 mode change).
void keyer_follow_mode(RunLoop& loop);

// The 1 ms tick: takes every waiting keyer event (into KeyerInLoop::taken) and returns how many;
// the tick then handles them when there are some.
std::size_t take_keyer_events(RunLoop& loop);
runtime::Task<void> handle_keyer_events(RunLoop& loop, std::span<const keyer::KeyerReport> events);
// Per received IQ item: key-binding messages of the paddle inputs become KeymapInput events.
void forward_keymap_inputs(RunLoop& loop);

}  // namespace tamrix::radio::run_detail
