// The transmit loop (record, load, play as a preview or on the air) and the microphone capture
// for the audio auto-tune. The commands arrive here from the dispatch; the per-block work runs
// inside the transmit step, right after the microphone read.
#include <algorithm>
#include <cmath>
#include <string>

#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/radio/audio_threads.hpp"
#include "tamrix/radio/loop_helpers.hpp"
#include "tamrix/radio/state_apply.hpp"

namespace tamrix::radio::run_detail {

using Command = protocol::Protocol1Command;

namespace {

constexpr double kRate = 48'000.0;
// Counted in 48 kHz samples. take_mic_samples compares it after a whole block has been added, so
// reports come at least this far apart rather than exactly: with 512-sample blocks the first
// follows the tenth block, at 5,120 samples.
constexpr std::uint64_t kReportEvery = 4'800;  // 0.1 s of recording between progress reports

float seconds(std::uint64_t samples) { return static_cast<float>(static_cast<double>(samples) / kRate); }


void send_status(RunLoop& loop, float length_s, float capacity_s, bool recording, bool playing) {
  send_event(loop.radio, ev::TxLoopStatus{length_s, capacity_s, recording, playing});
}

// The buffer's length and capacity with the two flags; zeros without a buffer.
void send_buffer_status(RunLoop& loop, bool recording, bool playing) {
  if (!loop.tx_loop) return send_status(loop, 0.0f, 0.0f, recording, playing);
  send_status(loop, seconds(loop.tx_loop->samples.size()), seconds(loop.tx_loop->max_samples), recording, playing);
}

// Answers a capture that could not start, so that the requester is not left waiting for
// MicCaptured. The send does not wait for room: with the event channel full the answer is dropped
// and only logged.
void send_empty_capture(RunLoop& loop) {
  if (!loop.radio.event_tx.try_send(RadioEvent{ev::MicCaptured{{}, 48'000}}).ok())
    TAMRIX_WARN(kRadioTarget, "[TX-tune] event channel full, MicCaptured(empty) dropped");
}

// Failed comes with a text in MicOpened::error; Vanished means the thread ended without reporting
// either a start or an error, so the text stays empty.
enum class MicOpening : std::uint8_t { Opened, Failed, Vanished };
struct MicOpened {
  MicOpening outcome = MicOpening::Opened;
  std::string error;
};

// A microphone thread on the stored input device becomes the active source.
runtime::Task<MicOpened> open_microphone(RunLoop& loop) {
  // start_microphone only starts the thread and does not install its source; adopt_microphone does
  // that, and only after the two failures have been ruled out. On either failure active_mic_source
  // is left as it was.
  auto starting = start_microphone(loop);
  MicStart started = co_await std::move(starting);
  if (auto* text = std::get_if<std::string>(&started)) co_return MicOpened{MicOpening::Failed, std::move(*text)};
  if (std::holds_alternative<AudioThreadVanished>(started)) co_return MicOpened{MicOpening::Vanished, {}};
  adopt_microphone(loop, std::get<MicStarted>(started));
  co_return MicOpened{};
}

// Stops the thread before dropping it and the source. It does not ask who opened the microphone,
// so callers check owned_mic first; otherwise a source that was there before the request would go
// too.
void release_microphone(RunLoop& loop) {
  if (loop.mic_thread) loop.mic_thread->stop();
  loop.mic_thread.reset();
  loop.active_mic_source.reset();
}

// Whatever the source holds is older than the request.
void drain_microphone(RunLoop& loop) {
  if (!loop.active_mic_source) return;
  // A read that delivers nothing although samples were announced ends the drain; without that
  // check the loop could spin here. The samples land in mic_buffer and are simply overwritten.
  while (loop.active_mic_source->available() > 0)
    if (loop.active_mic_source->read(loop.mic_buffer) == 0) break;
}

// The transmission the playback keyed ends through the transmitter's own ramp-down.
void end_keyed_playback(RunLoop& loop) {
  // transmitting stays true, so voice_blocks still sends what is queued while the ramp-down runs,
  // and the pending flag makes voice_input keep the microphone out of it. The start time comes
  // from the sequencer's own clock, the one the trail timeout is measured on.
  loop.ramp_down_pending = true;
  loop.seq.ramp_down_started = loop.seq.now();
  loop.trail_remaining = 0;
}

}  // namespace

// Only arms the capture: the samples come in with later blocks through take_mic_samples, which
// sends MicCaptured once the target is reached. PTT is not touched. At 48 samples per millisecond,
// 2,000 ms gives a target of 96,000; a request for 0 ms counts as 1 ms, or 48 samples.
runtime::Task<void> capture_mic_input(RunLoop& loop, std::uint32_t duration_ms) {
  // Bounded at 60 s: the request comes from outside, and the room is taken at once.
  const std::uint64_t target =
      std::min<std::uint64_t>(std::max<std::uint64_t>(duration_ms, 1) * 48, kMaxLoopSamples);
  // True only if this request opened the microphone itself. The flag travels with the capture and
  // decides whether the end of the capture may release the microphone.
  bool owned = false;
  if (!loop.active_mic_source) {
    if (loop.headless_sink) {
      send_empty_capture(loop);
      co_return;
    }
    auto opening = open_microphone(loop);
    const MicOpened opened = co_await std::move(opening);
    if (opened.outcome != MicOpening::Opened) {
      if (opened.outcome == MicOpening::Failed)
        TAMRIX_WARN(kRadioTarget, "[TX-tune] mic open failed: {}", opened.error);
      else
        TAMRIX_WARN(kRadioTarget, "[TX-tune] mic thread exited unexpectedly");
      send_empty_capture(loop);
      co_return;
    }
    owned = true;
    TAMRIX_DEBUG(kRadioTarget, "[TX-tune] Mic opened for capture (no PTT)");
  }
  drain_microphone(loop);
  MicCapture capture;
  // Reserved up front so that the appends in the per-block step do not have to reallocate.
  capture.samples.reserve(target);
  capture.target_samples = target;
  capture.owned_mic = owned;
  loop.capture = std::move(capture);
  TAMRIX_DEBUG(kRadioTarget, "[TX-tune] capture started: {} ms = {} samples (owned_mic={})", duration_ms, target,
               owned);
}

namespace {

// A recording that cannot start answers at once: the window's capture ends on the empty clip,
// and the reason is shown, not only logged.
void refuse_recording(RunLoop& loop, const std::string& why) {
  send_event(loop.radio, ev::StatusText{"Voice message not recorded: " + why});
  loop.clip_queue.emplace_back();
}

}  // namespace

// Each refusal returns before the buffer is replaced, so an earlier recording survives a failed
// start. The limit follows from the clamped time: 10 s gives 480,000 samples, and 100 s is cut to
// 60 s, or 2,880,000.
runtime::Task<void> tx_loop_record_start(RunLoop& loop, float max_seconds) {
  const float s = clamp_total(max_seconds, 0.5f, 60.0f);
  const auto limit = saturating_cast<std::uint64_t>(static_cast<double>(s) * kRate);
  bool owned = false;
  if (!loop.active_mic_source) {
    if (loop.headless_sink) {
      TAMRIX_WARN(kRadioTarget, "[TX-loop] record requested but no mic source available (headless)");
      const float length = loop.tx_loop ? seconds(loop.tx_loop->samples.size()) : 0.0f;
      send_status(loop, length, s, false, loop.tx_loop_playing);
      refuse_recording(loop, "no microphone source");
      co_return;
    }
    auto opening = open_microphone(loop);
    const MicOpened opened = co_await std::move(opening);
    if (opened.outcome == MicOpening::Failed) {
      TAMRIX_WARN(kRadioTarget, "[TX-loop] mic open failed: {}", opened.error);
      refuse_recording(loop, "microphone failed: " + opened.error);
      co_return;
    }
    if (opened.outcome == MicOpening::Vanished) {
      TAMRIX_WARN(kRadioTarget, "[TX-loop] mic thread exited unexpectedly");
      refuse_recording(loop, "the microphone thread ended");
      co_return;
    }
    owned = true;
  }
  drain_microphone(loop);
  loop.tx_loop_recording = true;
  // Recording replaces the buffer that playback reads from, so the two do not start out together.
  loop.tx_loop_playing = false;
  // The progress check subtracts this from the new length without sign. A value left from a longer
  // recording would wrap the difference to a huge number and trigger a report at once.
  loop.tx_loop_last_report = 0;
  TxLoopBuffer buffer;
  buffer.samples.reserve(limit);
  buffer.max_samples = limit;
  buffer.owned_mic = owned;
  loop.tx_loop = std::move(buffer);
  send_status(loop, 0.0f, s, true, false);
  TAMRIX_DEBUG(kRadioTarget, "[TX-loop] record start (max {:.1f}s, owned_mic={})", s, owned);
}

void tx_loop_record_stop(RunLoop& loop) {
  // A recording that filled its buffer has already cleared the flag and queued its clip in
  // take_mic_samples; a stop arriving after that must not queue it again.
  if (!loop.tx_loop_recording) return;
  loop.tx_loop_recording = false;
  send_buffer_status(loop, false, loop.tx_loop_playing);
  const double captured = loop.tx_loop ? static_cast<double>(loop.tx_loop->samples.size()) / kRate : 0.0;
  if (loop.tx_loop) {
    // The clip is a copy, so the buffer stays available for playback.
    loop.clip_queue.push_back(loop.tx_loop->samples);
    // The microphone goes only if the recording opened it and no transmission, VOX, playback or
    // capture is running; VOX, for one, would lose the source it listens to.
    if (!loop.transmitting && !loop.radio.state.tx.vox_enabled && !loop.tx_loop_playing && !loop.capture &&
        loop.tx_loop->owned_mic)
      release_microphone(loop);
  }
  TAMRIX_DEBUG(kRadioTarget, "[TX-loop] record stop ({:.2f}s captured)", captured);
}

void load_tx_loop_buffer(RunLoop& loop, std::span<const float> samples, std::uint32_t rate) {
  auto resampled = resample_to_48k(samples, rate);
  // The limit applies to the length after resampling. Turning an overlong result into an error
  // lets both kinds of refusal take the one path below.
  if (resampled && resampled->size() > kMaxLoopSamples)
    resampled = Err{ClipError{.code = ClipError::Code::LoopTooLong, .rate = rate, .samples = samples.size()}};
  if (!resampled) {
    // The buffer stays as it was; the window hears what it holds.
    TAMRIX_WARN(kRadioTarget, "[TX-loop] load refused: {}", resampled.error().message());
    send_buffer_status(loop, loop.tx_loop_recording, loop.tx_loop_playing);
    return;
  }
  // Cleared before the buffer is replaced: a recording left on would append microphone samples to
  // the loaded clip.
  loop.tx_loop_recording = false;
  loop.tx_loop_playing = false;
  TxLoopBuffer buffer;
  buffer.samples = std::move(resampled).value();
  // The capacity is the clip's own length, but at least one sample, so an empty clip does not
  // report a capacity of zero. tx_loop_play_start still refuses to play it.
  buffer.max_samples = std::max<std::uint64_t>(buffer.samples.size(), 1);
  loop.tx_loop = std::move(buffer);
  send_buffer_status(loop, false, false);
  TAMRIX_DEBUG(kRadioTarget, "[TX-loop] loaded {} samples ({} Hz -> {} Hz)", loop.tx_loop->samples.size(), rate,
               48'000);
}

runtime::Task<void> tx_loop_play_start(RunLoop& loop, bool transmit, bool repeat) {
  Radio& radio = loop.radio;
  if (transmit) {
    // transmit_step calls play_tx_loop_block only outside CW, so a playback keyed in a CW mode
    // would hold PTT without sending the clip.
    if (types::is_cw(radio.state.tx.mode)) {
      TAMRIX_WARN(kRadioTarget, "[TX-loop] transmit play requested in CW mode — ignored");
      co_return;
    }
    // An over keyed by other means is not taken over, while a playback already on the air may be
    // restarted from the beginning.
    if (loop.transmitting && !loop.tx_loop_playing) {
      TAMRIX_WARN(kRadioTarget, "[TX-loop] transmit play requested while already keyed — ignored");
      co_return;
    }
  } else if (loop.transmitting) {
    TAMRIX_WARN(kRadioTarget, "[TX-loop] monitor preview requested while keyed — ignored");
    co_return;
  }
  if (!loop.tx_loop) {
    TAMRIX_WARN(kRadioTarget, "[TX-loop] play requested but no buffer recorded");
    co_return;
  }
  if (loop.tx_loop->samples.empty()) {
    TAMRIX_WARN(kRadioTarget, "[TX-loop] play requested but buffer is empty");
    co_return;
  }

  TxLoopBuffer& buffer = *loop.tx_loop;
  // The buffer keeps its position from the last playback, so each start rewinds it.
  buffer.position = 0;
  buffer.transmit = transmit;
  buffer.one_shot = !repeat;
  loop.tx_loop_play_length_s = seconds(buffer.samples.size());
  loop.tx_loop_play_capacity_s = seconds(buffer.max_samples);
  loop.tx_loop_playing = true;
  // Received IQ only paces the playback meanwhile; nothing older is shown or heard afterwards.
  if (loop.rx_acc) loop.rx_acc.emplace(loop.rx_input_block);
  if (loop.rx_spectrum_acc) loop.rx_spectrum_acc.emplace(kSpectrumFft);
  loop.tx.reset();

  if (transmit) {
    set_ptt(radio, true);
    // This PTT belongs to the playback: with the VOX mark left set, VOX could drop it in the
    // middle of the clip. A ramp-down still pending from the previous over is cancelled for the
    // same reason, and no lead is counted.
    loop.seq.vox_ptt = false;
    loop.ramp_down_pending = false;
    loop.seq.ramp_down_started.reset();
    loop.lead_remaining = 0;
    loop.trail_remaining = 0;
    // CW mode goes out before PTT, the order every edge keeps. transmitting follows once both are
    // handed over; from then on voice_blocks feeds the link and play_tx_loop_block treats the clip
    // as keyed.
    co_await send_link(loop, Command::SetCwMode{false});
    co_await send_link(loop, Command::SetPtt{true});
    loop.transmitting = true;
  }
  send_status(loop, loop.tx_loop_play_length_s, loop.tx_loop_play_capacity_s, loop.tx_loop_recording, true);
  TAMRIX_DEBUG(kRadioTarget, "[TX-loop] play start (transmit={}, repeat={})", transmit, repeat);
}

// Cuts the clip off at once: PTT drops without the ramp-down that a clip reaching its own end
// gets. After such an end tx_loop_playing is already false, so a late stop does nothing and the
// ramp-down runs on.
runtime::Task<void> tx_loop_play_stop(RunLoop& loop) {
  if (!loop.tx_loop_playing) co_return;
  Radio& radio = loop.radio;
  const bool transmitted = loop.tx_loop && loop.tx_loop->transmit;
  loop.tx_loop_playing = false;
  // A fresh accumulator discards clip samples that did not yet fill a block; they would otherwise
  // open the next transmission.
  loop.mic_acc.emplace(loop.block_size);
  loop.tx.reset();
  if (transmitted && loop.transmitting) {
    co_await send_link(loop, Command::SetPtt{false});
    loop.transmitting = false;
    loop.seq.vox_ptt = false;
    loop.ramp_down_pending = false;
    loop.seq.ramp_down_started.reset();
    set_ptt(radio, false);
  }
  send_buffer_status(loop, loop.tx_loop_recording, false);
  TAMRIX_DEBUG(kRadioTarget, "[TX-loop] play stop");
}

// transmit_step calls this with each block's microphone read, which may be empty. Capture and
// recording are served independently from the same samples, taken before voice_input applies the
// microphone gain.
void take_mic_samples(RunLoop& loop, std::span<const float> mic) {
  const types::TxState& tx = loop.radio.state.tx;
  if (loop.capture) {
    MicCapture& c = *loop.capture;
    // Cannot go below zero, because no more than the room left is ever appended. With a target of
    // 96,000, 95,900 held and 512 arriving, 100 are taken and the rest is left out of the capture.
    const std::size_t room = static_cast<std::size_t>(c.target_samples - c.samples.size());
    const std::size_t take = std::min(mic.size(), room);
    c.samples.insert(c.samples.end(), mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(take));
    if (c.samples.size() >= c.target_samples) {
      // Copied out because c refers into loop.capture, which is reset before the flag is needed.
      const bool owned = c.owned_mic;
      if (!loop.radio.event_tx.try_send(RadioEvent{ev::MicCaptured{std::move(c.samples), 48'000}}).ok())
        TAMRIX_WARN(kRadioTarget, "[TX-tune] event channel full, MicCaptured dropped");
      loop.capture.reset();
      // A recording that runs on the same microphone keeps it.
      if (!loop.transmitting && owned && !tx.vox_enabled && !loop.tx_loop_recording) {
        release_microphone(loop);
        TAMRIX_DEBUG(kRadioTarget, "[TX-tune] capture-owned mic released");
      }
      TAMRIX_DEBUG(kRadioTarget, "[TX-tune] capture complete, MicCaptured emitted");
    }
  }

  if (!loop.tx_loop_recording || !loop.tx_loop) return;
  TxLoopBuffer& b = *loop.tx_loop;
  // The inner minimum keeps the unsigned subtraction from wrapping should the buffer already be
  // longer than its limit; the room is then zero.
  const std::size_t room = static_cast<std::size_t>(b.max_samples - std::min<std::uint64_t>(b.samples.size(), b.max_samples));
  const std::size_t take = std::min(mic.size(), room);
  b.samples.insert(b.samples.end(), mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(take));
  const std::uint64_t length = b.samples.size();
  const bool full = length >= b.max_samples;
  if (full || length - loop.tx_loop_last_report >= kReportEvery) {
    loop.tx_loop_last_report = length;
    // The report that finds the buffer full already says recording has ended, although the flag is
    // cleared only below.
    send_status(loop, seconds(length), seconds(b.max_samples), !full, loop.tx_loop_playing);
  }
  if (!full) return;
  loop.tx_loop_recording = false;
  loop.clip_queue.push_back(b.samples);
  TAMRIX_DEBUG(kRadioTarget, "[TX-loop] record auto-stop (buffer full at {} samples)", length);
  if (b.owned_mic && !loop.transmitting && !tx.vox_enabled && !loop.tx_loop_playing && !loop.capture)
    release_microphone(loop);
}

// Received blocks clock the playback, on the air and as a preview alike. The samples go into
// mic_acc, and voice_blocks, later in the same transmit_step, processes each whole block.
void play_tx_loop_block(RunLoop& loop, std::size_t received, std::uint32_t rate) {
  if (!loop.tx_loop) {
    loop.tx_loop_playing = false;
    return;
  }
  TxLoopBuffer& b = *loop.tx_loop;
  const bool keyed = b.transmit && loop.transmitting;
  if (b.samples.empty()) {
    loop.tx_loop_playing = false;
    if (keyed) end_keyed_playback(loop);
    send_status(loop, 0.0f, seconds(b.max_samples), loop.tx_loop_recording, false);
    return;
  }

  // 1,024 samples received at 192 kHz stand for 256 at 48 kHz. Fractions are carried in the
  // remainder, so the playback speed does not drift.
  const std::uint64_t k = cw_samples_for(received, rate, loop.cw_sample_remainder);
  // The recording holds samples without gain, so the current microphone gain is applied here and a
  // change takes effect while the clip plays.
  const double gain = db_to_gain(loop.radio.state.tx.mic_gain_db);
  const std::uint64_t length = b.samples.size();
  bool finished = false;
  for (std::uint64_t i = 0; i < k; ++i) {
    double v = 0.0;
    if (!finished) {
      if (b.position < length) v = b.samples[static_cast<std::size_t>(b.position)];
      // Position runs past the clip through the gap, which plays as zeros: 48,000 samples with a
      // gap of 24,000 restart at 72,000. A one-shot ends right after its last sample, and the rest
      // of the block is zeros: with 100 samples left and k at 256, 156 zeros follow.
      ++b.position;
      if (b.one_shot)
        finished = b.position >= length;
      else if (b.position >= length + b.gap_samples)
        b.position = 0;
    }
    loop.tx_iq[static_cast<std::size_t>(i)] = Iq{v * gain, 0.0};
  }
  loop.mic_acc->push(std::span<const Iq>(loop.tx_iq.data(), static_cast<std::size_t>(k)));

  if (!finished) return;
  // Cleared only after the last samples are queued. For a keyed clip the ramp-down is marked in
  // the same step, so voice_input does not let the microphone into the over once playback no
  // longer holds it back.
  loop.tx_loop_playing = false;
  if (keyed) end_keyed_playback(loop);
  send_status(loop, seconds(length), seconds(b.max_samples), loop.tx_loop_recording, false);
}

}  // namespace tamrix::radio::run_detail
