#pragma once
// Running one HPSDR-style radio: the timing of the run loop, the hook that starts its audio
// output thread, the capability record it announces, and the entry point the openers of
// FLEX-1500 and composite radios call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "tamrix/audio/engine_thread.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/audio/sidetone.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::radio {

// The loop's clocks. Tests shorten them; the product uses the defaults.
struct RunTiming {
  std::chrono::steady_clock::duration slow_tick = std::chrono::seconds(2);
  std::chrono::steady_clock::duration state_tick = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration fast_tick = std::chrono::milliseconds(1);
  // How long the end of a connection waits for the link task.
  std::chrono::steady_clock::duration link_task_wait = std::chrono::seconds(2);
  // One second of reconnection backoff (the waits are 2, 4, 8, 16, then 30 of these).
  std::chrono::steady_clock::duration backoff_unit = std::chrono::seconds(1);
  // A keyed radio that sends nothing for this long is unkeyed at once; the link's own silence
  // limit still decides when the connection counts as lost.
  std::chrono::steady_clock::duration keyed_silence = std::chrono::milliseconds(500);
  // The least time between two whole states of one kind applied to a connected radio.
  std::chrono::steady_clock::duration state_apply_window = std::chrono::seconds(1);
};

inline constexpr double kFirstBackoffSeconds = 2.0;
inline constexpr double kMaxBackoffSeconds = 30.0;

// A running audio thread stops when told to or when its control goes.
using AudioControl = audio::EngineThreadControl;

struct PlaybackStarted {
  audio::SampleWriter writer;
  AudioControl control;
};
// The thread ended without reporting.
struct AudioThreadVanished {};
using PlaybackStart = std::variant<PlaybackStarted, std::string, AudioThreadVanished>;

// Starts the 48 kHz stereo playback thread on the named device (none: the default one) with the
// sidetone mixed in, and reports how it went.
using PlaybackStarter =
    std::function<runtime::Task<PlaybackStart>(std::optional<std::string> device, std::shared_ptr<audio::Sidetone>)>;

struct MicStarted {
  audio::SampleReader ring;
  AudioControl control;
};
using MicStart = std::variant<MicStarted, std::string, AudioThreadVanished>;
// Starts the 48 kHz mono microphone thread on the named device (none: the default one).
using MicStarter = std::function<runtime::Task<MicStart>(std::optional<std::string> device)>;

struct RunOptions {
  RunTiming timing;
  // Empty: the radio's own playback thread on its audio layer (Radio::audio_host).
  PlaybackStarter start_playback;
  // Empty: the radio's own microphone thread on its audio layer, opened by voice PTT.
  MicStarter start_mic;
};

// What the loop announces after the first connection, before the link adjusts it.
Capabilities build_capabilities(const types::DspProfile& profile, std::uint32_t sample_rate,
                                protocol::HpsdrBoard board);

// Refuses a protocol-2 radio without touching it; otherwise runs the radio until it stops.
runtime::Task<Result<void, RadioError>> run_radio_actor(Radio& radio, RunOptions options = {});

}  // namespace tamrix::radio
