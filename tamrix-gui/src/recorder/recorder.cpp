/*
 * Records received audio to WAV files and captures, stores, previews and transmits voice messages,
 * as the window's sink requests ask. A voice capture takes one of two roads: in a remote session
 * the microphone tap fills a buffer held here, otherwise the radio records into its own loop and
 * the clip comes back later through `on_tx_loop_clip`. `drain_recorder_audio` moves queued audio
 * to whatever is open and refreshes the figures the panel shows. The radio's loop reports and its
 * disconnect close the waits that a request opened. The tap flags and queues are in
 * `RecorderState`, the progress of each operation in `RecorderFrame`.
 */
#include "tamrix/gui/recorder.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "tamrix/audio/voice_message.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::gui {

namespace {

constexpr const char* kTarget = "tamrix_gui::recorder";

using viewmodel::SinkRequest;
namespace cmd = types::cmd;

// A system clock set before 1970 gives a negative count; it becomes 0 here, because the cast to
// unsigned would turn it into a huge number.
std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

template <class T>
void discard(runtime::Receiver<T>& rx) {
  while (rx.try_recv()) {
  }
}

void push_queued(audio::WavRecorder& recording, runtime::Receiver<AudioBlock>& tap) {
  while (auto block = tap.try_recv()) recording.push(std::move(*block));
}

// Appends what fits under the capture limit; the rest of the block is dropped.
void append_capped(std::vector<float>& buffer, const AudioBlock& block) {
  // A buffer already at the limit must leave here, since the unsigned subtraction below may not go
  // under zero. With room for 100 samples and a block of 256, `n` is 100.
  if (buffer.size() >= kVoiceCaptureMaxSamples) return;
  const std::size_t room = kVoiceCaptureMaxSamples - buffer.size();
  const std::size_t n = std::min(room, block.size());
  buffer.insert(buffer.end(), block.begin(), block.begin() + std::ptrdiff_t(n));
}

void append_voice_tap(RecorderFrame& rec, runtime::Receiver<AudioBlock>& tap) {
  while (auto block = tap.try_recv()) append_capped(rec.local_buffer, *block);
}

// Completes a recording and reports the outcome in the panel line and the log.
void finish_recording(RecorderFrame& rec, audio::WavRecorder recording) {
  auto done = std::move(recording).finish();
  if (!done) {
    rec.status_line = fmt::format("save failed: {}", done.error());
    TAMRIX_WARN(kTarget, "[recorder] RX record save failed: {}", done.error());
    return;
  }
  // The folder too: recordings live under the configuration folder, where nobody would look.
  rec.status_line = fmt::format("saved {} in {}", done->filename().string(), done->parent_path().string());
  TAMRIX_INFO(kTarget, "[recorder] RX recording saved -> {}", done->string());
}

void start_rx_recording(RecorderState& taps, RecorderFrame& rec) {
  // A second start while a recording runs changes nothing, so the open file is not replaced.
  if (rec.rx_recording) return;
  const std::filesystem::path path = taps.voice.recordings_dir / fmt::format("rx-{}.wav", wall_clock_ms());
  auto started = audio::WavRecorder::start(path, kRxRecordingRate);
  if (!started) {
    rec.status_line = fmt::format("record failed: {}", started.error());
    TAMRIX_WARN(kTarget, "[recorder] RX record start failed: {}", started.error());
    return;
  }
  // Audio from before the start is not part of the recording.
  discard(taps.recording_rx);
  rec.rx_recording.emplace(std::move(started).value());
  rec.status_line.reset();
  // The flag goes up last: a failed start has returned by now and leaves it down, and the queue
  // was emptied before new blocks were asked for.
  taps.recording_flag->store(true, std::memory_order_relaxed);
  TAMRIX_INFO(kTarget, "[recorder] RX recording -> {}", path.string());
}

void stop_rx_recording(RecorderState& taps, RecorderFrame& rec) {
  taps.recording_flag->store(false, std::memory_order_relaxed);
  if (!rec.rx_recording) return;
  // Moved out and reset before finishing, so the frame holds no recording whether the save
  // succeeds or fails.
  audio::WavRecorder recording = std::move(*rec.rx_recording);
  rec.rx_recording.reset();
  // Blocks queued since the last drain still belong to this recording.
  push_queued(recording, taps.recording_rx);
  finish_recording(rec, std::move(recording));
}

// Saves a captured clip; a failure is shown where the recorder's outcomes are.
void save_voice_message(RecorderState& taps, RecorderFrame& rec, std::size_t slot, std::span<const float> clip,
                        std::uint32_t sample_rate) {
  // Slots count from 0 and the operator's numbers from 1: slot 0 is "voice message 1". A returned
  // value is the reason for failure.
  if (auto failed = audio::start_voice_message(taps.voice, slot, clip, sample_rate))
    rec.status_line = fmt::format("voice message {} not saved: {}", slot + 1, *failed);
}

void start_voice_capture(RecorderRecords r, std::size_t slot) {
  RecorderFrame& rec = r.frame;
  rec.capturing = true;
  rec.capture_slot = slot;
  if (r.remote_session) {
    rec.local_capture = true;
    rec.local_buffer.clear();
    // Reserving the whole limit once means that appending blocks does not reallocate.
    rec.local_buffer.reserve(kVoiceCaptureMaxSamples);
    rec.local_slot = slot;
    // Stale microphone audio goes before the flag asks for more, so the clip begins with this
    // capture.
    discard(r.taps.voice_rx);
    r.taps.voice_flag->store(true, std::memory_order_relaxed);
    return;
  }
  // Checked after the remote branch, because only the radio's own recording depends on this.
  if (r.no_microphone) {
    // Nothing would ever arrive: the recording ends here, where the operator looks.
    rec.capturing = false;
    rec.status_line = fmt::format("voice message {} not recorded: {}", slot + 1, *r.no_microphone);
    TAMRIX_WARN(kTarget, "[recorder] voice msg {} not recorded: {}", slot + 1, *r.no_microphone);
    return;
  }
  // Marks that a clip is awaited; without it `on_tx_loop_clip` ignores what arrives. The slot is
  // kept apart because the clip carries none.
  rec.pending_radio_capture = true;
  rec.pending_slot = slot;
  r.sink.route_radio_command(cmd::TxLoopRecordStart{kRadioVoiceCaptureSeconds});
}

void stop_voice_capture(RecorderRecords r) {
  RecorderFrame& rec = r.frame;
  rec.capturing = false;
  if (r.remote_session) {
    r.taps.voice_flag->store(false, std::memory_order_relaxed);
    // The flag is already down; this takes what was queued before it fell, up to the capture
    // limit.
    append_voice_tap(rec, r.taps.voice_rx);
    rec.local_capture = false;
    std::vector<float> clip = std::move(rec.local_buffer);
    rec.local_buffer = {};
    save_voice_message(r.taps, rec, rec.local_slot, clip, kVoiceCaptureRate);
    return;
  }
  // Nothing is saved yet: `pending_radio_capture` stays set until the radio's clip arrives or the
  // radio disconnects.
  r.sink.route_radio_command(cmd::TxLoopRecordStop{});
}

// Loads a stored message into the radio's transmit loop and starts it.
void play_voice_message(RecorderRecords r, std::size_t slot, bool transmit, bool repeat) {
  RecorderFrame& rec = r.frame;
  if (transmit && r.cw_mode) {
    // The radio would ignore it, and Send would read "Sending…" with nothing on the air.
    rec.status_line = fmt::format("voice message {} not sent: the radio is in CW; switch to a voice mode first", slot + 1);
    TAMRIX_WARN(kTarget, "[recorder] voice msg {} not sent: CW mode", slot + 1);
    return;
  }
  auto loaded = audio::load_wav(audio::voice_message_path(r.taps.voice.recordings_dir, slot));
  if (!loaded) {
    TAMRIX_WARN(kTarget, "[recorder] failed to load voice msg {}: {}", slot + 1, loaded.error().message());
    rec.status_line =
        fmt::format("voice message {} not {}: {}", slot + 1, transmit ? "sent" : "played", loaded.error().message());
    return;
  }
  // Only a transmission counts as playing, which also holds the microphone gate open in a remote
  // session. `play_started` begins false so that an inactive report from before the start cannot
  // end it.
  if (transmit) {
    rec.playing = true;
    rec.playing_slot = slot;
    rec.play_started = false;
  }
  // The load has to go ahead of the start, which plays what the loop holds.
  r.sink.route_radio_command(cmd::LoadTxLoopBuffer{std::move(loaded->samples), loaded->sample_rate});
  r.sink.route_radio_command(cmd::TxLoopPlayStart{transmit, repeat});
}

// Takes the request's own value, not the `std::size_t` made from it, so a number too large for a
// narrower type cannot wrap into range.
bool valid_slot(std::uint64_t slot) noexcept { return slot < audio::kVoiceMessageSlots; }

}  // namespace

void handle_sink_request(RecorderRecords r, const SinkRequest& request) {
  const auto slot = static_cast<std::size_t>(request.slot);
  switch (request.kind) {
    case SinkRequest::StartRxRecording:
      start_rx_recording(r.taps, r.frame);
      break;
    case SinkRequest::StopRxRecording:
      stop_rx_recording(r.taps, r.frame);
      break;
    case SinkRequest::StartVoiceMessageCapture:
      if (valid_slot(request.slot)) start_voice_capture(r, slot);
      break;
    case SinkRequest::StopVoiceMessageCapture:
      stop_voice_capture(r);
      break;
    case SinkRequest::PreviewVoiceMessage:
      // `valid_slot` comes first, as it guards the index into `present`.
      if (valid_slot(request.slot) && r.taps.voice.present[slot]) play_voice_message(r, slot, false, false);
      break;
    case SinkRequest::TransmitVoiceMessage:
      if (valid_slot(request.slot) && r.taps.voice.present[slot]) play_voice_message(r, slot, true, request.repeat);
      break;
    case SinkRequest::StopVoiceMessagePlayback:
      r.frame.playing = false;
      r.sink.route_radio_command(cmd::TxLoopPlayStop{});
      break;
    case SinkRequest::DeleteVoiceMessage:
      if (valid_slot(request.slot)) {
        std::error_code ignored;
        // With an error code `remove` does not throw for a filesystem error, and the slot is
        // marked empty whatever the result.
        std::filesystem::remove(audio::voice_message_path(r.taps.voice.recordings_dir, slot), ignored);
        r.taps.voice.present[slot] = false;
      }
      break;
    default:
      break;
  }
}

void run_recorder_requests(runtime::Receiver<SinkRequest>& requests, RecorderRecords records) {
  while (auto request = requests.try_recv()) handle_sink_request(records, *request);
}

// Idle taps are emptied too, so old audio does not pile up in their queues between recordings.
void drain_recorder_audio(RecorderState& taps, RecorderFrame& rec) {
  if (rec.rx_recording) {
    push_queued(*rec.rx_recording, taps.recording_rx);
  } else {
    discard(taps.recording_rx);
  }
  // Both flags are needed: `capturing` is also true while the radio records its own loop, and the
  // tap has no part in that.
  if (rec.capturing && rec.local_capture) {
    append_voice_tap(rec, taps.voice_rx);
  } else {
    discard(taps.voice_rx);
  }
  rec.recording_active = rec.rx_recording.has_value();
  // Divided as doubles to keep the fraction: 72000 frames at 48000 per second give 1.5.
  rec.recorded_seconds =
      rec.rx_recording ? double(rec.rx_recording->frames_written()) / double(rec.rx_recording->sample_rate()) : 0.0;
}

void on_tx_loop_clip(RecorderState& taps, RecorderFrame& rec, std::vector<float> samples, std::uint32_t sample_rate) {
  if (!rec.pending_radio_capture) return;
  rec.pending_radio_capture = false;
  // The radio's recording is over (stopped, full or refused): so is the window's.
  if (!rec.local_capture) rec.capturing = false;
  // A clip with audio clears only a line that starts with "voice message ", so a "saved ..." line
  // from a recording stays.
  if (samples.empty())
    rec.status_line = fmt::format("voice message {} not recorded: no audio came from the microphone",
                                  rec.pending_slot + 1);
  else if (rec.status_line && rec.status_line->starts_with("voice message "))
    rec.status_line.reset();  // an earlier refusal no longer holds
  // Saved after the status line is settled, so a failure written here is not wiped by the reset
  // above.
  save_voice_message(taps, rec, rec.pending_slot, samples, sample_rate);
}

void on_tx_loop_active(RecorderFrame& rec) { rec.play_started = true; }

void on_tx_loop_inactive(RecorderFrame& rec) {
  // An inactive report counts only once the loop has been seen active; one that arrives between
  // the request and the start leaves `playing` set.
  if (rec.play_started) rec.playing = false;
}

// Ends the waits for the loop's reports and for the clip. A capture from the local tap and a
// running receive recording go on.
void on_radio_disconnected(RecorderFrame& rec) {
  rec.playing = false;
  rec.play_started = false;
  if (!rec.pending_radio_capture) return;
  rec.pending_radio_capture = false;
  if (!rec.local_capture) rec.capturing = false;
}

// Being `noexcept`, it must catch everything itself: an escaping exception would terminate the
// program.
void finish_rx_recording_at_close(RecorderState& taps, RecorderFrame& rec) noexcept {
  try {
    stop_rx_recording(taps, rec);
  } catch (...) {
    // The window is going away; the writer's own end still completes the file.
  }
}

}  // namespace tamrix::gui
