// Hamlib's own client (rigctl -m 2, the NET rigctl model) and its Python binding drive the server
// over loopback; a fake forwarder records what would reach the radio.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "rig_fixture.hpp"
#include "run_program.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/rigctl/server.hpp"

namespace tamrix::rigctl {
namespace {

namespace cmd = types::cmd;
using types::RadioCommand;

using testing::run_program;


std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The server on a free loopback port and a forwarder task that keeps every command.
struct HamlibRig {
  log::CaptureSink logs{"debug"};
  runtime::Runtime rt = testing::make_runtime();
  std::shared_ptr<SharedSnapshot> snapshot = std::make_shared<SharedSnapshot>();
  std::mutex m;
  std::vector<RadioCommand> forwarded;
  StartedServer server;
  runtime::TaskHandle<void> forwarder;

  HamlibRig() {
    auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(64);
    forwarder = rt.handle().spawn(forward(std::move(rx), this));
    ServerOptions o;
    o.port = 0;
    auto started = RigctlServer::start(rt.handle(), std::move(o), snapshot, std::move(tx));
    TAMRIX_CHECK(started.ok(), "server start");
    server = std::move(started).value();
  }
  ~HamlibRig() {
    server.task.abort();
    forwarder.abort();
  }

  static runtime::Task<void> forward(runtime::Receiver<RadioCommand> rx, HamlibRig* rig) {
    for (;;) {
      auto next = rx.recv();
      std::optional<RadioCommand> c = co_await std::move(next);
      if (!c) break;
      std::lock_guard lock(rig->m);
      rig->forwarded.push_back(std::move(*c));
    }
  }
  std::vector<RadioCommand> taken() {
    std::lock_guard lock(m);
    return std::exchange(forwarded, {});
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", server.port); }
};

bool have(const char* path) { return std::filesystem::exists(path); }

TEST(HamlibRigctl, DrivesTheServerThroughTheNetModel) {
  if (!have("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  HamlibRig rig;
  int status = -1;
  const std::string out = run_program({"/usr/bin/rigctl", "-m", "2", "-r", rig.address(), "f", "F", "14074000", "f", "m",
                                       "M", "USB", "2400", "m", "v", "V", "VFOB", "s", "S", "1", "VFOB", "s", "t", "T", "1",
                                       "t", "T", "0", "L", "RFPOWER", "0.5", "l", "RFPOWER", "l", "KEYSPD", "get_powerstat",
                                       "chk_vfo"},
                                      &status);
  EXPECT_EQ(status, 0) << out;
  // At open the client asks for the VFO mode and reads the capability text.
  EXPECT_TRUE(rig.logs.contains("parsed=Some(ParsedCommand { command: ChkVfo"));
  EXPECT_TRUE(rig.logs.contains("parsed=Some(ParsedCommand { command: DumpState"));
  // Every answer as Hamlib itself parsed and printed it (it names VFO B "Sub": the capability
  // text lists Main and Sub).
  const std::vector<std::string> want = {"7074000",       // f
                                         "14074000",      // f after F
                                         "USB", "2700",   // m
                                         "USB", "2400",   // m after M USB 2400
                                         "VFOA",          // v
                                         "0", "VFOA",     // s
                                         "1", "Sub",      // s after S 1 VFOB
                                         "0",             // t
                                         "1",             // t after T 1
                                         "0.501961",      // l RFPOWER after L RFPOWER 0.5
                                         "18",            // l KEYSPD
                                         "1",             // get_powerstat
                                         "0"};            // chk_vfo
  EXPECT_EQ(lines_of(out), want) << out;

  const std::vector<RadioCommand> expected = {
      cmd::SetRxFrequency{0, 14074000},     cmd::SetRxMode{0, types::Mode::USB}, cmd::SetTxMode{types::Mode::USB},
      cmd::SetRxFilterCustom{0, 100, 2500}, cmd::SetTxFilter{100, 2500},         cmd::SetActiveVfo{types::Vfo::B},
      cmd::ToggleSplit{true},               cmd::SetPtt{true},                   cmd::SetPtt{false},
      cmd::SetTxDrive{128}};
  EXPECT_EQ(rig.taken(), expected);
  const RigctlSnapshot s = rig.snapshot->read();
  EXPECT_EQ(s.vfo_a_hz, 14074000u);
  EXPECT_EQ(s.active_vfo, 1);  // after V VFOB
  EXPECT_EQ(s.frequency_hz, s.vfo_b_hz);
  EXPECT_EQ(s.passband_hz, 2400);
  EXPECT_TRUE(s.split);
  EXPECT_FALSE(s.ptt);
}

// The meters every logger polls are announced, so the client asks for them.
TEST(HamlibRigctl, MetersAreAskedAndAnswered) {
  if (!have("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  HamlibRig rig;
  rig.snapshot->write([](RigctlSnapshot& s) {
    s.signal_dbm = -80.0;
    s.swr = 1.5;
  });
  int status = -1;
  const std::string out = run_program(
      {"/usr/bin/rigctl", "-m", "2", "-r", rig.address(), "l", "STRENGTH", "l", "RAWSTR", "l", "SWR", "u", "MUTE"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"-7", "47", "1.500000", "0"})) << out;
}

// The server answers in Hamlib's usual mode, where the client names no VFO; after set_vfo_opt 1
// it names one with every command, and VFO B is then set without selecting it (the README
// tells operators so).
TEST(HamlibRigctl, AClientThatNamesTheVfoReachesIt) {
  if (!have("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  HamlibRig rig;
  int status = -1;
  const std::string out = run_program(
      {"/usr/bin/rigctl", "-m", "2", "-r", rig.address(), "set_vfo_opt", "1", "F", "VFOB", "7010000", "f", "VFOA"},
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(lines_of(out), std::vector<std::string>{"7074000"}) << out;
  const std::vector<RadioCommand> got = rig.taken();
  EXPECT_NE(std::find(got.begin(), got.end(), RadioCommand{cmd::SetVfoBFrequency{7010000}}), got.end());
  for (const RadioCommand& c : got) {
    EXPECT_FALSE(std::holds_alternative<cmd::SetRxFrequency>(c));
    EXPECT_FALSE(std::holds_alternative<cmd::SetVfoAFrequency>(c));
  }
  const RigctlSnapshot s = rig.snapshot->read();
  EXPECT_EQ(s.vfo_a_hz, 7074000u);
  EXPECT_EQ(s.vfo_b_hz, 7010000u);
  EXPECT_EQ(s.active_vfo, 0);
}

// Hamlib's network model sends CW text in the long form, the whole text after one space.
TEST(HamlibRigctl, MorseTextArrivesWhole) {
  if (!have("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  HamlibRig rig;
  int status = -1;
  const std::string out = run_program(
      {"/usr/bin/rigctl", "-m", "2", "-r", rig.address(), "b", "CQ CQ DE TEST K", "send_morse", "TU 73  E E"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(rig.logs.contains("send_morse: CQ CQ DE TEST K")) << out;
  const std::vector<RadioCommand> expected = {cmd::SendCwText{"CQ CQ DE TEST K"}, cmd::SendCwText{"TU 73  E E"}};
  EXPECT_EQ(rig.taken(), expected);
}

TEST(HamlibPython, TheLibraryEveryLoggerLinksDrivesTheServer) {
  if (!have("/usr/bin/python3") || !have("/usr/lib/python3/dist-packages/Hamlib.py"))
    GTEST_SKIP() << "the Hamlib Python binding is not installed (python3-hamlib)";
  HamlibRig rig;
  int status = -1;
  std::vector<std::string> argv{"/usr/bin/python3"};
  argv.push_back(std::string(TAMRIX_TEST_DATA) + "/hamlib_client.py");
  argv.push_back(rig.address());
  const std::string out = run_program(argv, &status);
  EXPECT_EQ(status, 0) << out;
  const std::vector<std::string> want = {
      "open 0",         "freq 7074000.0",   "set_freq 0",    "freq 7010000.0", "set_mode 0",
      "mode USB 2400",  "vfo VFOA",         "set_split 0",   "ptt 1",          "ptt 0",
      "strength 73 0",
      "set_level 0",    "rfpower 0.50",     "powerstat 1",
  };
  EXPECT_EQ(lines_of(out), want) << out;
  const std::vector<RadioCommand> expected = {
      cmd::SetRxFrequency{0, 7010000},   cmd::SetRxMode{0, types::Mode::USB}, cmd::SetTxMode{types::Mode::USB},
      cmd::SetRxFilterCustom{0, 100, 2500}, cmd::SetTxFilter{100, 2500},   cmd::ToggleSplit{true},
      cmd::SetPtt{true},                 cmd::SetPtt{false},                 cmd::SetTxDrive{128}};
  EXPECT_EQ(rig.taken(), expected);
  EXPECT_TRUE(rig.snapshot->read().split);  // the binding's get_split_vfo cannot be called from Python
}

// The calls a WSJT-X session makes, and what reaches the radio: the passbands where FT8 needs
// them, the new VFO read back right, every announced meter and function answered.
TEST(HamlibPython, AWsjtxSessionSetsWhatItAsks) {
  if (!have("/usr/bin/python3") || !have("/usr/lib/python3/dist-packages/Hamlib.py"))
    GTEST_SKIP() << "the Hamlib Python binding is not installed (python3-hamlib)";
  HamlibRig rig;
  int status = -1;
  const std::string out =
      run_program({"/usr/bin/python3", std::string(TAMRIX_TEST_DATA) + "/wsjtx_session.py", rig.address()}, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> want = {
      "open 0", "freq 7074000", "set_freq 0", "freq 14074000",
      "usb 0 USB 2400", "pktusb 0 PKTUSB 3000",
      "nochange 0 PKTUSB 3000",  // the library itself sends nothing for the same mode unchanged
      "normal 0 USB 2700", "pktusb 0 PKTUSB 3000",
      "set_split_freq 0", "split_on 0", "split_off 0",
      "set_vfo 0 VFOB", "freq 14075500", "freq 14074000",
      "ptt 1", "ptt 0", "strength 73 0", "swr 0.0 0", "alc 0.0 0", "set_level 0", "rfpower 0.50 0"};
  for (const char* f : {"NB", "COMP", "VOX", "ANF", "NR", "MON", "LOCK", "MUTE", "REV", "RIT", "XIT", "DUAL_WATCH"})
    want.push_back(fmt::format("func {} 0 1 0 0", f));
  want.push_back("close 0");
  EXPECT_EQ(lines_of(out), want) << out;

  using types::Mode;
  std::vector<RadioCommand> expected = {
      cmd::SetRxFrequency{0, 14074000},
      cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}, cmd::SetRxFilterCustom{0, 100, 2500}, cmd::SetTxFilter{100, 2500},
      // FT8's 3 kHz above the carrier, not centred on it.
      cmd::SetRxMode{0, Mode::DIGU}, cmd::SetTxMode{Mode::DIGU}, cmd::SetRxFilterCustom{0, 0, 3000}, cmd::SetTxFilter{0, 3000},
      cmd::SetRxMode{0, Mode::USB}, cmd::SetTxMode{Mode::USB}, cmd::SetRxFilterCustom{0, 100, 2800}, cmd::SetTxFilter{100, 2800},
      cmd::SetRxMode{0, Mode::DIGU}, cmd::SetTxMode{Mode::DIGU}, cmd::SetRxFilterCustom{0, 0, 3000}, cmd::SetTxFilter{0, 3000},
      cmd::SetVfoBFrequency{14075500}, cmd::ToggleSplit{true}, cmd::ToggleSplit{false},
      cmd::SetActiveVfo{types::Vfo::B}, cmd::SetActiveVfo{types::Vfo::A},
      cmd::SetPtt{true}, cmd::SetPtt{false}, cmd::SetTxDrive{128},
      cmd::SetNbEnabled{0, true}, cmd::SetNbEnabled{0, false}, cmd::SetCompressorEnabled{true}, cmd::SetCompressorEnabled{false},
      cmd::SetVoxEnabled{true}, cmd::SetVoxEnabled{false}, cmd::SetAnfEnabled{0, true}, cmd::SetAnfEnabled{0, false},
      cmd::SetNrMode{0, types::NrMode::Nr1}, cmd::SetNrMode{0, types::NrMode::Off},
      cmd::SetMonitorEnabled{true}, cmd::SetMonitorEnabled{false},
      cmd::SetVolume{0.0}, cmd::SetVolume{0.0},  // MUTE on, then off back to the (zero) level before it
      cmd::VfoReverse{true}, cmd::VfoReverse{false}, cmd::SetRit{true, 0}, cmd::SetRit{false, 0},
      cmd::SetXit{true, 0}, cmd::SetXit{false, 0}, cmd::SetDualWatch{true}, cmd::SetDualWatch{false}};
  EXPECT_EQ(rig.taken(), expected);
}

}  // namespace
}  // namespace tamrix::rigctl
