#pragma once
// Drives a KeyerCore tick by tick from a paddle script and records every event with its tick.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "tamrix/keyer/core.hpp"

namespace tamrix::keyer::testing {

struct Paddles {
  bool dit = false;
  bool dah = false;
};

struct Timed {
  std::uint64_t tick;
  KeyerEvent event;
  friend bool operator==(const Timed&, const Timed&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Timed& t) {
  static const char* names[] = {"PttOff", "PttOn", "KeyDown", "KeyUp"};
  return os << "t" << t.tick << ":" << names[static_cast<int>(t.event)];
}

// Paddle changes are applied just before the tick with that number (tick 1 is engine time 1000 µs).
inline std::vector<Timed> run(KeyerCore& core, std::uint64_t ticks, const std::map<std::uint64_t, Paddles>& script = {},
                              std::uint64_t first_tick = 1) {
  std::vector<Timed> out;
  for (std::uint64_t t = first_tick; t < first_tick + ticks; ++t) {
    if (auto it = script.find(t); it != script.end()) core.update_paddles(it->second.dit, it->second.dah);
    if (auto e = core.tick()) out.push_back({t, *e});
  }
  return out;
}

inline KeyerConfig config_for(KeyerMode mode) {
  KeyerConfig c;
  c.mode = mode;
  return c;
}

}  // namespace tamrix::keyer::testing
