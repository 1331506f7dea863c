/*
 * Checks the QMX driver against scripted radio replies, comparing both the exact command text it
 * sends and the result it returns. Each case in the large table gives a name, the replies keyed by
 * request, the operation, the expected wire text and the expected result, where a leading E: marks
 * an error. The wire test starts the driver, which sends setup commands, while the ladder and
 * event tests only create it. The other tests cover filter ladders, menu value parsing, a lost
 * link and frequency reports that arrive unasked.
 */
#include <gtest/gtest.h>

#include "tamrix/cat/filters.hpp"
#include "tamrix/cat/radios/qmx.hpp"
#include "wire_table.hpp"

namespace tamrix::cat {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Setting the frequency reads FR first to choose the VFO, and of the payloads tried only an exact
// 1 selects B: FR1x and FR2 both write FA. If that read fails, nothing is written. The range check
// comes earlier still: 99999999999 fills the 11 digits, while 100000000000 is refused with no
// traffic. read_vfo is stricter, taking FR2 as A but reporting FR5 as malformed.
TEST(QmxWire, Operations) {
  WireBench b;
  // This test scripts no reply before this point, so start has to succeed without answers to its
  // setup commands.
  auto started = await_on(b.rt.handle(), Qmx::start(b.rt.handle(), *b.link));
  ASSERT_TRUE(started.ok()) << started.error().message();
  b.driver = *started;
  EXPECT_EQ(b.wire(), "QB0;SS0;");
  EXPECT_EQ(b.driver->model_info().name, "QRP Labs QMX+");
  // The pitch is read before it is written: a stored 600 needs no write, while 700 or an
  // unreadable ? leads to one. A refused read ends the operation with its error and no write. The
  // reply "MM 600 ;" has no equals sign, yet its payload after MM still parses as 600, so it
  // counts as already set.
  const std::string off_path = "MMCW|CW offset";
  // Levels are scaled, then rounded: AF 0.5 times 1023 is 511.5 and goes out as 0512, RF 0.125
  // times 100 is 12.5 and goes out as 013. Inputs outside 0 to 1 are clamped, so 2.0 sends 1023
  // and -1.0 sends 000. SWR 150 reads as (150 - 100) / 200 = 0.25, and 400 is capped at 1. CW text
  // loses semicolons, which would end the KY command early, and also newline, DEL and non-ASCII
  // bytes. An empty expected wire text means the operation was refused before sending.
  b.run({
      {"frequency on A", {{"FR", "FR0;"}, {"FA", "FA00014074000;"}}, TAMRIX_OP(read_frequency()), "FR;FA;", "14074000"},
      {"frequency on B", {{"FR", "FR1;"}, {"FB", "FB00007074000;"}}, TAMRIX_OP(read_frequency()), "FR;FB;", "7074000"},
      {"set frequency FR1 is FB", {{"FR", "FR1;"}}, TAMRIX_OP(set_frequency(14074000)), "FR;FB00014074000;", "ok"},
      {"set frequency FR0", {{"FR", "FR0;"}}, TAMRIX_OP(set_frequency(14074000)), "FR;FA00014074000;", "ok"},
      {"set frequency FR2", {{"FR", "FR2;"}}, TAMRIX_OP(set_frequency(14074000)), "FR;FA00014074000;", "ok"},
      {"set frequency odd FR", {{"FR", "FR1x;"}}, TAMRIX_OP(set_frequency(14074000)), "FR;FA00014074000;", "ok"},
      {"largest frequency", {{"FR", "FR0;"}}, TAMRIX_OP(set_frequency(99999999999ull)), "FR;FA99999999999;", "ok"},
      {"frequency too large", {}, TAMRIX_OP(set_frequency(100000000000ull)), "", "E:argument out of range: frequency exceeds 11-digit field"},
      {"FR fails, nothing written", {{"FR", "?;"}}, TAMRIX_OP(set_frequency(7000000)), "FR;", "E:operation not supported by this radio: kenwood: ? — command not recognized"},
      {"mode 6", {{"MD", "MD6;"}}, TAMRIX_OP(read_mode()), "MD;", "Usb+data"},
      {"mode 9", {{"MD", "MD9;"}}, TAMRIX_OP(read_mode()), "MD;", "Lsb+data"},
      {"mode 8", {{"MD", "MD8;"}}, TAMRIX_OP(read_mode()), "MD;", "Other(8)"},
      {"mode 0", {{"MD", "MD0;"}}, TAMRIX_OP(read_mode()), "MD;", "Other(0)"},
      {"mode 3", {{"MD", "MD3;"}}, TAMRIX_OP(read_mode()), "MD;", "Cw"},
      {"mode 7", {{"MD", "MD7;"}}, TAMRIX_OP(read_mode()), "MD;", "CwR"},
      {"mode long", {{"MD", "MD12;"}}, TAMRIX_OP(read_mode()), "MD;", "E:malformed frame: qmx: MD payload not 1 byte"},
      {"set USB data", {}, TAMRIX_OP(set_mode(CatMode::Usb, true)), "MD6;", "ok"},
      {"set LSB data", {}, TAMRIX_OP(set_mode(CatMode::Lsb, true)), "MD9;", "ok"},
      {"set AM data", {}, TAMRIX_OP(set_mode(CatMode::Am, true)), "MD5;", "ok"},
      {"set other 8", {}, TAMRIX_OP(set_mode(CatMode::other('8'), false)), "MD8;", "ok"},
      {"set LSB", {}, TAMRIX_OP(set_mode(CatMode::Lsb, false)), "MD1;", "ok"},
      {"vfo FR2", {{"FR", "FR2;"}}, TAMRIX_OP(read_vfo()), "FR;", "A"},
      {"vfo FR1", {{"FR", "FR1;"}}, TAMRIX_OP(read_vfo()), "FR;", "B"},
      {"vfo FR5", {{"FR", "FR5;"}}, TAMRIX_OP(read_vfo()), "FR;", "E:malformed frame: qmx: FR payload not 0/1/2"},
      {"select B", {}, TAMRIX_OP(set_vfo(Vfo::B)), "FR1;FT1;", "ok"},
      {"select A", {}, TAMRIX_OP(set_vfo(Vfo::A)), "FR0;FT0;", "ok"},
      {"split on", {{"SP", "SP1;"}}, TAMRIX_OP(read_split()), "SP;", "on"},
      {"split bad", {{"SP", "SP2;"}}, TAMRIX_OP(read_split()), "SP;", "E:malformed frame: qmx: SP payload not 0/1"},
      {"set split", {}, TAMRIX_OP(set_split(true)), "SP1;", "ok"},
      {"vfo frequency", {}, TAMRIX_OP(set_vfo_frequency(Vfo::B, 7074000)), "FB00007074000;", "ok"},
      {"vfo frequency unchecked", {}, TAMRIX_OP(set_vfo_frequency(Vfo::A, 100000000000ull)), "FA100000000000;", "ok"},
      {"read vfo frequency", {{"FA", "FA00014074000;"}}, TAMRIX_OP(read_vfo_frequency(Vfo::A)), "FA;", "14074000"},
      {"ptt", {{"TQ", "TQ1;"}}, TAMRIX_OP(read_ptt()), "TQ;", "on"},
      {"ptt bad", {{"TQ", "TQ;"}}, TAMRIX_OP(read_ptt()), "TQ;", "E:malformed frame: qmx: TQ payload not 0/1"},
      {"set ptt", {}, TAMRIX_OP(set_ptt(true)), "TQ1;", "ok"},
      {"signal SM0", {{"SM", "SM0;"}}, TAMRIX_OP(read_meter(CatMeter::Signal)), "SM;", "0.0439"},
      {"signal SM200", {{"SM", "SM200;"}}, TAMRIX_OP(read_meter(CatMeter::Signal)), "SM;", "1.0000"},
      {"power", {{"PC", "PC25;"}}, TAMRIX_OP(read_meter(CatMeter::Power)), "PC;", "0.5000"},
      {"swr short", {{"SW", "SW;"}}, TAMRIX_OP(read_meter(CatMeter::Swr)), "SW;", "0.0000"},
      {"swr 1.5", {{"SW", "SW150;"}}, TAMRIX_OP(read_meter(CatMeter::Swr)), "SW;", "0.2500"},
      {"swr 4", {{"SW", "SW400;"}}, TAMRIX_OP(read_meter(CatMeter::Swr)), "SW;", "1.0000"},
      {"swr bad", {{"SW", "SWx;"}}, TAMRIX_OP(read_meter(CatMeter::Swr)), "SW;", "E:malformed frame: kenwood: non-digit in numeric field"},
      {"alc", {{"SA", "SA30;"}}, TAMRIX_OP(read_meter(CatMeter::Alc)), "SA;", "0.5000"},
      {"smeter", {{"SM", "SM100;"}}, TAMRIX_OP(read_smeter()), "SM;", "-22.0000"},
      {"AF", {{"AG", "AG512;"}}, TAMRIX_OP(read_level(CatLevel::AfGain)), "AG;", "0.5005"},
      {"RF", {{"RG", "RG50;"}}, TAMRIX_OP(read_level(CatLevel::RfGain)), "RG;", "0.5000"},
      {"squelch refused", {}, TAMRIX_OP(read_level(CatLevel::Squelch)), "", "E:operation not supported by this radio: read_level (this kind)"},
      {"set AF half", {}, TAMRIX_OP(set_level(CatLevel::AfGain, 0.5f)), "AG0512;", "ok"},
      {"set AF over", {}, TAMRIX_OP(set_level(CatLevel::AfGain, 2.0f)), "AG1023;", "ok"},
      {"set RF negative", {}, TAMRIX_OP(set_level(CatLevel::RfGain, -1.0f)), "RG000;", "ok"},
      {"set RF half", {}, TAMRIX_OP(set_level(CatLevel::RfGain, 0.5f)), "RG050;", "ok"},
      {"set RF half step rounds up", {}, TAMRIX_OP(set_level(CatLevel::RfGain, 0.125f)), "RG013;", "ok"},
      {"set power refused", {}, TAMRIX_OP(set_level(CatLevel::TxPower, 0.5f)), "", "E:operation not supported by this radio: set_level (this kind)"},
      {"vox", {{"Q3", "Q31;"}}, TAMRIX_OP(read_function(CatFunction::Vox)), "Q3;", "1"},
      {"vox bad", {{"Q3", "Q3;"}}, TAMRIX_OP(read_function(CatFunction::Vox)), "Q3;", "E:malformed frame: qmx: Q3 payload not 0/1"},
      {"preamp refused", {}, TAMRIX_OP(read_function(CatFunction::Preamp)), "", "E:operation not supported by this radio: read_function (this kind)"},
      {"set vox", {}, TAMRIX_OP(set_function(CatFunction::Vox, 5)), "Q31;", "ok"},
      {"set vox off", {}, TAMRIX_OP(set_function(CatFunction::Vox, 0)), "Q30;", "ok"},
      {"set NB refused", {}, TAMRIX_OP(set_function(CatFunction::NoiseBlanker, 1)), "", "E:operation not supported by this radio: set_function (this kind)"},
      {"filter width", {{"FW", "FW2700;"}}, TAMRIX_OP(read_filter_bw_hz()), "FW;", "2700"},
      {"cw text", {}, TAMRIX_OP(send_cw_text("cq;de\n")), "KY cqde;", "ok"},
      {"cw empty", {}, TAMRIX_OP(send_cw_text("")), "KY ;", "ok"},
      {"cw only ASCII", {}, TAMRIX_OP(send_cw_text("a;\xFD" "b\xC3\xA9" "c\x7F")), "KY abc;", "ok"},
      {"iq on", {}, TAMRIX_OP(set_iq_mode(true)), "Q91;", "ok"},
      {"iq read", {{"Q9", "Q90;"}}, TAMRIX_OP(read_iq_mode()), "Q9;", "off"},
      {"iq read bad", {{"Q9", "Q9;"}}, TAMRIX_OP(read_iq_mode()), "Q9;", "E:malformed frame: qmx: Q9 payload not 0/1"},
      {"pitch already set", {{off_path, "MMCW|CW offset=600;"}}, TAMRIX_OP(set_cw_pitch_hz(600)), "MMCW|CW offset;", "ok"},
      {"pitch written", {{off_path, "MMCW|CW offset=700;"}}, TAMRIX_OP(set_cw_pitch_hz(600)), "MMCW|CW offset;MMCW|CW offset=600;", "ok"},
      {"pitch reply without =", {{off_path, "MM 600 ;"}}, TAMRIX_OP(set_cw_pitch_hz(600)), "MMCW|CW offset;", "ok"},
      {"pitch unreadable", {{off_path, "MMCW|CW offset=?;"}}, TAMRIX_OP(set_cw_pitch_hz(600)), "MMCW|CW offset;MMCW|CW offset=600;", "ok"},
      {"pitch read fails", {{off_path, "E;"}}, TAMRIX_OP(set_cw_pitch_hz(600)), "MMCW|CW offset;", "E:radio returned NAK (FA) for command"},
      {"SSB width tie goes narrow", {{"MMSSB|Filter RX", "MMSSB|Filter RX=2500;"}}, TAMRIX_OP(set_filter_bw_hz(CatMode::Usb, false, 2800)), "MMSSB|Filter RX;MMSSB|Filter RX=2700;", "ok"},
      {"CW width", {{"MMCW|CW passband", "MMCW|CW passband=500;"}}, TAMRIX_OP(set_filter_bw_hz(CatMode::Cw, true, 350)), "MMCW|CW passband;MMCW|CW passband=300;", "ok"},
      {"width for data", {}, TAMRIX_OP(set_filter_bw_hz(CatMode::Usb, true, 2400)), "", "E:operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"kept default", {}, TAMRIX_OP(vfo_swap()), "", "E:operation not supported by this radio: vfo_swap"},
      {"kept default power", {}, TAMRIX_OP(set_power(false)), "", "E:operation not supported by this radio: set_power"},
  });
}

TEST(Qmx, LaddersAndMenuValues) {
  using V = std::vector<std::uint32_t>;
  WireBench b;
  auto qmx = Qmx::create(b.rt.handle(), *b.link);
  // Creating the driver, unlike starting it, puts nothing on the wire.
  EXPECT_EQ(b.wire(), "");
  // An empty ladder means the width cannot be set in that mode, which matches the refusal of USB
  // data in the wire table. CW keeps its ladder even with the data flag set.
  EXPECT_EQ(qmx->filter_bw_table(CatMode::Usb, true), V{});
  EXPECT_EQ(qmx->filter_bw_table(CatMode::Cw, true), (V{50, 100, 150, 200, 250, 300, 400, 500}));
  EXPECT_EQ(qmx->filter_bw_table(CatMode::Lsb, false), (V{2500, 2700, 2900, 3200}));
  EXPECT_EQ(qmx->filter_bw_table(CatMode::Am, false), V{});

  const V ladder{2500, 2700, 2900, 3200};
  // 2800 is 100 away from both 2700 and 2900, and the narrower width wins the tie.
  EXPECT_EQ(filters::nearest_width(ladder, 2800), 2700u);
  EXPECT_EQ(filters::nearest_width(ladder, 1), 2500u);
  // 4000000000 does not fit a signed 32-bit integer, so this also catches a distance computed in
  // that type.
  EXPECT_EQ(filters::nearest_width(ladder, 4000000000u), 3200u);
  EXPECT_EQ(filters::nearest_width(V{}, 100), std::nullopt);

  // The value is what follows the last equals sign, or the whole text if there is none, with
  // surrounding blanks trimmed. One plus sign is accepted, a second one or a minus is not, and
  // 4294967296 is one more than 32 bits can hold. The literal with \xFF is split because the digit
  // 1 would otherwise be read as part of the hex escape.
  const struct {
    const char* reply;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"CW|CW offset=600", 600}, {"a=b=700", 700}, {" 42 ", 42},    {"x= +15\t", 15}, {"=++1", std::nullopt},
      {"=-1", std::nullopt},     {"=", std::nullopt}, {"=4294967296", std::nullopt}, {"=\xFF" "1", std::nullopt},
      {"\xC3\xA9=12", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(qmx::parse_menu_value(c.reply), c.value) << c.reply;
}

TEST(Qmx, StartFailsWhenTheLinkIsGone) {
  WireBench b;
  b.radio.close();
  CatResult<void> sent;
  // The closed peer may not be noticed at once, so commands are sent until one fails, for about a
  // second at most. Only then does start meet a link already known to be gone.
  for (int i = 0; i < 200; ++i) {
    sent = await_on(b.rt.handle(), b.link->send("ZZ"));
    if (!sent.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto r = await_on(b.rt.handle(), Qmx::start(b.rt.handle(), *b.link));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CatError::closed());
}

TEST(Qmx, UnsolicitedFrequencyReportsBecomeEvents) {
  WireBench b;
  auto qmx = Qmx::create(b.rt.handle(), *b.link);
  // Subscribing comes before the write so that the report cannot arrive while nobody is listening.
  auto events = qmx->subscribe();
  // FA without digits, FA with letters and the meter report must produce no event, so the first
  // one received is the 7074000 from FB.
  b.radio.write("FA;FAxyz;SM010;FB00007074000;");
  auto e = events.recv_for(2s);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, (CatEvent{CatEvent::Frequency{7074000}}));
}

}  // namespace
}  // namespace tamrix::cat
