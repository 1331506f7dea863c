// Hamlib's own client (rigctl -m 2, the NET rigctl model) and its Python binding drive the server
// over loopback; a fake forwarder records what would reach the radio.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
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
  EXPECT_EQ(s.frequency_hz, 14074000u);
  EXPECT_EQ(s.passband_hz, 2400);
  EXPECT_TRUE(s.split);
  EXPECT_FALSE(s.ptt);
}

// The level mask of the capability text has no STRENGTH: Hamlib refuses it without asking, though
// the server answers it when asked.
TEST(HamlibRigctl, StrengthIsRefusedByTheClientItself) {
  if (!have("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  HamlibRig rig;
  int status = -1;
  const std::string out = run_program({"/usr/bin/rigctl", "-m", "2", "-r", rig.address(), "l", "STRENGTH"}, &status);
  EXPECT_NE(out.find("level not found=STRENGTH"), std::string::npos) << out;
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
      "strength 0 -11",  // not in the capability text's level mask: refused by the library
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

}  // namespace
}  // namespace tamrix::rigctl
