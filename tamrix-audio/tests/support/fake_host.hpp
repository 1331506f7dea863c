/*
 * Stands in for the audio host, its devices and their streams, so engine code can run without
 * hardware. A test adds devices to the host and sets their configurations, ranges and failures;
 * the code under test then enumerates them and builds streams, handing over its callbacks. The
 * device keeps a plain pointer to the newest stream in each direction, through which the test runs
 * a period or raises an error. Stream configurations that were asked for are recorded, including
 * refused ones.
 */
#pragma once
// A sound card layer driven by the test, one period at a time, on the test's own thread.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/audio/host.hpp"

namespace tamrix::audio::testing {

class FakeDevice;

// Holds the callbacks and runs them straight from pull, feed and fail. An output stream has a
// default-constructed input callback and the reverse, so pull belongs to output streams and feed
// to input streams.
class FakeStream final : public Stream {
 public:
  FakeStream(FakeDevice* device, bool output, StreamConfig config, OutputCallback out, InputCallback in,
             ErrorCallback err)
      : device_(device), output(output), config(config), out_(std::move(out)), in_(std::move(in)), err_(std::move(err)) {}
  // Defined below FakeDevice because it touches that class's members, which are not known yet at
  // this point.
  ~FakeStream() override;

  Result<void, std::string> play() override {
    playing = true;
    return {};
  }

  // One playback period of `samples` interleaved samples, as the device would ask for it.
  std::vector<float> pull(std::size_t samples) {
    std::vector<float> buf(samples, 12345.0f);  // garbage the callback must overwrite
    out_(std::span<float>(buf));
    return buf;
  }
  // One capture period.
  void feed(std::span<const float> samples) { in_(samples); }
  // Delivers the error text and nothing else: playing keeps its value and the stream stays
  // registered with its device.
  void fail(const std::string& text) { err_(text); }

  // Not owned. The device must outlive its streams, since the stream destructor writes to it.
  FakeDevice* device_;
  bool output;
  StreamConfig config;
  bool playing = false;

 private:
  OutputCallback out_;
  InputCallback in_;
  ErrorCallback err_;
};

// A device whose answers are public fields the test sets beforehand. As built it claims both
// directions but has no default configuration and no ranges.
class FakeDevice final : public Device {
 public:
  explicit FakeDevice(std::string name, bool in = true, bool out = true) : name_(std::move(name)), in_(in), out_(out) {}

  std::string name() const override { return name_; }
  bool supports_input() const override { return in_; }
  bool supports_output() const override { return out_; }
  Result<DeviceConfig, std::string> default_input_config() const override {
    // An unset default is reported as an error, which lets a test take the path where the device
    // cannot name one.
    if (!default_input) return Err{std::string("no default input config")};
    return *default_input;
  }
  Result<DeviceConfig, std::string> default_output_config() const override {
    if (!default_output) return Err{std::string("no default output config")};
    return *default_output;
  }
  Result<std::vector<SupportedConfigRange>, std::string> supported_input_configs() const override {
    // A set error wins over the ranges, even if those are filled in too.
    if (input_ranges_error) return Err{*input_ranges_error};
    return input_ranges;
  }
  Result<std::vector<SupportedConfigRange>, std::string> supported_output_configs() const override {
    if (output_ranges_error) return Err{*output_ranges_error};
    return output_ranges;
  }
  Result<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                                   ErrorCallback error) override {
    // Recorded before the accept check, so a test can see the whole sequence of attempts, refused
    // ones included.
    output_requests.push_back(config);
    if (accept_output && !accept_output(config)) return Err{std::string("configuration not supported")};
    auto s = std::make_unique<FakeStream>(this, true, config, std::move(data), InputCallback{}, std::move(error));
    // The raw pointer is taken before ownership moves to the caller. It lets the test drive the
    // stream without keeping it alive.
    output_stream = s.get();
    return std::unique_ptr<Stream>(std::move(s));
  }
  Result<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config, InputCallback data,
                                                                  ErrorCallback error) override {
    input_requests.push_back(config);
    if (accept_input && !accept_input(config)) return Err{std::string("configuration not supported")};
    auto s = std::make_unique<FakeStream>(this, false, config, OutputCallback{}, std::move(data), std::move(error));
    input_stream = s.get();
    return std::unique_ptr<Stream>(std::move(s));
  }

  std::optional<DeviceConfig> default_input;
  std::optional<DeviceConfig> default_output;
  std::vector<SupportedConfigRange> input_ranges;
  std::vector<SupportedConfigRange> output_ranges;
  std::optional<std::string> input_ranges_error;
  std::optional<std::string> output_ranges_error;
  std::function<bool(const StreamConfig&)> accept_input;   // empty: accept all
  std::function<bool(const StreamConfig&)> accept_output;  // empty: accept all
  std::vector<StreamConfig> input_requests;
  std::vector<StreamConfig> output_requests;
  FakeStream* output_stream = nullptr;  // the live stream, null once destroyed
  FakeStream* input_stream = nullptr;

 private:
  std::string name_;
  bool in_, out_;
};

inline FakeStream::~FakeStream() {
  // The comparison matters when a newer stream has replaced this one: destroying the older one
  // must not clear the pointer to its successor.
  if (device_->output_stream == this) device_->output_stream = nullptr;
  if (device_->input_stream == this) device_->input_stream = nullptr;
}

class FakeHost final : public Host {
 public:
  // Returns the concrete type so the test can go on configuring the device. Adding it does not
  // make it a default; that is a separate assignment.
  std::shared_ptr<FakeDevice> add(std::string name, bool in = true, bool out = true) {
    auto d = std::make_shared<FakeDevice>(std::move(name), in, out);
    list.push_back(d);
    return d;
  }
  // Unaffected by list_error, so a test can combine a working default device with a failing
  // enumeration.
  DevicePtr default_input_device() override { return default_input; }
  DevicePtr default_output_device() override { return default_output; }
  Result<std::vector<DevicePtr>, std::string> devices() override {
    if (list_error) return Err{*list_error};
    return std::vector<DevicePtr>(list.begin(), list.end());
  }
  Result<std::vector<DevicePtr>, std::string> input_devices() override { return filtered(true); }
  Result<std::vector<DevicePtr>, std::string> output_devices() override { return filtered(false); }

  std::vector<std::shared_ptr<FakeDevice>> list;
  // Devices that only the full list carries (a layer whose direction lists miss them).
  std::vector<std::shared_ptr<FakeDevice>> hidden_from_outputs;
  DevicePtr default_input;
  DevicePtr default_output;
  std::optional<std::string> list_error;

 private:
  // Serves both direction lists, in the order the devices were added.
  Result<std::vector<DevicePtr>, std::string> filtered(bool input) {
    if (list_error) return Err{*list_error};
    std::vector<DevicePtr> out;
    for (auto& d : list) {
      // Applies to the output list alone; such a device still appears in devices() and, if it
      // supports input, in the input list.
      if (!input && std::find(hidden_from_outputs.begin(), hidden_from_outputs.end(), d) != hidden_from_outputs.end())
        continue;
      if (input ? d->supports_input() : d->supports_output()) out.push_back(d);
    }
    return out;
  }
};

// Shorthand for a range from lo to hi, with the last member left value-initialized.
inline SupportedConfigRange range(std::uint32_t lo, std::uint32_t hi, std::uint16_t ch,
                                  SampleFormat f = SampleFormat::F32) {
  return SupportedConfigRange{lo, hi, ch, f, {}};
}

}  // namespace tamrix::audio::testing
