#pragma once
// The level and function tables of the dispatcher.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tamrix/rigctl/protocol.hpp"
#include "tamrix/rigctl/snapshot.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::rigctl {

struct LevelEntry {
  std::string_view name;
  std::uint64_t hamlib_bit;
  std::string (*get)(const RigctlSnapshot&);
  types::RadioCommand (*command)(double raw);  // null: read only
  void (*store)(RigctlSnapshot&, double raw);  // null: nothing stored
};

struct FuncEntry {
  std::string_view name;
  std::uint64_t hamlib_bit;
  bool RigctlSnapshot::*flag;
  // null: only the flag is stored. Reads the snapshot as it was before the change.
  types::RadioCommand (*command)(bool on, const RigctlSnapshot& before);
  bool is_mute = false;
};

std::span<const LevelEntry> level_table();
std::span<const FuncEntry> func_table();
const LevelEntry* find_level(std::string_view name);
const FuncEntry* find_func(std::string_view name);

RigctlReply level_reply(std::span<const std::string> args, const RigctlSnapshot& s);
RigctlReply func_reply(std::span<const std::string> args, const RigctlSnapshot& s);
// MUTE on or off under the caller's write lock; returns the audio level to hand over.
double apply_mute(RigctlSnapshot& s, bool on);

}  // namespace tamrix::rigctl
