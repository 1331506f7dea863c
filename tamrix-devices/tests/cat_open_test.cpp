/*
 * Opens radios from configuration entries and judges the outcome by what the simulated radio
 * received, how its line was set up, and what was logged. An entry takes one of three roads: a
 * local serial port with retries, a serial provider supplied by the host with a single attempt, or
 * a network connect. The opening runs as a coroutine on a runtime while the test thread waits for
 * it with a limit. Log captures are set up before the opening starts, since they must be in place
 * to collect its messages.
 */
#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "cat_test_util.hpp"
#include "civ_radio.hpp"
#include "icom_sim.hpp"
#include "pty_radio.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/cat/radios/yaesu_newcat.hpp"
#include "tamrix/cat/serial.hpp"
#include "tamrix/devices/cat_open.hpp"
#include "tamrix/devices/serial_host.hpp"

using namespace tamrix;
using namespace tamrix::devices;
using namespace std::chrono_literals;
using cat::testing::await_on;
using cat::testing::Bytes;

namespace {

constexpr auto kLimit = 60'000ms;  // a loaded machine; nothing here waits on purpose this long

// Without a baud the opening picks the model's default speed, which several tests check through
// the line settings.
CatRadioEntry serial_entry(CatModel model, std::string port, std::optional<std::uint32_t> baud = std::nullopt) {
  CatRadioEntry e;
  e.id = "rig";
  e.model = model;
  e.port = std::move(port);
  e.baud = baud;
  return e;
}

// Blocks until the opening ends and reduces a failure to null. Tests that need the error code or
// its text await open_cat_radio themselves.
std::shared_ptr<cat::Transceiver> open(const runtime::RuntimeHandle& rt, CatRadioEntry e, CatOpenOptions t = {}) {
  CatOpenResult r = await_on(rt, open_cat_radio(rt, std::move(e), t), kLimit);
  return r ? std::move(r).value() : nullptr;
}

// Speed and framing the port set, read through the master (it shares the slave's settings).
struct LineSettings {
  // The starting values are the ones the tests reject, so a failed tcgetattr shows up as a failed
  // check and not as a correct line.
  std::uint32_t baud = 0;
  bool eight_n_one = false;
  bool flow_control = true;
};
LineSettings line_settings(int master) {
  LineSettings s;
  s.baud = cat::serial::detail::read_baud(master);
  termios t{};
  if (::tcgetattr(master, &t) == 0) {
    // CSIZE is a mask over several bits, so the size has to be compared with CS8 after masking. No
    // PARENB means no parity, and no CSTOPB means one stop bit.
    s.eight_n_one = (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & PARENB) && !(t.c_cflag & CSTOPB);
    // Either kind counts: the RTS/CTS lines, or XON/XOFF characters in either direction.
    s.flow_control = (t.c_cflag & CRTSCTS) != 0 || (t.c_iflag & (IXON | IXOFF)) != 0;
  }
  return s;
}

// Options whose diagnostics list these ports.
CatOpenOptions listing(std::optional<std::vector<std::string>> ports, CatOpenOptions options = {}) {
  // A fixed list keeps the log text independent of the machine's real ports. nullopt stands for an
  // enumeration that failed. The capture is a copy, so the function may outlive this call.
  options.list_ports = [ports] { return ports; };
  return options;
}

}  // namespace

// The ASCII radios: the start-up commands each sends, at its default speed, 8N1.
TEST(CatOpen, AsciiModelsSendTheirStartUpCommandsAtTheirSpeed) {
  struct Case {
    CatModel model;
    std::optional<std::uint32_t> baud;
    std::vector<std::string> startup;
    std::uint32_t expected_baud;
    std::string_view driver;
  };
  // The FTDX3000 row alone sets a speed and expects 4800 back, showing that the entry's value is
  // used. Rows with no start-up commands are checked through a frequency read instead.
  const Case cases[] = {
      {CatModel::Qmx, std::nullopt, {"QB0", "SS0"}, 9600, "QMX"},
      {CatModel::Ft991a, std::nullopt, {"AI0"}, 38400, "FT-991A"},
      {CatModel::Ftdx10, std::nullopt, {"AI0"}, 38400, "FTDX10"},
      {CatModel::Ftdx3000, 4800, {"AI0"}, 4800, "FTDX3000"},
      {CatModel::Fx4cr, std::nullopt, {}, 115200, "FX-4CR"},
      {CatModel::Fx4crV2, std::nullopt, {}, 115200, "FX-4CR"},
  };
  auto rt = cat::testing::make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(label(c.model)));
    log::CaptureSink cap("tamrix_devices::cat=trace");
    cat::testing::PtyRadio radio;
    // The FX-4CR has no start-up command: a frequency read shows nothing went before it.
    radio.on("FR", {"FR0;"});
    // The digits after FA are the frequency in hertz: 00014074000 is 14,074,000.
    radio.on("FA", {"FA00014074000;"});
    auto t = open(rt.handle(), serial_entry(c.model, radio.path(), c.baud));
    ASSERT_TRUE(t);
    EXPECT_NE(t->model_info().name.find(c.driver), std::string_view::npos) << t->model_info().name;
    EXPECT_TRUE(cap.contains(fmt::format("CAT: opening {} on {} @ {} baud", label(c.model), radio.path(), c.expected_baud)));
    std::vector<std::string> expected = c.startup;
    if (c.startup.empty()) {
      auto f = await_on(rt.handle(), t->read_frequency(), kLimit);
      ASSERT_TRUE(f.ok()) << f.error().message();
      EXPECT_EQ(*f, 14'074'000u);
      // The read sends FR and then FA. Any command sent during the opening would stand before them
      // and break the comparison.
      expected = {"FR", "FA"};
    }
    // The open can return while its last commands are still on their way through the
    // pseudo-terminal, so wait for the expected number before comparing.
    ASSERT_TRUE(radio.wait_for_commands(expected.size(), kLimit));
    EXPECT_EQ(radio.commands(), expected);
    const LineSettings s = line_settings(radio.master_fd());
    EXPECT_EQ(s.baud, c.expected_baud);
    EXPECT_TRUE(s.eight_n_one);
    EXPECT_FALSE(s.flow_control);
  }
}

TEST(CatOpen, NewcatModelsGetTheirParameters) {
  auto rt = cat::testing::make_runtime();
  struct Case {
    CatModel model;
    unsigned digits;
    const cat::NewcatFilterChart* chart;
    std::span<const cat::smeter::CurvePoint> curve;
  };
  const Case cases[] = {
      {CatModel::Ft991a, 9, &cat::newcat_charts::ft991a, cat::yaesu_newcat::kCurve1},
      {CatModel::Ftdx10, 9, &cat::newcat_charts::ftdx10, cat::yaesu_newcat::kCurve2},
      {CatModel::Ftdx3000, 8, &cat::newcat_charts::ftdx3000, cat::yaesu_newcat::kCurve1},
  };
  for (const Case& c : cases) {
    cat::testing::PtyRadio radio;
    auto t = open(rt.handle(), serial_entry(c.model, radio.path()));
    ASSERT_TRUE(t);
    const cat::YaesuNewcat* core = nullptr;
    // The factory returns the general transceiver type; the cast reaches the shared Yaesu core and
    // gives null if another driver was built.
    if (auto* r = dynamic_cast<cat::NewcatRadio*>(t.get())) core = &r->core();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->freq_digits(), c.digits);
    // Compares addresses, so the core must refer to this very chart; an equal copy would not pass.
    EXPECT_EQ(&core->chart(), c.chart);
    EXPECT_EQ(c.curve.size(), c.model == CatModel::Ftdx10 ? 11u : 16u);
    EXPECT_EQ(c.curve.back().raw, 255);
    EXPECT_EQ(c.curve.back().level, 60);
  }
}

// The CI-V radios send nothing unasked: the first frame on the wire is the test's own read.
TEST(CatOpen, CivModelsSendNothingUnasked) {
  struct Case {
    CatModel model;
    std::uint8_t addr;
    std::string_view name;
  };
  // Two models share address 0xA4, so the address alone does not identify the driver; the name
  // check tells them apart.
  const Case cases[] = {
      {CatModel::X6100, 0xA4, "X6100"},
      {CatModel::G90, 0x70, "G90"},
      {CatModel::Ic7300, 0x94, "IC-7300"},
      {CatModel::Ic705, 0xA4, "IC-705"},
  };
  auto rt = cat::testing::make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(label(c.model)));
    cat::testing::CivPtyRadio radio(c.addr);
    // CI-V sends a frequency as packed decimal digits, lowest byte first. 00 40 07 14 00 read
    // backwards is 00 14 07 40 00, that is 14,074,000 Hz.
    radio.on({0x03}, {radio.reply(0x03, {0x00, 0x40, 0x07, 0x14, 0x00})});
    auto t = open(rt.handle(), serial_entry(c.model, radio.path()));
    ASSERT_TRUE(t);
    EXPECT_NE(t->model_info().name.find(c.name), std::string_view::npos) << t->model_info().name;
    auto f = await_on(rt.handle(), t->read_frequency(), kLimit);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(*f, 14'074'000u);
    const auto frames = radio.frames();
    // The answer to the read has already arrived, so a frame sent during the opening would have
    // been recorded by now and make this two.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, 0x03);
    EXPECT_EQ(frames[0].to, c.addr);
    const LineSettings s = line_settings(radio.master_fd());
    EXPECT_EQ(s.baud, 19200u);
    EXPECT_TRUE(s.eight_n_one);
  }
}

TEST(CatOpen, MissingPortRetriesFiveTimesThenListsThePorts) {
  auto rt = cat::testing::make_runtime();
  const std::string path = "/nonexistent/tamrix-rig";
  {
    log::CaptureSink cap("tamrix_devices::cat=trace");
    CatOpenOptions quick = listing(std::vector<std::string>{"/dev/ttyUSB7", "/dev/ttyACM1"});
    quick.retry_delay = 10ms;
    EXPECT_EQ(open(rt.handle(), serial_entry(CatModel::Ft991a, path), quick), nullptr);
    // The first four failures are each logged with a retry notice. The fifth has no retry to
    // announce and produces the final error, so no line for attempt 5 may appear.
    for (int n = 1; n <= 4; ++n)
      EXPECT_EQ(cap.count(fmt::format("CAT: open attempt {} on {} failed (", n, path)), 1u) << n;
    EXPECT_EQ(cap.count("CAT: open attempt 5"), 0u);
    EXPECT_EQ(cap.count("retrying in 10ms"), 4u);
    const auto entries = cap.entries();
    ASSERT_FALSE(entries.empty());
    const auto& last = entries.back();
    EXPECT_EQ(last.level, log::Level::Error);
    EXPECT_EQ(last.target, "tamrix_devices::cat");
    // rfind with position 0 is a starts-with test. Together with the tail check it leaves out the
    // middle, which holds the reason for the failure.
    EXPECT_EQ(last.message.rfind(fmt::format("CAT: can't open FT-991A (CAT) port {}: ", path), 0), 0u) << last.message;
    const std::string tail =
        ". That serial device isn't present \u2014 check the rig is powered on and plugged in, and that the configured "
        "port still matches (the usbmodem name can change). Serial ports available now: /dev/ttyUSB7, /dev/ttyACM1";
    EXPECT_TRUE(last.message.ends_with(tail)) << last.message;
  }
  {
    log::CaptureSink cap("tamrix_devices::cat=trace");
    // These options leave the retry delay alone, which shows the default of 200ms; four pauses
    // cost about 800ms. A failed enumeration is worded like an empty list.
    EXPECT_EQ(open(rt.handle(), serial_entry(CatModel::Qmx, path), listing(std::nullopt)), nullptr);
    EXPECT_EQ(cap.count("retrying in 200ms"), 4u);
    EXPECT_EQ(cap.count("Serial ports available now: (none detected \u2014 is the radio connected and powered on?)"),
              1u);
  }
}

namespace {

// Runs as an ordinary user while it lives: as root no file is off limits.
class AsOrdinaryUser {
 public:
  // Changes the effective user and leaves the saved one as root, which is what lets the destructor
  // switch back. The C library applies the change to the whole process, so it also holds on the
  // runtime's threads, and nothing else should run that still needs root.
  AsOrdinaryUser() : was_root_(::geteuid() == 0) {
    if (was_root_) {
      EXPECT_EQ(::seteuid(kNobody), 0);
    }
  }
  // Restores root only if the constructor gave it up; an ordinary user's run is left as it was.
  ~AsOrdinaryUser() {
    if (was_root_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }

 private:
  static constexpr uid_t kNobody = 65534;
  bool was_root_;
};

}  // namespace

// The hint after the last failure names its cause: a port another program holds, one this user
// may not open, one that is not there.
TEST(CatOpen, FinalFailureNamesTheCause) {
  constexpr std::string_view kBusy = ". Another program holds that serial device \u2014 close it";
  constexpr std::string_view kDenied = ". This user may not open that serial device \u2014 join the group";
  constexpr std::string_view kMissing = ". That serial device isn't present \u2014 check the rig is powered on";
  auto rt = cat::testing::make_runtime();
  cat::testing::PtyRadio held;
  // Must stay open until the test ends: holding this port is what makes the path busy for the
  // first row.
  auto holder = cat::serial::SerialPort::open(held.path(), {9600, true});
  ASSERT_TRUE(holder.ok()) << holder.error().message;
  const std::filesystem::path locked =
      std::filesystem::temp_directory_path() / fmt::format("tamrix-locked-rig-{}", ::getpid());
  { std::ofstream(locked) << ""; }
  // With no permission bits even the file's owner is refused, but root is not, hence the
  // ordinary_user mark on this row.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  struct Case {
    std::string port;
    CatOpenError::Code code;
    std::string_view hint;
    bool ordinary_user = false;
  };
  const Case cases[] = {
      {held.path(), CatOpenError::Code::PortBusy, kBusy},
      {locked.string(), CatOpenError::Code::PortDenied, kDenied, true},
      {"/nonexistent/tamrix-rig", CatOpenError::Code::PortMissing, kMissing},
  };
  CatOpenOptions quick = listing(std::vector<std::string>{"/dev/ttyUSB7"});
  quick.attempts = 2;
  quick.retry_delay = 1ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    log::CaptureSink cap("tamrix_devices::cat=error");
    // The lambda bounds the change of user: it covers the whole opening, including the retries,
    // and is undone before the checks and the final removal.
    CatOpenResult r = [&] {
      std::optional<AsOrdinaryUser> user;
      if (c.ordinary_user) user.emplace();
      return await_on(rt.handle(), open_cat_radio(rt.handle(), serial_entry(CatModel::Ft991a, c.port), quick), kLimit);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    const std::string text = r.error().message();
    EXPECT_NE(text.find(c.hint), std::string::npos) << text;
    // The three hints exclude each other, so the wrong ones must be absent as well as the right
    // one present.
    for (std::string_view other : {kBusy, kDenied, kMissing}) {
      if (other != c.hint) {
        EXPECT_EQ(text.find(other), std::string::npos) << text;
      }
    }
    // The caller's message and the log line carry the same text, apart from the prefix.
    EXPECT_TRUE(cap.contains("CAT: " + text));
  }
  std::filesystem::remove(locked);
}

TEST(CatOpen, NetworkModelWithoutHostFails) {
  auto rt = cat::testing::make_runtime();
  log::CaptureSink cap("tamrix_devices::cat=trace");
  CatOpenOptions quick = listing(std::vector<std::string>{});
  quick.retry_delay = 1ms;
  // A network model without network settings falls through to the serial road. It has no line
  // speed, hence 0 baud, and the missing setting is retried like any other failure: four notices,
  // then the final error.
  EXPECT_EQ(open(rt.handle(), serial_entry(CatModel::IcomNet, "/dev/ttyUSB0"), quick), nullptr);
  EXPECT_TRUE(cap.contains("CAT: opening Icom (LAN) on /dev/ttyUSB0 @ 0 baud"));
  EXPECT_EQ(cap.count("failed (Icom network radio is missing its `host` setting); retrying in 1ms"), 4u);
  EXPECT_EQ(cap.count("CAT: can't open Icom (LAN) port /dev/ttyUSB0: Icom network radio is missing its `host` "
                      "setting. That serial device"),
            1u);
}

// A radio switched on between attempts is opened by the next one.
TEST(CatOpen, RadioThatAppearsBetweenAttemptsIsOpened) {
  auto rt = cat::testing::make_runtime();
  cat::testing::PtyRadio radio;
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / fmt::format("tamrix-rig-{}", ::getpid());
  // A link left by an earlier process with the same id would make create_symlink throw.
  std::filesystem::remove(link);
  log::CaptureSink cap("tamrix_devices::cat=trace");
  CatOpenOptions slow;
  slow.retry_delay = 2s;  // room for the test to plug the radio in
  // Spawned and not awaited, so that this thread can act between two attempts.
  auto task = rt.handle().spawn(open_cat_radio(rt.handle(), serial_entry(CatModel::Qmx, link.string()), slow));
  // The link must not exist before the first attempt has failed, or the retry would go untested.
  // The loop gives up after roughly a minute, so a missing message can't hang the test.
  for (int i = 0; i < 60'000 && !cap.contains("CAT: open attempt 1 on"); ++i) std::this_thread::sleep_for(1ms);
  std::filesystem::create_symlink(radio.path(), link);
  auto t = task.join_for(kLimit);
  // The open port no longer needs its path, so the link can go before the checks, which might
  // leave the test early.
  std::filesystem::remove(link);
  ASSERT_TRUE(t.ok());
  // Two layers: the join above can fail on the time limit, while this tests the result of the
  // opening itself.
  ASSERT_TRUE(*t);
  ASSERT_TRUE(radio.wait_for_commands(2, kLimit));
  EXPECT_EQ(radio.commands(), (std::vector<std::string>{"QB0", "SS0"}));
  EXPECT_EQ(cap.count("CAT: can't open"), 0u);
  for (const auto& e : cap.entries()) EXPECT_NE(e.level, log::Level::Error) << e.message;
}

namespace {

// Reports its own destruction through a flag shared with the provider, so a test can tell whether
// the stream was released after it lost sight of it.
class FakeStream final : public cat::SerialHostStream {
 public:
  explicit FakeStream(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  ~FakeStream() override { *closed_ = true; }
  runtime::Task<Result<std::size_t, std::error_code>> read(std::span<std::uint8_t>) override {
    // Waiting keeps the line idle; returning 0 bytes at once could be taken for the end of the
    // stream.
    co_await runtime::sleep_for(1h);  // a quiet radio
    co_return std::size_t{0};
  }
  runtime::Task<Result<std::size_t, std::error_code>> write(std::span<const std::uint8_t> in) override {
    co_return in.size();
  }
  Result<void, std::error_code> set_dtr(bool) override { return {}; }
  Result<void, std::error_code> set_rts(bool) override { return {}; }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Stands in for an app's serial access: it records how it was called and refuses on demand. The
// tests set ports and refuse before the opening that should see them.
class FakeProvider final : public SerialHostProvider {
 public:
  std::vector<SerialPortRecord> ports;
  std::optional<std::string> refuse;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> opens{0};
  std::uint32_t last_baud = 0;

  std::vector<SerialPortRecord> list_ports() override { return ports; }
  Result<std::unique_ptr<cat::SerialHostStream>, SerialHostError> open_port(const std::string&, std::uint32_t baud,
                                                                             std::uint32_t a, std::uint32_t b) override {
    // Counted ahead of the refusals, so a failed attempt is counted too; the single-attempt check
    // relies on this.
    ++opens;
    last_baud = baud;
    // Refusing non-zero values makes the successful openings below prove that the two extra
    // options arrive as 0.
    if (a != 0 || b != 0) return Err{SerialHostError::refused("unexpected options")};
    if (refuse) return Err{SerialHostError::refused(*refuse)};
    return std::unique_ptr<cat::SerialHostStream>(std::make_unique<FakeStream>(closed));
  }
};

// A fake provider and the options that hand it to the opening.
struct FakeHost {
  // Shared with the options, so the test can still inspect the provider after the opening has
  // finished.
  std::shared_ptr<FakeProvider> p = std::make_shared<FakeProvider>();
  CatOpenOptions options() const {
    CatOpenOptions o;
    o.serial_host = p;
    return o;
  }
};

}  // namespace

TEST(CatOpen, HostProviderRoad) {
  auto rt = cat::testing::make_runtime();
  {
    FakeHost host;
    log::CaptureSink cap("tamrix_devices::cat=trace");
    // The provider is asked before the model is found unsuitable, so one open is counted and the
    // stream must be closed again.
    EXPECT_EQ(open(rt.handle(), serial_entry(CatModel::Ft991a, "usb:1"), host.options()), nullptr);
    EXPECT_TRUE(cap.contains("CAT: opening FT-991A (CAT) via the host serial provider on 'usb:1' @ 38400 baud"));
    EXPECT_TRUE(cap.contains("CAT: FT-991A (CAT) can't be driven through a host serial provider yet \u2014 only the "
                             "CI-V radios (IC-7300, IC-705, X6100, G90) have a byte-stream transport. Connect this rig "
                             "through a proxy instead."));
    EXPECT_TRUE(*host.p->closed) << "the stream is closed again";
    EXPECT_EQ(host.p->opens.load(), 1);
  }
  {
    FakeHost host;
    host.p->refuse = "permission denied by the host";
    log::CaptureSink cap("tamrix_devices::cat=trace");
    EXPECT_EQ(open(rt.handle(), serial_entry(CatModel::G90, "usb:2"), host.options()), nullptr);
    EXPECT_EQ(host.p->opens.load(), 1) << "one attempt, no retries";
    EXPECT_TRUE(cap.contains("CAT: can't open Xiegu G90 (CAT) on 'usb:2': permission denied by the host. Devices "
                             "visible now: (none \u2014 is the rig powered on, and the OTG cable seated?)"));
    // Ports are listed by their readable names, not by the identifiers a and b.
    host.p->ports = {{"a", "Rig A"}, {"b", "Rig B"}};
    EXPECT_EQ(open(rt.handle(), serial_entry(CatModel::G90, "usb:2"), host.options()), nullptr);
    EXPECT_TRUE(cap.contains("Devices visible now: Rig A, Rig B"));
  }
  {
    FakeHost host;
    auto t = open(rt.handle(), serial_entry(CatModel::Ic7300, "usb:3"), host.options());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->model_info().name, "Icom IC-7300");
    EXPECT_EQ(host.p->last_baud, 19200u);
    // The radio owns the stream, which therefore stays open as long as t lives.
    EXPECT_FALSE(*host.p->closed);
  }
}

TEST(CatOpen, CompactDurations) {
  EXPECT_EQ(compact_duration(200ms), "200ms");
  EXPECT_EQ(compact_duration(6s), "6s");
  // The largest unit that gives at least 1 is used, with a fraction if needed and no trailing
  // zeros: 1500ms becomes 1.5s, and a single extra nanosecond still shows in 1.000001ms. Zero
  // falls through to the smallest unit.
  EXPECT_EQ(compact_duration(1500ms), "1.5s");
  EXPECT_EQ(compact_duration(250us), "250\u00b5s");
  EXPECT_EQ(compact_duration(std::chrono::nanoseconds(1'000'001)), "1.000001ms");
  EXPECT_EQ(compact_duration(0s), "0ns");
}

// A network entry goes to the network connect whatever its model and port say.
TEST(CatOpen, NetworkEntryConnectsToTheRadio) {
  std::array<std::uint8_t, 159> table{};
  // The simulator and the client must hold the same table. 53 is odd, so no value repeats within
  // the 159 entries, and a wrong index would give a wrong byte.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>((i * 53 + 5) & 0xFF);
  auto rt = cat::testing::make_runtime();
  cat::testing::IcomSim sim(table);
  sim.start();
  log::CaptureSink cap("trace");

  // A serial model and a port that does not exist: if the opening took the serial road, it could
  // not succeed.
  CatRadioEntry e = serial_entry(CatModel::Qmx, "/dev/does-not-exist");
  e.network = IcomLanTarget{"127.0.0.1", "ham", Secret("secret"), sim.control_port()};
  CatOpenOptions options;
  options.network.credentials = cat::icom_net::CredentialTable{table};
  options.network.connect.link.reply_timeout = 3s;
  auto radio = open(rt.handle(), e, options);
  ASSERT_TRUE(radio);
  EXPECT_EQ(radio->model_info().name, "Icom (LAN/WLAN)");
  auto f = await_on(rt.handle(), radio->read_frequency(), kLimit);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(*f, 14'074'000u);
  EXPECT_FALSE(cap.contains("CAT: opening")) << "no serial road";
  // Everything from trace level up is captured, so the password would be noticed at whatever level
  // it was logged.
  for (const auto& entry : cap.entries()) EXPECT_EQ(entry.message.find("secret"), std::string::npos) << entry.message;
}
