/*
 * Lists the host's audio devices for one direction, with the sample rates, the highest channel
 * count and a default mark for each. The public list functions run one shared routine with a
 * direction flag, on the ALSA host when the caller passes none. A device whose configs can't be
 * read is logged and left out, and a failed enumeration gives an empty list, so the return value
 * carries no error.
 */
#include "tamrix/audio/device.hpp"

#include <fmt/ranges.h>

#include <algorithm>

#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {

constexpr const char* kTarget = "tamrix_audio::device";

std::vector<AudioDeviceInfo> list_devices(Host& host, bool input) {
  const char* dir = input ? "input" : "output";
  const char* Dir = input ? "Input" : "Output";
  DevicePtr def = input ? host.default_input_device() : host.default_output_device();
  std::optional<std::string> default_name;
  if (def) default_name = def->name();

  auto devices = input ? host.input_devices() : host.output_devices();
  if (!devices) {
    TAMRIX_WARN(kTarget, "Failed to enumerate {} devices: {}", dir, devices.error());
    return {};
  }
  std::vector<AudioDeviceInfo> out;
  for (const DevicePtr& device : *devices) {
    std::string name = device->name();
    auto ranges = input ? device->supported_input_configs() : device->supported_output_configs();
    if (!ranges) {
      TAMRIX_WARN(kTarget, "Skipping {} device '{}' (cannot query configs): {}", dir, name, ranges.error());
      continue;
    }
    AudioDeviceInfo info;
    info.sample_rates = offered_sample_rates(*ranges);
    for (const auto& r : *ranges) info.max_channels = std::max(info.max_channels, r.channels);
    // The default is matched by name, so two devices of one name are both marked, and without a
    // default device none is.
    info.is_default = default_name && *default_name == name;
    TAMRIX_DEBUG(kTarget, "{} device: '{}' default={} channels={} rates=[{}]", Dir, name, info.is_default,
                 info.max_channels, fmt::join(info.sample_rates, ", "));
    info.name = std::move(name);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

// Gives both ends of each range plus the standard rates inside it, so an unusual fixed rate still
// shows up. Ranges may repeat a rate: 44100..44100 and 44100..48000 both yield 44100, and sorting
// puts the copies side by side, as unique needs.
std::vector<std::uint32_t> offered_sample_rates(std::span<const SupportedConfigRange> ranges) {
  std::vector<std::uint32_t> rates;
  for (const auto& r : ranges) {
    rates.push_back(r.min_rate);
    if (r.max_rate != r.min_rate) rates.push_back(r.max_rate);
    for (std::uint32_t s : kStandardSampleRates)
      if (r.min_rate <= s && s <= r.max_rate) rates.push_back(s);
  }
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  return rates;
}

std::vector<AudioDeviceInfo> list_input_devices(Host& host) { return list_devices(host, true); }
std::vector<AudioDeviceInfo> list_output_devices(Host& host) { return list_devices(host, false); }
std::vector<AudioDeviceInfo> list_input_devices() { return list_devices(*alsa_host(), true); }
std::vector<AudioDeviceInfo> list_output_devices() { return list_devices(*alsa_host(), false); }

}  // namespace tamrix::audio
