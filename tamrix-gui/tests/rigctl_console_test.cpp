// End to end in one process: the console's record connected to the built-in emulator on
// loopback, its rigctld server on a free port, and Hamlib's own rigctl (NET rigctl model) as the
// outside program. The emulator's log shows what reached the radio.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include <fmt/ranges.h>

#include "fake_udp.hpp"
#include "app_support.hpp"
#include "frame_support.hpp"
#include "run_program.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/protocol/discovery.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::no_sound_card;
using testing::eventually;
using testing::FrameRig;

// Runs Hamlib's rigctl against the console and returns its exit status.
int rigctl(std::uint16_t port, std::vector<std::string> commands) {
  std::vector<std::string> argv{"/usr/bin/rigctl", "-m", "2", "-r", fmt::format("127.0.0.1:{}", port)};
  for (std::string& c : commands) argv.push_back(std::move(c));
  int status = 0;
  (void)rigctl::testing::run_program(argv, &status);
  return status;
}

// Runs /usr/bin/python3 with the arguments and returns what it printed.
std::string run_python(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/python3");
  int status = 0;
  return rigctl::testing::run_program(args, &status);
}

std::string rigctld_lines(const log::CaptureSink& cap) {
  std::string out;
  for (const auto& e : cap.entries())
    if (e.message.find("rigctld") != std::string::npos || e.message.find("MOX") != std::string::npos ||
        e.message.find("freq ->") != std::string::npos)
      out += e.message + "\n";
  return out;
}

// The console with its rigctld server on `port` for the radio with that MAC address.
std::function<void(testing::AppHarness&, AppServices&)> with_rigctld(std::string mac, std::uint16_t port) {
  return [mac, port](testing::AppHarness& h, AppServices& s) {
    s.rigctl = rigctl_server_service();
    s.run_options.start_playback = no_sound_card;
    h.write_settings(testing::rigctld_on_radio(mac, port));
  };
}

// Starts an emulator with that last MAC byte, connects the console to it and waits until the
// rigctld server has the radio; the emulator's task goes to `emulator`.
void connect_emulator(FrameRig& rig, std::uint8_t mac_byte, runtime::TaskHandle<void>& emulator) {
  App& app = *rig.app;
  ASSERT_TRUE(app.rigctl.server);
  auto started = testing::start_loopback_emulator(rig.h.rt.handle(), mac_byte);
  ASSERT_TRUE(started.has_value());
  emulator = std::move(started->task);
  auto found = rig.h.rt.handle().spawn(protocol::discover_protocol1_at(started->address, 2s)).join();
  ASSERT_TRUE(found.ok() && found->ok() && (*found)->size() == 1u);
  app.connect_selected_device(protocol::GenericDevice::from_discovered((*found)->front()));
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return app.session.status->snapshot().connected && app.rigctl.radio->current().has_value();
  }));
  rig.frames(10);
}

// A console with rigctld on, connected to its own emulator (the MAC's last byte given); the
// radio goes before the emulator at the end.
struct RigctldOnEmulator {
  log::CaptureSink cap;
  std::uint16_t port = testing::free_loopback_port();
  FrameRig rig;
  runtime::TaskHandle<void> emulator;
  RigctldOnEmulator(std::uint8_t mac_byte, const char* log_filter)
      : cap(log_filter), rig(with_rigctld(fmt::format("02:10:20:30:40:{:02X}", mac_byte), port)) {
    connect_emulator(rig, mac_byte, emulator);
  }
  // Hamlib's rigctl tunes the radio there: the window shows it and the emulator hears it.
  ::testing::AssertionResult tuned_by_rigctl(std::uint64_t hz) {
    if (rigctl(port, {"F", std::to_string(hz)}) != 0)
      return ::testing::AssertionFailure() << "rigctl F failed\n" << rigctld_lines(cap);
    const std::string heard = fmt::format("RX0 freq -> {} Hz", hz);
    if (eventually([&] {
          rig.frame();
          return rig.app->settings.view.frequency == hz && cap.contains(heard);
        }, 20s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << rig.app->settings.view.frequency << "\n" << rigctld_lines(cap);
  }
  // Frames until the log shows `text`.
  bool logs(std::string_view text) {
    return eventually([&] {
      rig.frame();
      return cap.contains(text);
    }, 20s);
  }
  ~RigctldOnEmulator() {
    rig.app.reset();
    emulator.abort();
    (void)emulator.join_for(30s);
  }
};

TEST(RigctlConsole, HamlibsRigctlTunesAndKeysTheEmulator) {
  if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  RigctldOnEmulator on(0x54, "info");
  log::CaptureSink& cap = on.cap;
  const std::uint16_t port = on.port;
  FrameRig& rig = on.rig;
  App& app = *rig.app;
  if (HasFatalFailure()) return;

  ASSERT_TRUE(on.tuned_by_rigctl(7'010'000));
  EXPECT_EQ(app.rigctl.rig_state->read().frequency_hz, 7'010'000u);

  EXPECT_EQ(rigctl(port, {"T", "1"}), 0);
  EXPECT_TRUE(on.logs("MOX -> true")) << rigctld_lines(cap);
  EXPECT_EQ(rigctl(port, {"T", "0"}), 0);
  EXPECT_TRUE(on.logs("MOX -> false")) << rigctld_lines(cap);
}

// Odd numbers from Hamlib's rigctl: not-a-number, infinities, a negative and a huge passband.
// The console answers each, the radio is left tunable and its settings finite.
TEST(RigctlConsole, OddNumbersLeaveTheRadioTunable) {
  if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  RigctldOnEmulator on(0x56, "info");
  const std::uint16_t port = on.port;
  FrameRig& rig = on.rig;
  App& app = *rig.app;
  if (HasFatalFailure()) return;

  const std::vector<std::vector<std::string>> odd = {
      {"F", "nan"}, {"F", "inf"}, {"F", "1e30"}, {"F", "-5"},  {"L", "RFPOWER", "inf"}, {"L", "RFPOWER", "nan"},
      {"L", "MICGAIN", "-inf"}, {"L", "AF", "nan"}, {"M", "USB", "-5"}, {"M", "USB", "99999999999"}, {"M", "USB", "2147483647"},
      {"I", "nan"}, {"J", "nan"}, {"Z", "inf"}};
  for (const auto& c : odd) {
    EXPECT_EQ(rigctl(port, c), 0) << fmt::format("{}", fmt::join(c, " "));
    rig.frames(5);
  }
  ASSERT_TRUE(on.tuned_by_rigctl(7'010'000));
  EXPECT_TRUE(std::isfinite(app.settings.view.mic_gain_db));
  EXPECT_TRUE(std::isfinite(app.settings.view.volume));
  EXPECT_LT(app.settings.view.filter_low, app.settings.view.filter_high);
}

// The calls of a WSJT-X session through Hamlib's Python binding, against the console on the
// emulator: what the radio ends up with, and the receive filters it was given on the way.
TEST(RigctlConsole, AWsjtxSessionLeavesTheRadioSetAsAsked) {
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/Hamlib.py"))
    GTEST_SKIP() << "the Hamlib Python binding is not installed (python3-hamlib)";
  RigctldOnEmulator on(0x56, "info,tamrix_radio=debug");
  log::CaptureSink& cap = on.cap;
  const std::uint16_t port = on.port;
  FrameRig& rig = on.rig;
  App& app = *rig.app;
  if (HasFatalFailure()) return;

  // The filters the window's own start-up gave the radio are not the session's.
  const std::size_t before = cap.entries().size();
  const std::string out = run_python({TAMRIX_WSJTX_SESSION, fmt::format("127.0.0.1:{}", port)});
  EXPECT_NE(out.find("pktusb 0 PKTUSB 3000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("normal 0 USB 2700\n"), std::string::npos) << out;
  EXPECT_NE(out.find("set_vfo 0 VFOB\nfreq 14075500\nfreq 14074000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("close 0"), std::string::npos) << out;

  // Every filter reached the radio, in order: FT8's 3 kHz above the carrier.
  auto filters = [&] {
    std::vector<std::string> out;
    const auto entries = cap.entries();
    for (std::size_t i = before; i < entries.size(); ++i)
      if (entries[i].message.starts_with("[RX0] Custom filter ")) out.push_back(entries[i].message.substr(20));
    return out;
  };
  // (the window's own first filter, from its start-up push, may come first).
  const std::vector<std::string> asked{"100 to 2500 Hz", "0 to 3000 Hz", "100 to 2800 Hz", "0 to 3000 Hz"};
  auto tail = [&] {
    const std::vector<std::string> all = filters();
    return all.size() < asked.size() ? all : std::vector<std::string>(all.end() - 4, all.end());
  };
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return tail() == asked;
  }, 20s)) << fmt::format("{}", fmt::join(filters(), ", "));
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    const viewmodel::ViewState& v = app.settings.view;
    return v.mode == types::Mode::DIGU && v.filter_low == 0 && v.filter_high == 3000 && v.frequency == 14'074'000u &&
           !v.split && v.tx_drive == 128;
  }, 20s)) << app.settings.view.filter_low << " " << app.settings.view.filter_high << " " << app.settings.view.frequency;
  EXPECT_TRUE(cap.contains("RX0 freq -> 14074000 Hz")) << rigctld_lines(cap);
  const rigctl::RigctlSnapshot s = app.rigctl.rig_state->read();
  EXPECT_EQ(s.rx_mode, types::Mode::DIGU);
  EXPECT_EQ(s.passband_hz, 3000);
  EXPECT_EQ(s.active_vfo, 0);
  EXPECT_FALSE(s.ptt);
}

// A logger's stop (Escape in most of them) is \stop_morse: the text being keyed ends with the
// element on the air, and the transmitter drops after the keyer's hang time.
TEST(RigctlConsole, StopMorseEndsTheTextTheKeyerIsSending) {
  if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  RigctldOnEmulator on(0x58, "info,tamrix_radio=debug");
  log::CaptureSink& cap = on.cap;
  const std::uint16_t port = on.port;
  FrameRig& rig = on.rig;
  if (HasFatalFailure()) return;
  auto count_from = [&](std::size_t from, std::string_view needle) {
    const auto entries = cap.entries();
    std::size_t n = 0;
    for (std::size_t i = from; i < entries.size(); ++i) n += entries[i].message.find(needle) != std::string::npos;
    return n;
  };

  // The console starts in CWU with its keyer on: some 17 s of text at 18 WPM.
  ASSERT_EQ(rigctl(port, {"b", "PARIS PARIS PARIS PARIS PARIS"}), 0) << rigctld_lines(cap);
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return count_from(0, "[CW KEYER] KeyDown") >= 2 && cap.contains("MOX -> true");
  }, 20s)) << rigctld_lines(cap);
  const std::size_t stopped_at = cap.entries().size();
  ASSERT_EQ(testing::ask_rigctld(port, "\\stop_morse\n"), "RPRT 0\n");
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return count_from(stopped_at, "MOX -> false") > 0;
  }, 60s)) << rigctld_lines(cap);
  // The element keyed when the stop came may end, and none after it starts.
  EXPECT_LE(count_from(stopped_at, "[CW KEYER] KeyDown"), 1u) << rigctld_lines(cap);
  EXPECT_EQ(testing::ask_rigctld(port, "\\wait_morse\n"), "RPRT 0\n");
}

// The window's volume and keyer speed are what clients read, time CW by and un-mute back to;
// what a client sets there, the window shows.
TEST(RigctlConsole, VolumeAndKeyerSpeedAreTheWindows) {
  if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  const std::uint16_t port = testing::free_loopback_port();
  ProfileSettings record;
  record.inner.volume = 0.7;
  record.inner.keyer_config.speed_wpm = 50;
  FrameRig rig([&](testing::AppHarness& h, AppServices& s) {
    s.rigctl = rigctl_server_service();
    h.write_settings(testing::rigctld_on_radio("02:10:20:30:40:57", port, record));
  });
  App& app = *rig.app;
  ASSERT_TRUE(app.rigctl.server);
  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(64);
  app.rigctl.radio->set(next_session_generation(), RadioTx{tx, nullptr});
  auto ask = [&](std::vector<std::string> commands) {
    std::vector<std::string> argv{"/usr/bin/rigctl", "-m", "2", "-r", fmt::format("127.0.0.1:{}", port)};
    argv.insert(argv.end(), commands.begin(), commands.end());
    int status = 0;
    return rigctl::testing::run_program(argv, &status);
  };
  auto radio_got = [&] {
    auto c = rx.recv_for(20s);
    return c ? std::move(c).value() : types::RadioCommand{};
  };
  auto window_shows = [&](double volume, std::uint8_t wpm) {
    return eventually([&] {
      rig.frame();
      return app.settings.view.volume == volume && app.settings.view.keyer_config.speed_wpm == wpm;
    }, 20s);
  };

  EXPECT_EQ(ask({"l", "AF", "l", "KEYSPD"}), "0.700000\n50\n");
  // Un-muting gives back the window's volume, not silence.
  ask({"U", "MUTE", "1", "U", "MUTE", "0"});
  EXPECT_EQ(radio_got(), (types::RadioCommand{types::cmd::SetVolume{0.0}}));
  EXPECT_EQ(radio_got(), (types::RadioCommand{types::cmd::SetVolume{0.7}}));
  EXPECT_TRUE(window_shows(0.7, 50));

  ask({"L", "AF", "0.3", "L", "KEYSPD", "30"});
  EXPECT_EQ(radio_got(), (types::RadioCommand{types::cmd::SetVolume{0.3}}));
  EXPECT_EQ(radio_got(), (types::RadioCommand{types::cmd::SetKeyerSpeed{30}}));
  EXPECT_TRUE(window_shows(0.3, 30)) << app.settings.view.volume << " " << int{app.settings.view.keyer_config.speed_wpm};
  EXPECT_EQ(ask({"l", "AF", "l", "KEYSPD"}), "0.300000\n30\n");

  // The operator's slider and keyer speed.
  app.settings.view.volume = 0.25;
  app.settings.view.keyer_config.speed_wpm = 40;
  rig.frame();
  EXPECT_EQ(ask({"l", "AF", "l", "KEYSPD"}), "0.250000\n40\n");
}

}  // namespace
}  // namespace tamrix::gui
