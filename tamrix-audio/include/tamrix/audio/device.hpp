#pragma once
// Sound device lists for the settings window.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tamrix/audio/host.hpp"

namespace tamrix::audio {

struct AudioDeviceInfo {
  std::string name;
  std::vector<std::uint32_t> sample_rates;  // ascending, no duplicates
  std::uint16_t max_channels = 0;           // 0 when the device reports no ranges
  bool is_default = false;

  bool operator==(const AudioDeviceInfo&) const = default;
};

inline constexpr std::array<std::uint32_t, 9> kStandardSampleRates = {
    8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000, 384000};

// The rates worth offering for these ranges: each range's limits and the standard rates it
// covers, ascending without duplicates.
std::vector<std::uint32_t> offered_sample_rates(std::span<const SupportedConfigRange> ranges);

// Never fail: problems shrink the list and are logged.
std::vector<AudioDeviceInfo> list_input_devices(Host& host);
std::vector<AudioDeviceInfo> list_output_devices(Host& host);
std::vector<AudioDeviceInfo> list_input_devices();   // on the ALSA layer
std::vector<AudioDeviceInfo> list_output_devices();  // on the ALSA layer

}  // namespace tamrix::audio
