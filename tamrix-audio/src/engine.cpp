/*
 * Holds the selected input and output devices and at most one stream for each direction. Starting
 * a direction first stops its old stream, then joins a new one to the caller through a sample
 * ring: the caller gets the writing end for output and the reading end for input. Input can fall
 * back to a format the device advertises, with conversion, and has a report thread that shares an
 * overrun counter with the stream. A newly selected device takes effect at the next start. The
 * free functions choose a 48000 Hz config and log what a device offers.
 */
#include "tamrix/audio/engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "tamrix/audio/playback.hpp"
#include "tamrix/base/log.hpp"
#include "named_thread.hpp"

namespace tamrix::audio {
namespace {

constexpr const char* kTarget = "tamrix_audio::engine";

// Returns the wanted count if it is listed, otherwise the smallest: 2 and 6 with 1 wanted gives 2.
// An empty list gives nullopt, which sends the caller on to its next choice and keeps
// min_element's end iterator from being dereferenced.
std::optional<std::uint16_t> pick_channels(const std::vector<std::uint16_t>& list, std::uint16_t wanted) {
  if (list.empty()) return std::nullopt;
  if (std::find(list.begin(), list.end(), wanted) != list.end()) return wanted;
  return *std::min_element(list.begin(), list.end());
}

}  // namespace

AudioEngine::AudioEngine() : AudioEngine(alsa_host()) {}

// A missing default device is only a warning here; the start call for that direction returns the
// error unless a device has been set by then.
AudioEngine::AudioEngine(std::shared_ptr<Host> host, EngineTiming timing) : host_(std::move(host)), timing_(timing) {
  output_device_ = host_->default_output_device();
  if (output_device_) TAMRIX_INFO(kTarget, "Default output device: {}", output_device_->name());
  else TAMRIX_WARN(kTarget, "No default output device found");
  input_device_ = host_->default_input_device();
  if (input_device_) TAMRIX_INFO(kTarget, "Default input device: {}", input_device_->name());
  else TAMRIX_WARN(kTarget, "No default input device found");
}

// The streams go before the device handles they were built from. stop_input also joins the report
// thread, since destroying a joinable std::thread ends the process.
AudioEngine::~AudioEngine() {
  stop_output();
  stop_input();
  output_device_.reset();
  input_device_.reset();
}

// The first input-capable device of that name wins, and on an error the earlier selection stays.
Result<void, std::string> AudioEngine::set_input_device(const std::string& name) {
  auto devices = host_->devices();
  if (!devices) return Err{fmt::format("Failed to enumerate input devices: {}", devices.error())};
  for (const DevicePtr& d : *devices) {
    if (d->supports_input() && d->name() == name) {
      input_device_ = d;
      TAMRIX_INFO(kTarget, "Input device set to '{}'", name);
      return {};
    }
  }
  return Err{fmt::format("Input device '{}' not found", name)};
}

// Searches the output list, then the full list; a failed output enumeration returns at once
// without the second search. In the full list an entry with no default input config is taken
// immediately, while the first one that has such a config is kept as a last choice until the loop
// ends.
Result<void, std::string> AudioEngine::set_output_device(const std::string& name) {
  auto outputs = host_->output_devices();
  if (!outputs) return Err{fmt::format("Failed to enumerate output devices: {}", outputs.error())};
  for (const DevicePtr& d : *outputs) {
    if (d->name() == name) {
      output_device_ = d;
      TAMRIX_INFO(kTarget, "Output device set to '{}'", name);
      return {};
    }
  }
  // Some devices only show up in the full list.
  auto all = host_->devices();
  if (!all) return Err{fmt::format("Failed to enumerate all devices: {}", all.error())};
  DevicePtr input_flavoured;
  for (const DevicePtr& d : *all) {
    if (d->name() != name) continue;
    if (!d->default_input_config()) {
      output_device_ = d;
      TAMRIX_INFO(kTarget, "Output device set to '{}' (via devices() fallback — output_devices() didn't enumerate it)",
                  name);
      return {};
    }
    if (!input_flavoured) input_flavoured = d;
  }
  if (input_flavoured) {
    output_device_ = input_flavoured;
    TAMRIX_INFO(kTarget, "Output device set to '{}' (fallback to input-flavored Device)", name);
    return {};
  }
  return Err{fmt::format("Output device '{}' not found", name)};
}

// Unlike start_input, this tries no other format: a refused rate or channel count is an error.
// After an error there is no output stream at all, because the old one is already stopped and the
// new one is stored only once it plays.
Result<SampleWriter, std::string> AudioEngine::start_output(std::uint32_t rate, std::uint16_t channels,
                                                            std::shared_ptr<Sidetone> sidetone, bool no_prebuffer) {
  stop_output();
  if (!output_device_) return Err{std::string("No output device selected")};
  const std::string name = output_device_->name();
  auto [writer, reader] = make_ring<float>(sample_ring_capacity(rate, channels));
  TAMRIX_INFO(kTarget, "Output '{}': requesting {} Hz, {} ch, f32, buffer {}", name, rate, channels,
              kDefaultBufferSize);
  // The callback holds a shared reference, so the state and the ring's reading end live as long as
  // the stream keeps its callback.
  auto state = std::make_shared<PlaybackState>(rate, channels, std::move(sidetone), no_prebuffer, std::move(reader));
  auto stream = output_device_->build_output_stream(
      StreamConfig{channels, rate}, [state](std::span<float> out) { playback_callback(*state, out); },
      [](const std::string& e) { TAMRIX_ERROR(kTarget, "Output stream error: {}", e); });
  if (!stream) {
    TAMRIX_INFO(kTarget, "Output '{}': build failed for {} Hz, {} ch, f32, buffer {} — device capabilities follow", name,
                rate, channels, kDefaultBufferSize);
    log_device_capabilities(*output_device_, name, false);
    return Err{fmt::format("Failed to build output stream on '{}': {}", name, stream.error())};
  }
  auto played = (*stream)->play();
  if (!played) return Err{fmt::format("Failed to start output stream on '{}': {}", name, played.error())};
  output_stream_ = std::move(*stream);
  TAMRIX_INFO(kTarget, "Output stream started: {} Hz, {} ch on '{}'", rate, channels, name);
  return std::move(writer);
}

void AudioEngine::stop_output() {
  if (!output_stream_) return;
  output_stream_.reset();
  TAMRIX_INFO(kTarget, "Output stream stopped");
}

Result<SampleReader, std::string> AudioEngine::start_input(std::uint32_t rate, std::uint16_t channels) {
  stop_input();
  if (!input_device_) return Err{std::string("No input device selected")};
  Device& device = *input_device_;
  const std::string name = device.name();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  TAMRIX_INFO(kTarget, "Input '{}': requesting {} Hz, {} ch, f32, buffer {}", name, rate, channels, kDefaultBufferSize);
  // Sized for the caller's format and reused by the retries, because the caller reads converted
  // samples whatever the device runs at.
  const std::size_t capacity = sample_ring_capacity(rate, channels);

  std::uint32_t device_rate = rate;
  std::uint16_t device_channels = channels;
  auto built = build_input_stream(device, rate, channels, rate, channels, capacity, counter);
  if (!built) {
    std::string last_error = built.error();
    TAMRIX_INFO(kTarget, "Input '{}': build failed for {} Hz, {} ch, f32 ({}) — device capabilities follow", name, rate,
                channels, last_error);
    log_device_capabilities(device, name, true);
    std::optional<DeviceConfig> def;
    if (auto d = device.default_input_config()) def = *d;
    std::vector<SupportedConfigRange> ranges;
    if (auto r = device.supported_input_configs()) ranges = std::move(*r);
    // Candidates are tried in the order given and the first that builds wins. A failed query above
    // just leaves less to derive candidates from. If none builds, the caller gets the error of the
    // last attempt, not the first.
    for (const FallbackCandidate& c : input_fallback_candidates(def, ranges, rate, channels)) {
      TAMRIX_INFO(kTarget, "Input '{}': retrying at {} Hz, {} ch (device-advertised), converting to {} Hz, {} ch", name,
                  c.rate, c.channels, rate, channels);
      auto retry = build_input_stream(device, c.rate, c.channels, rate, channels, capacity, counter);
      if (retry) {
        built = std::move(retry);
        device_rate = c.rate;
        device_channels = c.channels;
        break;
      }
      TAMRIX_INFO(kTarget, "Input '{}': {} Hz, {} ch rejected too ({})", name, c.rate, c.channels, retry.error());
      last_error = retry.error();
    }
    if (!built) return Err{fmt::format("Failed to build input stream on '{}': {}", name, last_error)};
  }
  auto [stream, reader] = std::move(*built);
  auto played = stream->play();
  if (!played) return Err{fmt::format("Failed to start input stream on '{}': {}", name, played.error())};
  if (device_rate == rate && device_channels == channels)
    TAMRIX_INFO(kTarget, "Input stream started: {} Hz, {} ch on '{}'", rate, channels, name);
  else
    TAMRIX_INFO(kTarget, "Input stream started: {} Hz, {} ch on '{}', converted to {} Hz, {} ch for the caller",
                device_rate, device_channels, name, rate, channels);

  // Started once the stream plays, so the error returns above leave no thread behind. The thread
  // holds its own references to the flag and counter and a copy of the name, as it outlives this
  // call.
  auto stop = std::make_shared<StopFlag>();
  auto logger = detail::start_named_thread(
      "input-overrun-log", [stop, counter, device = std::string(name), every = timing_.overrun_report_interval] {
        input_overrun_logger(stop, counter, device, every);
      });
  // Moving into a joinable std::thread would end the process; the stop_input call at the top has
  // already joined the old one. Without a report thread the input still runs.
  if (logger)
    overrun_logger_ = std::move(*logger);
  else
    TAMRIX_WARN(kTarget, "Input '{}': no overrun reports ({})", name, logger.error());
  overrun_logger_stop_ = std::move(stop);
  input_stream_ = std::move(stream);
  return std::move(reader);
}

void AudioEngine::stop_input() {
  if (overrun_logger_stop_) {
    overrun_logger_stop_->set();
    overrun_logger_stop_.reset();
  }
  if (input_stream_) {
    input_stream_.reset();
    TAMRIX_INFO(kTarget, "Input stream stopped");
  }
  // The flag wakes the report thread at once; it reports what the stream lost last, then ends.
  if (overrun_logger_.joinable()) overrun_logger_.join();
}

// Looks at ranges that include 48000 Hz and puts the sample format before the channel count. With
// 2 channels wanted, and 2 offered as I16 but 1 as F32, the F32 list holds just 1, so the result
// is 48000 Hz with 1 channel. If no range fits, the wanted count comes back unchanged and the
// device may still refuse it.
std::pair<std::uint32_t, std::uint16_t> choose_stream_config(std::span<const SupportedConfigRange> configs,
                                                             std::uint16_t wanted_channels) {
  constexpr std::uint32_t kRate = 48000;
  std::vector<std::uint16_t> f32_list, any_list;
  for (const auto& c : configs) {
    if (c.min_rate > kRate || kRate > c.max_rate) continue;
    any_list.push_back(c.channels);
    if (c.format == SampleFormat::F32) f32_list.push_back(c.channels);
  }
  // An empty list gets no warning, since it says nothing about the rate.
  if (!configs.empty() && any_list.empty())
    TAMRIX_WARN(kTarget, "device does not advertise {} Hz; requesting it anyway (host may resample)", kRate);
  if (auto p = pick_channels(f32_list, wanted_channels)) return {kRate, *p};
  if (auto p = pick_channels(any_list, wanted_channels)) return {kRate, *p};
  return {kRate, wanted_channels};
}

// Serves the failure paths of both start calls: a query that fails here is logged and not passed
// on, so the build error stays the one reported.
void log_device_capabilities(Device& device, const std::string& name, bool is_input) {
  const char* label = is_input ? "Input" : "Output";
  auto def = is_input ? device.default_input_config() : device.default_output_config();
  if (!def)
    TAMRIX_INFO(kTarget, "{} '{}': device reports no default config ({})", label, name, def.error());
  else
    TAMRIX_INFO(kTarget, "{} '{}': device default config is {} Hz, {} ch, {}, buffer {}", label, name, def->rate,
                def->channels, sample_format_name(def->format), format_buffer_size_range(def->buffer_size));
  auto configs = is_input ? device.supported_input_configs() : device.supported_output_configs();
  if (!configs)
    TAMRIX_INFO(kTarget, "{} '{}': can't query supported configs ({})", label, name, configs.error());
  else
    log_supported_configs(label, name, *configs);
}

void log_supported_configs(std::string_view label, const std::string& name,
                           std::span<const SupportedConfigRange> configs) {
  if (configs.empty()) {
    TAMRIX_INFO(kTarget, "{} '{}': device advertises no supported configs at all", label, name);
    return;
  }
  TAMRIX_INFO(kTarget, "{} '{}': device advertises {} config(s):", label, name, configs.size());
  for (const auto& c : configs)
    TAMRIX_INFO(kTarget, "{} '{}' supports: {} ch, {}..{} Hz, {}, buffer {}", label, name, c.channels, c.min_rate,
                c.max_rate, sample_format_name(c.format), format_buffer_size_range(c.buffer_size));
}

}  // namespace tamrix::audio
