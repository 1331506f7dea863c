/*
 * Drives three radio models through the shared Transceiver interface and compares the exact bytes
 * sent and the result, both as text. Most cases are table rows: WireBench scripts the replies,
 * runs the call on the current driver, then checks wire and result. Rows in common_rows hold for
 * each model, and the per-model rows cover digit counts, VFO selection, split, S-meter curves and
 * filter charts. A bench keeps one driver for its whole table, so state such as the active VFO
 * carries over from row to row and row order matters. The remaining tests cover closed links, CW
 * text, events and the filter lists.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tamrix/base/log.hpp"
#include "tamrix/cat/radios/yaesu_newcat.hpp"
#include "wire_table.hpp"

namespace tamrix::cat {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using runtime::Task;

// In the result column an error is "E:" plus its message and a success without a value is "ok", so
// one string comparison covers both outcomes. This text is for a call that none of the three
// drivers supports: it fails with the call's name and writes nothing.
constexpr const char* kUnsupportedPower = "E:operation not supported by this radio: set_power";

// Rows every NewCAT model answers alike.
std::vector<WireRow> common_rows() {
  // Fields are label, scripted replies by command, call, expected wire bytes and result. Meters,
  // AF and RF gain scale by 255, so 128 reads as 128/255 = 0.5020; squelch, power and monitor
  // scale by 100. Setting clamps to 0..1, takes NaN as 0 and rounds halves up: 0.5 * 255 = 127.5
  // goes out as 128, and 0.125 * 100 = 12.5 as 013. Power 0 goes out as 005. The compressor is on
  // at 2 and off at 1, unlike the other switches. Modes B and D read as FM and AM, but those are
  // set with 4 and 5.
  return {
      {"read vfo B", {{"FB", "FB007074000;"}}, TAMRIX_OP(read_vfo_frequency(Vfo::B)), "FB;", "7074000"},
      {"mode data USB", {{"MD0", "MD0C;"}}, TAMRIX_OP(read_mode()), "MD0;", "Usb+data"},
      {"mode data LSB", {{"MD0", "MD08;"}}, TAMRIX_OP(read_mode()), "MD0;", "Lsb+data"},
      {"mode other", {{"MD0", "MD06;"}}, TAMRIX_OP(read_mode()), "MD0;", "Other(6)"},
      {"mode B reads FM", {{"MD0", "MD0B;"}}, TAMRIX_OP(read_mode()), "MD0;", "Fm"},
      {"mode D reads AM", {{"MD0", "MD0D;"}}, TAMRIX_OP(read_mode()), "MD0;", "Am"},
      {"mode CW-R", {{"MD0", "MD07;"}}, TAMRIX_OP(read_mode()), "MD0;", "CwR"},
      {"mode reply short", {{"MD0", "MD0;"}}, TAMRIX_OP(read_mode()), "MD0;", "E:malformed frame: yaesu: MD payload not 2 bytes"},
      {"mode reply long", {{"MD0", "MD012;"}}, TAMRIX_OP(read_mode()), "MD0;", "E:malformed frame: yaesu: MD payload not 2 bytes"},
      {"set mode other", {}, TAMRIX_OP(set_mode(CatMode::other('6'), false)), "MD06;", "ok"},
      {"set mode USB data", {}, TAMRIX_OP(set_mode(CatMode::Usb, true)), "MD0C;", "ok"},
      {"set mode LSB data", {}, TAMRIX_OP(set_mode(CatMode::Lsb, true)), "MD08;", "ok"},
      {"set mode CW ignores data", {}, TAMRIX_OP(set_mode(CatMode::Cw, true)), "MD03;", "ok"},
      {"set mode AM", {}, TAMRIX_OP(set_mode(CatMode::Am, false)), "MD05;", "ok"},
      {"set mode FM", {}, TAMRIX_OP(set_mode(CatMode::Fm, false)), "MD04;", "ok"},
      {"set mode CW-R", {}, TAMRIX_OP(set_mode(CatMode::CwR, false)), "MD07;", "ok"},
      {"vfo swap", {}, TAMRIX_OP(vfo_swap()), "SV;", "ok"},
      {"ptt TX2", {{"TX", "TX2;"}}, TAMRIX_OP(read_ptt()), "TX;", "on"},
      {"ptt TX0", {{"TX", "TX0;"}}, TAMRIX_OP(read_ptt()), "TX;", "off"},
      {"ptt no digit", {{"TX", "TX;"}}, TAMRIX_OP(read_ptt()), "TX;", "E:malformed frame: kenwood: expected single digit"},
      {"ptt on", {}, TAMRIX_OP(set_ptt(true)), "TX1;", "ok"},
      {"ptt off", {}, TAMRIX_OP(set_ptt(false)), "TX0;", "ok"},
      {"meter signal", {{"SM0", "SM0128;"}}, TAMRIX_OP(read_meter(CatMeter::Signal)), "SM0;", "0.5020"},
      {"meter power", {{"RM5", "RM5128;"}}, TAMRIX_OP(read_meter(CatMeter::Power)), "RM5;", "0.5020"},
      {"meter power, second value", {{"RM5", "RM5128000;"}}, TAMRIX_OP(read_meter(CatMeter::Power)), "RM5;", "0.5020"},
      {"meter power short", {{"RM5", "RM512;"}}, TAMRIX_OP(read_meter(CatMeter::Power)), "RM5;", "E:malformed frame: yaesu: RM reply too short"},
      {"meter swr", {{"RM6", "RM6255;"}}, TAMRIX_OP(read_meter(CatMeter::Swr)), "RM6;", "1.0000"},
      {"meter alc", {{"RM4", "RM4051;"}}, TAMRIX_OP(read_meter(CatMeter::Alc)), "RM4;", "0.2000"},
      {"level AF over range", {{"AG0", "AG0300;"}}, TAMRIX_OP(read_level(CatLevel::AfGain)), "AG0;", "1.0000"},
      {"level RF", {{"RG0", "RG0051;"}}, TAMRIX_OP(read_level(CatLevel::RfGain)), "RG0;", "0.2000"},
      {"level squelch", {{"SQ0", "SQ0050;"}}, TAMRIX_OP(read_level(CatLevel::Squelch)), "SQ0;", "0.5000"},
      {"level power", {{"PC", "PC050;"}}, TAMRIX_OP(read_level(CatLevel::TxPower)), "PC;", "0.5000"},
      {"level monitor", {{"ML1", "ML1080;"}}, TAMRIX_OP(read_level(CatLevel::Monitor)), "ML1;", "0.8000"},
      {"level bad number", {{"AG0", "AG0x;"}}, TAMRIX_OP(read_level(CatLevel::AfGain)), "AG0;", "E:malformed frame: kenwood: non-digit in numeric field"},
      {"set AF half rounds up", {}, TAMRIX_OP(set_level(CatLevel::AfGain, 0.5f)), "AG0128;", "ok"},
      {"set power 0 is 5", {}, TAMRIX_OP(set_level(CatLevel::TxPower, 0.0f)), "PC005;", "ok"},
      {"set power .125 rounds up", {}, TAMRIX_OP(set_level(CatLevel::TxPower, 0.125f)), "PC013;", "ok"},
      {"set squelch over 1", {}, TAMRIX_OP(set_level(CatLevel::Squelch, 1.7f)), "SQ0100;", "ok"},
      {"set RF negative", {}, TAMRIX_OP(set_level(CatLevel::RfGain, -1.0f)), "RG0000;", "ok"},
      {"set AF NaN", {}, TAMRIX_OP(set_level(CatLevel::AfGain, std::numeric_limits<float>::quiet_NaN())), "AG0000;", "ok"},
      {"set monitor", {}, TAMRIX_OP(set_level(CatLevel::Monitor, 0.25f)), "ML1025;", "ok"},
      {"preamp", {{"PA0", "PA01;"}}, TAMRIX_OP(read_function(CatFunction::Preamp)), "PA0;", "1"},
      {"noise blanker", {{"NB0", "NB01;"}}, TAMRIX_OP(read_function(CatFunction::NoiseBlanker)), "NB0;", "1"},
      {"noise reduction", {{"NR0", "NR00;"}}, TAMRIX_OP(read_function(CatFunction::NoiseReduction)), "NR0;", "0"},
      {"compressor PR02", {{"PR0", "PR02;"}}, TAMRIX_OP(read_function(CatFunction::Compressor)), "PR0;", "1"},
      {"compressor PR01", {{"PR0", "PR01;"}}, TAMRIX_OP(read_function(CatFunction::Compressor)), "PR0;", "0"},
      {"vox", {{"VX", "VX1;"}}, TAMRIX_OP(read_function(CatFunction::Vox)), "VX;", "1"},
      {"vox no digit", {{"VX", "VX;"}}, TAMRIX_OP(read_function(CatFunction::Vox)), "VX;", "E:malformed frame: kenwood: expected single digit"},
      {"set preamp capped", {}, TAMRIX_OP(set_function(CatFunction::Preamp, 5)), "PA02;", "ok"},
      {"set compressor off", {}, TAMRIX_OP(set_function(CatFunction::Compressor, 0)), "PR01;", "ok"},
      {"set compressor on", {}, TAMRIX_OP(set_function(CatFunction::Compressor, 3)), "PR02;", "ok"},
      {"set NB", {}, TAMRIX_OP(set_function(CatFunction::NoiseBlanker, 7)), "NB01;", "ok"},
      {"set NR off", {}, TAMRIX_OP(set_function(CatFunction::NoiseReduction, 0)), "NR00;", "ok"},
      {"set vox", {}, TAMRIX_OP(set_function(CatFunction::Vox, 1)), "VX1;", "ok"},
      {"link refusal", {{"PC", "?;"}}, TAMRIX_OP(read_level(CatLevel::TxPower)), "PC;", "E:operation not supported by this radio: kenwood: ? — command not recognized"},
      {"filter AM", {}, TAMRIX_OP(set_filter_bw_hz(CatMode::Am, false, 2400)), "", "E:operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"filter read FM", {{"MD0", "MD04;"}}, TAMRIX_OP(read_filter_bw_hz()), "MD0;", "E:operation not supported by this radio: read_filter_bw_hz (mode)"},
      {"kept default", {}, TAMRIX_OP(set_power(true)), "", kUnsupportedPower},
      {"kept default cw key", {}, TAMRIX_OP(set_cw_key(CwKeyLine::Dtr, true)), "", "E:operation not supported by this radio: set_cw_key"},
      {"kept default iq", {}, TAMRIX_OP(read_iq_mode()), "", "E:operation not supported by this radio: read_iq_mode"},
  };
}

// Both lists are taken by value so the second one's rows can be moved. The common rows stay in
// front and run first, which means the model rows start from whatever driver state they leave.
std::vector<WireRow> with(std::vector<WireRow> a, std::vector<WireRow> b) {
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  return a;
}

// The 30 ms set here is also the lower bound that the CW test measures, so the two numbers must
// change together.
NewcatConstants fast_cw() {
  NewcatConstants c;
  c.cw_play_delay = 30ms;
  return c;
}

// Frequencies on this model are nine digits padded with zeros, so 14074000 Hz goes out as
// FA014074000; and 1000000000 is refused before anything is written. S-meter readings between
// calibration points are interpolated: raw 130 gives -73 and raw 140 gives -68.
TEST(NewcatWire, Ft991a) {
  WireBench b;
  auto radio = yaesu_newcat::make_ft991a(b.rt.handle(), *b.link, fast_cw());
  b.driver = radio;
  EXPECT_EQ(b.wire(), "");  // construction sends nothing
  // Turning off automatic reports is a separate call, not part of construction. wire() hands over
  // what was sent since it was last called, which is why AI0; stands alone here.
  EXPECT_TRUE(await_on(b.rt.handle(), yaesu_newcat::auto_info_off(radio->core())).ok());
  EXPECT_EQ(b.wire(), "AI0;");
  // A filter is set with NA0, the narrow flag, before SH0 and a two-digit index, because an index
  // means nothing without the flag: in mode 2, index 5 is 1100 Hz with narrow on and not in the
  // chart with it off. Reading asks for mode, NA and SH in that order and stops at the first bad
  // reply. SH0265 must fail: cut down to eight bits, 265 would turn into 9, which is the valid
  // index for 1800 Hz.
  b.run(with(common_rows(), {
      {"frequency", {{"FA", "FA014074000;"}}, TAMRIX_OP(read_frequency()), "FA;", "14074000"},
      {"vfo B frequency", {}, TAMRIX_OP(set_vfo_frequency(Vfo::B, 7000000)), "FB007000000;", "ok"},
      {"frequency without digits", {{"FA", "FA;"}}, TAMRIX_OP(read_frequency()), "FA;", "E:malformed frame: kenwood: empty numeric field"},
      {"set frequency", {}, TAMRIX_OP(set_frequency(14074000)), "FA014074000;", "ok"},
      {"largest frequency", {}, TAMRIX_OP(set_frequency(999999999)), "FA999999999;", "ok"},
      {"frequency too large", {}, TAMRIX_OP(set_frequency(1000000000)), "", "E:argument out of range: frequency exceeds the model's Hz field"},
      {"vfo is always A", {}, TAMRIX_OP(read_vfo()), "", "A"},
      {"set_vfo B is refused, A stays",
       {},
       [](Transceiver& t) -> Task<std::string> {
         // Earlier steps are awaited in statements of their own, because the operands of + have no
         // fixed evaluation order and the byte order is checked. Refusing B, accepting A and
         // reading the VFO send nothing; the one command is the FA write, which shows that the
         // refused B left no trace.
         auto r = co_await t.set_vfo(Vfo::B);
         auto a = co_await t.set_vfo(Vfo::A);
         auto f = co_await t.set_frequency(7000000);
         co_return show(r) + "/" + show(a) + "/" + show(f) + "/" + show(co_await t.read_vfo());
       },
       "FA007000000;", "E:operation not supported by this radio: set_vfo (B)/ok/ok/A"},
      {"split FT1", {{"FT", "FT1;"}}, TAMRIX_OP(read_split()), "FT;", "on"},
      {"split FT3", {{"FT", "FT3;"}}, TAMRIX_OP(read_split()), "FT;", "on"},
      {"split FT0", {{"FT", "FT0;"}}, TAMRIX_OP(read_split()), "FT;", "off"},
      {"split FT2", {{"FT", "FT2;"}}, TAMRIX_OP(read_split()), "FT;", "off"},
      {"set split on", {}, TAMRIX_OP(set_split(true)), "FT3;", "ok"},
      {"set split off", {}, TAMRIX_OP(set_split(false)), "FT2;", "ok"},
      {"smeter S9", {{"SM0", "SM0130;"}}, TAMRIX_OP(read_smeter()), "SM0;", "-73.0000"},
      {"smeter zero", {{"SM0", "SM0000;"}}, TAMRIX_OP(read_smeter()), "SM0;", "-127.0000"},
      {"smeter between points", {{"SM0", "SM0140;"}}, TAMRIX_OP(read_smeter()), "SM0;", "-68.0000"},
      {"filter USB 2400", {}, TAMRIX_OP(set_filter_bw_hz(CatMode::Usb, false, 2400)), "NA00;SH014;", "ok"},
      {"filter USB 500 narrow earlier", {}, TAMRIX_OP(set_filter_bw_hz(CatMode::Usb, false, 500)), "NA01;SH002;", "ok"},
      {"filter CW 500 wide wins", {}, TAMRIX_OP(set_filter_bw_hz(CatMode::Cw, false, 500)), "NA00;SH010;", "ok"},
      {"filter data row", {}, TAMRIX_OP(set_filter_bw_hz(CatMode::Usb, true, 2400)), "NA00;SH016;", "ok"},
      {"filter 1800 index 9", {}, TAMRIX_OP(set_filter_bw_hz(CatMode::Lsb, false, 1800)), "NA00;SH009;", "ok"},
      {"read narrow width", {{"MD0", "MD02;"}, {"NA0", "NA01;"}, {"SH0", "SH005;"}}, TAMRIX_OP(read_filter_bw_hz()), "MD0;NA0;SH0;", "1100"},
      {"read width miss", {{"MD0", "MD02;"}, {"NA0", "NA00;"}, {"SH0", "SH005;"}}, TAMRIX_OP(read_filter_bw_hz()), "MD0;NA0;SH0;", "E:malformed frame: yaesu: SH index not in this mode's chart"},
      {"read width 265 is no 9", {{"MD0", "MD02;"}, {"NA0", "NA00;"}, {"SH0", "SH0265;"}}, TAMRIX_OP(read_filter_bw_hz()), "MD0;NA0;SH0;", "E:malformed frame: yaesu: SH index not in this mode's chart"},
      {"read wide width", {{"MD0", "MD02;"}, {"NA0", "NA00;"}, {"SH0", "SH009;"}}, TAMRIX_OP(read_filter_bw_hz()), "MD0;NA0;SH0;", "1800"},
      {"read NA without digit", {{"MD0", "MD03;"}, {"NA0", "NA0;"}}, TAMRIX_OP(read_filter_bw_hz()), "MD0;NA0;", "E:malformed frame: kenwood: expected single digit"},
  }));
}

// This model has a VS command, so the driver tracks the active VFO and uses it to choose between
// FA and FB. Its SH index has three digits after SH0 and no NA step, and 2400 Hz in USB is index
// 13 here against 14 on the model above, so charts cannot be shared.
TEST(NewcatWire, Ftdx10) {
  WireBench b;
  auto radio = yaesu_newcat::make_ftdx10(b.rt.handle(), *b.link, fast_cw());
  b.driver = radio;
  EXPECT_EQ(b.wire(), "");
  // These rows depend on their order. The first one expects FA although the common rows have sent
  // a VFO swap, so a swap does not change which VFO the driver holds as active.
  b.run(with(common_rows(), {
      {"frequency on A", {{"FA", "FA014074000;"}}, TAMRIX_OP(read_frequency()), "FA;", "14074000"},
      {"vfo B frequency", {}, TAMRIX_OP(set_vfo_frequency(Vfo::B, 7000000)), "FB007000000;", "ok"},
      {"VS2 reads A", {{"VS", "VS2;"}}, TAMRIX_OP(read_vfo()), "VS;", "A"},
      {"VS1 reads B and is kept",
       {{"VS", "VS1;"}, {"FB", "FB007074000;"}},
       [](Transceiver& t) -> Task<std::string> {
         // The VS1 reply is remembered: the frequency read that follows goes to FB without a
         // second VS query.
         auto v = co_await t.read_vfo();
         co_return show(v) + "/" + show(co_await t.read_frequency());
       },
       "VS;FB;", "B/7074000"},
      {"select B then set frequency",
       {},
       [](Transceiver& t) -> Task<std::string> {
         // A successful select moves later frequency calls to B, and B stays active for the next
         // row.
         auto v = co_await t.set_vfo(Vfo::B);
         co_return show(v) + "/" + show(co_await t.set_frequency(14074000));
       },
       "VS1;FB014074000;", "ok/ok"},
      {"vfo frequency leaves the active VFO",
       {},
       [](Transceiver& t) -> Task<std::string> {
         // B is still active from the row above, and no VS is sent here. Writing A by name must
         // not change that, so the plain set_frequency afterwards goes to FB.
         auto v = co_await t.set_vfo_frequency(Vfo::A, 7000000);
         co_return show(v) + "/" + show(co_await t.set_frequency(7001000));
       },
       "FA007000000;FB007001000;", "ok/ok"},
      {"select A", {}, TAMRIX_OP(set_vfo(Vfo::A)), "VS0;", "ok"},
      {"split ST2", {{"ST", "ST2;"}}, TAMRIX_OP(read_split()), "ST;", "on"},
      {"split ST0", {{"ST", "ST0;"}}, TAMRIX_OP(read_split()), "ST;", "off"},
      {"set split on", {}, TAMRIX_OP(set_split(true)), "ST1;", "ok"},
      {"set split off", {}, TAMRIX_OP(set_split(false)), "ST0;", "ok"},
      {"smeter curve 2", {{"SM0", "SM0105;"}}, TAMRIX_OP(read_smeter()), "SM0;", "-82.0000"},
      {"filter without NA", {}, TAMRIX_OP(set_filter_bw_hz(CatMode::Usb, false, 2400)), "SH0013;", "ok"},
      {"filter index 9 four digits", {}, TAMRIX_OP(set_filter_bw_hz(CatMode::Usb, false, 1800)), "SH0009;", "ok"},
      {"read width without NA", {{"MD0", "MD03;"}, {"SH0", "SH0018;"}}, TAMRIX_OP(read_filter_bw_hz()), "MD0;SH0;", "3000"},
  }));
}

TEST(NewcatWire, Ftdx3000) {
  WireBench b;
  auto radio = yaesu_newcat::make_ftdx3000(b.rt.handle(), *b.link, fast_cw());
  b.driver = radio;
  // Frequencies are written with eight digits here, so 7000000 becomes 07000000 and 100000000 is
  // refused. Reading is not tied to that width: the common rows feed this model the nine-digit
  // FB007074000 and still expect 7074000. The rows that expect FA come before the one that selects
  // B through VS1. A CW width of 3000 is beyond the row, so the nearest entry, 2400 at index 16,
  // is used.
  b.run(with(common_rows(), {
      {"eight digits", {}, TAMRIX_OP(set_frequency(14074000)), "FA14074000;", "ok"},
      {"largest frequency", {}, TAMRIX_OP(set_frequency(99999999)), "FA99999999;", "ok"},
      {"frequency too large", {}, TAMRIX_OP(set_frequency(100000000)), "", "E:argument out of range: frequency exceeds the model's Hz field"},
      {"vfo B eight digits", {}, TAMRIX_OP(set_vfo_frequency(Vfo::B, 7000000)), "FB07000000;", "ok"},
      {"VS1 then frequency",
       {{"VS", "VS1;"}, {"FB", "FB07074000;"}},
       [](Transceiver& t) -> Task<std::string> {
         auto v = co_await t.read_vfo();
         co_return show(v) + "/" + show(co_await t.read_frequency());
       },
       "VS;FB;", "B/7074000"},
      {"split FT3", {{"FT", "FT3;"}}, TAMRIX_OP(read_split()), "FT;", "on"},
      {"set split", {}, TAMRIX_OP(set_split(true)), "FT3;", "ok"},
      {"smeter curve 1", {{"SM0", "SM0065;"}}, TAMRIX_OP(read_smeter()), "SM0;", "-97.0000"},
      {"CW 3000 is 2400", {}, TAMRIX_OP(set_filter_bw_hz(CatMode::Cw, false, 3000)), "NA00;SH016;", "ok"},
  }));
}

TEST(NewcatWire, VfoSelectOnAClosedLinkFails) {
  WireBench b;
  auto radio = yaesu_newcat::make_ftdx10(b.rt.handle(), *b.link);
  b.radio.close();
  // The link notices the hang-up on its next read.
  CatResult<void> r;
  // The first sends may still be accepted before the link sees the hang-up, so the call is
  // repeated until it fails, up to 200 times with 5 ms pauses. Without the loop the result would
  // depend on timing.
  for (int i = 0; i < 200; ++i) {
    r = await_on(b.rt.handle(), radio->set_vfo(Vfo::B));
    if (!r.ok()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CatError::closed());
  EXPECT_EQ(await_on(b.rt.handle(), radio->read_frequency()).error(), CatError::closed());
}

// Text is loaded with KM5 and played with KY5, with the configured delay in between. Letters are
// put in upper case, and a ';' is dropped because it would end the command early and leave the
// rest to be read as another one.
TEST(NewcatCw, LoadsTheMemoryWaitsThenPlaysIt) {
  WireBench b;
  auto radio = yaesu_newcat::make_ft991a(b.rt.handle(), *b.link, fast_cw());
  b.driver = radio;
  (void)b.wire();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(show(await_on(b.rt.handle(), radio->send_cw_text("cq; test"))), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_EQ(b.wire(), "KM5CQ TEST;KY5;");

  // ';', a raw 0xFD byte, a two-byte 'é' and control characters go; 50 characters stay.
  std::string text = "a;b\xFD" "c\xC3\xA9" "d\n\x7F";
  // Four letters survive the filter, so 46 of the 60 x fill the limit of 50. The cut comes after
  // filtering: cutting the raw bytes first would leave just 40 of them, since ten bytes come
  // before the x run.
  text += std::string(60, 'x');
  EXPECT_EQ(show(await_on(b.rt.handle(), radio->send_cw_text(text))), "ok");
  EXPECT_EQ(b.wire(), "KM5ABCD" + std::string(46, 'X') + ";KY5;");

  // When filtering leaves nothing, neither KM5 nor KY5 is sent, so an old message in the memory is
  // not played. The call still succeeds.
  EXPECT_EQ(show(await_on(b.rt.handle(), radio->send_cw_text(";;\n\t\x01"))), "ok");
  EXPECT_EQ(b.wire(), "");
}

TEST(NewcatEvents, UnsolicitedFrequencyReportsBecomeEvents) {
  WireBench b;
  auto radio = yaesu_newcat::make_ftdx10(b.rt.handle(), *b.link);
  auto events = radio->subscribe();
  // The first three frames must yield no event: FAX has no number, F is too short and IF is
  // another report. The first event received is therefore 14074000. FA and FB reports both become
  // Frequency events, which do not say which VFO they came from.
  b.radio.write("FAX;F;IF001;FA014074000;FB007000000;");
  auto first = events.recv_for(2s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (CatEvent{CatEvent::Frequency{14074000}}));
  auto second = events.recv_for(2s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (CatEvent{CatEvent::Frequency{7000000}}));
}

TEST(NewcatEvents, AFloodOfFramesStillLetsTheLastReportThrough) {
  log::CaptureSink logs("tamrix_cat::radios=warn");
  WireBench b;
  // Keep the listener busy elsewhere: flood more frames at once than the link's broadcast holds.
  auto radio = yaesu_newcat::make_ftdx3000(b.rt.handle(), *b.link);
  auto events = radio->subscribe();
  std::string flood;
  for (int i = 0; i < 400; ++i) flood += "IF" + std::to_string(i) + ";";
  // The wanted report comes last, so it arrives only if the listener carries on after falling
  // behind. Frames lost to lag are acceptable; a listener that stops is not.
  flood += "FA07074000;";
  b.radio.write(flood);
  bool got = false;
  // At most 20 waits of 200 ms, about 4 s. A wait that times out or brings a different event just
  // uses up one turn.
  for (int i = 0; i < 20 && !got; ++i) {
    auto e = events.recv_for(200ms);
    const auto* f = e.ok() ? std::get_if<CatEvent::Frequency>(&e->value) : nullptr;
    got = f != nullptr && f->hz == 7074000;
  }
  EXPECT_TRUE(got);
  // Lag depends on timing, so no warning at all is also accepted. rfind with position 0 tests for
  // a prefix; a warning of another kind fails the test.
  for (const auto& e : logs.entries()) EXPECT_EQ(e.message.rfind("FTDX3000 event listener lagged ", 0), 0u) << e.message;
}

TEST(NewcatCharts, OfferedLists) {
  using V = std::vector<std::uint32_t>;
  WireBench b;
  auto ft991a = yaesu_newcat::make_ft991a(b.rt.handle(), *b.link);
  auto ftdx3000 = yaesu_newcat::make_ftdx3000(b.rt.handle(), *b.link);
  // Lists depend on model as well as mode: data offers 3000 Hz here but ends at 2400 on the other
  // model. CW-R keeps the CW list even with the data flag set.
  EXPECT_EQ(ft991a->filter_bw_table(CatMode::Lsb, true), (V{300, 500, 1200, 2400, 3000}));
  EXPECT_EQ(ftdx3000->filter_bw_table(CatMode::Lsb, true), (V{300, 500, 1200, 2400}));
  EXPECT_EQ(ft991a->filter_bw_table(CatMode::Usb, false), (V{1800, 2100, 2400, 2700, 3000, 3200}));
  EXPECT_EQ(ft991a->filter_bw_table(CatMode::CwR, true), (V{50, 100, 250, 500, 1200, 2400}));
  // These modes have no width row and so offer nothing, in line with set_filter_bw_hz refusing AM.
  for (CatMode m : {CatMode(CatMode::Am), CatMode(CatMode::Fm), CatMode::other('6')}) {
    EXPECT_TRUE(ft991a->filter_bw_table(m, false).empty());
  }
  // Every offered width selects an entry of its row exactly.
  for (const NewcatFilterChart* chart : {&newcat_charts::ft991a, &newcat_charts::ftdx10, &newcat_charts::ftdx3000}) {
    for (const NewcatWidthRow* row : {&chart->ssb, &chart->cw, &chart->data}) {
      // nearest_newcat_width rounds to a neighbour without an error, as with 3000 to 2400 in CW.
      // An offered width with no entry of its own would therefore quietly set a different filter
      // from the one chosen, and this loop catches that when a chart is edited.
      for (std::uint32_t w : row->offered) {
        auto c = nearest_newcat_width(*row, w);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->entry.width_hz, w);
      }
    }
  }
}

}  // namespace
}  // namespace tamrix::cat
