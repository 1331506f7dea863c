/*
 * Runs audio playback and microphone capture on engine threads of their own, and hands the ring
 * end each one opens back to the coroutine that asked for it. A thread body builds its engine,
 * selects the device, starts the stream, sends one report holding the ring or an error text, then
 * blocks until stopped. The start coroutines spawn a body and await that report. RadioPlayback
 * keeps the writer and the thread controls, and on a device switch it stops the old threads and
 * waits for them before starting the next.
 */
#include "tamrix/radio/audio_threads.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/radio/radio.hpp"

namespace tamrix::radio {
namespace {

// The engine constructor reports no failure; anything it throws is one.
std::unique_ptr<audio::AudioEngine> try_make_engine(const audio::HostPtr& host, std::string& error) {
  try {
    return audio::make_engine(host);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  return nullptr;
}

// Uses up the report although it is taken by reference, so this must be the caller's last use of
// it. Whether anyone still waited for the error makes no difference.
template <class End>
void fail(audio::EngineReport<End>& report, std::string text) {
  (void)std::move(report).send(Result<End, std::string>(Err{std::move(text)}));
}

void wait_for_stop(audio::EngineStopReceiver& control) { (void)control.blocking_recv(); }

template <class End>
Result<audio::EngineThread<End>, AudioThreadError> refused_is_failure(Result<audio::EngineThread<End>, AudioThreadError> r,
                                                                      const char* thread) {
  // A thread that could not be spawned is reported like an engine failure: the text "no resources"
  // for "microphone" becomes Failed with "spawn microphone thread: no resources". Other results
  // pass unchanged.
  if (!r && r.error().kind == AudioThreadError::Kind::SpawnFailed) {
    AudioThreadError e{AudioThreadError::Kind::Failed, fmt::format("spawn {} thread: {}", thread, r.error().text)};
    return Err{std::move(e)};
  }
  return r;
}

}  // namespace

void audio_output_thread_body(audio::EngineStopReceiver control, std::optional<std::string> device,
                              std::shared_ptr<audio::Sidetone> sidetone,
                              audio::EngineReport<audio::SampleWriter> report, audio::HostPtr host) {
  std::string error;
  auto engine = try_make_engine(host, error);
  if (!engine) return fail(report, fmt::format("Failed to create audio engine: {}", error));
  if (device) {
    if (auto r = engine->set_output_device(*device); !r) return fail(report, std::move(r).error());
  }
  auto ring = engine->start_output(48'000, 2, std::move(sidetone), false);
  if (!ring) return fail(report, fmt::format("Failed to start audio output: {}", ring.error()));
  // The engine is a local of this function, so it has to stay here while the stream is in use;
  // returning destroys it on this same thread.
  if (!std::move(report).send(std::move(ring))) return;  // nobody waits for it any more
  wait_for_stop(control);
}

void mic_thread_body(audio::EngineStopReceiver control, std::optional<std::string> device,
                     audio::EngineReport<audio::SampleReader> report, audio::HostPtr host) {
  std::string error;
  auto engine = try_make_engine(host, error);
  if (!engine) return fail(report, fmt::format("mic engine: {}", error));
  if (device) {
    if (auto r = engine->set_input_device(*device); !r) return fail(report, std::move(r).error());
  }
  auto ring = engine->start_input(48'000, 1);
  if (!ring) return fail(report, fmt::format("mic start: {}", ring.error()));
  if (!std::move(report).send(std::move(ring))) return;
  wait_for_stop(control);
}

runtime::Task<Result<AudioOutputThread, AudioThreadError>> start_audio_output_thread(
    std::optional<std::string> device, std::shared_ptr<audio::Sidetone> sidetone, audio::HostPtr host) {
  // The captures are const inside the lambda, so device, sidetone and host are passed on as copies
  // while the two per-run arguments are moved.
  audio::EngineThreadBody<audio::SampleWriter> body =
      [device = std::move(device), sidetone = std::move(sidetone), host = std::move(host)](
          audio::EngineStopReceiver control, audio::EngineReport<audio::SampleWriter> report) {
        audio_output_thread_body(std::move(control), device, sidetone, std::move(report), host);
      };
  auto spawn = audio::spawn_engine_thread<audio::SampleWriter>(std::string(), std::move(body));
  auto started = co_await std::move(spawn);
  co_return refused_is_failure(std::move(started), "audio output");
}

runtime::Task<Result<MicThread, AudioThreadError>> start_mic_thread(std::optional<std::string> device,
                                                                   audio::HostPtr host) {
  audio::EngineThreadBody<audio::SampleReader> body =
      [device = std::move(device), host = std::move(host)](audio::EngineStopReceiver control,
                                                           audio::EngineReport<audio::SampleReader> report) {
        mic_thread_body(std::move(control), device, std::move(report), host);
      };
  auto spawn = audio::spawn_engine_thread<audio::SampleReader>(std::string(), std::move(body));
  auto started = co_await std::move(spawn);
  co_return refused_is_failure(std::move(started), "microphone");
}

// Pushes the whole span, not just the valid frames, with silence after them. With 960 floats and
// 400 frames, 800 are kept and the last 160 become zero; a frame count too large for the span is
// cut to its size.
std::size_t write_stereo_block(audio::SampleWriter& ring, std::span<float> stereo, std::size_t frames) noexcept {
  const std::size_t filled = std::min(stereo.size(), frames * 2);
  std::fill(stereo.begin() + static_cast<std::ptrdiff_t>(filled), stereo.end(), 0.0f);
  return ring.push(std::span<const float>(stereo));
}

runtime::Task<Result<void, AudioThreadError>> RadioPlayback::start(std::optional<std::string> device,
                                                                   std::shared_ptr<audio::Sidetone> sidetone,
                                                                   audio::HostPtr host) {
  auto spawn = start_audio_output_thread(std::move(device), std::move(sidetone), std::move(host));
  auto started = co_await std::move(spawn);
  if (!started) co_return Result<void, AudioThreadError>(Err{std::move(started).error()});
  // Reached only on success, so a failed start leaves the present ring and controls as they were.
  // Controls accumulate: a second start replaces the ring, but the earlier thread runs until one
  // of the stop calls.
  ring_ = std::move(started->ring);
  controls_.push_back(std::move(started->control));
  co_return Result<void, AudioThreadError>();
}

runtime::Task<Result<void, AudioThreadError>> RadioPlayback::switch_device(std::optional<std::string> device,
                                                                           std::shared_ptr<audio::Sidetone> sidetone,
                                                                           audio::HostPtr host,
                                                                           runtime::Duration release_wait) {
  auto released = stop_all_and_wait(release_wait);
  if (!co_await std::move(released))
    TAMRIX_WARN(kRadioTarget, "Audio output thread still holds its device after {} ms; opening the new one anyway",
                std::chrono::duration_cast<std::chrono::milliseconds>(release_wait).count());
  auto again = start(std::move(device), std::move(sidetone), std::move(host));
  co_return co_await std::move(again);
}

void RadioPlayback::stop_all() noexcept {
  ring_ = audio::SampleWriter();
  for (auto& c : controls_) c.stop();
  controls_.clear();
}

runtime::Task<bool> RadioPlayback::stop_all_and_wait(runtime::Duration release_wait) {
  ring_ = audio::SampleWriter();
  // Taken out of the member before the first suspension, so nothing that runs during the waits can
  // change the list being walked.
  std::vector<audio::EngineThreadControl> old = std::move(controls_);
  controls_.clear();
  // Every thread is told to stop before any is waited for, so they wind down side by side.
  for (auto& c : old) c.stop();
  bool all = true;
  for (auto& c : old) {
    auto wait = c.stop_and_wait(release_wait);
    // The await stands left of && so that it runs even after an earlier timeout. The limit applies
    // per thread: two threads at 500 ms each can take about a second.
    all = co_await std::move(wait) && all;
  }
  co_return all;
}

// Without a ring the block is left untouched, padding included, and 0 is returned.
std::size_t RadioPlayback::write(std::span<float> stereo, std::size_t frames) noexcept {
  return ring_ ? write_stereo_block(ring_, stereo, frames) : 0;
}

}  // namespace tamrix::radio
