/*
 * Checks the text side of the protocol without a server or runtime: request lines go in as
 * strings, and parsed commands or rendered replies are compared with exact values. The tests start
 * from the command table, go on through line parsing to reply rendering, then cover the argument
 * parsers, Morse timing and the two capability texts. They share no state, so they can run in any
 * order; the small helpers build the expected command, unwrap a parse result or load a golden
 * file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tamrix/rigctl/dispatch.hpp"
#include "tamrix/rigctl/protocol.hpp"

namespace tamrix::rigctl {
namespace {

// A line that fails to parse is recorded as a failure and yields a default command, so the
// caller's comparison still runs and no empty optional is dereferenced. ASSERT_TRUE would not
// compile here, since it needs a function returning void.
ParsedCommand parsed(std::string_view line) {
  std::optional<ParsedCommand> p = parse_line(line);
  EXPECT_TRUE(p.has_value()) << line;
  return p.value_or(ParsedCommand{});
}

ParsedCommand known(Kind k, std::vector<std::string> args = {}, std::optional<char> prefix = std::nullopt) {
  return ParsedCommand{RigctlCommand::known(k), std::move(args), prefix};
}

TEST(RigctlTable, LongNamesLettersAndRawBytesInEnumerationOrder) {
  const auto table = command_table();
  // Must be an ASSERT: the indexing below reaches entry 59 and would run past a shorter table.
  ASSERT_EQ(table.size(), 60u);
  EXPECT_EQ(table[0].long_name, "set_freq");
  EXPECT_EQ(table[42].long_name, "power2mW");
  EXPECT_EQ(table[43].long_name, "mW2power");
  EXPECT_EQ(table[59].long_name, "quit");
  EXPECT_EQ(long_name(Kind::Unknown), "unknown");
  // Every short letter and raw byte leads back to its own command, every long name too.
  for (const CommandEntry& e : table) {
    EXPECT_EQ(parsed("\\" + std::string(e.long_name)).command, RigctlCommand::known(e.kind)) << e.long_name;
    // Zero marks a command without a short letter; the raw byte below follows the same convention.
    if (e.short_letter) {
      EXPECT_EQ(parsed(std::string(1, e.short_letter)).command, RigctlCommand::known(e.kind));
    }
    if (e.raw_byte) {
      EXPECT_EQ(parsed(std::string(1, static_cast<char>(e.raw_byte))).command, RigctlCommand::known(e.kind));
    }
  }
}

TEST(RigctlParse, ShortLongRawAndPrefixedForms) {
  struct Case {
    std::string line;
    ParsedCommand want;
  };
  // Expected values cover the whole result, so an unknown command must still keep its arguments
  // and its spelling: byte 0xAB becomes "0xab" in lower-case hex. Morse text is the exception to
  // splitting at blanks: it stays one argument with inner double blanks intact, and only its ends
  // are trimmed.
  const std::vector<Case> cases = {
      {"F 14074000", known(Kind::SetFreq, {"14074000"})},
      {"F14074000", known(Kind::SetFreq, {"14074000"})},
      {"\\set_freq 14074000", known(Kind::SetFreq, {"14074000"})},
      {"f", known(Kind::GetFreq)},
      {"f\r", known(Kind::GetFreq)},
      {"  M  USB\t2400 ", known(Kind::SetMode, {"USB", "2400"})},
      {"b CQ CQ DE TEST", known(Kind::SendMorse, {"CQ CQ DE TEST"})},
      {"bCQ  TEST", known(Kind::SendMorse, {"CQ  TEST"})},
      {"b", known(Kind::SendMorse)},
      {"\\send_morse CQ CQ", known(Kind::SendMorse, {"CQ CQ"})},
      {"\\send_morse   CQ  DE TEST ", known(Kind::SendMorse, {"CQ  DE TEST"})},
      {"+\\send_morse CQ DE TEST", known(Kind::SendMorse, {"CQ DE TEST"}, '+')},
      {"\\send_morse", known(Kind::SendMorse)},
      {"\\  set_freq 14074000", known(Kind::SetFreq, {"14074000"})},
      {"\xF0 VFOA", known(Kind::ChkVfo, {"VFOA"})},
      {"\x8F", known(Kind::DumpState)},
      {"\x80", ParsedCommand{RigctlCommand::unknown("0x80"), {}, std::nullopt}},
      {"\xAB x  y", ParsedCommand{RigctlCommand::unknown("0xab"), {"x", "y"}, std::nullopt}},
      {"\\GET_FREQ", ParsedCommand{RigctlCommand::unknown("GET_FREQ"), {}, std::nullopt}},
      {"k 1", ParsedCommand{RigctlCommand::unknown("k"), {"1"}, std::nullopt}},
      {"+f", known(Kind::GetFreq, {}, '+')},
      {";t", known(Kind::GetPtt, {}, ';')},
      {"|\\get_ant VFOA 2", known(Kind::GetAnt, {"VFOA", "2"}, '|')},
      {",1", known(Kind::DumpCaps, {}, ',')},
      {"q", known(Kind::Quit)},
      {"Q", known(Kind::Quit)},
      {"\\q", known(Kind::Quit)},
      {"\\quit", known(Kind::Quit)},
      {"\\exit", known(Kind::Quit)},
      // Unicode blanks separate arguments too.
      {"F\u00a014074000", known(Kind::SetFreq, {"14074000"})},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.line), c.want) << c.line;
}

TEST(RigctlParse, LinesThatDoNotParse) {
  // A prefix or backslash with no command name after it counts as no command at all, just like a
  // blank line.
  for (std::string_view line : {"", "   ", "\r", "+", "\\", "\\ ", "+ ", ";\\"}) EXPECT_FALSE(parse_line(line)) << line;
  // Invalid UTF-8 is replaced, not refused.
  const ParsedCommand p = parsed("\\send_morse \xFF\xFE");
  ASSERT_EQ(p.args.size(), 1u);
  // Each bad byte turns into its own U+FFFD, three bytes in UTF-8, so two bytes in give six out.
  EXPECT_EQ(p.args[0], "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RigctlReplyRendering, PlainAndEveryPrefix) {
  const RigctlReply freq = ValuesReply{{{"Frequency", "7074000"}}};
  // Without a prefix only the value is sent, with no label and no RPRT line. With one, the command
  // name is echoed and RPRT closes the reply; '+' separates the parts by newlines, the other
  // prefixes by themselves.
  EXPECT_EQ(render_reply(freq, std::nullopt, "get_freq"), "7074000\n");
  EXPECT_EQ(render_reply(freq, '+', "get_freq"), "get_freq:\nFrequency: 7074000\nRPRT 0\n");
  EXPECT_EQ(render_reply(freq, ';', "get_freq"), "get_freq:;Frequency: 7074000;RPRT 0\n");
  EXPECT_EQ(render_reply(freq, '|', "get_freq"), "get_freq:|Frequency: 7074000|RPRT 0\n");
  EXPECT_EQ(render_reply(freq, ',', "get_freq"), "get_freq:,Frequency: 7074000,RPRT 0\n");
  EXPECT_EQ(render_reply(OkReply{}, std::nullopt, "set_freq"), "RPRT 0\n");
  EXPECT_EQ(render_reply(OkReply{}, '+', "set_freq"), "set_freq:\nRPRT 0\n");
  EXPECT_EQ(render_reply(ErrorReply{-11}, ';', "unknown"), "unknown:;RPRT -11\n");
  // Raw text ignores the prefix: no name and no RPRT are added.
  EXPECT_EQ(render_reply(RawReply{"x\n"}, '+', "get_info"), "x\n");
  EXPECT_EQ(format_rprt(-1, std::nullopt, "set_mode"), "RPRT -1\n");
}

TEST(RigctlArguments, NumberParsers) {
  EXPECT_EQ(parse_arg("14074000"), 14074000u);
  EXPECT_EQ(parse_arg("+7"), 7u);
  // Text that is not a plain integer falls back to floating point, then loses its fraction:
  // 7074000.9 gives 7074000. Negative numbers and NaN clamp to 0 instead of being refused.
  EXPECT_EQ(parse_arg("14.074e6"), 14074000u);
  EXPECT_EQ(parse_arg("7074000.9"), 7074000u);
  EXPECT_EQ(parse_arg("-5"), 0u);
  EXPECT_EQ(parse_arg("nan"), 0u);
  EXPECT_EQ(parse_arg("99999999999999999999"), UINT64_MAX);  // too big for 64 bits: float, saturated
  EXPECT_EQ(parse_arg("1e400"), UINT64_MAX);
  for (std::string_view bad : {"", "+", "-", "abc", "1x", "++1", "+-1", " 1"}) EXPECT_EQ(parse_arg(bad), std::nullopt) << bad;

  EXPECT_EQ(parse_i32("-50"), -50);
  EXPECT_EQ(parse_i32("+50"), 50);
  // Unlike parse_arg, there is no fallback or clamping: 2147483648 is one above the largest 32-bit
  // value and is refused.
  for (std::string_view bad : {"", "+", "1.5", "2147483648", "+-1", "x"}) EXPECT_EQ(parse_i32(bad), std::nullopt) << bad;

  EXPECT_EQ(parse_unsigned("+100"), 100u);
  // 18446744073709551616 is 2^64, one more than fits.
  for (std::string_view bad : {"+", "-1", "18446744073709551616", "1e3"}) EXPECT_EQ(parse_unsigned(bad), std::nullopt) << bad;

  EXPECT_EQ(parse_float("0.5"), 0.5);
  EXPECT_EQ(parse_float("+2"), 2.0);
  EXPECT_EQ(parse_float("-3"), -3.0);
  // Underflow is accepted as zero, not treated as a parse error.
  EXPECT_EQ(parse_float("1e-400"), 0.0);
  for (std::string_view bad : {"", "x", "1,5", "--1", "+"}) EXPECT_EQ(parse_float(bad), std::nullopt) << bad;
}

TEST(RigctlArguments, ModesAndVfoSkipping) {
  EXPECT_EQ(parse_mode("CWR"), types::Mode::CWL);
  EXPECT_EQ(parse_mode("PKTUSB"), types::Mode::DIGU);
  // Mode names are case-sensitive, and CWL is refused although it is the enumerator that "CWR"
  // maps to.
  for (std::string_view bad : {"usb", "WFM", "CWL", ""}) EXPECT_EQ(parse_mode(bad), std::nullopt) << bad;
  EXPECT_EQ(mode_name(types::Mode::CWU), "CW");
  // Modes without a name of their own are reported as USB, so a mode does not always survive a
  // round trip through its name.
  EXPECT_EQ(mode_name(types::Mode::WFM), "USB");
  EXPECT_EQ(mode_name(types::Mode::SPEC), "USB");

  const std::vector<std::string> with_vfo{"currVFO", "USB"};
  EXPECT_EQ(skip_vfo_arg(with_vfo).size(), 1u);
  const std::vector<std::string> without{"USB", "VFOA"};
  // Only a leading VFO name is dropped; VFOA in second place stays an argument. The lower-case
  // check below shows that case does not matter here, unlike for modes.
  EXPECT_EQ(skip_vfo_arg(without).size(), 2u);
  const std::vector<std::string> lower{"vfoa"};
  EXPECT_EQ(skip_vfo_arg(lower).size(), 1u);
}

TEST(RigctlMorse, DurationByUnits) {
  using std::chrono::milliseconds;
  // One unit lasts 1200 ms divided by the speed, so 60 ms at 20 wpm and 50 * 60 = 3000. The
  // trailing blank accounts for 7 of those units; without it 43 * 60 = 2580.
  EXPECT_EQ(morse_duration("PARIS ", 20), milliseconds(3000));  // 50 units
  EXPECT_EQ(morse_duration("paris", 20), milliseconds(2580));   // 43 units
  EXPECT_EQ(morse_duration("E", 0), milliseconds(1200));        // below 2 wpm counts as 1
  EXPECT_EQ(morse_duration("E#E", 12), milliseconds(500));      // '#' is skipped and starts no word: 1+3+1
  EXPECT_EQ(morse_duration("", 20), milliseconds(0));
}

// Binary mode keeps line endings untouched for the byte-exact comparison. A file that cannot be
// opened gives an empty string, which the size checks then report.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(RigctlCapabilities, TextsMatchTheGoldenFiles) {
  const std::string caps = read_file(std::string(TAMRIX_TEST_DATA) + "/dump_caps.txt");
  const std::string state = read_file(std::string(TAMRIX_TEST_DATA) + "/dump_state.txt");
  // The sizes pin the golden files themselves, so a change to either text means updating both the
  // file and its number here.
  EXPECT_EQ(caps.size(), 473u);
  EXPECT_EQ(state.size(), 629u);
  EXPECT_EQ(dump_caps_text(), caps);
  EXPECT_EQ(dump_state_text(), state);
}

}  // namespace
}  // namespace tamrix::rigctl
