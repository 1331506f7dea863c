#include "tamrix/rigctl/protocol.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "tamrix/base/numeric.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/base/utf8.hpp"

namespace tamrix::rigctl {

namespace {

constexpr std::array<CommandEntry, RigctlCommand::kKnownCount> kCommands{{
    {Kind::SetFreq, "set_freq", 'F', 0},
    {Kind::GetFreq, "get_freq", 'f', 0},
    {Kind::SetMode, "set_mode", 'M', 0},
    {Kind::GetMode, "get_mode", 'm', 0},
    {Kind::SetVfo, "set_vfo", 'V', 0},
    {Kind::GetVfo, "get_vfo", 'v', 0},
    {Kind::SetSplitVfo, "set_split_vfo", 'S', 0},
    {Kind::GetSplitVfo, "get_split_vfo", 's', 0},
    {Kind::SetSplitFreq, "set_split_freq", 'I', 0},
    {Kind::GetSplitFreq, "get_split_freq", 'i', 0},
    {Kind::SetPtt, "set_ptt", 'T', 0},
    {Kind::GetPtt, "get_ptt", 't', 0},
    {Kind::SendMorse, "send_morse", 'b', 0},
    {Kind::StopMorse, "stop_morse", 0, 0xBB},
    {Kind::WaitMorse, "wait_morse", 0, 0xBC},
    {Kind::SetLevel, "set_level", 'L', 0},
    {Kind::GetLevel, "get_level", 'l', 0},
    {Kind::GetInfo, "get_info", '_', 0},
    {Kind::GetRigInfo, "get_rig_info", 0, 0xF5},
    {Kind::GetPowerstat, "get_powerstat", 0, 0},
    {Kind::SetPowerstat, "set_powerstat", 0, 0},
    {Kind::GetVfoInfo, "get_vfo_info", 0, 0},
    {Kind::GetSplitMode, "get_split_mode", 'x', 0},
    {Kind::SetSplitMode, "set_split_mode", 'X', 0},
    {Kind::GetRit, "get_rit", 'j', 0},
    {Kind::SetRit, "set_rit", 'J', 0},
    {Kind::GetXit, "get_xit", 'z', 0},
    {Kind::SetXit, "set_xit", 'Z', 0},
    {Kind::GetLockMode, "get_lock_mode", 0, 0},
    {Kind::SetLockMode, "set_lock_mode", 0, 0},
    {Kind::VfoOp, "vfo_op", 'G', 0},
    {Kind::GetDualWatch, "get_dual_watch", 0, 0},
    {Kind::SetDualWatch, "set_dual_watch", 0, 0},
    {Kind::GetReverse, "get_reverse", 0, 0},
    {Kind::SetReverse, "set_reverse", 0, 0},
    {Kind::SetFunc, "set_func", 'U', 0},
    {Kind::GetFunc, "get_func", 'u', 0},
    {Kind::SetTs, "set_ts", 'N', 0},
    {Kind::GetTs, "get_ts", 'n', 0},
    {Kind::SetTrn, "set_trn", 'A', 0},
    {Kind::GetTrn, "get_trn", 'a', 0},
    {Kind::GetDcd, "get_dcd", 0, 0},
    {Kind::Power2Mw, "power2mW", '2', 0},
    {Kind::Mw2Power, "mW2power", '4', 0},
    {Kind::SetSplitFreqMode, "set_split_freq_mode", 0, 0},
    {Kind::GetSplitFreqMode, "get_split_freq_mode", 0, 0},
    {Kind::SetAnt, "set_ant", 'Y', 0},
    {Kind::GetAnt, "get_ant", 'y', 0},
    {Kind::Reset, "reset", '*', 0},
    {Kind::SetVfoOpt, "set_vfo_opt", 0, 0},
    {Kind::GetSeparator, "get_separator", 0, 0},
    {Kind::SetSeparator, "set_separator", 0, 0},
    {Kind::HamlibVersion, "hamlib_version", 0, 0},
    {Kind::ClientVersion, "client_version", 0, 0},
    {Kind::Pause, "pause", 0, 0},
    {Kind::Password, "password", 0, 0},
    {Kind::DumpCaps, "dump_caps", '1', 0},
    {Kind::DumpState, "dump_state", 0, 0x8F},
    {Kind::ChkVfo, "chk_vfo", 0, 0xF0},
    {Kind::Quit, "quit", 'Q', 0},
}};

constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    if (static_cast<std::size_t>(kCommands[i].kind) != i) return false;
  return true;
}
static_assert(table_in_order());

struct ModeName {
  types::Mode mode;
  std::string_view name;
};
// The modes rigctl names; the others are written as "USB" and cannot be set.
constexpr std::array<ModeName, 10> kModeNames{{
    {types::Mode::LSB, "LSB"},
    {types::Mode::USB, "USB"},
    {types::Mode::DSB, "DSB"},
    {types::Mode::CWL, "CWR"},
    {types::Mode::CWU, "CW"},
    {types::Mode::FM, "FM"},
    {types::Mode::AM, "AM"},
    {types::Mode::SAM, "SAM"},
    {types::Mode::DIGL, "PKTLSB"},
    {types::Mode::DIGU, "PKTUSB"},
}};

constexpr std::array<std::string_view, 14> kVfoArgNames{
    "TX", "RX", "Sub", "VFO", "Mem", "VFOA", "VFOB", "VFOC", "Main", "SubA", "SubB", "MainA", "MainB", "currVFO"};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one code point of valid UTF-8 at `i` and moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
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

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_space(next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // Walk forward remembering where the last non-blank code point ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_space(next_code_point(s, i))) end = i;
  }
  return s.substr(0, end);
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const bool blank = is_space(next_code_point(s, i));
    if (blank && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
  }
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
  for (const CommandEntry& e : kCommands)
    if (e.short_letter != 0 && static_cast<char32_t>(static_cast<unsigned char>(e.short_letter)) == letter) return e.kind;
  return std::nullopt;
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

std::string_view long_name(Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kCommands.size() ? kCommands[i].long_name : std::string_view("unknown");
}

// The longest well-formed beginning of a broken sequence becomes one replacement character.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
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

std::optional<ParsedCommand> parse_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(line[0]);
  if (first >= 0x80) {
    ParsedCommand p;
    p.command = RigctlCommand::unknown(fmt::format("0x{:02x}", first));
    for (const CommandEntry& e : kCommands)
      if (e.raw_byte == first) p.command = RigctlCommand::known(e.kind);
    const std::string rest = lossy_utf8(line.substr(1));
    p.args = split_whitespace(trim(rest));
    return p;
  }

  const std::string text_owned = lossy_utf8(line);
  std::string_view text = trim(text_owned);
  if (text.empty()) return std::nullopt;

  ParsedCommand p;
  if (text[0] == '+' || text[0] == ',' || text[0] == ';' || text[0] == '|') {
    p.extended = text[0];
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }

  if (text[0] == '\\') {
    std::vector<std::string> pieces = split_whitespace(text.substr(1));
    if (pieces.empty()) return std::nullopt;
    const std::optional<Kind> kind = kind_by_long_name(pieces[0]);
    p.command = kind ? RigctlCommand::known(*kind) : RigctlCommand::unknown(pieces[0]);
    pieces.erase(pieces.begin());
    p.args = std::move(pieces);
    return p;
  }

  std::size_t after = 0;
  const char32_t letter = next_code_point(text, after);
  const std::optional<Kind> kind = kind_by_letter(letter);
  p.command = kind ? RigctlCommand::known(*kind) : RigctlCommand::unknown(std::string(text.substr(0, after)));
  const std::string_view rest = text.substr(after);
  if (kind == Kind::SendMorse) {
    const std::string_view morse = trim_start(rest);
    if (!morse.empty()) p.args.emplace_back(morse);
  } else {
    p.args = split_whitespace(rest);
  }
  return p;
}

std::string format_rprt(std::int32_t code, std::optional<char> prefix, std::string_view name) {
  if (!prefix) return fmt::format("RPRT {}\n", code);
  const char sep = *prefix == '+' ? '\n' : *prefix;
  return fmt::format("{}:{}RPRT {}\n", name, sep, code);
}

std::string render_reply(const RigctlReply& reply, std::optional<char> prefix, std::string_view name) {
  return std::visit(Overload{
                        [&](const ValuesReply& v) {
                          std::string out;
                          if (!prefix) {
                            for (const auto& item : v.items) {
                              out += item.second;
                              out += '\n';
                            }
                            return out;
                          }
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

std::span<const std::string> skip_vfo_arg(std::span<const std::string> args) {
  if (args.empty()) return args;
  for (std::string_view n : kVfoArgNames)
    if (args[0] == n) return args.subspan(1);
  return args;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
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

std::optional<std::uint64_t> parse_arg(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  if (auto exact = parse_unsigned(text)) return exact;
  const std::optional<double> f = parse_float(text);
  if (!f) return std::nullopt;
  return saturating_cast<std::uint64_t>(*f);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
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
  for (const ModeName& m : kModeNames)
    if (m.name == text) return m.mode;
  return std::nullopt;
}

std::string_view mode_name(types::Mode mode) {
  for (const ModeName& m : kModeNames)
    if (m.mode == mode) return m.name;
  return "USB";
}

}  // namespace tamrix::rigctl
