#pragma once
// The audio input and output layer: sound devices, their configuration ranges and running
// streams. The product uses the ALSA implementation (`alsa_host`); tests drive a fake one.
// Stream callbacks run on a worker thread of the layer, one per stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"

namespace tamrix::audio {

enum class SampleFormat : std::uint8_t { I8, U8, I16, U16, I24, I32, U32, F32, F64 };

// "i16", "f32", ...
std::string_view sample_format_name(SampleFormat format) noexcept;

// Period sizes a device accepts, in frames; unknown when the device does not say.
struct BufferSizeRange {
  bool known = false;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};
// "Unknown" or "Range { min: 64, max: 8192 }".
std::string format_buffer_size_range(const BufferSizeRange& range);

struct SupportedConfigRange {
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  BufferSizeRange buffer_size;
};

struct DeviceConfig {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  BufferSizeRange buffer_size;
};

// What a stream is built with. Samples are always 32-bit float; the buffer size is always the
// layer's default, which prints as "Default".
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};
inline constexpr std::string_view kDefaultBufferSize = "Default";

// Interleaved samples of one period: fill it (playback) or read it (capture).
using OutputCallback = std::function<void(std::span<float>)>;
using InputCallback = std::function<void(std::span<const float>)>;
using ErrorCallback = std::function<void(const std::string&)>;

// A built stream. It runs after play(); destroying it stops the stream and joins its worker.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void, std::string> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  virtual Result<DeviceConfig, std::string> default_input_config() const = 0;
  virtual Result<DeviceConfig, std::string> default_output_config() const = 0;
  virtual Result<std::vector<SupportedConfigRange>, std::string> supported_input_configs() const = 0;
  virtual Result<std::vector<SupportedConfigRange>, std::string> supported_output_configs() const = 0;
  virtual Result<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamConfig& config, OutputCallback data, ErrorCallback error) = 0;
  virtual Result<std::unique_ptr<Stream>, std::string> build_input_stream(
      const StreamConfig& config, InputCallback data, ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
  // Every device, whatever its direction.
  virtual Result<std::vector<DevicePtr>, std::string> devices() = 0;
  virtual Result<std::vector<DevicePtr>, std::string> input_devices() = 0;
  virtual Result<std::vector<DevicePtr>, std::string> output_devices() = 0;
};

// The ALSA layer (one shared instance).
std::shared_ptr<Host> alsa_host();

// A layer handed to the code that opens devices; null stands for the ALSA layer.
using HostPtr = std::shared_ptr<Host>;

}  // namespace tamrix::audio
