/*
 * Turns one line of rigctl text into a ParsedCommand and a RigctlReply back into text, without any
 * I/O. parse_line tells three forms apart (a raw byte, a backslash with a long name, a single
 * letter), finds the kind in kCommands and cuts up the arguments as that command's shape asks. The
 * number and mode parsers then read single arguments and give nullopt unless the whole text fits.
 * render_reply writes the bare form, or the extended form when the line began with a separator
 * character. The tables are constant, so the functions share no changing state.
 */
#include "tamrix/rigctl/protocol.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "tamrix/base/numeric.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/base/utf8.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::rigctl {

namespace {

// Expands one item of the command list into a table entry. The handler is part of each item but
// has no place in this table.
#define TAMRIX_RIGCTL_ENTRY(variant, long_name, letter, raw, shape, handler) \
  CommandEntry{Kind::variant, long_name, letter, raw, ArgShape::shape},
constexpr std::array<CommandEntry, RigctlCommand::kKnownCount> kCommands{{TAMRIX_RIGCTL_COMMANDS(TAMRIX_RIGCTL_ENTRY)}};
#undef TAMRIX_RIGCTL_ENTRY

// long_name and parse_line use the kind's number as an index into kCommands. If the list and the
// enum were ordered differently they would pick another command's name or argument shape, so a
// mismatch stops the build.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    if (static_cast<std::size_t>(kCommands[i].kind) != i) return false;
  return true;
}
static_assert(table_in_order());

// The modes rigctl names; the others are written as "USB" and cannot be set.
constexpr std::array<ModeEntry, 10> kModeNames{{
    {types::Mode::LSB, "LSB", 0x8},
    {types::Mode::USB, "USB", 0x4},
    {types::Mode::DSB, "DSB", 0x80000},
    {types::Mode::CWL, "CWR", 0x80},
    {types::Mode::CWU, "CW", 0x2},
    {types::Mode::FM, "FM", 0x20},
    {types::Mode::AM, "AM", 0x1},
    {types::Mode::SAM, "SAM", 0x10000},
    {types::Mode::DIGL, "PKTLSB", 0x400},
    {types::Mode::DIGU, "PKTUSB", 0x800},
}};

// The words skip_vfo_arg drops from the front of the arguments, matched with their exact case.
constexpr std::array<std::string_view, 14> kVfoArgNames{
    "TX", "RX", "Sub", "VFO", "Mem", "VFOA", "VFOB", "VFOC", "Main", "SubA", "SubB", "MainA", "MainB", "currVFO"};

// U+FFFD in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one code point of valid UTF-8 at `i` and moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length, and 0x7F >> len masks off its marker bits. For C3 A9 the
  // length is 2, 0xC3 & 0x1F is 3, and 3 << 6 joined with 0x29 gives 0xE9. Text must have gone
  // through lossy_utf8 first, since a stray continuation byte would be taken for a lead byte.
  const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no word is open. Runs of blanks therefore add no empty words: " a  b " gives
  // "a" and "b".
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    // The position before the code point is kept so that a blank of several bytes is left out of
    // the word it ends.
    const std::size_t at = i;
    const bool blank = is_space(next_code_point(s, i));
    if (blank && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
  }
  // The last word has no blank after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::optional<Kind> kind_by_long_name(std::string_view name) {
  for (const CommandEntry& e : kCommands)
    if (e.long_name == name) return e.kind;
  if (name == "q" || name == "exit") return Kind::Quit;
  return std::nullopt;
}

std::optional<Kind> kind_by_letter(char32_t letter) {
  if (letter == 'q') return Kind::Quit;
  // A zero letter means the command has no short form, and without that test a NUL in the input
  // would match it. The cast through unsigned char keeps a negative char from turning into a huge
  // code point.
  for (const CommandEntry& e : kCommands)
    if (e.short_letter != 0 && static_cast<char32_t>(static_cast<unsigned char>(e.short_letter)) == letter) return e.kind;
  return std::nullopt;
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }
std::span<const ModeEntry> mode_table() { return kModeNames; }

std::string_view long_name(Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kCommands.size() ? kCommands[i].long_name : std::string_view("unknown");
}

// The longest well-formed beginning of a broken sequence becomes one replacement character.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // The loop moves on by step.length, for broken input too, and so relies on it being at least
    // 1.
    const Utf8Step step = utf8_step(s.substr(i));
    if (step.complete) {
      out.append(s.substr(i, step.length));
    } else {
      out += kReplacement;
    }
    i += step.length;
  }
  return out;
}

// Gives nullopt when the line holds no command at all: empty, blank, a lone prefix or a lone
// backslash. An unknown command is still a result and carries its name or byte, so the caller can
// tell the two apart.
std::optional<ParsedCommand> parse_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(line[0]);
  // Raw bytes are tested before the text is cleaned, because lossy_utf8 could replace the very
  // byte that names the command.
  if (first >= 0x80) {
    ParsedCommand p;
    p.command = RigctlCommand::unknown(fmt::format("0x{:02x}", first));
    for (const CommandEntry& e : kCommands)
      if (e.raw_byte == first) p.command = RigctlCommand::known(e.kind);
    const std::string rest = lossy_utf8(line.substr(1));
    p.args = split_whitespace(trim_unicode(rest));
    return p;
  }

  // text, rest and the name are views into this string, so it has to live until the arguments are
  // copied out.
  const std::string text_owned = lossy_utf8(line);
  std::string_view text = trim_unicode(text_owned);
  if (text.empty()) return std::nullopt;

  ParsedCommand p;
  // The prefix asks for an extended reply and is kept for render_reply; what follows is parsed as
  // usual.
  if (text[0] == '+' || text[0] == ',' || text[0] == ';' || text[0] == '|') {
    p.extended = text[0];
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }

  std::optional<Kind> kind;
  std::string_view rest;
  if (text[0] == '\\') {
    const std::string_view body = trim_unicode_start(text.substr(1));
    std::size_t name_end = 0;
    // name_end moves to the end of each code point that is not blank, so it stops at the end of
    // the name. In "set_freq 7000" it ends at 8.
    for (std::size_t i = 0; i < body.size();) {
      if (is_space(next_code_point(body, i))) break;
      name_end = i;
    }
    if (name_end == 0) return std::nullopt;
    const std::string_view name = body.substr(0, name_end);
    kind = kind_by_long_name(name);
    p.command = kind ? RigctlCommand::known(*kind) : RigctlCommand::unknown(std::string(name));
    rest = body.substr(name_end);
  } else {
    // The letter needs no blank after it: "F7074000" gives the letter F and the argument
    // "7074000".
    std::size_t after = 0;
    const char32_t letter = next_code_point(text, after);
    kind = kind_by_letter(letter);
    p.command = kind ? RigctlCommand::known(*kind) : RigctlCommand::unknown(std::string(text.substr(0, after)));
    rest = text.substr(after);
  }
  // Morse text keeps its spaces in both forms: Hamlib's network client sends the long form
  // with the whole text after one space.
  if (kind && kCommands[static_cast<std::size_t>(*kind)].shape == ArgShape::Line) {
    // The text stays one argument: "CQ  TEST" keeps both inner blanks. Blank text adds no
    // argument, so it looks the same as a missing one.
    const std::string_view morse = trim_unicode_start(rest);
    if (!morse.empty()) p.args.emplace_back(morse);
  } else {
    p.args = split_whitespace(rest);
  }
  return p;
}

// '+' puts the parts on lines of their own, while any other prefix is itself the separator. For
// the name set_freq and code 0, ';' gives "set_freq:;RPRT 0" and '+' gives "set_freq:", a newline
// and "RPRT 0".
std::string format_rprt(std::int32_t code, std::optional<char> prefix, std::string_view name) {
  if (!prefix) return fmt::format("RPRT {}\n", code);
  const char sep = *prefix == '+' ? '\n' : *prefix;
  return fmt::format("{}:{}RPRT {}\n", name, sep, code);
}

std::string render_reply(const RigctlReply& reply, std::optional<char> prefix, std::string_view name) {
  return std::visit(Overload{
                        [&](const ValuesReply& v) {
                          std::string out;
                          // The bare form is the values alone, one to a line, without labels or a
                          // closing RPRT.
                          if (!prefix) {
                            for (const auto& item : v.items) {
                              out += item.second;
                              out += '\n';
                            }
                            return out;
                          }
                          // With '|', a level reply under the name get_level reads
                          // "get_level:|Level Value: 0.500000|RPRT 0". A RawReply skips all this
                          // and goes out unchanged even when there is a prefix.
                          const char sep = *prefix == '+' ? '\n' : *prefix;
                          out.append(name);
                          out += ':';
                          for (const auto& [label, value] : v.items) {
                            out += sep;
                            out.append(label);
                            out += ": ";
                            out += value;
                          }
                          out += sep;
                          out += "RPRT 0\n";
                          return out;
                        },
                        [](const RawReply& r) { return r.text; },
                        [&](const OkReply&) { return format_rprt(0, prefix, name); },
                        [&](const ErrorReply& e) { return format_rprt(e.code, prefix, name); },
                    },
                    reply);
}

// Drops one word at most: "VFOA USB 2400" leaves "USB 2400". The result is a view of the caller's
// arguments.
std::span<const std::string> skip_vfo_arg(std::span<const std::string> args) {
  if (args.empty()) return args;
  for (std::string_view n : kVfoArgNames)
    if (args[0] == n) return args.subspan(1);
  return args;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here. The digit test then refuses "+" and
  // "++5", and a number beyond 64 bits fails in from_chars.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // from_chars would accept a minus of its own, so a second sign as in "+-5" must be refused here.
  // Words such as "inf" and "nan" do pass; parse_finite is the variant that turns them away.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small zero, as strtod rounds them.
    v = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<double> parse_finite(std::string_view text) {
  const std::optional<double> v = parse_float(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_arg(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  // Whole numbers are tried first because a double holds only 53 bits: 9007199254740993 would lose
  // its last digit. Text such as "7074000.0" takes the second way, where a plain cast of a
  // negative or huge double would be undefined.
  if (auto exact = parse_unsigned(text)) return exact;
  const std::optional<double> f = parse_float(text);
  if (!f) return std::nullopt;
  return saturating_cast<std::uint64_t>(*f);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // Once the plus is gone, from_chars would read "+-5" as -5.
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

std::optional<types::Mode> parse_mode(std::string_view text) {
  for (const ModeEntry& m : kModeNames)
    if (m.name == text) return m.mode;
  return std::nullopt;
}

// For a mode in the table, parse_mode gives the same mode back. For another one the name is "USB",
// so setting what was read would change the mode.
std::string_view mode_name(types::Mode mode) {
  for (const ModeEntry& m : kModeNames)
    if (m.mode == mode) return m.name;
  return "USB";
}

}  // namespace tamrix::rigctl
