// End to end in one process: the console's record connected to the built-in emulator on
// loopback, its rigctld server on a free port, and Hamlib's own rigctl (NET rigctl model) as the
// outside program. The emulator's log shows what reached the radio.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fake_udp.hpp"
#include "app_support.hpp"
#include "frame_support.hpp"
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
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string rigctld_lines(const log::CaptureSink& cap) {
  std::string out;
  for (const auto& e : cap.entries())
    if (e.message.find("rigctld") != std::string::npos || e.message.find("MOX") != std::string::npos ||
        e.message.find("freq ->") != std::string::npos)
      out += e.message + "\n";
  return out;
}

TEST(RigctlConsole, HamlibsRigctlTunesAndKeysTheEmulator) {
  if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  log::CaptureSink cap("info");
  const std::uint16_t port = testing::free_loopback_port();
  FrameRig rig([&](testing::AppHarness& h, AppServices& s) {
    s.rigctl = rigctl_server_service();
    s.run_options.start_playback = no_sound_card;
    h.write_settings(testing::rigctld_on_radio("02:10:20:30:40:54", port));
  });
  App& app = *rig.app;
  ASSERT_TRUE(app.rigctl.server);

  auto started = testing::start_loopback_emulator(rig.h.rt.handle(), 0x54);
  ASSERT_TRUE(started.has_value());
  runtime::TaskHandle<void> emulator = std::move(started->task);
  std::optional<protocol::SocketAddr> address = started->address;
  auto found = rig.h.rt.handle().spawn(protocol::discover_protocol1_at(*address, 2s)).join();
  ASSERT_TRUE(found.ok() && found->ok() && (*found)->size() == 1u);
  app.connect_selected_device(protocol::GenericDevice::from_discovered((*found)->front()));
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return app.session.status->snapshot().connected && app.rigctl.radio->current().has_value();
  }));
  rig.frames(10);

  ASSERT_EQ(rigctl(port, {"F", "7010000"}), 0) << rigctld_lines(cap);
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return app.settings.view.frequency == 7'010'000u && cap.contains("RX0 freq -> 7010000 Hz");
  }, 20s)) << app.settings.view.frequency << "\n" << rigctld_lines(cap);
  EXPECT_EQ(app.rigctl.rig_state->read().frequency_hz, 7'010'000u);

  EXPECT_EQ(rigctl(port, {"T", "1"}), 0);
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return cap.contains("MOX -> true");
  }, 20s)) << rigctld_lines(cap);
  EXPECT_EQ(rigctl(port, {"T", "0"}), 0);
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return cap.contains("MOX -> false");
  }, 20s)) << rigctld_lines(cap);

  rig.app.reset();
  emulator.abort();
  (void)emulator.join_for(30s);
}

}  // namespace
}  // namespace tamrix::gui
