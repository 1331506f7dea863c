// The traditional radio's start-up: the events and readiness it produces, power-on, the CAT
// probe, audio failure and the choice of CW keying.
#include <gtest/gtest.h>

#include <filesystem>
#include <pty.h>
#include <unistd.h>

#include "fake_host.hpp"
#include "run_harness.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using testing::kHang;
using testing::RunHarness;
using types::Mode;

// A failing read_split and read_mode must cost neither readiness nor later events: the run still
// reports ready and sends the whole start-up sequence. The test collects everything up to TxState,
// checks the order of names first and then the payloads, and last compares the CAT calls behind
// them.
TEST(TraditionalConnect, EventsInOrderAndReadyEvenWhenSingleReadsFail) {
  devices::CatOpenParams params;
  params.rf_gain_poll = false;
  RunHarness h(cat::models::ft991a, params);
  h.fake->fail("read_split", cat::CatError::timeout());
  h.fake->fail("read_mode", cat::CatError::nak());
  // Fractions are scaled to percent, rounded and clamped: 0.555 gives 55.5 and so 56, where
  // truncation would give 55, and 1.7 gives 170, which is held at 100.
  h.fake->levels[static_cast<int>(cat::CatLevel::RfGain)] = 0.555f;
  h.fake->levels[static_cast<int>(cat::CatLevel::Squelch)] = 1.7f;
  h.fake->frequency = 14'074'000;
  h.fake->vfo_hz = {14'074'000, 7'030'000};
  h.fake->filter_bw = 2400;
  // The fake's table for mode 1 must come back as the single record for mode 1 when
  // FilterWidthTables is decoded below.
  h.fake->width_tables[{1, false}] = {1800, 2400};
  h.start();
  auto ready = h.ready();
  ASSERT_TRUE(ready && ready->ok());
  std::vector<RadioEvent> seen;
  // wait_for puts the events that came before the awaited one into `seen`, but not the awaited one
  // itself, which is why "TxState" is added to the names by hand.
  ASSERT_TRUE(h.wait_for<ev::TxState>(&seen));
  std::vector<std::string> names;
  for (const RadioEvent& e : seen) names.push_back(testing::event_name(e));
  names.push_back("TxState");
  EXPECT_EQ(names, (std::vector<std::string>{"RxFrequency", "Ptt", "RfGain", "Squelch", "RxFilter", "VfoState",
                                             "RadioCapabilities", "FilterWidthTables", "ScopeSpans", "TxState"}));
  // The indexes below are positions in the list just compared, so an event added to the start-up
  // sequence shifts each one after it.
  EXPECT_EQ(seen[0].get_if<ev::RxFrequency>()->hz, 14'074'000u);
  EXPECT_EQ(seen[2].get_if<ev::RfGain>()->percent, 56);
  EXPECT_EQ(seen[3].get_if<ev::SquelchLevel>()->percent, 100);
  const auto* filter = seen[4].get_if<ev::RxFilter>();
  EXPECT_EQ(filter->low_hz, 100);  // USB: the console's mode, since read_mode failed
  // The upper edge is the lower edge plus the radio's width: 100 + 2400 = 2500.
  EXPECT_EQ(filter->high_hz, 2500);
  const auto* vfo = seen[5].get_if<ev::VfoChanged>();
  EXPECT_EQ(vfo->vfo.vfo_a_hz, 14'074'000u);
  EXPECT_EQ(vfo->vfo.vfo_b_hz, 7'030'000u);
  EXPECT_EQ(width_tables_from_records(seen[7].get_if<ev::ModelRecords>()->records),
            (std::vector<ModeWidthTable>{{1, {1800, 2400}}}));
  // The audio panadapter's one span: the window offers no other.
  EXPECT_EQ(seen[8].get_if<ev::SampleRates>()->rates, (std::vector<std::uint32_t>{48'000}));
  EXPECT_TRUE(h.stop().ok());
  // Connect reads in their order, the probe first.
  auto calls = h.fake->calls();
  // Ten entries cover the probe and the connect reads; whatever the run sends later, up to and
  // including its teardown, is left out of the comparison.
  std::vector<std::string> head(calls.begin(), calls.begin() + 10);
  // read_frequency stands here twice, once as the probe and once as a connect read. read_split and
  // read_mode are the two that fail, and the reads after them are still made.
  EXPECT_EQ(head, (std::vector<std::string>{"take_network_audio", "read_frequency", "read_vfo", "read_split",
                                            "read_frequency", "read_vfo_frequency", "read_mode", "read_ptt",
                                            "read_level", "read_level"}));
}

// With no squelch reading to be had, the event must still be sent, once and with 0 percent. Events
// are counted rather than searched for, so a second SquelchLevel before TxState would fail the
// test too.
TEST(TraditionalConnect, SquelchFromTheConsoleWhenTheModelCannotReadIt) {
  RunHarness h(cat::models::xiegu_g90);  // reads RF gain only, cannot report its VFO
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  std::vector<RadioEvent> seen;
  ASSERT_TRUE(h.wait_for<ev::TxState>(&seen));
  int squelch = 0;
  for (const RadioEvent& e : seen)
    if (const auto* s = e.get_if<ev::SquelchLevel>()) {
      ++squelch;
      EXPECT_EQ(s->percent, 0);
    }
  EXPECT_EQ(squelch, 1);
  EXPECT_TRUE(h.stop().ok());
  auto calls = h.fake->calls();
  // Guards the index below: a run that stopped early fails here instead of reading past the end.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2], "set_vfo(A)") << "VFO A asserted before the reads";
}

// The position matters as much as the call: set_vfo(A) has to come directly before read_vfo. In
// the other order the read would be answered from what the driver remembered, not from a VFO the
// console had chosen.
TEST(TraditionalConnect, VfoAAssertedOnEveryModelWhoseDriverRemembersTheVfo) {
  // These drivers cannot ask the radio which VFO is selected: the console selects A first.
  for (const cat::ModelInfo* m : {&cat::models::xiegu_g90, &cat::models::xiegu_x6100, &cat::models::ic7300}) {
    SCOPED_TRACE(std::string(m->name));
    RunHarness h(*m);
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    ASSERT_TRUE(h.wait_for<ev::TxState>());
    EXPECT_TRUE(h.stop().ok());
    auto calls = h.fake->calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[2], "set_vfo(A)");
    EXPECT_EQ(calls[3], "read_vfo");
  }
}

// A probe can fail by silence or by a refusal, and each has its own wording after the common
// "radio not responding". In both cases the error travels on ready, the run itself ends without
// one, and the requested power-off is still the last thing sent.
TEST(TraditionalConnect, ProbeFailurePutsItsTextOnReadyAndPowersOff) {
  struct Row {
    const char* name;
    bool hang;
    const char* text;
  } rows[] = {
      {"timed out", true, "radio not responding (CAT read timed out)"},
      {"error", false, "radio not responding (CAT read failed: radio returned NAK (FA) for command)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    devices::CatOpenParams params;
    // Asks for the power-off at disconnect, so that the last recorded call shows whether teardown
    // also ran after the failed probe.
    params.power_off_disconnect = true;
    RunHarness h(cat::models::ic7300, params);
    // Shortened so that the hanging row fails quickly; the read's latency has to outlast this for
    // the timeout text to appear.
    h.radio->timing.cat_probe_timeout = 50ms;
    if (row.hang) {
      h.fake->set_latency("read_frequency", kHang);
    } else {
      h.fake->fail("read_frequency", cat::CatError::nak());
    }
    h.start();
    auto ready = h.ready();
    ASSERT_TRUE(ready && !ready->ok());
    EXPECT_EQ(ready->error().message(), row.text);
    // The reason for the failure was already delivered through ready, so the result of the run
    // must not report it a second time.
    EXPECT_TRUE(h.finish().ok()) << "a failed probe ends the run without error";
    auto calls = h.fake->calls();
    EXPECT_EQ(calls.back(), "set_power(false)");
    EXPECT_EQ(h.fake->count("set_ptt(false)"), 0u) << "nothing was keyed";
  }
}

// No probe succeeds in either row, so the power-on stage runs to its 1 s deadline, warns, and
// hands over to the ordinary CAT probe. That one fails as well, which is why ready carries an
// error although power-on itself never ends the start-up.
TEST(TraditionalConnect, PowerOnWarnsForNaksAndForSilenceAndGoesOn) {
  struct Row {
    const char* name;
    bool naks;
    // The two texts keep apart a radio that answers but refuses from one that says nothing; both
    // name the shortened deadline of 1s.
    const char* warning;
  } rows[] = {
      {"naks", true, "still refusing commands 1s after power-on"},
      {"silence", false, "no CI-V response at all 1s after power-on"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureSink cap("tamrix_radio=warn");
    devices::CatOpenParams params;
    params.power_on_connect = true;  // power_on_timeout 0: the default, shortened here to 1 s
    RunHarness h(cat::models::ic705, params);
    h.radio->timing.power_on_default = 1s;
    h.radio->timing.cat_probe_timeout = 30ms;
    if (row.naks) {
      h.fake->fail("read_frequency", cat::CatError::nak());
    } else {
      h.fake->set_latency("read_frequency", kHang);
    }
    h.start();
    auto ready = h.ready();
    ASSERT_TRUE(ready && !ready->ok()) << "start-up went on to the CAT probe";
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    // The rest of the message differs between the rows.
    EXPECT_EQ(ready->error().message().rfind("radio not responding", 0), 0u);
    EXPECT_TRUE(cap.contains(row.warning));
    auto calls = h.fake->calls();
    // Power-on has to precede all other traffic, since a radio that is off cannot answer it.
    EXPECT_EQ(calls.front(), "set_power(true)");
    // The count includes the final CAT probe, so three reads mean at least two power-on probes.
    EXPECT_GE(h.fake->count("read_frequency"), 3u) << "probes repeat until the deadline";
    EXPECT_TRUE(h.finish().ok());
  }
}

// The two ends of the power-on wait: with no time at all there is still one probe, and with an
// hour to spare the first answer ends the wait.
TEST(TraditionalConnect, PowerOnProbesAtLeastOnceAndStopsAtTheFirstAnswer) {
  {
    devices::CatOpenParams params;
    params.power_on_connect = true;
    RunHarness h(cat::models::ic705, params);
    h.radio->timing.power_on_default = 0ms;  // the deadline has passed before the first probe
    h.radio->timing.cat_probe_timeout = 30ms;
    h.fake->set_latency("read_frequency", kHang);
    h.start();
    ASSERT_FALSE(h.ready()->ok());
    EXPECT_EQ(h.fake->count("read_frequency"), 2u) << "one power-on probe, then the CAT probe";
    EXPECT_TRUE(h.finish().ok());
  }
  {
    log::CaptureSink cap("tamrix_radio=info");
    devices::CatOpenParams params;
    params.power_on_connect = true;
    // A nonzero timeout replaces the default. An hour makes the point plain: if start-up sat the
    // time out instead of leaving at the first answer, ready would not arrive while the test
    // waits.
    params.power_on_timeout = std::chrono::seconds(3600);
    RunHarness h(cat::models::ic705, params);
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    EXPECT_TRUE(cap.contains("radio answered CAT after power-on (1 probe(s))"));
    EXPECT_TRUE(h.stop().ok());
  }
}

// A power-on request that the model cannot carry out is dropped with a warning: no set_power(true)
// is sent, and start-up goes on to a normal ready.
TEST(TraditionalConnect, PowerOnOnAModelWithoutPowerControlOnlyWarns) {
  log::CaptureSink cap("tamrix_radio=warn");
  devices::CatOpenParams params;
  params.power_on_connect = true;
  RunHarness h(cat::models::ft991a, params);
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  EXPECT_TRUE(cap.contains("has no CAT power command — ignoring"));
  EXPECT_EQ(h.fake->count("set_power(true)"), 0u);
  EXPECT_TRUE(h.stop().ok());
}

// A missing sound card is no reason to fail the run. Ready is ok, the CAT side works as usual, and
// the user is told by one status text besides the log warning. The power-off at disconnect also
// still happens.
TEST(TraditionalConnect, WithoutAudioTheRadioComesUpForControlAndSaysWhyOnce) {
  log::CaptureSink cap("tamrix_radio=warn");
  devices::CatOpenParams params;
  params.power_off_disconnect = true;
  params.audio_in = "No Such Card";
  RunHarness h(cat::models::ic7300, params, /*network_audio=*/false);
  // No device is added to this host, so the configured card name cannot be found.
  auto host = std::make_shared<audio::testing::FakeHost>();
  h.radio->audio_host = host;
  h.start();
  auto ready = h.ready();
  ASSERT_TRUE(ready && ready->ok()) << (ready ? ready->error().message() : "no report");
  EXPECT_GE(h.fake->count("read_frequency"), 1u) << "the CAT probe still runs";
  EXPECT_TRUE(cap.contains("no audio path ("));
  EXPECT_TRUE(h.stop().ok());
  // Counted after the stop, over the events left in the queue, so that a repeat later in the run
  // would show up as a second one. The event's text begins with a capital, unlike the log line.
  std::size_t told = 0;
  for (const RadioEvent& e : h.drain())
    if (const auto* t = e.get_if<ev::StatusText>(); t && t->text.starts_with("No audio path (")) ++told;
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(h.fake->calls().back(), "set_power(false)");
}

// A sound card that the system lists only once `present` is set, as a radio's USB codec that
// comes up a little after the radio was switched on.
struct LateHost final : audio::Host {
  // The card exists in the inner host from the start; only its visibility changes. Revealing it is
  // then a single flag and needs no change to the device list while the radio is searching it.
  LateHost() {
    card = inner.add("USB Audio CODEC");
    // One input channel at exactly 48000 Hz, so the card can be opened as soon as it is visible.
    card->input_ranges = {audio::testing::range(48000, 48000, 1)};
  }
  // While the card is hidden there is no default device either, or the search could find it by
  // that way round the lists.
  audio::DevicePtr default_input_device() override { return present ? inner.default_input_device() : nullptr; }
  audio::DevicePtr default_output_device() override { return present ? inner.default_output_device() : nullptr; }
  Result<std::vector<audio::DevicePtr>, std::string> devices() override { return listed(inner.devices()); }
  Result<std::vector<audio::DevicePtr>, std::string> input_devices() override { return listed(inner.input_devices()); }
  Result<std::vector<audio::DevicePtr>, std::string> output_devices() override {
    return listed(inner.output_devices());
  }
  // Filters each of the three device lists. A hidden card gives an empty list and not an error:
  // the query succeeds and finds nothing, as on a system where the codec has not come up yet. Once
  // `present` is set, the inner result passes through unchanged, errors included.
  Result<std::vector<audio::DevicePtr>, std::string> listed(Result<std::vector<audio::DevicePtr>, std::string> all) {
    if (!present) return std::vector<audio::DevicePtr>{};
    return all;
  }
  audio::testing::FakeHost inner;
  std::shared_ptr<audio::testing::FakeDevice> card;
  // Atomic because the test sets it while the running radio may be asking for devices.
  std::atomic<bool> present{false};
};

// After a power-on the card gets a window of time to turn up. One row reveals it within the window
// and expects audio; the other lets the window run out and expects the same control-only start as
// with a missing card.
TEST(TraditionalConnect, SoundCardIsRetriedAfterPowerOn) {
  struct Row {
    const char* name;
    bool appears;
  } rows[] = {{"appears", true}, {"never appears", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureSink cap("tamrix_radio=info");
    devices::CatOpenParams params;
    params.power_on_connect = true;
    params.power_off_disconnect = true;
    params.audio_in = "USB Audio CODEC";
    params.audio_out = "USB Audio CODEC";
    RunHarness h(cat::models::ic705, params, /*network_audio=*/false);
    auto host = std::make_shared<LateHost>();
    h.radio->audio_host = host;
    // The window is long where the card appears, so that a slow machine does not exhaust it before
    // the flag is set, and 100 ms where it never does, so that the row ends soon.
    h.radio->timing.audio_retry_window = row.appears ? runtime::Duration(testing::kJoin) : runtime::Duration(100ms);
    h.start();
    if (row.appears) {
      // The card is revealed only after the log shows that a first attempt failed. Set earlier,
      // the flag could let that attempt succeed, and the retry would go untested.
      ASSERT_TRUE(testing::eventually([&] { return cap.contains("sound card not present yet after power-on"); }));
      host->present = true;
      auto ready = h.ready();
      ASSERT_TRUE(ready && ready->ok()) << (ready ? ready->error().message() : "dropped");
      EXPECT_TRUE(cap.contains("TraditionalRadio: sound card appeared after power-on"));
      EXPECT_TRUE(h.stop().ok());
    } else {
      // The retries run out: the radio comes up for control only.
      auto ready = h.ready();
      ASSERT_TRUE(ready && ready->ok()) << (ready ? ready->error().message() : "dropped");
      EXPECT_TRUE(cap.contains("sound card not present yet after power-on; retrying for 100ms"));
      EXPECT_TRUE(cap.contains("TraditionalRadio: no audio path ("));
      EXPECT_TRUE(h.stop().ok());
      EXPECT_EQ(h.fake->calls().back(), "set_power(false)");
    }
  }
}

// The channel counts in the log line come from opening the card, here one with two input channels
// at 48000 Hz, and not from a fixed mono setting.
TEST(TraditionalConnect, SoundCardAudioOpensAndSetsTheChannelCounts) {
  log::CaptureSink cap("tamrix_radio=info");
  devices::CatOpenParams params;
  params.audio_in = "USB Audio CODEC";
  params.audio_out = "USB Audio CODEC";
  RunHarness h(cat::models::ft991a, params, /*network_audio=*/false);
  auto host = std::make_shared<audio::testing::FakeHost>();
  auto card = host->add("USB Audio CODEC");
  card->input_ranges = {audio::testing::range(48000, 48000, 2)};
  h.radio->audio_host = host;
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  EXPECT_TRUE(cap.contains("TraditionalRadio audio opened: RX 2 ch, TX 2 ch @ 48000 Hz"));
  EXPECT_TRUE(h.stop().ok());
}

// A rate other than the pipeline's brings a warning, not a refusal: the audio is still bridged,
// and at its own 24000 Hz.
TEST(TraditionalConnect, NetworkAudioAtAnotherRateIsOnlyWarnedAbout) {
  log::CaptureSink cap("tamrix_radio=info");
  RunHarness h(cat::models::icom_lan);
  // Has to be set before start, since start-up takes the network audio as its first step.
  h.fake->network_audio->sample_rate = 24000;
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  EXPECT_TRUE(cap.contains("network audio is 24000 Hz but the pipeline expects 48000 Hz"));
  EXPECT_TRUE(cap.contains("network audio bridged: RX 1 ch, TX 1 ch @ 24000 Hz"));
  EXPECT_TRUE(h.stop().ok());
}

// Modem lines of a port that has none (a pty), recorded.
struct FakeLines final : cat::serial::LineControl {
  // The log is shared because the FakeLines object itself moves into the KeyPort; the test keeps
  // its own pointer and can read the entries during the run and after it.
  explicit FakeLines(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
  Result<void, cat::serial::SerialError> set_dtr(bool on) override {
    log->push_back(fmt::format("dtr={}", on));
    return {};
  }
  Result<void, cat::serial::SerialError> set_rts(bool on) override {
    log->push_back(fmt::format("rts={}", on));
    return {};
  }
  Result<cat::serial::ModemStatus, cat::serial::SerialError> read_status() override { return cat::serial::ModemStatus{}; }
  std::shared_ptr<std::vector<std::string>> log;
};

// A pseudo-terminal pair standing in for a serial port. `path` is the slave's device name, which
// the code under test can open like a tty, and both descriptors stay open until the object goes,
// so the path remains valid for a whole test.
struct Pty {
  Pty() {
    char name[256] = {};
    TAMRIX_CHECK(openpty(&master, &slave, name, nullptr, nullptr) == 0, "openpty");
    path = name;
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  int master = -1, slave = -1;
  std::string path;
};

// The key method the run settled on, seen through what teardown does with it.
std::vector<std::string> keying_at_stop(RunHarness& h) {
  // Forgets the calls made so far, so that what is collected below comes from the stop alone. A
  // run that keys over CAT releases the key there and yields one entry; a run with a separate key
  // port or with no keying yields none.
  h.fake->clear_calls();
  EXPECT_TRUE(h.stop().ok());
  std::vector<std::string> out;
  for (const std::string& c : h.fake->calls())
    if (c.rfind("set_cw_key", 0) == 0) out.push_back(c);
  return out;
}

// Opening the CAT port a second time for keying must be avoided even when the two settings are
// spelled differently. The second row reaches the same pty through a symlink, which a plain
// comparison of the strings would miss.
TEST(TraditionalConnect, CwKeyingOnTheCatPortWhenTheKeyPortIsTheCatPort) {
  Pty pty;
  // The process id in the name keeps test processes that run at the same time from sharing a link.
  const std::string link = (std::filesystem::temp_directory_path() / fmt::format("trad-key-{}", ::getpid())).string();
  // Clears a link left by an earlier process with the same id; create_symlink fails if the name
  // exists.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(pty.path, link);
  struct Row {
    const char* name;
    std::string key_port;
  } rows[] = {{"same text", pty.path}, {"through a symlink", link}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureSink cap("tamrix_radio=warn");
    devices::CatOpenParams params;
    params.serial_port = pty.path;
    params.cw_key_port = row.key_port;
    params.cw_key_line = cat::CwKeyLine::Rts;
    RunHarness h(cat::models::ic7300, params);
    bool opened = false;
    // Only detects an attempt to open a separate port. It must not be called here, and its error
    // would leave the run without a key port if it were.
    h.radio->open_key_port = [&](const std::string&, cat::CwKeyLine) -> Result<cat::KeyPort, cat::CatError> {
      opened = true;
      return Err{cat::CatError::closed()};
    };
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    // Waits for the key release at start-up before keying_at_stop clears the calls. Otherwise that
    // release could land after the clearing and be counted with the one from teardown.
    ASSERT_TRUE(testing::eventually([&] { return h.fake->count("set_cw_key(rts,false)") >= 1; }));
    EXPECT_TRUE(cap.contains("is this radio's CAT port — keying on the CAT port instead"));
    EXPECT_EQ(keying_at_stop(h), (std::vector<std::string>{"set_cw_key(rts,false)"})) << "keyed over CAT";
    EXPECT_FALSE(opened);
  }
  std::filesystem::remove(link);
}

// With a key port of its own, the run drives that port's lines and leaves the CAT port's alone.
// The shared log records the open and each line change in one sequence, so their order can be
// checked.
TEST(TraditionalConnect, CwKeyingOnASeparatePortClearsBothLinesAfterTheOpen) {
  Pty cat_port, key_port;
  auto lines = std::make_shared<std::vector<std::string>>();
  devices::CatOpenParams params;
  params.serial_port = cat_port.path;
  params.cw_key_port = key_port.path;
  params.cw_key_line = cat::CwKeyLine::Dtr;
  RunHarness h(cat::models::ft991a, params);
  std::string opened_path;
  h.radio->open_key_port = [&](const std::string& path, cat::CwKeyLine line) -> Result<cat::KeyPort, cat::CatError> {
    opened_path = path;
    // Logged in the same list as the line changes, which proves that the lines are cleared after
    // the open.
    lines->push_back("open");
    return cat::KeyPort(std::make_unique<FakeLines>(lines), line);
  };
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  // The choice of keying need not be finished when ready arrives, so the test waits for all four
  // entries before it compares them.
  ASSERT_TRUE(testing::eventually([&] { return lines->size() >= 4; }));
  EXPECT_EQ(opened_path, key_port.path);
  EXPECT_EQ(std::vector<std::string>(lines->begin(), lines->begin() + 4),
            (std::vector<std::string>{"open", "dtr=false", "rts=false", "dtr=false"}))
      << "both lines down first, then the key line released";
  h.send(types::cmd::SetCwKey{true});
  ASSERT_TRUE(testing::eventually([&] { return lines->back() == "dtr=true"; }));
  EXPECT_TRUE(h.stop().ok());
  EXPECT_EQ(h.fake->count("set_cw_key(dtr,false)"), 0u) << "never keyed over CAT";
  // Searching backwards finds the last key-down, and base() of that reverse iterator points just
  // past it. From dtr=true, dtr=false, rts=false the range `after` holds the last two, so the
  // start-up entries cannot satisfy the checks below.
  const auto keyed = std::find(lines->rbegin(), lines->rend(), "dtr=true").base();
  const std::vector<std::string> after(keyed, lines->end());
  EXPECT_NE(std::find(after.begin(), after.end(), "dtr=false"), after.end()) << "key up at stop";
  EXPECT_NE(std::find(after.begin(), after.end(), "rts=false"), after.end()) << "and the other line down";
}

// Uses the real opener on a pty, which keeps the speed it is given, so the rate can be read back
// without hardware.
TEST(TraditionalConnect, TheKeyPortOpensAt9600Baud) {
  Pty pty;
  auto port = open_serial_key_port(pty.path, cat::CwKeyLine::Rts);
  ASSERT_TRUE(port.ok()) << port.error().message();
  // Reaches through the general line interface to the serial port behind it, because only that has
  // the descriptor whose speed is read.
  auto* serial = dynamic_cast<cat::serial::SerialPort*>(port.value().port());
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(cat::serial::detail::read_baud(serial->fd()), 9600u);
  EXPECT_EQ(port.value().line(), cat::CwKeyLine::Rts);
}

// Four settings and what each leaves to do at stop: one release over CAT where that port is the
// key, and nothing in the three cases that end with no keying.
TEST(TraditionalConnect, CwKeyingChoiceWithoutAKeyPortOrWhenItCannotOpen) {
  {
    SCOPED_TRACE("no key port: the CAT port");
    devices::CatOpenParams params;
    params.cw_key_line = cat::CwKeyLine::Dtr;
    RunHarness h(cat::models::ft991a, params);
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    ASSERT_TRUE(testing::eventually([&] { return h.fake->count("set_cw_key(dtr,false)") >= 1; }));
    EXPECT_EQ(keying_at_stop(h), (std::vector<std::string>{"set_cw_key(dtr,false)"}));
  }
  {
    SCOPED_TRACE("the radio cannot key on CAT: none");
    log::CaptureSink cap("tamrix_radio=warn");
    devices::CatOpenParams params;
    params.cw_key_line = cat::CwKeyLine::Dtr;
    RunHarness h(cat::models::ft991a, params);
    // The refusal shows at the first key release during start-up. The run then gives up keying, so
    // teardown does not try the command again.
    h.fake->fail("set_cw_key", cat::CatError::unsupported("set_cw_key"));
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    ASSERT_TRUE(testing::eventually([&] { return cap.contains("can't key on the CAT port"); }));
    EXPECT_TRUE(keying_at_stop(h).empty());
  }
  {
    SCOPED_TRACE("a key port that cannot open: none");
    log::CaptureSink cap("tamrix_radio=error");
    devices::CatOpenParams params;
    // The opener is not replaced here, so the real open fails on a path that does not exist. The
    // run does not fall back to the CAT port, although a key line is configured.
    params.cw_key_port = "/nonexistent/tty-key";
    params.cw_key_line = cat::CwKeyLine::Rts;
    RunHarness h(cat::models::ft991a, params);
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    ASSERT_TRUE(testing::eventually([&] { return cap.contains("CW keyer disabled — open keying port /nonexistent/tty-key"); }));
    EXPECT_TRUE(keying_at_stop(h).empty());
  }
  {
    SCOPED_TRACE("no key line: none");
    RunHarness h(cat::models::ft991a);
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    // There is no start-up release or warning to wait for in this case, so the check follows ready
    // at once.
    EXPECT_TRUE(keying_at_stop(h).empty());
  }
}

// SampleRates carries the spans the window may offer: the scope's own in ascending order when the
// scope is in use, otherwise the single one of the audio.
TEST(TraditionalConnect, ScopeOnlyWhenAskedAndItsSpansSorted) {
  {
    devices::CatOpenParams params;
    params.cat_spectrum = true;
    RunHarness h(cat::models::ic7300, params);
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    auto spans = h.wait_for<ev::SampleRates>();
    ASSERT_TRUE(spans);
    EXPECT_EQ(spans->rates, (std::vector<std::uint32_t>{5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000}));
    EXPECT_TRUE(h.stop().ok());
    EXPECT_EQ(h.fake->count("set_scope(true)"), 1u);
    EXPECT_EQ(h.fake->count("set_scope(false)"), 1u) << "teardown turns it off again";
  }
  {
    RunHarness h(cat::models::ic7300);  // cat_spectrum false: the scope goes off, the audio's span
    h.start();
    ASSERT_TRUE(h.ready()->ok());
    auto spans = h.wait_for<ev::SampleRates>();
    ASSERT_TRUE(spans);
    EXPECT_EQ(spans->rates, (std::vector<std::uint32_t>{48'000}));
    EXPECT_TRUE(h.stop().ok());
    // One call over the whole run, teardown included: a scope that was never turned on is not
    // turned off a second time at stop.
    EXPECT_EQ(h.fake->count("set_scope(false)"), 1u);
  }
}

// The radio starts in IQ mode and a source is configured, yet neither takes effect: the setting is
// ignored with a log line, and the radio is told to leave IQ mode.
TEST(TraditionalConnect, ConfiguredIqSourceIsIgnoredAndIqModeForcedOff) {
  log::CaptureSink cap("tamrix_radio=info");
  devices::CatOpenParams params;
  params.iq_source = "hw:1";
  RunHarness h(cat::models::qmx, params);
  h.fake->iq_mode = true;
  h.start();
  ASSERT_TRUE(h.ready()->ok());
  EXPECT_TRUE(cap.contains("IQ RX is globally disabled"));
  EXPECT_TRUE(cap.contains("synced rx_audio_source = off from radio IQ mode (on)"));
  EXPECT_GE(h.fake->count("set_iq_mode(false)"), 1u);
  EXPECT_TRUE(h.stop().ok());
}

// The sideband rows start 100 Hz from the carrier, so USB at 2400 runs from 100 to 2500 and LSB is
// its mirror image. AM puts half of the width on each side, 6000 / 2 = 3000. A width of -5 counts
// as zero, which leaves both edges at 100 and not a reversed pair.
TEST(TraditionalPassband, FromTheRadiosWidth) {
  struct Row {
    Mode mode;
    std::int64_t width;
    std::pair<std::int32_t, std::int32_t> edges;
  } rows[] = {
      {Mode::LSB, 2400, {-2500, -100}}, {Mode::USB, 2400, {100, 2500}}, {Mode::DIGL, 3000, {-3000, 0}},
      {Mode::DIGU, 3000, {0, 3000}},    {Mode::AM, 6000, {-3000, 3000}}, {Mode::USB, -5, {100, 100}},
  };
  // The mode is printed as a number to tell which row failed.
  for (const Row& r : rows) EXPECT_EQ(passband_for_mode(r.mode, r.width, 1500), r.edges) << static_cast<int>(r.mode);
}

}  // namespace
}  // namespace tamrix::radio
