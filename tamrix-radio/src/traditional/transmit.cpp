// Keying the traditional radio and preparing its transmit audio: PTT, TUNE, the microphone
// capture and the TX loop (voice keyer). The audio step does the sample work.
#include "transmit.hpp"

#include <array>
#include <cmath>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/types/mode_traits.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/radio/loop_helpers.hpp"

namespace tamrix::radio {
namespace {

constexpr double kRate = kTraditionalSampleRate;
constexpr std::uint32_t kTuneToneHz = 1000;

// Transmit audio that this console makes (the tune tone, the voice keyer) needs an audio path:
// without one the radio would send a silent carrier. True (and the window told) when refused.
bool refuse_console_audio(TraditionalRadio& r, std::string_view what) {
  if (!r.no_audio_path) return false;
  const std::string text =
      fmt::format("{} refused: no audio path to the radio ({})", what, *r.no_audio_path);
  TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: {}", text);
  r.send_event(ev::StatusText{text});
  return true;
}

// Ends a playback before something else keys the transmitter.
void stop_playback(TraditionalRadio& r) {
  if (!r.tx_loop_playing) return;
  r.tx_loop_playing = false;
  send_tx_loop_status(r);
}

}  // namespace

void drain_mic(TraditionalRadio& r) {
  if (!r.mic_source) return;
  std::array<float, 1024> scratch{};
  while (r.mic_source->available() > 0 && r.mic_source->read(std::span<float>(scratch)) > 0) {
  }
}

void send_tx_loop_status(TraditionalRadio& r) {
  float length = 0.0f;
  float capacity = 0.0f;
  if (r.tx_loop) {
    length = static_cast<float>(r.tx_loop->samples.size() / kRate);
    capacity = static_cast<float>(r.tx_loop->capacity / kRate);
  }
  r.send_event(ev::TxLoopStatus{length, capacity, r.tx_loop_recording, r.tx_loop_playing});
}

runtime::Task<void> set_ptt(TraditionalRadio& r, bool on) {
  stop_playback(r);
  if (r.tx.tune_enabled) {
    r.tx.tune_enabled = false;
    r.send_event(ev::Tune{false});
  }
  r.tx.ptt = on;
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: SetPtt({})", on);
  auto key = push_ptt(r, on);
  // A rig that refuses to key (out of its bands, say) is not transmitting, and nothing is sent
  // to it as if it were. One that refuses to unkey is taken as unkeyed all the same: the
  // console's own transmit path stops.
  if (!co_await std::move(key) && on) {
    r.tx.ptt = false;
    r.send_event(ev::StatusText{"The radio refused to transmit"});
  }
  r.send_event(ev::Ptt{r.tx.ptt});
}

runtime::Task<void> set_tune(TraditionalRadio& r, bool on) {
  if (on == r.tx.tune_enabled) co_return;
  if (on) {
    if (refuse_console_audio(r, "TUNE")) {
      r.send_event(ev::Tune{false});
      co_return;
    }
    stop_playback(r);
    r.tx.tune_enabled = true;
    r.tune_phase = 0.0f;
    drain_mic(r);
    r.tx.ptt = true;
    auto key = push_ptt(r, true);
    co_await std::move(key);
    r.send_event(ev::Ptt{true});
    r.send_event(ev::Tune{true});
    TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: TUNE start ({} Hz tone at {}%)", kTuneToneHz, r.tx.tune_power);
    co_return;
  }
  r.tx.tune_enabled = false;
  r.tx.ptt = false;
  auto unkey = push_ptt(r, false);
  co_await std::move(unkey);
  r.send_event(ev::Ptt{false});
  r.send_event(ev::Tune{false});
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: TUNE stop");
}

runtime::Task<void> capture_mic_input(TraditionalRadio& r, std::uint32_t duration_ms) {
  const std::size_t ms = duration_ms == 0 ? 1 : duration_ms;
  drain_mic(r);
  const std::size_t target = ms * 48;
  std::vector<float> buffer;
  buffer.reserve(target);
  r.mic_capture.target_samples = target;
  r.mic_capture.buffer = std::move(buffer);
  co_return;
}

runtime::Task<void> tx_loop_record_start(TraditionalRadio& r, float max_seconds) {
  // A NaN length would make a buffer of no room at all: it records the shortest clip.
  const double asked = std::isnan(max_seconds) ? 0.5 : static_cast<double>(max_seconds);
  const double seconds = clamp_total(asked, 0.5, 60.0);
  const std::size_t n = saturating_cast<std::size_t>(kRate * seconds);
  if (!r.mic_source) {
    // Nothing would ever be recorded: the empty clip ends the window's capture at once.
    const std::string text = "Voice message not recorded: this radio has no microphone source";
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: {}", text);
    r.send_event(ev::StatusText{text});
    r.send_event(ev::TxLoopRecorded{{}, kTraditionalSampleRate});
    co_return;
  }
  drain_mic(r);
  r.tx_loop_playing = false;
  r.tx_loop_recording = true;
  TxLoopBuffer loop;
  loop.samples.reserve(n);
  loop.capacity = n;
  r.tx_loop = std::move(loop);
  r.send_event(ev::TxLoopStatus{0.0f, static_cast<float>(seconds), true, false});
  co_return;
}

runtime::Task<void> tx_loop_record_stop(TraditionalRadio& r) {
  if (!r.tx_loop_recording) co_return;
  r.tx_loop_recording = false;
  send_tx_loop_status(r);
  std::vector<float> copy = r.tx_loop ? r.tx_loop->samples : std::vector<float>{};
  r.send_event(ev::TxLoopRecorded{std::move(copy), kTraditionalSampleRate});
}

runtime::Task<void> load_tx_loop_buffer(TraditionalRadio& r, const std::vector<float>& samples, std::uint32_t rate) {
  Result<std::vector<float>, ClipError> converted = resample_to_48k(samples, rate);
  if (!converted.ok()) {
    // A clip the converter refuses (its rate comes from a file) replaces nothing.
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: TX loop clip refused: {}", converted.error().message());
    co_return;
  }
  r.tx_loop_recording = false;
  r.tx_loop_playing = false;
  TxLoopBuffer loop;
  loop.samples = std::move(converted).value();
  loop.capacity = std::max<std::size_t>(loop.samples.size(), 1);
  const float seconds = static_cast<float>(loop.samples.size() / kRate);
  r.tx_loop = std::move(loop);
  r.send_event(ev::TxLoopStatus{seconds, seconds, false, false});
}

runtime::Task<void> tx_loop_play_start(TraditionalRadio& r, bool transmit, bool repeat) {
  if (transmit && types::is_cw(r.tx.mode)) {
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: voice-keyer transmit ignored in CW mode");
    co_return;
  }
  if (transmit && r.tx.ptt && !r.tx_loop_playing) {
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: TxLoopPlayStart(transmit) ignored — already keyed");
    co_return;
  }
  if (!transmit && r.tx.ptt) {
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: TxLoop preview ignored while keyed");
    co_return;
  }
  if (!r.tx_loop || r.tx_loop->samples.empty()) {
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: TxLoopPlayStart with no recorded buffer");
    co_return;
  }
  if (transmit && refuse_console_audio(r, "Voice keyer transmit")) co_return;
  r.tx_loop->play_position = 0;
  r.tx_loop->transmit = transmit;
  r.tx_loop->one_shot = !repeat;
  r.tx_loop_playing = true;
  if (transmit) {
    auto key = push_ptt(r, true);
    co_await std::move(key);
    r.tx.ptt = true;
    r.send_event(ev::Ptt{true});
  }
  send_tx_loop_status(r);
}

runtime::Task<void> tx_loop_play_stop(TraditionalRadio& r) {
  if (!r.tx_loop_playing) co_return;
  r.tx_loop_playing = false;
  if (r.tx_loop && r.tx_loop->transmit && r.tx.ptt) {
    auto unkey = push_ptt(r, false);
    co_await std::move(unkey);
    r.tx.ptt = false;
    r.send_event(ev::Ptt{false});
  }
  send_tx_loop_status(r);
}

}  // namespace tamrix::radio
