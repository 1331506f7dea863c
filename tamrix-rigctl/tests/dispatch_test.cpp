/*
 * Drives the rigctl command dispatcher one text line at a time and compares the reply, the
 * commands handed over for the radio and later queries with what is expected. DispatchRig joins
 * the three: ask() answers a line, sent() yields the commands gathered since it was last called,
 * and snapshot holds the state that queries read and radio reports change. Tests of setters,
 * queries, levels, functions and Morse come first; the last group reads the capability text back
 * and checks it against the server's tables in both directions. Order matters within a test, since
 * settings stay in its rig.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "rig_fixture.hpp"

namespace tamrix::rigctl {
namespace {

namespace cmd = types::cmd;
using types::Mode;
using types::RadioCommand;
using testing::DispatchRig;

// One input line with its exact reply and the full command list. An empty list is a check too:
// nothing may be handed over, whether the line was refused or simply needs no radio command, as
// with "N 1000" or "V currVFO".
struct SetterCase {
  std::string line;
  std::string reply;
  std::vector<RadioCommand> commands;
};

// The command order is part of the contract: a mode change sends the receive mode, the transmit
// mode, then both filters, so the filter lands after the mode it belongs to. Refused lines must
// send nothing at all, not even the part that could be parsed; "\\set_split_freq_mode 7005000"
// without a mode leaves VFO B untouched.
TEST(RigctlSetters, HandOverTheseCommandsInOrder) {
  // Voice passbands start 100 Hz from zero: USB 2400 becomes 100 to 2500, and LSB 1800 mirrors
  // that as -1900 to -100. CW and AM are centred, so 500 becomes -250 to 250. PKTLSB is centred on
  // -1500, so 2000 becomes -2500 to -500. A negative frequency is clamped to 0 rather than
  // refused, and T accepts 0 to 3, where each value above 0 keys the transmitter.
  const std::vector<SetterCase> cases = {
      {"F 7074000", "RPRT 0\n", {cmd::SetRxFrequency{0, 7074000}}},
      {"F VFOB 7100000", "RPRT 0\n", {cmd::SetVfoBFrequency{7100000}}},
      {"F Main 3500000", "RPRT 0\n", {cmd::SetVfoAFrequency{3500000}}},
      {"F 14.074e6", "RPRT 0\n", {cmd::SetRxFrequency{0, 14074000}}},
      {"F -5", "RPRT 0\n", {cmd::SetRxFrequency{0, 0}}},
      {"F", "RPRT -1\n", {}},
      {"F abc", "RPRT -1\n", {}},
      {"M USB 2400", "RPRT 0\n",
       {cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}, cmd::SetRxFilterCustom{0, 100, 2500},
        cmd::SetTxFilter{100, 2500}}},
      {"M LSB 1800", "RPRT 0\n",
       {cmd::SetRxMode{0, Mode::LSB}, cmd::SetTxMode{Mode::LSB}, cmd::SetRxFilterCustom{0, -1900, -100},
        cmd::SetTxFilter{-1900, -100}}},
      {"M CW 500", "RPRT 0\n",
       {cmd::SetRxMode{0, Mode::CWU}, cmd::SetTxMode{Mode::CWU}, cmd::SetRxFilterCustom{0, -250, 250},
        cmd::SetTxFilter{-250, 250}}},
      // Hamlib's normal passband (0, or none given) is the first filter dump_state lists.
      {"M USB", "RPRT 0\n",
       {cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}, cmd::SetRxFilterCustom{0, 100, 2800},
        cmd::SetTxFilter{100, 2800}}},
      {"M USB x", "RPRT 0\n",
       {cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}, cmd::SetRxFilterCustom{0, 100, 2800},
        cmd::SetTxFilter{100, 2800}}},
      {"M USB 0", "RPRT 0\n",
       {cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}, cmd::SetRxFilterCustom{0, 100, 2800},
        cmd::SetTxFilter{100, 2800}}},
      // No change: the filter the radio has (the initial 150..2850), sent again after the mode.
      {"M USB -1", "RPRT 0\n",
       {cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}, cmd::SetRxFilterCustom{0, 150, 2850},
        cmd::SetTxFilter{150, 2850}}},
      // Digital passbands sit on the click-tune offset (1500 Hz), as the window's presets do.
      {"M VFOA PKTUSB 3000", "RPRT 0\n",
       {cmd::SetRxMode{0, Mode::DIGU}, cmd::SetTxMode{Mode::DIGU}, cmd::SetRxFilterCustom{0, 0, 3000},
        cmd::SetTxFilter{0, 3000}}},
      {"M PKTLSB 2000", "RPRT 0\n",
       {cmd::SetRxMode{0, Mode::DIGL}, cmd::SetTxMode{Mode::DIGL}, cmd::SetRxFilterCustom{0, -2500, -500},
        cmd::SetTxFilter{-2500, -500}}},
      {"M AM 6000", "RPRT 0\n",
       {cmd::SetRxMode{0, Mode::AM}, cmd::SetTxMode{Mode::AM}, cmd::SetRxFilterCustom{0, -3000, 3000},
        cmd::SetTxFilter{-3000, 3000}}},
      {"M usb", "RPRT -1\n", {}},
      {"M", "RPRT -1\n", {}},
      {"V VFOB", "RPRT 0\n", {cmd::SetActiveVfo{types::Vfo::B}}},
      {"V Main", "RPRT 0\n", {cmd::SetActiveVfo{types::Vfo::A}}},
      {"V currVFO", "RPRT 0\n", {}},
      {"V VFOC", "RPRT -1\n", {}},
      {"S 1 VFOB", "RPRT 0\n", {cmd::ToggleSplit{true}}},
      {"S 2", "RPRT -1\n", {}},
      {"I 7200000", "RPRT 0\n", {cmd::SetVfoBFrequency{7200000}}},
      {"X CW", "RPRT 0\n", {cmd::SetTxMode{Mode::CWU}}},
      {"\\set_split_freq_mode 7005000 CW 500", "RPRT 0\n",
       {cmd::SetVfoBFrequency{7005000}, cmd::SetTxMode{Mode::CWU}, cmd::SetTxFilter{-250, 250}}},
      {"\\set_split_freq_mode 7005000", "RPRT -1\n", {}},
      {"T 1", "RPRT 0\n", {cmd::SetPtt{true}}},
      {"T 3", "RPRT 0\n", {cmd::SetPtt{true}}},
      {"T 0", "RPRT 0\n", {cmd::SetPtt{false}}},
      {"T 4", "RPRT -1\n", {}},
      {"T on", "RPRT -1\n", {}},
      {"J 0", "RPRT 0\n", {cmd::SetRit{false, 0}}},
      {"J -50", "RPRT 0\n", {cmd::SetRit{true, -50}}},
      {"Z 120", "RPRT 0\n", {cmd::SetXit{true, 120}}},
      {"J 1.5", "RPRT -1\n", {}},
      {"\\set_dual_watch 1", "RPRT 0\n", {cmd::SetDualWatch{true}}},
      {"\\set_reverse 1", "RPRT 0\n", {cmd::VfoReverse{true}}},
      {"N 1000", "RPRT 0\n", {}},
      {"N -1", "RPRT -1\n", {}},
      {"\\set_trn OFF", "RPRT 0\n", {}},
      {"\\set_trn", "RPRT 0\n", {}},
      {"\\set_trn ON", "RPRT -11\n", {}},
      {"G CPY", "RPRT 0\n", {cmd::VfoEqualize{}}},
      {"G XCHG", "RPRT 0\n", {cmd::VfoSwap{}}},
      {"G TOGGLE", "RPRT 0\n", {cmd::SetActiveVfo{types::Vfo::B}}},
      {"G TUNE", "RPRT 0\n", {}},
      {"G FOO", "RPRT -1\n", {}},
      {"\\stop_morse", "RPRT 0\n", {cmd::AbortCwMacro{}, cmd::SetCwKey{false}}},
      {"b", "RPRT 0\n", {}},
      {"b CQ DE TEST", "RPRT 0\n", {cmd::SendCwText{"CQ DE TEST"}}},
      {"\\set_powerstat 0", "RPRT 0\n", {}},
      {"\\password secret", "RPRT 0\n", {}},
      {"k", "RPRT -11\n", {}},
      {"+\\nonsense", "unknown:\nRPRT -11\n", {}},
  };
  // A fresh rig for each line keeps one case's mode, filter or VFO from changing the next; "M USB
  // -1" and "G TOGGLE" both depend on the starting state.
  for (const SetterCase& c : cases) {
    DispatchRig rig;
    EXPECT_EQ(rig.ask(c.line), c.reply) << c.line;
    EXPECT_EQ(rig.sent(), c.commands) << c.line;
  }
}

// No radio report is fed in here, so each answer read back can only come from what the dispatcher
// itself stored when it accepted the setting.
TEST(RigctlSetters, SnapshotFollowsWithoutWaitingForTheRadio) {
  DispatchRig rig;
  rig.ask("F 7074000");
  EXPECT_EQ(rig.ask("f"), "7074000\n");
  rig.ask("F VFOB 7100000");
  EXPECT_EQ(rig.ask("f VFOB"), "7100000\n");
  // Setting VFO B by name must not move the active VFO, which is still A.
  EXPECT_EQ(rig.ask("f"), "7074000\n");

  rig.ask("M USB 2400");
  EXPECT_EQ(rig.ask("m"), "USB\n2400\n");
  EXPECT_EQ(rig.snapshot->read().filter_low_hz, 100);
  // Without a width the mode's normal passband applies, 500 Hz for CW, and the 2400 set for USB
  // does not carry over.
  rig.ask("M CW");
  EXPECT_EQ(rig.ask("m"), "CW\n500\n");
  EXPECT_EQ(rig.ask("x"), "USB\n2700\n");  // the transmit mode stays

  // The new VFO reads back at once: its frequency, the mode and split as they were.
  EXPECT_EQ(rig.ask("V VFOB"), "RPRT 0\n");
  EXPECT_EQ(rig.ask("v"), "VFOB\n");
  EXPECT_EQ(rig.ask("f"), "7100000\n");
  EXPECT_EQ(rig.ask("m"), "CW\n500\n");
  // An F without a VFO name goes to the active one, now B, so A must still hold 7074000
  // afterwards.
  rig.ask("F 7110000");
  EXPECT_EQ(rig.ask("f VFOB"), "7110000\n");
  EXPECT_EQ(rig.ask("f VFOA"), "7074000\n");
  rig.ask("V VFOA");
  EXPECT_EQ(rig.ask("f"), "7074000\n");

  rig.ask("S 1 VFOB");
  EXPECT_EQ(rig.ask("s"), "1\nVFOB\n");
  rig.ask("T 1");
  EXPECT_EQ(rig.ask(";t"), "get_ptt:;PTT: 1;RPRT 0\n");
  rig.ask("J -50");
  EXPECT_EQ(rig.ask("j"), "-50\n");

  // Up and down move to a multiple of the step instead of adding it. From 14074500 with a step of
  // 1000, up gives 14075000; from 14074000, already a multiple, down gives a full step to
  // 14073000.
  rig.ask("N 1000");
  rig.ask("F 14074500");
  rig.ask("G UP");
  EXPECT_EQ(rig.ask("f"), "14075000\n");
  rig.ask("F 14074000");
  rig.ask("G DOWN");
  EXPECT_EQ(rig.ask("f"), "14073000\n");
  // A step of 0 is accepted and acts as 1 Hz, so up still moves the frequency, from 14073000 to
  // 14073001.
  rig.ask("N 0");
  rig.ask("G UP");
  EXPECT_EQ(rig.ask("f"), "14073001\n");
  rig.sent();
}

// A radio that cannot receive on VFO B: selecting B is refused with nothing handed over, and the
// frequency set next is the one the radio listens on. Selecting A, and naming B's frequency, stay.
TEST(RigctlSetters, ARadioThatCannotSelectVfoBRefusesIt) {
  DispatchRig rig;
  rig.snapshot->write([](RigctlSnapshot& s) { s.selects_vfo_b = false; });
  // handed_over counts commands only, which is enough to tell a refusal, 0, from a setting passed
  // on, 1. "V currVFO" is the case where success also hands over nothing.
  struct Case {
    const char* line;
    const char* reply;
    std::size_t handed_over;
  };
  // All lines share one rig, so the refusals must leave A active for those that follow. G TOGGLE
  // is refused because from A it would select B. The last line puts 7100000 into VFO B, which is
  // read back after the loop.
  for (const Case& c : {Case{"V VFOB", "RPRT -11\n", 0}, Case{"V Sub", "RPRT -11\n", 0},
                        Case{"+V VFOB", "set_vfo:\nRPRT -11\n", 0}, Case{"G TOGGLE", "RPRT -11\n", 0},
                        Case{"V VFOA", "RPRT 0\n", 1}, Case{"V currVFO", "RPRT 0\n", 0},
                        Case{"F VFOB 7100000", "RPRT 0\n", 1}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rig.ask(c.line), c.reply);
    EXPECT_EQ(rig.sent().size(), c.handed_over);
  }
  EXPECT_EQ(rig.ask("v"), "VFOA\n");
  // Lands on VFO A, because no refused selection has moved the active VFO; B keeps the 7100000
  // from the loop.
  rig.ask("F 7010000");
  EXPECT_EQ(rig.ask("f VFOA"), "7010000\n");
  EXPECT_EQ(rig.ask("f VFOB"), "7100000\n");
}

// Two settings back to back: the radio's reports of the first, which come after the second has
// been answered (one change may come in more than one event), are not read back; its report of
// the second, and what it reports of its own a while later (the operator), are.
TEST(RigctlSetters, AnEchoOfAnOvertakenSettingIsNotReadBack) {
  // A radio report as the window passes it on: the fields it carries, and how it lands.
  struct Report {
    // The mask tells settle_report which settings to compare, and land writes the reported values.
    // The two must agree: a setting that land changes without its bit in the mask is not compared,
    // so its echo would be read back.
    unsigned fields;
    std::function<void(RigctlSnapshot&)> land;
  };
  const auto tuned = [](std::uint64_t hz) {
    return Report{kReportsRxFrequency, [hz](RigctlSnapshot& s) { on_rx_frequency(s, hz); }};
  };
  // Carries both frequencies and selects A, as one report of the whole VFO state. It goes through
  // on_active_vfo last so that frequency_hz is derived from the values just written.
  const auto vfos = [](std::uint64_t a, std::uint64_t b) {
    return Report{kReportsVfos, [a, b](RigctlSnapshot& s) {
                    s.vfo_a_hz = a;
                    s.vfo_b_hz = b;
                    on_active_vfo(s, 0);
                  }};
  };
  const auto ptt = [](bool on) { return Report{kReportsPtt, [on](RigctlSnapshot& s) { s.ptt = on; }}; };
  const auto split = [](bool on) { return Report{kReportsVfos, [on](RigctlSnapshot& s) { s.split = on; }}; };
  const auto vfo = [](std::uint8_t v) { return Report{kReportsVfos, [v](RigctlSnapshot& s) { on_active_vfo(s, v); }}; };
  // A mode report brings filter edges along, so putting an echoed mode back has to restore the
  // edges as well. The USB case checks this: after M PKTUSB 3000, the echo of USB with 100 to 2500
  // must leave both the mode and the width of 3000.
  const auto mode = [](Mode m, std::int32_t low, std::int32_t high) {
    return Report{kReportsMode, [=](RigctlSnapshot& s) {
                    s.rx_mode = s.tx_mode = m;
                    on_rx_filter(s, low, high);
                  }};
  };
  const auto filter = [](std::int32_t low, std::int32_t high) {
    return Report{kReportsFilter, [=](RigctlSnapshot& s) { on_rx_filter(s, low, high); }};
  };
  struct Case {
    // Both settings are sent before the radio reports anything. From then on the query must answer
    // latest, through the reports of the first and of the second setting, until own arrives and
    // own_read takes over.
    std::vector<std::string> settings;
    std::string query;
    std::vector<Report> first, second;  // what the radio reports of each setting
    Report own;
    std::string latest, own_read;
  };
  // In the first case 14074000 arrives after 14074010 was set, so it counts as overtaken and the
  // answer stays 14074010. 14080000 was never set by the client and stands at once. The PTT, split
  // and VFO cases are stricter: their own report repeats the value of the first setting, yet it
  // must stand, because the radio has by then reported the second one.
  const std::vector<Case> cases = {
      {{"F 14074000", "F 14074010"}, "f", {tuned(14074000), vfos(14074000, 7074000)},
       {tuned(14074010), vfos(14074010, 7074000)}, tuned(14080000), "14074010\n", "14080000\n"},
      {{"I 14075500", "I 14075490"}, "i", {vfos(7074000, 14075500)}, {vfos(7074000, 14075490)},
       vfos(7074000, 14000000), "14075490\n", "14000000\n"},
      {{"T 1", "T 0"}, "t", {ptt(true)}, {ptt(false)}, ptt(true), "0\n", "1\n"},
      {{"S 1 VFOB", "S 0 VFOA"}, "s", {split(true)}, {split(false)}, split(true), "0\nVFOA\n", "1\nVFOB\n"},
      {{"M USB 2400", "M PKTUSB 3000"}, "m", {mode(Mode::USB, 100, 2500), filter(100, 2500)},
       {mode(Mode::DIGU, 0, 3000), filter(0, 3000)}, filter(0, 2700), "PKTUSB\n3000\n", "PKTUSB\n2700\n"},
      {{"V VFOB", "V VFOA"}, "v", {vfo(1)}, {vfo(0)}, vfo(1), "VFOA\n", "VFOB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.back());
    DispatchRig rig;
    for (const std::string& line : c.settings) EXPECT_EQ(rig.ask(line), "RPRT 0\n");
    EXPECT_EQ(rig.ask(c.query), c.latest);
    // One change may come in more than one event, and an event more than once.
    for (int twice = 0; twice < 2; ++twice) {
      // The query is repeated after each single report, not once at the end, so a brief return to
      // the older value is caught too.
      for (const Report& r : c.first) {
        rig.snapshot->report(r.fields, r.land);
        EXPECT_EQ(rig.ask(c.query), c.latest);
      }
    }
    for (const Report& r : c.second) {
      rig.snapshot->report(r.fields, r.land);
      EXPECT_EQ(rig.ask(c.query), c.latest);
    }
    // What the radio reports of its own afterwards stands at once, and nothing held comes back.
    rig.snapshot->report(c.own.fields, c.own.land);
    EXPECT_EQ(rig.ask(c.query), c.own_read);
    // The write changes only a meter reading, but its time is two seconds on, when a value held
    // back would come due. The answer must stay own_read, which shows that the echoes held earlier
    // were dropped and not merely delayed.
    rig.snapshot->write([](RigctlSnapshot& s) { s.signal_dbm = -90.0; },
                        std::chrono::steady_clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(rig.ask(c.query), c.own_read);
  }
  // A frequency the radio clamps is reported as the radio has it.
  DispatchRig rig;
  // The request is 2^32 + 100 and the radio reports 2^32 - 1. The client never set that value, so
  // it cannot be taken for an echo and is read back at once.
  EXPECT_EQ(rig.ask("F 4294967396"), "RPRT 0\n");
  rig.snapshot->report(kReportsRxFrequency, [](RigctlSnapshot& s) { on_rx_frequency(s, 4294967295); });
  EXPECT_EQ(rig.ask("f"), "4294967295\n");

  // A radio that refuses a setting reports what it kept: held back while it looks like an
  // echo, it stands once the setting it seemed to echo is old (a meter reading lets it).
  DispatchRig refused;
  // The level itself is beside the point. A client setting records the frequency as it stands, so
  // the starting 7074000 becomes an earlier entry that the 60000000 below overtakes. That is what
  // makes the radio's later report of 7074000 look like an echo.
  EXPECT_EQ(refused.ask("L RFPOWER 0.5"), "RPRT 0\n");
  EXPECT_EQ(refused.ask("F 60000000"), "RPRT 0\n");
  refused.snapshot->report(kReportsRxFrequency, [](RigctlSnapshot& s) { on_rx_frequency(s, 7074000); });
  EXPECT_EQ(refused.ask("f"), "60000000\n");
  // Two seconds on, the held 7074000 is due and replaces the refused 60000000, although this write
  // touches only the signal reading.
  refused.snapshot->write([](RigctlSnapshot& s) { s.signal_dbm = -90.0; },
                          std::chrono::steady_clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(refused.ask("f"), "7074000\n");
}

// A radio lost while its echo of an overtaken T 1 was held back: unkeyed it stays, however long
// after the loss the snapshot next changes.
TEST(RigctlSetters, ALostRadioIsNotKeyedAgainByAReportHeldBack) {
  DispatchRig rig;
  EXPECT_EQ(rig.ask("T 1"), "RPRT 0\n");
  EXPECT_EQ(rig.ask("T 0"), "RPRT 0\n");
  // Matches the overtaken T 1, so it is held back and the next query still answers 0. The held
  // value is the danger in this test: it would key the snapshot again once due.
  rig.snapshot->report(kReportsPtt, [](RigctlSnapshot& s) { s.ptt = true; });
  EXPECT_EQ(rig.ask("t"), "0\n");
  rig.snapshot->radio_lost([](RigctlSnapshot& s) { s.ptt = false; });
  // The same late write that lets a held report in for the refused radio above. Here it must
  // change nothing, so radio_lost has to discard what was held as well as clear ptt.
  rig.snapshot->write([](RigctlSnapshot& s) { s.signal_dbm = -90.0; },
                      std::chrono::steady_clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(rig.ask("t"), "0\n");
}

TEST(RigctlSetters, PassbandNoChangeKeepsTheRadiosFilter) {
  DispatchRig rig;
  // Centred on the 1500 Hz offset, 2000 wide gives 500 to 2500, the edges that the next two mode
  // changes start from.
  rig.ask("M PKTUSB 2000");
  EXPECT_EQ(rig.ask("m"), "PKTUSB\n2000\n");
  // Empties the gathered commands, so that the comparison below sees those of M USB -1 alone.
  rig.sent();
  // The edges fit USB: kept as they are.
  rig.ask("M USB -1");
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB},
                                                   cmd::SetRxFilterCustom{0, 500, 2500}, cmd::SetTxFilter{500, 2500}}));
  EXPECT_EQ(rig.ask("m"), "USB\n2000\n");
  // They do not fit LSB: the width, placed for it.
  rig.ask("M LSB -1");
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SetRxMode{0, Mode::LSB}, cmd::SetTxMode{Mode::LSB},
                                                   cmd::SetRxFilterCustom{0, -2100, -100}, cmd::SetTxFilter{-2100, -100}}));
  // What the radio reports is what a later get_mode answers.
  rig.snapshot->write([](RigctlSnapshot& s) { on_rx_filter(s, -2500, -300); });
  EXPECT_EQ(rig.ask("m"), "LSB\n2200\n");
  // The click-tune offset the radio reports moves the digital passbands.
  rig.snapshot->write([](RigctlSnapshot& s) { s.click_tune_offset = 1000; });
  // With the offset at 1000, a width of 3000 reaches from -500 to 2500, where the usual 1500 would
  // give 0 to 3000.
  rig.ask("M PKTUSB 3000");
  const std::vector<RadioCommand> sent = rig.sent();
  // An assertion that ends the test, because the line below indexes the list. Entries 0 and 1 are
  // the two modes, and entry 2 is the receive filter.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], RadioCommand(cmd::SetRxFilterCustom{0, -500, 2500}));
}

// G UP reaches the radio as a finished frequency, not as a step, so the rounding to 14075000 is
// done here and the radio needs no knowledge of the step size.
TEST(RigctlSetters, UpAndDownHandTheNewFrequencyOver) {
  DispatchRig rig;
  rig.ask("N 1000");
  rig.ask("F 14074500");
  rig.sent();
  rig.ask("G UP");
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SetRxFrequency{0, 14075000}}));
}

// Two kinds of setter exist. Some report a failed hand-over as -2; others answer 0 regardless.
// Moving a command from one group to the other changes what clients see, so both lists are spelled
// out.
TEST(RigctlSetters, ForwarderGoneAnswersMinusTwoWhereTheTableSaysSo) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"F 7010000", "RPRT -2\n"}, {"M USB 2400", "RPRT -2\n"}, {"X CW", "RPRT -2\n"},   {"T 1", "RPRT -2\n"},
      {"J 10", "RPRT -2\n"},      {"Z 10", "RPRT -2\n"},       {"G CPY", "RPRT -2\n"},  {"G UP", "RPRT -2\n"},
      // A failed hand-over is ignored by these.
      {"V VFOB", "RPRT 0\n"},     {"S 1", "RPRT 0\n"},         {"I 7100000", "RPRT 0\n"}, {"L RF 0.5", "RPRT 0\n"},
      {"U NB 1", "RPRT 0\n"},     {"b CQ", "RPRT 0\n"},
  };
  for (const Case& c : cases) {
    DispatchRig rig;
    rig.close_forwarder();
    EXPECT_EQ(rig.ask(c.line), c.reply) << c.line;
  }
  // One rig now takes both kinds in turn: the failed F leaves the old frequency readable, while S
  // 1 is stored although no command could be handed over.
  DispatchRig rig;
  rig.close_forwarder();
  rig.ask("F 7010000");
  EXPECT_EQ(rig.ask("f"), "7074000\n");  // not stored
  rig.ask("S 1");
  EXPECT_EQ(rig.ask("s"), "1\nVFOB\n");  // stored all the same
}

TEST(RigctlQueries, AnswersFromTheInitialSnapshot) {
  DispatchRig rig;
  // A leading + repeats the command's name and labels the values, ending with RPRT; a leading ;
  // does the same on one line. Some answers, such as that of _, ignore the prefix. Full power
  // counts as 5000 mW, so 0.5 gives 2500, and 7 is clamped to 1 and gives 5000. Numbers that are
  // not finite are refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"f", "7074000\n"},
      {"+f", "get_freq:\nFrequency: 7074000\nRPRT 0\n"},
      {";f", "get_freq:;Frequency: 7074000;RPRT 0\n"},
      {"m", "USB\n2700\n"},
      {"v", "VFOA\n"},
      {"s", "0\nVFOA\n"},
      {"i", "7074000\n"},
      {"t", "0\n"},
      {"x", "USB\n2700\n"},
      {"\\get_split_freq_mode", "7074000\nUSB\n2700\n"},
      {"\\get_vfo_info VFOB", "7074000\nUSB\n2700\n0\n0\n"},
      {"j", "0\n"},
      {"z", "0\n"},
      {"\\get_dual_watch", "0\n"},
      {"\\get_reverse", "0\n"},
      {"n", "100\n"},
      {"\\get_dcd", "1\n"},
      {"_", "Tamrix rigctld server\n"},
      {"+_", "Tamrix rigctld server\n"},
      {"\\get_powerstat", "1\n"},
      {"\\get_lock_mode", "0\nRPRT 0\n"},
      {"a", "OFF\n"},
      {"y", "1\n0\n1\n1\n"},
      {"+\\get_ant VFOA 2", "get_ant:\nAntenna: 2\nOption: 0\nTX Antenna: 1\nRX Antenna: 1\nRPRT 0\n"},
      {"\\chk_vfo", "0\n"},
      {"\\get_separator", "\n\n"},
      {"\\hamlib_version", "Hamlib 4.5 (tamrix-rigctl)\n"},
      {"\\power2mW 0.5", "2500\n"},
      {"2 7", "5000\n"},
      {"\\power2mW", "RPRT -1\n"},
      {"\\mW2power 2500", "0.500000\n"},
      {"\\power2mW nan", "RPRT -1\n"},
      {"\\mW2power inf", "RPRT -1\n"},
      {"4 x", "RPRT -1\n"},
      {"\xF5",
       "VFO=VFOA Freq=7074000 Mode=USB Width=2700 RIT=0 XIT=0 Split=0 SatMode=0\n"
       "VFO=VFOB Freq=7074000 Mode=USB Width=2700 RIT=0 XIT=0 Split=0 SatMode=0\n"
       "Split=0 SatMode=0\nRPRT 0\n"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(rig.ask(line), reply) << line;
  // One rig serves the whole table because queries may neither change its state nor hand anything
  // over; this checks the second half for all of them at once.
  EXPECT_TRUE(rig.sent().empty());
}

// The texts must come back bare: a + or ; in front adds neither the echoed name nor a closing
// RPRT, and the short and long names give the same text.
TEST(RigctlQueries, CapabilityTextsWhateverThePrefix) {
  DispatchRig rig;
  for (std::string_view line : {"1", "\\dump_caps", "+\\dump_caps"}) EXPECT_EQ(rig.ask(line), dump_caps_text()) << line;
  for (std::string_view line : {"\x8F", "\\dump_state", ";\\dump_state"}) EXPECT_EQ(rig.ask(line), dump_state_text()) << line;
}

TEST(RigctlQueries, DcdFollowsSquelchAndSignal) {
  DispatchRig rig;
  rig.ask("L SQL 0.25");
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SetSquelch{25}}));
  // The threshold itself still counts as open: with the squelch at 25, -100 answers 1 and half a
  // dB less answers 0.
  rig.snapshot->write([](RigctlSnapshot& s) { s.signal_dbm = -100.0; });
  EXPECT_EQ(rig.ask("\\get_dcd"), "1\n");
  rig.snapshot->write([](RigctlSnapshot& s) { s.signal_dbm = -100.5; });
  EXPECT_EQ(rig.ask("\\get_dcd"), "0\n");
}

// The query runs on the same rig after the line, so answer shows the stored value after clamping
// and rounding, which need not be the number sent.
struct LevelCase {
  std::string line;
  std::vector<RadioCommand> commands;
  std::string query;
  std::string answer;
};

TEST(RigctlLevels, ConversionsClampsAndStoredValues) {
  // RFPOWER 0.5 is 127.5 of 255, sent as 128, and reads back as 128 / 255 = 0.501961. AGC reads
  // back the number of the mode chosen, not the one given: 6 and 9 both select Medium and answer
  // 5, and 1 selects Fast and answers 2. KEYSPD is held to 5 through 60 and ATT to 0 through 60.
  // Refused lines must leave the starting value readable, such as 18 for KEYSPD.
  const std::vector<LevelCase> cases = {
      {"L RF 0.5", {cmd::SetAgcFixedGain{0, 0.0}}, "l RF", "0.500000\n"},
      {"L RF 2", {cmd::SetAgcFixedGain{0, 30.0}}, "l RF", "1.000000\n"},
      {"L AF 0.25", {cmd::SetVolume{0.25}}, "l AF", "0.250000\n"},
      {"L AF 1.5", {cmd::SetVolume{1.0}}, "l AF", "1.000000\n"},
      {"L AF -1", {cmd::SetVolume{0.0}}, "l AF", "0.000000\n"},
      {"L NR 0.3", {cmd::SetNrStrength{0, 0.3f}}, "l NR", "0.300000\n"},
      {"L NB 0.7", {cmd::SetNbThreshold{0, 0.7}}, "l NB", "0.700000\n"},
      {"L SQL 0.25", {cmd::SetSquelch{25}}, "l SQL", "0.250000\n"},
      {"L ATT -3", {cmd::SetRxAttenuation{0}}, "l ATT", "0\n"},
      {"L ATT 100", {cmd::SetRxAttenuation{60}}, "l ATT", "60\n"},
      {"L AGC 6", {cmd::SetAgc{0, types::AgcMode::Medium}}, "l AGC", "5\n"},
      {"L AGC 4", {cmd::SetAgc{0, types::AgcMode::Fixed}}, "l AGC", "0\n"},
      {"L AGC 1", {cmd::SetAgc{0, types::AgcMode::Fast}}, "l AGC", "2\n"},
      {"L AGC 7", {cmd::SetAgc{0, types::AgcMode::Long}}, "l AGC", "7\n"},
      {"L AGC 9", {cmd::SetAgc{0, types::AgcMode::Medium}}, "l AGC", "5\n"},
      {"L AGC 3", {cmd::SetAgc{0, types::AgcMode::Slow}}, "l AGC", "3\n"},
      {"L COMP 0.8", {cmd::SetCompressorThreshold{0.8}}, "l COMP", "0.800000\n"},
      {"L KEYSPD 3", {cmd::SetKeyerSpeed{5}}, "l KEYSPD", "5\n"},
      {"L KEYSPD 99", {cmd::SetKeyerSpeed{60}}, "l KEYSPD", "60\n"},
      {"L RFPOWER 0.5", {cmd::SetTxDrive{128}}, "l RFPOWER", "0.501961\n"},
      {"L MICGAIN 0.5", {cmd::SetMicGain{15.0}}, "l MICGAIN", "0.500000\n"},
      {"L CWPITCH 50", {cmd::SetCwPitch{100}}, "l CWPITCH", "100\n"},
      {"L CWPITCH 700.4", {cmd::SetCwPitch{700}}, "l CWPITCH", "700\n"},
      {"L VFOA MONITOR_GAIN 0.2", {cmd::SetMonitorVolume{0.2f}}, "l MONITOR_GAIN", "0.200000\n"},
      {"L SWR 1", {}, "l SWR", "0.0\n"},
      {"L FOO 1", {}, "l FOO", "RPRT -1\n"},
      {"L RF", {}, "l", "RPRT -1\n"},
      {"L RF x", {}, "l RF", "1.000000\n"},
      // Not-a-number and infinities reach neither the radio nor the snapshot.
      {"L AF nan", {}, "l AF", "0.000000\n"},
      {"L MICGAIN nan", {}, "l MICGAIN", "0.200000\n"},
      {"L SQL nan", {}, "l SQL", "0.000000\n"},
      {"L SQL NaN", {}, "l SQL", "0.000000\n"},
      {"L RF inf", {}, "l RF", "1.000000\n"},
      {"L NB -inf", {}, "l NB", "0.500000\n"},
      {"L RFPOWER 1e999", {}, "l RFPOWER", "0.000000\n"},
      {"L KEYSPD -nan", {}, "l KEYSPD", "18\n"},
      {"L MONITOR_GAIN infinity", {}, "l MONITOR_GAIN", "0.500000\n"},
  };
  for (const LevelCase& c : cases) {
    DispatchRig rig;
    // Each accepted line in this table hands over one command, so an empty list can double as the
    // mark of a refusal.
    const bool refused = c.commands.empty();
    EXPECT_EQ(rig.ask(c.line), refused ? "RPRT -1\n" : "RPRT 0\n") << c.line;
    EXPECT_EQ(rig.sent(), c.commands) << c.line;
    EXPECT_EQ(rig.ask(c.query), c.answer) << c.line;
  }
}

TEST(RigctlLevels, ReadOnlyMeters) {
  DispatchRig rig;
  struct Case {
    double dbm;
    std::string strength, rawstr;
  };
  // STRENGTH is the reading plus 73, so -73 gives 0 and -100 gives -27, with no clamp seen even at
  // 273. RAWSTR adds 127 and is held to 0 through 255: -100 gives 27, -140 would be -13 and gives
  // 0, and 200 would be 327 and gives 255.
  for (const Case& c : std::vector<Case>{{-73.0, "0\n", "54\n"}, {-140.0, "-67\n", "0\n"}, {-100.0, "-27\n", "27\n"},
                                         {200.0, "273\n", "255\n"}}) {
    rig.snapshot->write([&](RigctlSnapshot& s) { s.signal_dbm = c.dbm; });
    EXPECT_EQ(rig.ask("l STRENGTH"), c.strength) << c.dbm;
    EXPECT_EQ(rig.ask("l RAWSTR"), c.rawstr) << c.dbm;
  }
  // The values are picked to show the formatting: SWR and ALC are rounded to one decimal, while a
  // microphone gain of 15 dB reads as the level 0.5.
  rig.snapshot->write([](RigctlSnapshot& s) {
    s.swr = 1.26;
    s.alc = 0.26;
    s.mic_gain_db = 15.0;
  });
  EXPECT_EQ(rig.ask("l SWR"), "1.3\n");
  EXPECT_EQ(rig.ask("l ALC"), "0.3\n");
  EXPECT_EQ(rig.ask("l MICGAIN"), "0.500000\n");
  // Still the 200 dBm left by the last round of the loop, hence 273.
  EXPECT_EQ(rig.ask("+l STRENGTH"), "get_level:\nLevel Value: 273\nRPRT 0\n");
}

TEST(RigctlFunctions, CommandsAndFlags) {
  struct Case {
    std::string name;
    RadioCommand on;
  };
  // Switching on must give exactly this command: NR selects Nr1, while RIT and XIT go out with the
  // stored offset, which is 0 on a fresh rig.
  const std::vector<Case> cases = {
      {"NB", cmd::SetNbEnabled{0, true}},
      {"NR", cmd::SetNrMode{0, types::NrMode::Nr1}},
      {"ANF", cmd::SetAnfEnabled{0, true}},
      {"VOX", cmd::SetVoxEnabled{true}},
      {"MON", cmd::SetMonitorEnabled{true}},
      {"REV", cmd::VfoReverse{true}},
      {"RIT", cmd::SetRit{true, 0}},
      {"XIT", cmd::SetXit{true, 0}},
      {"COMP", cmd::SetCompressorEnabled{true}},
      {"DUAL_WATCH", cmd::SetDualWatch{true}},
  };
  for (const Case& c : cases) {
    DispatchRig rig;
    EXPECT_EQ(rig.ask("u " + c.name), "0\n") << c.name;
    EXPECT_EQ(rig.ask("U " + c.name + " 1"), "RPRT 0\n") << c.name;
    EXPECT_EQ(rig.sent(), std::vector<RadioCommand>{c.on}) << c.name;
    EXPECT_EQ(rig.ask("u " + c.name), "1\n") << c.name;
  }
  DispatchRig rig;
  rig.ask("U NR 0");
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SetNrMode{0, types::NrMode::Off}}));
  // Stores an offset first, so that the U RIT 1 below shows the switch sending -120 and not
  // resetting it to 0.
  rig.ask("J -120");
  rig.sent();
  rig.ask("U RIT 1");
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SetRit{true, -120}}));
  // LOCK lives in the snapshot alone: it reads back as set, yet no command goes to the radio.
  rig.ask("U LOCK 1");
  EXPECT_EQ(rig.ask("u LOCK"), "1\n");
  EXPECT_TRUE(rig.sent().empty());
  // Switches accept 0 or 1 and nothing else; a missing value, an unknown name and a query without
  // a name are all refused.
  for (std::string_view bad : {"U NB yes", "U NB 2", "U NB", "U FOO 1", "u FOO", "u"})
    EXPECT_EQ(rig.ask(bad), "RPRT -1\n") << bad;
  EXPECT_EQ(rig.ask("+u LOCK"), "get_func:\nFunc Status: 1\nRPRT 0\n");
}

TEST(RigctlFunctions, MuteRoundTrip) {
  DispatchRig rig;
  // Off without a mute before it keeps the level as it is.
  rig.ask("L AF 0.6");
  rig.sent();
  // Unmuting with nothing saved sends the current 0.6 again, so the volume does not jump to some
  // default.
  rig.ask("U MUTE 0");
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SetVolume{0.6}}));
  EXPECT_EQ(rig.ask("l AF"), "0.600000\n");

  rig.ask("U MUTE 1");
  rig.ask("U MUTE 1");  // a second mute keeps the first saved level
  // Both mutes send 0, but the second must not save the 0 that is by then the current volume;
  // otherwise the unmute below would restore silence instead of 0.6.
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SetVolume{0.0}, cmd::SetVolume{0.0}}));
  EXPECT_EQ(rig.ask("u MUTE"), "1\n");
  EXPECT_EQ(rig.ask("l AF"), "0.000000\n");
  rig.ask("U MUTE 0");
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SetVolume{0.6}}));
  EXPECT_EQ(rig.ask("u MUTE"), "0\n");
  EXPECT_EQ(rig.ask("l AF"), "0.600000\n");
}

TEST(RigctlMorse, SendTextIsCutAtACharacterBoundary) {
  DispatchRig rig;
  // 300 characters are cut to 256, and the reply does not matter here, only the text handed over.
  rig.ask("b " + std::string(300, 'E'));
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SendCwText{std::string(256, 'E')}}));
  // 255 ASCII bytes then a two-byte character: the character would cross 256 and is left out.
  rig.ask("b " + std::string(255, 'E') + "\xC3\xA9" + "EEE");
  // The text was 260 bytes long. Its EEE stands in a literal of its own because E is a hex digit
  // and would otherwise be read as part of the escape before it.
  EXPECT_EQ(rig.sent(), (std::vector<RadioCommand>{cmd::SendCwText{std::string(255, 'E')}}));
}

TEST(RigctlMorse, WaitMorseFollowsTheBusyEstimate) {
  DispatchRig rig;
  // Waiting moves this clock instead of passing real time, so the length of a wait can be compared
  // exactly.
  rig.use_fake_clock();
  const runtime::Instant start = rig.clock.now();
  EXPECT_EQ(rig.ask("\\wait_morse"), "RPRT 0\n");  // nothing pending: at once
  EXPECT_EQ(rig.clock.now(), start);

  // At 20 words per minute one unit is 1200 / 20 = 60 ms. PARIS has 31 units inside its letters
  // and four gaps of 3 between them, 43 in all, which makes 2580 ms.
  rig.ask("L KEYSPD 20");
  rig.ask("b PARIS");  // 43 units at 60 ms
  EXPECT_EQ(rig.ask("\\wait_morse"), "RPRT 0\n");
  EXPECT_EQ(rig.clock.now() - start, std::chrono::milliseconds(2580));
  // A finished wait also clears the estimate, so a second wait_morse would return at once.
  EXPECT_FALSE(rig.snapshot->read().cw_busy_until.has_value());

  // stop_morse ends the wait of any client.
  rig.ask("b PARIS");
  rig.ask("\xBB");
  const runtime::Instant before = rig.clock.now();
  rig.ask("\xBC");
  // Without the stop in between, the wait would have moved the clock by a further 2580 ms.
  EXPECT_EQ(rig.clock.now(), before);
}

TEST(RigctlMorse, WaitMorseGivesUpAfterFiveMinutes) {
  DispatchRig rig;
  rig.use_fake_clock();
  rig.ask("L KEYSPD 5");
  // A zero is five dashes, 19 units with its inner gaps; 256 of them and 255 gaps of 3 make 4864 +
  // 765 = 5629. The text is exactly at the 256 limit, so nothing is cut off.
  rig.ask("b " + std::string(256, '0'));  // 5629 units at 240 ms: over 22 minutes
  const runtime::Instant start = rig.clock.now();
  EXPECT_EQ(rig.ask("\\wait_morse"), "RPRT 0\n");
  EXPECT_EQ(rig.clock.now() - start, std::chrono::seconds(300));
  // Giving up drops the estimate too, although over 17 minutes of it were left, so the next wait
  // does not start another five minutes.
  EXPECT_FALSE(rig.snapshot->read().cw_busy_until.has_value());
}


// Splits at newlines without keeping them. A closing newline adds no empty last entry, but an
// empty line in the middle is kept, which matters to callers that count lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    // With no newline left, nl + 1 would wrap round to 0, remove nothing and loop for ever; taking
    // the whole rest ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

std::vector<std::uint64_t> bits_of(std::uint64_t mask) {
  std::vector<std::uint64_t> out;
  // Goes from the lowest bit up and ends when the top bit is shifted out and b becomes 0. A mask
  // of 5 gives 1 and 4.
  for (std::uint64_t b = 1; b != 0; b <<= 1)
    if (mask & b) out.push_back(b);
  return out;
}

// A query that succeeds returns its value without an RPRT line, so only a bare RPRT with a code
// other than 0 counts as unanswered.
bool answered(const std::string& reply) { return !reply.starts_with("RPRT ") || reply == "RPRT 0\n"; }

// What dump_state announces, read back from its text the way a Hamlib client reads it.
struct Announced {
  // read_announced fills these by position, so their order has to match its return statement.
  std::uint64_t modes, get_func, set_func, get_level, set_level;
};
Announced read_announced() {
  const std::vector<std::string> l = lines_of(dump_state_text());
  auto hex = [](const std::string& t) { return std::stoull(t, nullptr, 16); };
  std::istringstream range(l.at(3));
  std::string start, end, modes;
  range >> start >> end >> modes;
  return {hex(modes), hex(l.at(30)), hex(l.at(31)), hex(l.at(32)), hex(l.at(33))};
}

// Checks both ways, because either error misleads a client: a missing bit hides a working command,
// and a surplus bit offers one that gets refused.
TEST(RigctlCapabilities, AnnouncedMasksAreExactlyWhatTheServerAnswers) {
  const Announced a = read_announced();
  const AnnouncedCapabilities caps = announced_capabilities();
  EXPECT_EQ(a.modes, caps.modes);
  EXPECT_EQ(a.get_level, caps.get_levels);
  EXPECT_EQ(a.set_level, caps.set_levels);
  EXPECT_EQ(a.get_func, caps.get_functions);
  EXPECT_EQ(a.set_func, caps.set_functions);

  // Every entry of the server's tables is announced...
  for (const ModeEntry& m : mode_table()) EXPECT_TRUE(a.modes & m.hamlib_bit) << m.name;
  for (const NamedBit& l : answered_levels()) {
    EXPECT_TRUE(a.get_level & l.bit) << l.name;
    // Compared for equality, so a read-only meter announced as settable fails just like a settable
    // level that is not announced.
    EXPECT_EQ((a.set_level & l.bit) != 0, l.settable) << l.name;
  }
  for (const NamedBit& f : answered_functions()) {
    EXPECT_TRUE(a.get_func & f.bit) << f.name;
    EXPECT_TRUE(a.set_func & f.bit) << f.name;
  }
  // ...and every announced bit is answered.
  auto name_of = [](const std::vector<NamedBit>& table, std::uint64_t bit) -> std::string {
    for (const NamedBit& n : table)
      if (n.bit == bit) return std::string(n.name);
    // An empty name means that no table entry carries the bit; the callers turn that into a
    // failure.
    return {};
  };
  for (std::uint64_t bit : bits_of(a.modes)) {
    std::string name;
    for (const ModeEntry& m : mode_table())
      if (m.hamlib_bit == bit) name = m.name;
    ASSERT_FALSE(name.empty()) << std::hex << bit;
    DispatchRig rig;
    // The 0 asks for the normal passband, so no width has to suit every mode. Reading the mode
    // back must give the same name, which fails if two names end up as one radio mode.
    EXPECT_EQ(rig.ask("M " + name + " 0"), "RPRT 0\n") << name;
    EXPECT_EQ(lines_of(rig.ask("m")).at(0), name);
  }
  for (std::uint64_t bit : bits_of(a.get_level)) {
    const std::string name = name_of(answered_levels(), bit);
    ASSERT_FALSE(name.empty()) << std::hex << bit;
    DispatchRig rig;
    EXPECT_TRUE(answered(rig.ask("l " + name))) << name;
  }
  for (std::uint64_t bit : bits_of(a.set_level)) {
    const std::string name = name_of(answered_levels(), bit);
    DispatchRig rig;
    // 0.5 has to be acceptable to each settable level; those with a whole-number range, such as
    // KEYSPD, clamp it instead of refusing.
    EXPECT_EQ(rig.ask("L " + name + " 0.5"), "RPRT 0\n") << name;
  }
  for (std::uint64_t bit : bits_of(a.get_func | a.set_func)) {
    const std::string name = name_of(answered_functions(), bit);
    ASSERT_FALSE(name.empty()) << std::hex << bit;
    DispatchRig rig;
    // A fresh rig has the function off, so the later 1 proves that the setting took effect and was
    // not there before.
    EXPECT_EQ(rig.ask("u " + name), "0\n") << name;
    EXPECT_EQ(rig.ask("U " + name + " 1"), "RPRT 0\n") << name;
    EXPECT_EQ(rig.ask("u " + name), "1\n") << name;
  }
}

TEST(RigctlCapabilities, EveryCommandRowHasItsHandler) {
  // The rows the enumeration, the parser and the dispatcher are made from: each command answers
  // with something other than "unknown command".
  for (const CommandEntry& e : command_table()) {
    // Quit and WaitMorse are not asked here, so a fault in their rows would not show up in this
    // test.
    if (e.kind == Kind::Quit || e.kind == Kind::WaitMorse) continue;
    DispatchRig rig;
    // The commands are sent without arguments, so -1 for a missing argument is a pass. Only -11,
    // the answer to an unknown command, fails; a row added to the table without a handler would
    // show up that way.
    EXPECT_NE(rig.ask("\\" + std::string(e.long_name)), "RPRT -11\n") << e.long_name;
  }
}

}  // namespace
}  // namespace tamrix::rigctl
