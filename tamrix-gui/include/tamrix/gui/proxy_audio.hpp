#pragma once
// The local sound card in a remote session. Two plain threads own the devices ("proxy-mic":
// 48 kHz mono capture, "proxy-audio": 48 kHz stereo playback with the sidetone mixed in), each
// started over a one-shot so that the runtime never waits for a device to open. Two tasks move
// the samples: proxy_mic_task from the capture ring to the session's microphone queue,
// proxy_audio_task from the session's received audio to the playback ring. A device change
// opens the new device first and lets the old one go only when that worked.
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/audio/engine_thread.hpp"
#include "tamrix/audio/host.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/audio/sidetone.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/devices/audio_host.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::gui {

using devices::AudioBlock;  // the session's blocks: mono 32-bit float at 48 kHz
using devices::AudioTap;    // a queue of mono blocks with its enable flag
using devices::DeviceName;  // none: the system's default device

inline constexpr std::size_t kMicReadSamples = 960;  // 20 ms
inline constexpr runtime::Duration kMicPoll = std::chrono::milliseconds(5);
inline constexpr std::size_t kSecondBacklogMax = 48'000;  // 1 s
inline constexpr std::size_t kSecondLagMax = 4'800;       // 100 ms beyond the current block

// Dropping a handle stops its thread, which then closes its device.
struct ProxyMicHandle {
  audio::SampleReader consumer;
  audio::EngineThreadControl stop;
};
struct ProxyAudioHandle {
  audio::SampleWriter producer;
  audio::EngineThreadControl stop;
};

// `host`: the sound layer (null: ALSA).
runtime::Task<Result<ProxyMicHandle, std::string>> spawn_proxy_mic(DeviceName device, audio::HostPtr host = nullptr);
runtime::Task<Result<ProxyAudioHandle, std::string>> spawn_proxy_audio(DeviceName device,
                                                                       std::shared_ptr<audio::Sidetone> sidetone,
                                                                       audio::HostPtr host = nullptr);

// Main receiver on the left; the right channel carries the second receiver (dual watch, from
// a backlog that never lags more than 100 ms) or the main audio, optionally inverted.
class DualWatchMixer {
 public:
  DualWatchMixer() = default;
  // Appends a second-receiver block; the backlog keeps the newest second.
  void push_second(std::span<const float> block);
  // Interleaved stereo of one main block into `stereo` (resized to 2 × main.size()).
  void mix(std::span<const float> main, bool dual_watch, bool out_of_phase, std::vector<float>& stereo);
  std::size_t backlog() const noexcept { return backlog_.size(); }

 private:
  std::deque<float> backlog_;
};

struct ProxyMicInputs {
  AudioTap mic_tap;                            // the application's copy of the microphone
  DeviceName device;                           // the first device
  runtime::Receiver<DeviceName> device_changes;  // its close ends the task
  runtime::Sender<AudioBlock> mic_tx;          // the session's microphone queue
  audio::HostPtr host;
  // Open only while the console transmits (or VOX listens): the proxy hears the room then and
  // never else. Null: always open.
  std::shared_ptr<std::atomic<bool>> uplink_gate;
};
runtime::Task<void> proxy_mic_task(ProxyMicInputs in);

struct ProxyAudioInputs {
  std::array<AudioTap, 2> taps;               // receive-audio taps
  runtime::Receiver<AudioBlock> audio;        // main receiver; its close ends the task
  runtime::Receiver<AudioBlock> audio_second;
  runtime::Receiver<DeviceName> device_changes;
  std::shared_ptr<std::atomic<bool>> dual_watch;
  std::shared_ptr<std::atomic<bool>> out_of_phase;
  std::shared_ptr<audio::Sidetone> sidetone;  // shared with the local keyer
  ProxyAudioHandle output;                    // the thread already started for the session
  audio::HostPtr host;
};
runtime::Task<void> proxy_audio_task(ProxyAudioInputs in);

}  // namespace tamrix::gui
