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

namespace tamrix::types {

struct RigctlCommand {
  // The 60 request kinds without data, then Unknown carrying the unrecognised text.
  enum class Kind : std::uint8_t {
    SetFreq, GetFreq, SetMode, GetMode, SetVfo, GetVfo, SetSplitVfo, GetSplitVfo, SetSplitFreq, GetSplitFreq, SetPtt, GetPtt, SendMorse, StopMorse, WaitMorse, SetLevel, GetLevel, GetInfo, GetRigInfo, GetPowerstat, SetPowerstat, GetVfoInfo, GetSplitMode, SetSplitMode, GetRit, SetRit, GetXit, SetXit, GetLockMode, SetLockMode, VfoOp, GetDualWatch, SetDualWatch, GetReverse, SetReverse, SetFunc, GetFunc, SetTs, GetTs, SetTrn, GetTrn, GetDcd, Power2Mw, Mw2Power, SetSplitFreqMode, GetSplitFreqMode, SetAnt, GetAnt, Reset, SetVfoOpt, GetSeparator, SetSeparator, HamlibVersion, ClientVersion, Pause, Password, DumpCaps, DumpState, ChkVfo, Quit,
    Unknown
  };
  static constexpr std::size_t kKnownCount = 60;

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
