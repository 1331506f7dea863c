#pragma once
// The rigctld request kinds and one parsed request line, as the rigctld server logs them.
// The server's parsing lives with the server; these are the shared records and their
// diagnostic text (a Password request's arguments are always withheld).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/base/json_record.hpp"

// One row per request kind: variant, long name, short letter (0: none), raw byte (0: none),
// how the short form's arguments are read, and the server's handler. The enumeration and its
// names here, and the server's parser and dispatch table, are all made from these rows.
#define TAMRIX_RIGCTL_COMMANDS(X) \
  X(SetFreq, "set_freq", 'F', 0, Words, set_freq) \
  X(GetFreq, "get_freq", 'f', 0, Words, get_freq) \
  X(SetMode, "set_mode", 'M', 0, Words, set_mode) \
  X(GetMode, "get_mode", 'm', 0, Words, get_mode) \
  X(SetVfo, "set_vfo", 'V', 0, Words, set_vfo) \
  X(GetVfo, "get_vfo", 'v', 0, Words, get_vfo) \
  X(SetSplitVfo, "set_split_vfo", 'S', 0, Words, set_split_vfo) \
  X(GetSplitVfo, "get_split_vfo", 's', 0, Words, get_split_vfo) \
  X(SetSplitFreq, "set_split_freq", 'I', 0, Words, set_split_freq) \
  X(GetSplitFreq, "get_split_freq", 'i', 0, Words, get_split_freq) \
  X(SetPtt, "set_ptt", 'T', 0, Words, set_ptt) \
  X(GetPtt, "get_ptt", 't', 0, Words, get_ptt) \
  X(SendMorse, "send_morse", 'b', 0, Line, send_morse) \
  X(StopMorse, "stop_morse", 0, 0xBB, Words, stop_morse) \
  X(WaitMorse, "wait_morse", 0, 0xBC, Words, wait_morse) \
  X(SetLevel, "set_level", 'L', 0, Words, set_level) \
  X(GetLevel, "get_level", 'l', 0, Words, get_level) \
  X(GetInfo, "get_info", '_', 0, Words, get_info) \
  X(GetRigInfo, "get_rig_info", 0, 0xF5, Words, get_rig_info) \
  X(GetPowerstat, "get_powerstat", 0, 0, Words, get_powerstat) \
  X(SetPowerstat, "set_powerstat", 0, 0, Words, ignored) \
  X(GetVfoInfo, "get_vfo_info", 0, 0, Words, get_vfo_info) \
  X(GetSplitMode, "get_split_mode", 'x', 0, Words, get_split_mode) \
  X(SetSplitMode, "set_split_mode", 'X', 0, Words, set_split_mode) \
  X(GetRit, "get_rit", 'j', 0, Words, get_rit) \
  X(SetRit, "set_rit", 'J', 0, Words, set_rit) \
  X(GetXit, "get_xit", 'z', 0, Words, get_xit) \
  X(SetXit, "set_xit", 'Z', 0, Words, set_xit) \
  X(GetLockMode, "get_lock_mode", 0, 0, Words, get_lock_mode) \
  X(SetLockMode, "set_lock_mode", 0, 0, Words, ignored) \
  X(VfoOp, "vfo_op", 'G', 0, Words, vfo_op) \
  X(GetDualWatch, "get_dual_watch", 0, 0, Words, get_dual_watch) \
  X(SetDualWatch, "set_dual_watch", 0, 0, Words, set_dual_watch) \
  X(GetReverse, "get_reverse", 0, 0, Words, get_reverse) \
  X(SetReverse, "set_reverse", 0, 0, Words, set_reverse) \
  X(SetFunc, "set_func", 'U', 0, Words, set_func) \
  X(GetFunc, "get_func", 'u', 0, Words, get_func) \
  X(SetTs, "set_ts", 'N', 0, Words, set_ts) \
  X(GetTs, "get_ts", 'n', 0, Words, get_ts) \
  X(SetTrn, "set_trn", 'A', 0, Words, set_trn) \
  X(GetTrn, "get_trn", 'a', 0, Words, get_trn) \
  X(GetDcd, "get_dcd", 0, 0, Words, get_dcd) \
  X(Power2Mw, "power2mW", '2', 0, Words, power2mw) \
  X(Mw2Power, "mW2power", '4', 0, Words, mw2power) \
  X(SetSplitFreqMode, "set_split_freq_mode", 0, 0, Words, set_split_freq_mode) \
  X(GetSplitFreqMode, "get_split_freq_mode", 0, 0, Words, get_split_freq_mode) \
  X(SetAnt, "set_ant", 'Y', 0, Words, ignored) \
  X(GetAnt, "get_ant", 'y', 0, Words, get_ant) \
  X(Reset, "reset", '*', 0, Words, ignored) \
  X(SetVfoOpt, "set_vfo_opt", 0, 0, Words, ignored) \
  X(GetSeparator, "get_separator", 0, 0, Words, get_separator) \
  X(SetSeparator, "set_separator", 0, 0, Words, ignored) \
  X(HamlibVersion, "hamlib_version", 0, 0, Words, hamlib_version) \
  X(ClientVersion, "client_version", 0, 0, Words, ignored) \
  X(Pause, "pause", 0, 0, Words, ignored) \
  X(Password, "password", 0, 0, Words, ignored) \
  X(DumpCaps, "dump_caps", '1', 0, Words, dump_caps) \
  X(DumpState, "dump_state", 0, 0x8F, Words, dump_state) \
  X(ChkVfo, "chk_vfo", 0, 0xF0, Words, chk_vfo) \
  X(Quit, "quit", 'Q', 0, Words, quit)

namespace tamrix::types {

struct RigctlCommand {
  // The request kinds without data, then Unknown carrying the unrecognised text.
#define TAMRIX_RIGCTL_KIND(variant, ...) variant,
  enum class Kind : std::uint8_t { TAMRIX_RIGCTL_COMMANDS(TAMRIX_RIGCTL_KIND) Unknown };
#undef TAMRIX_RIGCTL_KIND
  static constexpr std::size_t kKnownCount = static_cast<std::size_t>(Kind::Unknown);

  Kind kind = Kind::Unknown;
  std::string unknown_text;  // only for Unknown

  static RigctlCommand known(Kind k) { return RigctlCommand{k, {}}; }
  static RigctlCommand unknown(std::string text) { return RigctlCommand{Kind::Unknown, std::move(text)}; }
  friend bool operator==(const RigctlCommand&, const RigctlCommand&) = default;
};

std::string_view name(RigctlCommand::Kind kind);

struct ParsedCommand {
  RigctlCommand command;
  std::vector<std::string> args;
  std::optional<char> extended;  // prefix that asked for the extended reply form
  friend bool operator==(const ParsedCommand&, const ParsedCommand&) = default;
};

}  // namespace tamrix::types

namespace tamrix::json {
template <>
struct Codec<types::RigctlCommand> {
  static void debug(DebugWriter& d, const types::RigctlCommand& c);
};
template <>
struct Codec<types::ParsedCommand> {
  static void debug(DebugWriter& d, const types::ParsedCommand& c);
};
}  // namespace tamrix::json

TAMRIX_DEBUG_FORMATTER(tamrix::types::RigctlCommand);
TAMRIX_DEBUG_FORMATTER(tamrix::types::ParsedCommand);
// The request log line prints the parse result as an optional: None, or Some(ParsedCommand {..}).
TAMRIX_DEBUG_FORMATTER(std::optional<tamrix::types::ParsedCommand>);
