#pragma once
// The rigctld line protocol: the command table, the line parser, the reply record and its
// rendering, and the argument helpers the commands share.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tamrix/types/enums.hpp"
#include "tamrix/types/rigctl.hpp"

namespace tamrix::rigctl {

using types::ParsedCommand;
using types::RigctlCommand;
using Kind = types::RigctlCommand::Kind;

// Hamlib status codes.
inline constexpr int kOk = 0;
inline constexpr int kBadArgument = -1;      // missing or malformed argument, unknown name
inline constexpr int kNotHandedOver = -2;    // the forwarder has gone
inline constexpr int kUnsupported = -11;     // unknown command or unsupported value

inline constexpr std::size_t kMaxLineBytes = 4096;  // counting the newline

// How the short form reads what follows its letter: split into words, or kept as one text.
enum class ArgShape : std::uint8_t { Words, Line };

struct CommandEntry {
  Kind kind;
  std::string_view long_name;
  char short_letter;        // 0: none
  unsigned char raw_byte;   // 0: none
  ArgShape shape;
};

// In enumeration order, one entry per known command (the rows of TAMRIX_RIGCTL_COMMANDS).
std::span<const CommandEntry> command_table();
// "unknown" for Unknown.
std::string_view long_name(Kind kind);

// One received line with its newline removed; none when it cannot be parsed.
std::optional<ParsedCommand> parse_line(std::string_view line);

// What the dispatcher answers for one request.
struct ValuesReply {
  std::vector<std::pair<std::string_view, std::string>> items;  // label, value
};
struct RawReply {
  std::string text;
};
struct OkReply {};
struct ErrorReply {
  std::int32_t code = 0;
};
using RigctlReply = std::variant<ValuesReply, RawReply, OkReply, ErrorReply>;

std::string format_rprt(std::int32_t code, std::optional<char> prefix, std::string_view name);
// The reply text in the plain form or the extended form of `prefix`.
std::string render_reply(const RigctlReply& reply, std::optional<char> prefix, std::string_view name);

// Argument helpers.
std::span<const std::string> skip_vfo_arg(std::span<const std::string> args);
std::optional<std::uint64_t> parse_arg(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<std::uint64_t> parse_unsigned(std::string_view text);  // digits with an optional '+'
std::optional<double> parse_float(std::string_view text);
// A floating-point number that is finite: "nan" and "inf" (and overflows to them) fail.
std::optional<double> parse_finite(std::string_view text);
std::optional<bool> parse_bool(std::string_view text);  // exactly "0" or "1"
std::optional<types::Mode> parse_mode(std::string_view text);
std::string_view mode_name(types::Mode mode);

// The modes rigctl names, with Hamlib's bit for each (what dump_state announces).
struct ModeEntry {
  types::Mode mode;
  std::string_view name;
  std::uint64_t hamlib_bit;
};
std::span<const ModeEntry> mode_table();

// Text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tamrix::rigctl
