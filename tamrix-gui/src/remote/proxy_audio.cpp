/*
 * Runs the sound devices of a remote session as two coroutine tasks, each linked to a device
 * thread by a sample ring. The microphone task polls its ring, offers the samples to a tap and
 * sends them to the proxy while the gate is open. The playback task offers each main block to its
 * taps, mixes it with the second receiver's backlog into stereo and pushes the result to the
 * output ring. Both start a new device before they stop the old one, so a failed change leaves the
 * old one running. Each stops its device thread when its loop ends.
 */
#include "tamrix/gui/proxy_audio.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/gui/log_target.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::gui {

namespace {

// Passes a started thread through unchanged and turns each kind of failure into one line of text,
// in which `thread` names the thread where the error does not.
template <class End>
Result<audio::EngineThread<End>, std::string> as_text(Result<audio::EngineThread<End>, audio::EngineThreadError> r,
                                                      const char* thread) {
  if (r) return std::move(r).value();
  auto e = std::move(r).error();
  switch (e.kind) {
    case audio::EngineThreadError::Kind::Failed: return Err{std::move(e.text)};
    case audio::EngineThreadError::Kind::Exited: return Err{fmt::format("{} thread exited before producing", thread)};
    case audio::EngineThreadError::Kind::SpawnFailed: return Err{fmt::format("spawn {} thread: {}", thread, e.text)};
  }
  return Err{std::move(e.text)};
}

// A missing flag reads as not set: a tap without one gets nothing, and dual watch without one is
// off. The microphone gate differs, as a missing gate counts as open.
bool flag_set(const std::shared_ptr<std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

// The samples are copied only after both checks pass, and `try_send` does not wait, so a slow tap
// cannot hold up the audio.
void offer_to_tap(const AudioTap& tap, std::span<const float> samples) {
  if (!tap.sender.valid() || !flag_set(tap.wanted)) return;
  (void)tap.sender.try_send(AudioBlock(samples.begin(), samples.end()));  // a full or closed tap loses it
}

}  // namespace

runtime::Task<Result<ProxyMicHandle, std::string>> spawn_proxy_mic(DeviceName device, audio::HostPtr host) {
  // The body owns the device name and the host, because the thread runs on after this coroutine
  // has returned its handle.
  audio::EngineThreadBody<audio::SampleReader> body = [device = std::move(device), host = std::move(host)](
                                                          audio::EngineStopReceiver stop,
                                                          audio::EngineReport<audio::SampleReader> report) {
    devices::mic_thread_body(std::move(stop), device, std::move(report), host);
  };
  auto spawn = audio::spawn_engine_thread<audio::SampleReader>("proxy-mic", std::move(body));
  auto started = as_text(co_await std::move(spawn), "proxy-mic");
  if (!started) co_return Result<ProxyMicHandle, std::string>(Err{std::move(started).error()});
  ProxyMicHandle h{std::move(started->ring), std::move(started->control)};
  co_return h;
}

// Works like `spawn_proxy_mic`, with the sidetone given straight to the output thread; it does not
// pass through the mixer.
runtime::Task<Result<ProxyAudioHandle, std::string>> spawn_proxy_audio(DeviceName device,
                                                                       std::shared_ptr<audio::Sidetone> sidetone,
                                                                       audio::HostPtr host) {
  audio::EngineThreadBody<audio::SampleWriter> body =
      [device = std::move(device), sidetone = std::move(sidetone), host = std::move(host)](
          audio::EngineStopReceiver stop, audio::EngineReport<audio::SampleWriter> report) {
        devices::audio_output_thread_body(std::move(stop), device, sidetone, std::move(report), host);
      };
  auto spawn = audio::spawn_engine_thread<audio::SampleWriter>("proxy-audio", std::move(body));
  auto started = as_text(co_await std::move(spawn), "proxy-audio");
  if (!started) co_return Result<ProxyAudioHandle, std::string>(Err{std::move(started).error()});
  ProxyAudioHandle h{std::move(started->ring), std::move(started->control)};
  co_return h;
}

// ---- mixing ----

void DualWatchMixer::push_second(std::span<const float> block) {
  backlog_.insert(backlog_.end(), block.begin(), block.end());
  // Keeps the newest samples: with a limit of 1000, a backlog of 900 and a block of 300, the
  // oldest 200 go.
  if (backlog_.size() > kSecondBacklogMax)
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_.size() - kSecondBacklogMax));
}

void DualWatchMixer::mix(std::span<const float> main, bool dual_watch, bool out_of_phase, std::vector<float>& stereo) {
  const std::size_t n = main.size();
  if (dual_watch) {
    // Bounds the delay of the second receiver. This block uses `n` samples, so at most
    // `kSecondLagMax` remain: with `n` at 480 and a backlog of `kSecondLagMax` + 700, the oldest
    // 220 are dropped and 480 are played.
    if (backlog_.size() > n + kSecondLagMax)
      backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_.size() - (n + kSecondLagMax)));
  } else {
    // Dropped while dual watch is off, so that switching it on does not begin with old audio.
    backlog_.clear();
  }
  stereo.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    float right;
    if (dual_watch) {
      // A backlog that runs dry leaves silence on the right: 4 main samples against 3 waiting ones
      // end with a 0.
      right = 0.0f;
      if (!backlog_.empty()) {
        right = backlog_.front();
        backlog_.pop_front();
      }
    } else {
      // Out of phase applies only without dual watch: a main sample of 0.25 becomes 0.25 left and
      // -0.25 right.
      right = out_of_phase ? -main[i] : main[i];
    }
    stereo[2 * i] = main[i];
    stereo[2 * i + 1] = right;
  }
}

// ---- the microphone task ----

namespace {

void stop_mic(std::optional<ProxyMicHandle>& mic) {
  if (!mic) return;
  mic->stop.stop();
  mic.reset();
}

}  // namespace

runtime::Task<void> proxy_mic_task(ProxyMicInputs in) {
  std::optional<ProxyMicHandle> mic;
  {
    auto first = spawn_proxy_mic(in.device, in.host);
    auto started = co_await std::move(first);
    if (started) {
      mic.emplace(std::move(started).value());
    } else {
      // A failed first start does not end the task; it stays without a microphone until a device
      // change brings one.
      TAMRIX_WARN(kAppTarget, "proxy mic input failed to start: {}", started.error());
    }
  }
  std::vector<float> buf(kMicReadSamples);
  runtime::Interval poll(kMicPoll, runtime::MissedTick::Burst);
  for (;;) {
    auto wait = runtime::select(runtime::or_closed(in.device_changes), poll);
    auto r = co_await std::move(wait);
    if (r.index() == 0) {
      auto& change = r.get<0>();
      // An empty change means that the queue of device changes is closed, which ends the task.
      if (!change) break;
      auto next = spawn_proxy_mic(std::move(*change), in.host);
      auto started = co_await std::move(next);
      if (!started) {
        TAMRIX_WARN(kAppTarget, "proxy mic device change failed: {}", started.error());
        continue;
      }
      stop_mic(mic);
      mic.emplace(std::move(started).value());
      TAMRIX_INFO(kAppTarget, "proxy mic restarted on new device");
      continue;
    }
    if (r.index() != 1 || !mic) continue;
    bool queue_closed = false;
    for (;;) {
      // Each tick reads until the ring is empty, in blocks of at most `kMicReadSamples`.
      const std::size_t n = mic->consumer.pop(std::span<float>(buf));
      if (n == 0) break;
      const std::span<const float> block(buf.data(), n);
      // Offered ahead of the gate check, so a voice message can be captured while nothing goes to
      // the proxy.
      offer_to_tap(in.mic_tap, block);
      // What is read while the gate is shut is dropped: none of it reaches the proxy later.
      if (in.uplink_gate && !in.uplink_gate->load(std::memory_order_relaxed)) continue;
      auto send = in.mic_tx.send(AudioBlock(block.begin(), block.end()));
      if (!(co_await std::move(send)).ok()) {
        // The `break` leaves only the inner loop; this flag carries the end to the outer one.
        queue_closed = true;
        break;
      }
    }
    if (queue_closed) break;
  }
  stop_mic(mic);
}

// ---- the playback task ----

runtime::Task<void> proxy_audio_task(ProxyAudioInputs in) {
  ProxyAudioHandle out = std::move(in.output);
  DualWatchMixer mixer;
  std::vector<float> stereo;
  // Two channels of 4096 samples: main blocks up to that length are mixed without a new
  // allocation, longer ones grow the buffer.
  stereo.reserve(2 * 4096);
  for (;;) {
    auto wait = runtime::select(runtime::or_closed(in.audio), in.audio_second, in.device_changes);
    auto r = co_await std::move(wait);
    if (r.index() == 0) {
      auto& block = r.get<0>();
      if (!block) break;
      // Taps get the main receiver's mono samples as they came, before the second receiver or the
      // phase change is mixed in.
      for (const AudioTap& tap : in.taps) offer_to_tap(tap, *block);
      mixer.mix(*block, flag_set(in.dual_watch), flag_set(in.out_of_phase), stereo);
      if (out.producer) (void)out.producer.push(std::span<const float>(stereo));  // what does not fit is dropped
    } else if (r.index() == 1) {
      mixer.push_second(r.get<1>());
    } else if (r.index() == 2) {
      auto next = spawn_proxy_audio(std::move(r.get<2>()), in.sidetone, in.host);
      auto started = co_await std::move(next);
      if (!started) {
        TAMRIX_WARN(kAppTarget, "proxy audio device change failed: {}", started.error());
        continue;
      }
      out.stop.stop();
      // Later blocks go to the new device's ring. The mixer and its backlog are kept across the
      // change.
      out = std::move(started).value();
      TAMRIX_INFO(kAppTarget, "proxy audio output restarted on new device");
    } else {
      break;
    }
  }
  out.stop.stop();
  out.producer = audio::SampleWriter();
}

}  // namespace tamrix::gui
