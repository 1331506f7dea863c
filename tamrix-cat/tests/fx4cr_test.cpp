/*
 * Checks the FX-4CR driver by the exact text it exchanges with a scripted radio, for both the
 * stock and the custom v2 firmware. One parameterized test builds the driver on a wire bench and
 * runs a table of operations, comparing the bytes sent and the result of each. A separate test
 * confirms that unrequested frequency frames do not become events.
 */
#include <gtest/gtest.h>

#include "tamrix/cat/radios/fx4cr.hpp"
#include "wire_table.hpp"

namespace tamrix::cat {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The parameter is the firmware choice: true for custom v2. Both run the same table, so a row that
// holds for one firmware only would need its own branch.
class Fx4crWire : public ::testing::TestWithParam<bool> {};

TEST_P(Fx4crWire, Operations) {
  const bool v2 = GetParam();
  WireBench b;
  b.driver = Fx4cr::create(b.rt.handle(), *b.link, v2);
  // Creating the driver sends nothing. This has to be checked before the table runs, as its
  // operations put text on the wire.
  EXPECT_EQ(b.wire(), "");
  EXPECT_EQ(b.driver->model_info().name, v2 ? "FX-4CR (custom v2)" : "FX-4CR (stock)");
  // Compares addresses: the driver must hand out the shared model constant itself, not a copy with
  // equal contents.
  EXPECT_EQ(&b.driver->model_info(), v2 ? &models::fx4cr_v2 : &models::fx4cr_stock);
  // Each row holds a name, the scripted answers keyed by query, the operation, the text expected
  // on the wire and the expected result. An empty wire text means the call was refused before
  // sending, as with 100000000000, which has 12 digits for an 11-digit field. Split means FR and
  // FT differ, so with reception on B, split on sends FT0 and split off sends FT1. Levels scale
  // per command: AG 128 of 255 reads 0.5020, RG 050 of 100 reads 0.5, and squelch 0.5 gives 127.5,
  // sent as 128. Transmit power 0 is sent as 005, the lowest setting.
  b.run({
      {"frequency on B", {{"FR", "FR1;"}, {"FB", "FB00014074000;"}}, TAMRIX_OP(read_frequency()), "FR;FB;", "14074000"},
      {"frequency on A", {{"FR", "FR0;"}, {"FA", "FA00007074000;"}}, TAMRIX_OP(read_frequency()), "FR;FA;", "7074000"},
      {"set frequency on B", {{"FR", "FR1;"}}, TAMRIX_OP(set_frequency(14074000)), "FR;FB00014074000;", "ok"},
      {"FR2 is A", {{"FR", "FR2;"}}, TAMRIX_OP(set_frequency(14074000)), "FR;FA00014074000;", "ok"},
      {"FR without digit is A", {{"FR", "FR;"}}, TAMRIX_OP(set_frequency(14074000)), "FR;FA00014074000;", "ok"},
      {"frequency too large", {}, TAMRIX_OP(set_frequency(100000000000ull)), "", "E:argument out of range: frequency exceeds 11-digit field"},
      {"mode 9 is other", {{"MD", "MD9;"}}, TAMRIX_OP(read_mode()), "MD;", "Other(9)"},
      {"mode 6 is other", {{"MD", "MD6;"}}, TAMRIX_OP(read_mode()), "MD;", "Other(6)"},
      {"mode USB", {{"MD", "MD2;"}}, TAMRIX_OP(read_mode()), "MD;", "Usb"},
      {"mode CW-R", {{"MD", "MD7;"}}, TAMRIX_OP(read_mode()), "MD;", "CwR"},
      {"mode short", {{"MD", "MD;"}}, TAMRIX_OP(read_mode()), "MD;", "E:malformed frame: fx4cr: MD payload not 1 byte"},
      {"set mode ignores data", {}, TAMRIX_OP(set_mode(CatMode::Usb, true)), "MD2;", "ok"},
      {"set mode other", {}, TAMRIX_OP(set_mode(CatMode::other('6'), false)), "MD6;", "ok"},
      {"vfo B", {{"FR", "FR1;"}}, TAMRIX_OP(read_vfo()), "FR;", "B"},
      {"vfo FR2", {{"FR", "FR2;"}}, TAMRIX_OP(read_vfo()), "FR;", "A"},
      {"select B", {}, TAMRIX_OP(set_vfo(Vfo::B)), "FR1;FT1;", "ok"},
      {"split FR0 FT1", {{"FR", "FR0;"}, {"FT", "FT1;"}}, TAMRIX_OP(read_split()), "FR;FT;", "on"},
      {"split FR1 FT1", {{"FR", "FR1;"}, {"FT", "FT1;"}}, TAMRIX_OP(read_split()), "FR;FT;", "off"},
      {"split both short", {{"FR", "FR;"}, {"FT", "FT;"}}, TAMRIX_OP(read_split()), "FR;FT;", "off"},
      {"split one short", {{"FR", "FR;"}, {"FT", "FT1;"}}, TAMRIX_OP(read_split()), "FR;FT;", "on"},
      {"split on, rx A", {{"FR", "FR0;"}}, TAMRIX_OP(set_split(true)), "FR;FT1;", "ok"},
      {"split off, rx A", {{"FR", "FR0;"}}, TAMRIX_OP(set_split(false)), "FR;FT0;", "ok"},
      {"split on, rx B", {{"FR", "FR1;"}}, TAMRIX_OP(set_split(true)), "FR;FT0;", "ok"},
      {"split off, rx B", {{"FR", "FR1;"}}, TAMRIX_OP(set_split(false)), "FR;FT1;", "ok"},
      {"vfo frequency", {}, TAMRIX_OP(set_vfo_frequency(Vfo::B, 7074000)), "FB00007074000;", "ok"},
      {"vfo frequency too large", {}, TAMRIX_OP(set_vfo_frequency(Vfo::A, 100000000000ull)), "", "E:argument out of range: frequency exceeds 11-digit field"},
      {"read vfo frequency", {{"FA", "FA00014074000;"}}, TAMRIX_OP(read_vfo_frequency(Vfo::A)), "FA;", "14074000"},
      {"transmit", {}, TAMRIX_OP(set_ptt(true)), "TX0;", "ok"},
      {"receive", {}, TAMRIX_OP(set_ptt(false)), "RX;", "ok"},
      {"meter 15", {{"SM0", "SM0015;"}}, TAMRIX_OP(read_meter(CatMeter::Signal)), "SM0;", "0.5000"},
      {"meter 45", {{"SM0", "SM0045;"}}, TAMRIX_OP(read_meter(CatMeter::Signal)), "SM0;", "1.0000"},
      {"power meter refused", {}, TAMRIX_OP(read_meter(CatMeter::Power)), "", "E:operation not supported by this radio: read_meter (this kind)"},
      {"smeter 15", {{"SM0", "SM0015;"}}, TAMRIX_OP(read_smeter()), "SM0;", "-55.8571"},
      {"smeter 45", {{"SM0", "SM0045;"}}, TAMRIX_OP(read_smeter()), "SM0;", "-13.0000"},
      {"AF", {{"AG0", "AG0128;"}}, TAMRIX_OP(read_level(CatLevel::AfGain)), "AG0;", "0.5020"},
      {"RF", {{"RG", "RG050;"}}, TAMRIX_OP(read_level(CatLevel::RfGain)), "RG;", "0.5000"},
      {"squelch", {{"SQ0", "SQ0255;"}}, TAMRIX_OP(read_level(CatLevel::Squelch)), "SQ0;", "1.0000"},
      {"power", {{"PC", "PC050;"}}, TAMRIX_OP(read_level(CatLevel::TxPower)), "PC;", "0.5000"},
      {"monitor refused", {}, TAMRIX_OP(read_level(CatLevel::Monitor)), "", "E:operation not supported by this radio: read_level (monitor)"},
      {"set power 0", {}, TAMRIX_OP(set_level(CatLevel::TxPower, 0.0f)), "PC005;", "ok"},
      {"set power 1", {}, TAMRIX_OP(set_level(CatLevel::TxPower, 1.0f)), "PC100;", "ok"},
      {"set AF 1", {}, TAMRIX_OP(set_level(CatLevel::AfGain, 1.0f)), "AG0255;", "ok"},
      {"set RF half", {}, TAMRIX_OP(set_level(CatLevel::RfGain, 0.5f)), "RG050;", "ok"},
      {"set squelch half rounds up", {}, TAMRIX_OP(set_level(CatLevel::Squelch, 0.5f)), "SQ0128;", "ok"},
      {"set monitor refused", {}, TAMRIX_OP(set_level(CatLevel::Monitor, 0.5f)), "", "E:operation not supported by this radio: set_level (monitor)"},
      {"kept default ptt", {}, TAMRIX_OP(read_ptt()), "", "E:operation not supported by this radio: read_ptt"},
      {"kept default cw", {}, TAMRIX_OP(send_cw_text("CQ")), "", "E:operation not supported by this radio: send_cw_text"},
      {"kept default swap", {}, TAMRIX_OP(vfo_swap()), "", "E:operation not supported by this radio: vfo_swap"},
      {"kept default width", {}, TAMRIX_OP(read_filter_bw_hz()), "", "E:operation not supported by this radio: read_filter_bw_hz"},
  });
  // An empty table agrees with the last row, where reading the filter width is refused.
  EXPECT_TRUE(b.driver->filter_bw_table(CatMode::Usb, false).empty());
}

// The lambda turns the parameter into the test name's suffix, so a failure shows which firmware it
// belongs to. GoogleTest needs these suffixes to be unique and free of spaces or punctuation,
// which rules out the model names.
INSTANTIATE_TEST_SUITE_P(BothFirmwares, Fx4crWire, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CustomV2" : "Stock"; });

TEST(Fx4cr, SubscribersReceiveNothing) {
  WireBench b;
  auto radio = Fx4cr::create(b.rt.handle(), *b.link, false);
  // Subscribed before the radio writes, so an event caused by these frames could not be missed.
  auto events = radio->subscribe();
  // Two well-formed frequency reports that no query asked for, one for each VFO.
  b.radio.write("FA00014074000;FB00007074000;");
  (void)b.wire();
  // The wait is bounded because the expected outcome is silence; a longer limit would only slow
  // the test.
  auto e = events.recv_for(100ms);
  ASSERT_FALSE(e.ok());
  // Timeout, not Closed: the event channel is still open while the driver lives, it just carries
  // nothing.
  EXPECT_EQ(e.error().kind, runtime::BroadcastError::Timeout);
}

}  // namespace
}  // namespace tamrix::cat
