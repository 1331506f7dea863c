#pragma once
// AudioEngine: at most one playback and one capture stream, each behind a lock-free sample
// ring so that neither the radio code nor the sound card callback ever waits for the other.
// All operations are called from the one thread that owns the engine.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "tamrix/audio/capture_adapt.hpp"
#include "tamrix/audio/host.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/audio/sidetone.hpp"
#include "tamrix/base/result.hpp"

namespace tamrix::audio {

struct EngineTiming {
  std::chrono::milliseconds overrun_report_interval{1000};
};

class AudioEngine {
 public:
  // Looks up (and logs) the default output and input devices; starts nothing.
  AudioEngine();  // on the ALSA layer
  explicit AudioEngine(std::shared_ptr<Host> host, EngineTiming timing = {});
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  Result<void, std::string> set_input_device(const std::string& name);
  Result<void, std::string> set_output_device(const std::string& name);

  // Returns the writer end of the playback ring. A given sidetone is mixed into every period.
  Result<SampleWriter, std::string> start_output(std::uint32_t rate, std::uint16_t channels,
                                                 std::shared_ptr<Sidetone> sidetone, bool no_prebuffer);
  void stop_output();
  // Returns the reader end of the capture ring, always in the requested format.
  Result<SampleReader, std::string> start_input(std::uint32_t rate, std::uint16_t channels);
  void stop_input();

  const DevicePtr& output_device() const noexcept { return output_device_; }
  const DevicePtr& input_device() const noexcept { return input_device_; }
  bool output_running() const noexcept { return output_stream_ != nullptr; }
  bool input_running() const noexcept { return input_stream_ != nullptr; }

 private:
  std::shared_ptr<Host> host_;
  EngineTiming timing_;
  DevicePtr output_device_;
  DevicePtr input_device_;
  std::unique_ptr<Stream> output_stream_;
  std::unique_ptr<Stream> input_stream_;
  std::shared_ptr<StopFlag> overrun_logger_stop_;
  std::thread overrun_logger_;  // joined on stop, so no report outlives the engine
};

// The stream format for a device at 48 kHz: a 32-bit float range with the wanted channel
// count (else its smallest), then any format, else the wanted count as it is.
std::pair<std::uint32_t, std::uint16_t> choose_stream_config(std::span<const SupportedConfigRange> configs,
                                                             std::uint16_t wanted_channels);

// What a device would accept, logged at info level after a stream failed to build.
void log_device_capabilities(Device& device, const std::string& name, bool is_input);
void log_supported_configs(std::string_view label, const std::string& name,
                           std::span<const SupportedConfigRange> configs);

}  // namespace tamrix::audio
