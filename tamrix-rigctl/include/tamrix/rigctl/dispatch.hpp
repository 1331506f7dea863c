#pragma once
// One request against the shared snapshot and the request queue: what every command does,
// the level and function tables, the capability texts and the CW timing estimate.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/rigctl/protocol.hpp"
#include "tamrix/rigctl/snapshot.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::rigctl {

// The clock wait_morse watches; tests inject one that advances on every sleep.
class MorseClock {
 public:
  virtual ~MorseClock() = default;
  virtual runtime::Instant now() const = 0;
  virtual runtime::Task<void> sleep_for(runtime::Duration d) const = 0;
};
// The steady clock and the runtime's sleeps.
const MorseClock& steady_morse_clock();

inline constexpr std::size_t kMaxMorseBytes = 256;
inline constexpr std::chrono::seconds kWaitMorseLimit{300};
inline constexpr std::chrono::milliseconds kWaitMorsePoll{100};

struct DispatchContext {
  std::shared_ptr<SharedSnapshot> snapshot;
  runtime::Sender<types::RadioCommand> requests;
  const MorseClock* clock = &steady_morse_clock();
  // Commands the queue took during the last dispatch (for the caller's "no radio" note).
  std::size_t handed_over = 0;
  // Set while this server's last PTT request keyed the radio (null: not tracked).
  std::shared_ptr<std::atomic<bool>> holds_key;
};

// Executes one request and returns the rendered reply text.
runtime::Task<std::string> dispatch(const ParsedCommand& request, DispatchContext& ctx);
// The reply record before rendering.
runtime::Task<RigctlReply> execute(const ParsedCommand& request, DispatchContext& ctx);

std::string_view dump_caps_text();
std::string_view dump_state_text();

// What dump_state announces, made from the server's mode, level and function tables.
struct AnnouncedCapabilities {
  std::uint64_t modes = 0;
  std::uint64_t get_functions = 0;
  std::uint64_t set_functions = 0;
  std::uint64_t get_levels = 0;
  std::uint64_t set_levels = 0;
};
AnnouncedCapabilities announced_capabilities();
// The levels and functions the server answers, with their Hamlib bits.
struct NamedBit {
  std::string_view name;
  std::uint64_t bit;
  bool settable;
};
std::vector<NamedBit> answered_levels();
std::vector<NamedBit> answered_functions();
// The width Hamlib's "normal passband" stands for in a mode: the first filter dump_state lists.
std::int32_t normal_passband_width(types::Mode mode);

// How long `text` takes to send at `wpm`, by the Morse table's units.
std::chrono::milliseconds morse_duration(std::string_view text, unsigned wpm);

}  // namespace tamrix::rigctl
