#pragma once
// The recorder in the frame: RX recordings to WAV, voice-message capture, preview, transmit and
// delete, carried out from the command sink's requests, and the two audio taps drained each frame.
#include <atomic>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/audio/voice_message.hpp"
#include "tamrix/audio/wav.hpp"
#include "tamrix/gui/sessions.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/viewmodel/command_sink.hpp"

namespace tamrix::gui {

inline constexpr std::uint32_t kRxRecordingRate = 48'000;
inline constexpr std::uint32_t kVoiceCaptureRate = 48'000;
inline constexpr std::size_t kVoiceCaptureMaxSamples = 480'000;  // 10 s at 48 kHz
inline constexpr float kRadioVoiceCaptureSeconds = 10.0f;

// The recorder's audio taps from the session, their flags and the voice-message slots.
struct RecorderState {
  audio::VoiceMessages voice;
  runtime::Sender<AudioBlock> recording_tx;
  runtime::Receiver<AudioBlock> recording_rx;
  runtime::Sender<AudioBlock> voice_tx;
  runtime::Receiver<AudioBlock> voice_rx;
  AudioGate recording_flag = std::make_shared<std::atomic<bool>>(false);
  AudioGate voice_flag = std::make_shared<std::atomic<bool>>(false);
};

// The frame's side of the recorder.
struct RecorderFrame {
  std::optional<audio::WavRecorder> rx_recording;
  std::optional<std::string> status_line;  // the recorder panel's line

  bool capturing = false;
  std::size_t capture_slot = 0;
  // A capture from this computer's microphone (a remote session), through the voice tap.
  bool local_capture = false;
  std::size_t local_slot = 0;
  std::vector<float> local_buffer;  // [size: ≤ kVoiceCaptureMaxSamples]
  // A capture the radio makes; its clip arrives as an event.
  bool pending_radio_capture = false;
  std::size_t pending_slot = 0;

  bool playing = false;
  std::size_t playing_slot = 0;
  // The radio has reported the message's playback running. Its answer to loading the clip says
  // "not playing" before the playback starts: only a stop after a start ends the message.
  bool play_started = false;

  // For the panels, refreshed by drain_recorder_audio.
  bool recording_active = false;
  double recorded_seconds = 0;
};

// What the sink's requests act on: the taps, the frame's side, whether a remote session runs (a
// capture then comes from this computer's microphone) and the sink for the radio's commands.
struct RecorderRecords {
  RecorderState& taps;
  RecorderFrame& frame;
  bool remote_session = false;
  viewmodel::CommandSink& sink;
  // Why the radio on this computer has no microphone audio; none while it has (or knows of its
  // own microphone). A voice message then ends at once with this reason.
  std::optional<std::string> no_microphone = std::nullopt;
  // The transmit mode is CWL or CWU, where the radio sends no voice message.
  bool cw_mode = false;
};

// Drains the command sink's request queue and carries out each request.
void run_recorder_requests(runtime::Receiver<viewmodel::SinkRequest>& requests, RecorderRecords records);
void handle_sink_request(RecorderRecords records, const viewmodel::SinkRequest& request);

// Moves the recording tap into the running recording (else drops it), the voice tap into a
// local capture (else drops it), and refreshes the panels' fields.
void drain_recorder_audio(RecorderState& taps, RecorderFrame& recorder);

// A clip the radio recorded: stored into the pending slot, or dropped when none is pending.
void on_tx_loop_clip(RecorderState& taps, RecorderFrame& recorder, std::vector<float> samples, std::uint32_t sample_rate);
// The radio's transmit loop is playing / went idle: a message that had started is over.
void on_tx_loop_active(RecorderFrame& recorder);
void on_tx_loop_inactive(RecorderFrame& recorder);
// The radio's run has ended: no message it was sending goes on, and no clip it was recording
// will come.
void on_radio_disconnected(RecorderFrame& recorder);

// The window is closing: what is still queued goes into a running recording, which is then
// completed on disk.
void finish_rx_recording_at_close(RecorderState& taps, RecorderFrame& recorder) noexcept;

}  // namespace tamrix::gui
