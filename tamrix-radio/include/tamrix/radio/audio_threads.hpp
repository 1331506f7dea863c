#pragma once
// The radio's own sound devices: an unnamed playback thread (48 kHz stereo, the CW sidetone
// mixed in) and an unnamed microphone thread (48 kHz mono), each owning an AudioEngine and
// reporting its ring end over a one-shot. The radio task talks to them only through the rings.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/audio/engine_thread.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/audio/sidetone.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::radio {

using AudioOutputThread = audio::EngineThread<audio::SampleWriter>;
using MicThread = audio::EngineThread<audio::SampleReader>;
// Failed carries the text to log; Exited means the thread ended without a report.
using AudioThreadError = audio::EngineThreadError;

// How long a device switch waits for the old threads to let their devices go.
inline constexpr runtime::Duration kAudioReleaseWait = std::chrono::seconds(2);

// Thread bodies. A failure is reported as "Failed to create audio engine: {}", the engine's
// device text unchanged, or "Failed to start audio output: {}" (microphone: "mic engine: {}",
// the device text, "mic start: {}"). No fall-back to the default device.
void audio_output_thread_body(audio::EngineStopReceiver control, std::optional<std::string> device,
                              std::shared_ptr<audio::Sidetone> sidetone,
                              audio::EngineReport<audio::SampleWriter> report, audio::HostPtr host);
void mic_thread_body(audio::EngineStopReceiver control, std::optional<std::string> device,
                     audio::EngineReport<audio::SampleReader> report, audio::HostPtr host);

// Start a thread and wait (suspending) for its report. A thread the system refuses to create
// is reported as Failed with the system's text.
runtime::Task<Result<AudioOutputThread, AudioThreadError>> start_audio_output_thread(
    std::optional<std::string> device, std::shared_ptr<audio::Sidetone> sidetone, audio::HostPtr host = nullptr);
runtime::Task<Result<MicThread, AudioThreadError>> start_mic_thread(std::optional<std::string> device,
                                                                   audio::HostPtr host = nullptr);

// Pushes one block of `stereo` (2 x block size floats) into the playback ring without waiting.
// Frames from `frames` on are zeroed first, so a short block never replays an older one.
// Returns how many samples the ring took.
std::size_t write_stereo_block(audio::SampleWriter& ring, std::span<float> stereo, std::size_t frames) noexcept;

// The playback side of one run: the ring of the current output thread and the controls of
// every output thread the run started.
class RadioPlayback {
 public:
  RadioPlayback() = default;
  RadioPlayback(RadioPlayback&&) noexcept = default;
  RadioPlayback& operator=(RadioPlayback&&) noexcept = default;
  ~RadioPlayback() { stop_all(); }

  // Starts an output thread; on success it becomes the playback.
  runtime::Task<Result<void, AudioThreadError>> start(std::optional<std::string> device,
                                                      std::shared_ptr<audio::Sidetone> sidetone,
                                                      audio::HostPtr host = nullptr);
  // A new output device: every running thread is stopped and has let its device go (at most
  // `release_wait`) before the new one opens, so switching back to a device held exclusively
  // works. Without success the radio has no playback until the next switch.
  runtime::Task<Result<void, AudioThreadError>> switch_device(std::optional<std::string> device,
                                                              std::shared_ptr<audio::Sidetone> sidetone,
                                                              audio::HostPtr host = nullptr,
                                                              runtime::Duration release_wait = kAudioReleaseWait);
  // Sends every thread its stop message; does not wait.
  void stop_all() noexcept;
  // The same, then waits until every thread has let its device go (at most `release_wait`
  // each). True when all have.
  runtime::Task<bool> stop_all_and_wait(runtime::Duration release_wait = kAudioReleaseWait);

  bool active() const noexcept { return static_cast<bool>(ring_); }
  audio::SampleWriter* ring() noexcept { return ring_ ? &ring_ : nullptr; }
  // write_stereo_block on the current ring; 0 without playback.
  std::size_t write(std::span<float> stereo, std::size_t frames) noexcept;
  std::size_t thread_count() const noexcept { return controls_.size(); }

 private:
  audio::SampleWriter ring_;
  std::vector<audio::EngineThreadControl> controls_;
};

}  // namespace tamrix::radio
