#pragma once
// Sound cards for the radios opened on this computer. Two plain threads each own an
// AudioEngine ("local-radio-audio": 48 kHz stereo playback, "local-radio-mic": 48 kHz mono
// capture); two tasks move the samples: the output pump from the radio's audio blocks to the
// playback ring and the audio taps, the input pump from the capture ring to the radio's
// headless microphone buffer while the radio transmits. Both pumps switch devices on request
// and end together when the host's handle is released.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/audio/buffer_pool.hpp"
#include "tamrix/audio/engine_thread.hpp"
#include "tamrix/audio/mic_source.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/audio/sidetone.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/stop.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::devices {

inline constexpr const char* kAudioHostTarget = "tamrix_devices::audio_host";

inline constexpr std::size_t kSwitchQueue = 4;          // device-switch requests waiting
inline constexpr std::size_t kInputScratch = 2048;      // samples the input pump moves per tick
inline constexpr runtime::Duration kInputTick = std::chrono::milliseconds(5);
// How long a pump waits for a thread it let go to release its device.
inline constexpr runtime::Duration kReleaseWait = std::chrono::seconds(2);

// None: the system's default device.
using DeviceName = std::optional<std::string>;
// Interleaved stereo (from the radio) or mono (to a tap) 32-bit float at 48 kHz.
using AudioBlock = std::vector<float>;

// One consumer of the received audio besides the speaker.
struct AudioTap {
  runtime::Sender<AudioBlock> sender;
  std::shared_ptr<std::atomic<bool>> wanted;
  bool receive_only = false;  // gets nothing while the radio transmits
};

// Why a sound card thread gave no stream: a code with its fixed text and the values it names.
struct AudioHostError {
  enum class Code : std::uint8_t {
    Engine,            // the audio engine's own text: {detail}
    ThreadExited,      // local {which} thread exited before producing
    SpawnLocal,        // spawn local {which} thread: {detail}
    SpawnTraditional,  // spawn traditional audio thread: {detail}
  };
  Code code = Code::Engine;
  std::string which;   // "mic" or "audio"
  std::string detail;  // the engine's or the system's text

  static AudioHostError engine(std::string text) { return AudioHostError{.code = Code::Engine, .detail = std::move(text)}; }
  std::string message() const;
};

// Dropping a handle ends its thread, and with the thread's engine the stream.
using MicThreadHandle = audio::EngineThread<audio::SampleReader>;
using OutputThreadHandle = audio::EngineThread<audio::SampleWriter>;

// The thread bodies; the output body also serves a playback that mixes a sidetone. Failures
// are the engine's texts, unchanged; a named device that is missing is a failure (no fall-back
// to the default device).
void mic_thread_body(audio::EngineStopReceiver stop, DeviceName device, audio::EngineReport<audio::SampleReader> report,
                     audio::HostPtr host);
void audio_output_thread_body(audio::EngineStopReceiver stop, DeviceName device,
                              std::shared_ptr<audio::Sidetone> sidetone,
                              audio::EngineReport<audio::SampleWriter> report, audio::HostPtr host);

// Start the thread and wait (suspending) for its report.
runtime::Task<Result<MicThreadHandle, AudioHostError>> spawn_local_mic_thread(DeviceName device,
                                                                             audio::HostPtr host = nullptr);
runtime::Task<Result<OutputThreadHandle, AudioHostError>> spawn_local_audio_thread(DeviceName device,
                                                                                  audio::HostPtr host = nullptr);

// One audio block of the output pump: a mono copy (the left channel) to every wanted tap (not to
// receive-only taps while `ptt`), the whole block into the playback ring, the buffer back to the
// pool.
void deliver_output_block(AudioBlock block, std::span<const AudioTap> taps, bool ptt, audio::SampleWriter& ring,
                          audio::SampleBufferPool* pool);

// One tick of the input pump: up to scratch.size() samples from the capture ring, kept only
// while `ptt`; the first tick of a transmission empties the microphone buffer first.
void input_pump_tick(audio::SampleReader& ring, std::span<float> scratch, audio::HeadlessMicWriter& mic_buffer,
                     bool ptt);

struct OutputPump {
  OutputThreadHandle output;
  runtime::Receiver<AudioBlock> blocks;            // the radio's audio; its close ends the pump
  std::shared_ptr<audio::SampleBufferPool> pool;   // may be null
  std::vector<AudioTap> taps;
  runtime::Receiver<DeviceName> switches;
  runtime::StopToken stop;
  std::shared_ptr<std::atomic<bool>> ptt;
  audio::HostPtr host;                             // where switched devices are opened
};

struct InputPump {
  MicThreadHandle mic;
  audio::HeadlessMicWriter mic_buffer;
  runtime::Receiver<DeviceName> switches;
  runtime::StopToken stop;
  std::shared_ptr<std::atomic<bool>> ptt;
  audio::HostPtr host;
};

// The pumps run until the stop signal (the output pump also until its block queue closes),
// then let their thread go and wait for it to release the device.
runtime::Task<void> local_audio_output_pump(OutputPump pump);
runtime::Task<void> local_audio_input_pump(InputPump pump);

struct LocalAudioHostConfig {
  runtime::Receiver<AudioBlock> blocks;
  std::shared_ptr<audio::SampleBufferPool> pool;
  std::vector<AudioTap> taps;
  std::optional<audio::HeadlessMicWriter> mic_buffer;  // none: the radio takes no voice
  DeviceName output_device;
  DeviceName input_device;
  bool mic_off = false;
  audio::HostPtr host;  // null: ALSA
};

// Kept by the local device session while the radio runs. Copies share one host; when the
// last copy goes, both pumps stop.
class LocalAudioHostHandle {
 public:
  // True while the radio transmits; the session sets it from the radio's PTT events.
  std::shared_ptr<std::atomic<bool>> ptt_flag;
  runtime::Sender<DeviceName> output_switch;
  // Without an input pump its requests fail as closed.
  runtime::Sender<DeviceName> input_switch;
  runtime::TaskHandle<void> output_pump;
  runtime::TaskHandle<void> input_pump;  // empty without a microphone

  bool has_microphone() const noexcept { return input_pump.valid(); }
  // Why the radio has no microphone audio from this computer; none while it has.
  std::optional<std::string> microphone_problem;

 private:
  friend runtime::Task<Result<LocalAudioHostHandle, AudioHostError>> start_local_audio_host(LocalAudioHostConfig);
  struct Stopper {
    runtime::StopSource source;
    ~Stopper() { source.request_stop(); }
  };
  std::shared_ptr<Stopper> stopper_;
};

// Opens the output (its failure is the start's), starts the output pump, and with a microphone
// buffer (and the microphone not turned off) the microphone and the input pump; a microphone
// that cannot open is a warning, and the radio runs receive-only. Runs on the runtime.
runtime::Task<Result<LocalAudioHostHandle, AudioHostError>> start_local_audio_host(LocalAudioHostConfig config);

// The traditional radio's sound card: both directions at 48 kHz in the channel counts the
// device offers, playback without prebuffering. Results come input first, then output; every
// failure before the capture stream is reported reaches both.
struct TraditionalInput {
  audio::SampleReader ring;
  std::uint16_t channels = 1;
};
struct TraditionalOutput {
  audio::SampleWriter ring;
  std::uint16_t channels = 2;
};
using TraditionalInputResult = Result<TraditionalInput, AudioHostError>;
using TraditionalOutputResult = Result<TraditionalOutput, AudioHostError>;
using TraditionalInputReport = runtime::OneShotSender<TraditionalInputResult>;
using TraditionalOutputReport = runtime::OneShotSender<TraditionalOutputResult>;

void traditional_audio_thread_body(TraditionalInputReport input_report, TraditionalOutputReport output_report,
                                   audio::EngineStopReceiver stop, DeviceName input_device, DeviceName output_device,
                                   audio::HostPtr host);

// A running "traditional-radio-audio" thread: its stop sender and the two reports to wait on.
struct TraditionalAudioThread {
  audio::EngineThreadControl control;
  runtime::OneShotReceiver<TraditionalInputResult> input;
  runtime::OneShotReceiver<TraditionalOutputResult> output;
};
// Fails only when the system refuses the thread (SpawnTraditional).
Result<TraditionalAudioThread, AudioHostError> spawn_traditional_audio_thread(DeviceName input_device,
                                                                             DeviceName output_device,
                                                                             audio::HostPtr host = nullptr);

}  // namespace tamrix::devices
