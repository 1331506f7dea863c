#pragma once
// When the radio transmits: operator PTT, VOX, the keyer's QSK edges, TUNE, SWR protection and
// link loss, with the leads, the CW and voice trails and the trail timeout. Every edge tells the
// link only its CW mode and PTT, always in that order; the drive is never sent from here.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "run/keyer_loop.hpp"
#include "tamrix/protocol/protocol1_types.hpp"
#include "tamrix/radio/run.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::radio::run_detail {

struct RunLoop;

inline constexpr std::uint64_t kVoiceLead = 480;  // 10 ms at 48 kHz
inline constexpr std::uint64_t kCwLead = 960;     // 20 ms
inline constexpr std::uint64_t kTrail = 960;      // 20 ms
inline constexpr std::chrono::milliseconds kTrailTimeout{200};
// Voice transmit without microphone samples for this long (48 kHz samples of received time)
// sends silence, so the radio keeps getting frames.
inline constexpr std::uint64_t kMicStarvedAfter = 960;
// A microphone of the loop's own that delivers nothing for this long (1 s) has stopped: a
// device that was pulled or failed.
inline constexpr std::uint64_t kMicLostAfter = 48'000;

using types::is_cw;

// Link commands a per-block step raised; the IQ branch sends them, in order, right after the
// block (the loop handles nothing else in between). [size: kOutbox]
struct EdgeOutbox {
  static constexpr std::size_t kOutbox = 8;
  std::array<protocol::Protocol1Command, kOutbox> items{};
  std::size_t count = 0;
  void push(protocol::Protocol1Command c) noexcept {
    if (count < kOutbox) items[count++] = std::move(c);
  }
};

// The sequencer's part of the loop record. The flags the per-block steps share with the rest of
// the loop (transmitting, ramp_down_pending, lead_remaining, trail_remaining) stay in RunLoop.
struct Sequencing {
  using Clock = std::chrono::steady_clock;

  bool vox_ptt = false;  // VOX raised the current PTT and may drop it by itself
  std::optional<Clock::time_point> ramp_down_started;
  // Received time in 48 kHz samples for the voice trail, TUNE carrier and silence fill.
  std::uint64_t span_remainder = 0;
  std::uint64_t mic_starved = 0;  // 48 kHz samples since the microphone last delivered
  bool vox_mic_refused = false;   // the microphone VOX asked for could not be opened
  EdgeOutbox outbox;
  KeyerInLoop keyer;
  // The trail timeout's clock; tests step their own.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// --- command arms (the command dispatcher calls these) ---
// SetPtt.
runtime::Task<void> ptt_command(RunLoop& loop, bool on);
// SetTune.
runtime::Task<void> tune_command(RunLoop& loop, bool on);
// SetVoxEnabled: state and pipeline, then a VOX-held PTT drops.
runtime::Task<void> vox_enabled_command(RunLoop& loop, bool on);
// After the transmit mode changed (SetRxMode for receiver 0, SetTxMode), once the mode and
// frequency work is done: a pending CW ramp-down ends, and the keyer starts or stops.
runtime::Task<void> follow_tx_mode(RunLoop& loop);

// The microphone thread through RunOptions::start_mic (default: the radio's own on its audio
// layer and input device); its source is not installed here.
runtime::Task<MicStart> start_microphone(RunLoop& loop);
// A started microphone thread becomes the active source, replacing the loop's own one.
void adopt_microphone(RunLoop& loop, MicStarted& started);
// The loop's own microphone thread and its source go; an attached source is not the loop's.
void release_own_microphone(RunLoop& loop);
// The loop's own microphone went quiet mid-over: it is released, so that the next over opens
// the device again, and the window is told the over goes on silent.
void microphone_lost(RunLoop& loop);
// The state tick's step: VOX listens to a microphone, so with VOX on in a voice mode and none
// open, the loop opens its own. A device that fails is reported once and tried again only after
// VOX or the input device is set anew.
runtime::Task<void> keep_vox_microphone(RunLoop& loop);

// --- other entry points of the loop ---
// One link status item through the transmit meters; true when SWR protection holds the
// transmitter, which swr_release then takes off at once through the same transition as SetPtt
// off (the SetPtt off the protection queued follows as a backstop).
bool status_step(RunLoop& loop, const protocol::Protocol1Status& status);
runtime::Task<void> swr_release(RunLoop& loop);
// The link is gone: the transmitter's state drops without link commands (TUNE restored).
void drop_on_link_loss(RunLoop& loop);
// TUNE's restore and its event when the link has already heard PTT off or is gone.
void tune_off_without_link(RunLoop& loop);
// Sends the link commands the per-block steps queued.
runtime::Task<void> flush_edges(RunLoop& loop);

// --- per-block steps (the transmit step calls these; they queue link commands) ---
// After the CW block of n samples.
void cw_trail_step(RunLoop& loop, std::uint64_t n);
// Before the CW block: a PTT the straight key raised starts its ramp-down once the key is up
// (whichever way it went up) and the lead is over.
void straight_key_step(RunLoop& loop);
// After the voice input: VOX raises or drops PTT.
void vox_edge_step(RunLoop& loop);
// Last: the voice trail over `span48` samples, then the trail timeout (any mode).
void voice_trail_and_timeout_step(RunLoop& loop, std::uint64_t span48);

// --- the keyer's PTT edges (keyer_loop.cpp calls these) ---
runtime::Task<void> keyer_ptt_on(RunLoop& loop);
void keyer_ptt_off(RunLoop& loop);
// A keyer that holds its PTT keys into an over that has ended or is ending under it: a new
// over opens, or the one still in its ramp-down goes on.
runtime::Task<void> keyer_ptt_again(RunLoop& loop);

}  // namespace tamrix::radio::run_detail
