/*
 * Runs capture and playback together on a single thread with one engine, adapting the channel
 * counts to what the devices offer. The spawning function does not wait: it returns the thread's
 * control and two receivers, one for the input and one for the output. The body reports the input
 * first and the output second, then blocks until told to stop, which keeps the engine alive. A
 * failure before the input is reported goes to both receivers, a later one to the output alone.
 */
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/devices/audio_host.hpp"

namespace tamrix::devices {
namespace {

constexpr const char* kEngineTarget = "tamrix_audio::engine";

// Takes the text by reference because the same one may go to both reports. A report whose receiver
// has gone is skipped.
template <class T>
void send_error(runtime::OneShotSender<Result<T, AudioHostError>>& report, const std::string& text) {
  if (report.is_closed()) return;
  (void)std::move(report).send(Result<T, AudioHostError>(Err{AudioHostError::engine(text)}));
}

// The channel count to open `device` with at 48 kHz: what it advertises for `wanted`.
std::uint16_t fit_channels(const audio::DevicePtr& device, bool input, std::uint16_t wanted) {
  // With no device to question, the wanted count is used as it stands.
  if (!device) return wanted;
  const char* label = input ? "Input" : "Output";
  const std::string name = device->name();
  auto ranges = input ? device->supported_input_configs() : device->supported_output_configs();
  // A failed query does not stop the start; the engine is left to accept or refuse the wanted
  // count.
  if (!ranges) {
    TAMRIX_WARN(kEngineTarget, "{} '{}': can't query supported configs ({}); using requested {} Hz / {} ch", label,
                name, ranges.error(), 48'000, wanted);
    return wanted;
  }
  audio::log_supported_configs(label, name, *ranges);
  // Only the channel count of the choice is used, since the callers always open at 48 kHz. If 1
  // channel is wanted and 2 is chosen, the function logs "1 ch -> 2 ch" and returns 2.
  const std::uint16_t chosen = audio::choose_stream_config(*ranges, wanted).second;
  if (chosen != wanted)
    TAMRIX_INFO(kEngineTarget, "{} '{}': adapting {} ch -> {} ch to match the device", label, name, wanted, chosen);
  return chosen;
}

}  // namespace

void traditional_audio_thread_body(TraditionalInputReport input_report, TraditionalOutputReport output_report,
                                   audio::EngineStopReceiver stop, DeviceName input_device, DeviceName output_device,
                                   audio::HostPtr host) {
  // For failures that leave neither direction usable. It uses up both reports, so it may only be
  // called while the input report is still unsent.
  auto both = [&](const std::string& text) {
    send_error(input_report, text);
    send_error(output_report, text);
  };
  std::unique_ptr<audio::AudioEngine> engine;
  try {
    engine = audio::make_engine(host);
  } catch (const std::exception& e) {
    return both(e.what());
  } catch (...) {
    return both("unknown error");
  }
  // Both devices are selected before either stream starts, because fit_channels below asks the
  // engine for its current device.
  if (input_device) {
    if (auto r = engine->set_input_device(*input_device); !r) return both(r.error());
  }
  if (output_device) {
    if (auto r = engine->set_output_device(*output_device); !r) return both(r.error());
  }

  const std::uint16_t in_channels = fit_channels(engine->input_device(), true, 1);
  auto capture = engine->start_input(48'000, in_channels);
  // Playback has not been tried at this point and will not be, so the output receiver is told as
  // well.
  if (!capture) return both(capture.error());
  // The count travels with the ring because it may differ from the 1 that was asked for, and the
  // reader needs it to split the samples.
  TraditionalInput input{std::move(capture).value(), in_channels};
  (void)std::move(input_report).send(TraditionalInputResult(std::move(input)));

  const std::uint16_t out_channels = fit_channels(engine->output_device(), false, 2);
  auto playback = engine->start_output(48'000, out_channels, nullptr, true);
  // The input report is already used, so only the output hears of this. Returning also destroys
  // the engine that both directions share.
  if (!playback) return send_error(output_report, playback.error());
  TraditionalOutput output{std::move(playback).value(), out_channels};
  (void)std::move(output_report).send(TraditionalOutputResult(std::move(output)));

  (void)stop.blocking_recv();
}

// Returns as soon as the thread is launched. An error here means only that the launch failed;
// device failures arrive later through the two receivers.
Result<TraditionalAudioThread, AudioHostError> spawn_traditional_audio_thread(DeviceName input_device,
                                                                             DeviceName output_device,
                                                                             audio::HostPtr host) {
  auto in = runtime::oneshot<TraditionalInputResult>();
  auto out = runtime::oneshot<TraditionalOutputResult>();
  auto stop = runtime::Channel<audio::EngineThreadStop>::unbounded();
  auto ended = runtime::Channel<audio::EngineThreadStop>::bounded(1);
  // std::function needs a target that can be copied, so the ends that the body moves from sit
  // behind shared pointers. Moving out of them also means that the body can run only once.
  auto in_tx = std::make_shared<TraditionalInputReport>(std::move(in.first));
  auto out_tx = std::make_shared<TraditionalOutputReport>(std::move(out.first));
  auto stop_rx = std::make_shared<audio::EngineStopReceiver>(std::move(stop.second));
  std::function<void()> body = [=]() mutable {
    traditional_audio_thread_body(std::move(*in_tx), std::move(*out_tx), std::move(*stop_rx), input_device,
                                  output_device, host);
  };
  auto launched = audio::detail::launch_engine_thread("traditional-radio-audio", std::move(body), std::move(ended.first));
  if (!launched)
    return Err{AudioHostError{.code = AudioHostError::Code::SpawnTraditional, .detail = std::move(launched).error()}};
  // The control gets the sending end of `stop` and the receiving end of `ended`; their
  // counterparts went to the thread.
  TraditionalAudioThread thread{audio::EngineThreadControl(std::move(stop.first), std::move(ended.second)),
                                std::move(in.second), std::move(out.second)};
  return thread;
}

}  // namespace tamrix::devices
