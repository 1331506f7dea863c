#pragma once
// Small pure helpers that turn values into the window's short texts and read typed numbers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamrix/protocol/device.hpp"

namespace tamrix::viewmodel {

struct LinkActivity {
  std::optional<std::chrono::steady_clock::time_point> last_update;
  std::uint8_t link_state = 2;  // 0 down, 1 up, 2 nothing reported yet
};

struct ReconnectStatus {
  double seconds_until_next = 0.0;
  std::uint32_t attempt = 0;
};

struct RadioCapabilities {
  std::uint16_t modes = 0;  // bit m: Mode m is offered
  std::int8_t range_min = 0;
  std::int8_t range_max = 0;
  bool flags[12] = {};  // meanings belong to the radio kinds that fill them
  friend bool operator==(const RadioCapabilities&, const RadioCapabilities&) = default;
};

// "  7.074.000": MHz right-aligned in three characters, then kHz and Hz as three digits each.
std::string format_frequency(std::uint64_t hz);
// "48 kHz" for whole kilohertz, else "44100 Hz".
std::string format_hz(std::uint32_t hz);
// "Hermes (Protocol 1) \u2014 192.168.1.20:1024 [FW 32, local]"; a proxy's radio names the proxy,
// a radio on this computer says so.
std::string format_device_label(const protocol::GenericDevice& device);
std::string reconnect_status_text(const ReconnectStatus& status);
// 0 fresh (up to 5 s), 1 ageing (6 to 11 s), 2 stale or down.
std::uint8_t status_age_class(const LinkActivity& activity, std::chrono::steady_clock::time_point now);
bool all_digits(std::span<const std::string_view> pieces);
std::string filter_text_input(std::string_view text);
// Reads a typed frequency: white space dropped and ',' read as '.'; "14.074.000" in hertz
// groups, "14.074" in megahertz (below 1000), "14074" in kilohertz (below 100000) or
// "14074000" in hertz. None when it fits no form or is zero.
std::optional<std::uint64_t> parse_frequency_entry(std::string_view text);
RadioCapabilities make_mode_set(std::span<const std::uint8_t> mode_codes, bool f0, bool f1, bool f2, bool f3);
// Fraction of the current wall-clock second (0.5 before 1970).
double wall_clock_second_fraction();
double second_fraction_of(std::chrono::system_clock::time_point t);

}  // namespace tamrix::viewmodel
