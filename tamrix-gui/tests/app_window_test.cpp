// With a real window under Xvfb (Mesa's software rasteriser): the application record on the GL
// test host, and the console started as a user starts it, closed the way a window manager
// closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app_support.hpp"
#include "gl_host.hpp"
#include "support/console_process.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "x11_peer.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::exited;
using testing::run_rigctl;
using testing::spawn_console;

// The harness supplies only services and the settings folder here; the toolkit context and GPU
// come from the real window, not from the harness's headless ones.
TEST(AppWindow, BuildsOnTheGlHostAndDrawsAFrame) {
  testing::AppHarness h;
  auto window = ui::testing::open_test_window(640, 480);
  ASSERT_TRUE(window);
  auto gpu = ui::spectrum::GlSpectrumGpu::create();
  ASSERT_TRUE(gpu) << gpu.error();
  AppCreation creation{window->imgui_context(), window->repaint_handle(), std::move(gpu).value(), window->gl_renderer()};
  auto app = create_app(std::move(creation), h.services());
  // llvmpipe is Mesa's software rasteriser, so this passes only where GL runs on it.
  EXPECT_NE(app->adapter_description.find("llvmpipe"), std::string::npos) << app->adapter_description;
  window->set_clear_color(ImVec4(12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 1.0f));
  ui::testing::Image img;
  // Each pass overwrites the image, so the pixel checks below look at the third frame.
  for (int i = 0; i < 3; ++i) img = ui::testing::draw_and_read(*window, [&](ui::FrameContext& f) { app->update(f); });
  EXPECT_EQ(app->frame_count, 3u);
  // The dark look fills the window; the title line puts light text on it.
  const ui::testing::Rgba bg = img.at(img.width - 5, img.height - 5);
  EXPECT_LT(bg[0], 60);
  // Counts pixels with red above 150 in the top left 200 x 40, which is 8000 pixels. More than 20
  // is enough to show text without depending on its exact shape.
  int light = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 200; ++x) light += img.at(x, y)[0] > 150;
  EXPECT_GT(light, 20);
  // The file is checked only after the application is destroyed, so a save made during teardown
  // counts as well.
  app.reset();
  EXPECT_TRUE(std::filesystem::exists(h.settings_file()));
}

// ---- the console as started by `make run` ----

TEST(ConsoleStart, OpensFromAFreshFolderAndSavesWhenClosed) {
  testing::AppHarness h;  // only for its temporary folder
  // The console is a separate process with its own configuration folder, so its settings land
  // under this path and not at h.settings_file().
  const std::string config = (h.dir / "config").string();
  const std::string log_path = (h.dir / "stderr.txt").string();
  testing::X11Peer x;
  ASSERT_TRUE(x.connected()) << "no display";
  const pid_t pid = spawn_console(config, log_path);
  ASSERT_NE(pid, 0);

  std::optional<unsigned long> win;
  // One deadline covers both finding the window and waiting for its setup to finish.
  const auto until = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  while (!win && std::chrono::steady_clock::now() < until) {
    // With WNOHANG, waitpid returns the pid only once the child has ended, so a crash at startup
    // fails at once instead of after 120 s.
    ASSERT_NE(waitpid(pid, &status, WNOHANG), pid) << "the console ended early";
    win = x.find_window("Tamrix SDR Radio");
    if (!win) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(win) << "no window titled \"Tamrix SDR Radio\"";
  // The console finishes setting the window up (limits, icon) after the window exists.
  while (!(x.viewable(*win) && x.icon_size(*win)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);

  const testing::X11Peer::Geometry g = x.geometry(*win);
  EXPECT_EQ(g.width, 1200);
  EXPECT_EQ(g.height, 800);
  EXPECT_EQ(g.min_width, 800);
  EXPECT_EQ(g.min_height, 600);
  EXPECT_EQ(x.icon_size(*win), (std::pair<unsigned long, unsigned long>{256, 256}));

  // Something has been drawn: the window is not one flat colour.
  bool varied = false;
  // At most 600 tries 100 ms apart, so about a minute for software rendering to show its first
  // picture.
  for (int attempt = 0; attempt < 600 && !varied; ++attempt) {
    varied = x.varied(*win, 400, 60);
    if (!varied) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(varied);

  x.request_close(*win);
  // On a timeout the child is killed and reaped before the test fails, so no console lingers on
  // the display for later tests.
  if (!exited(pid, &status, 120s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the console did not end after its window was closed";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(config + "/tamrix-gui/settings.json"));

  // Read after the process has ended, so the log is complete.
  std::ifstream in(log_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This line expects a machine without MIDI inputs; a connected one would change the count.
  EXPECT_NE(text.find("[Keyer] MIDI subsystem initialised — 0 input device(s) present"), std::string::npos) << text;
  EXPECT_NE(text.find("no hardware GPU adapter usable — falling back to software rendering on llvmpipe"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("DEBUG"), std::string::npos);  // the default filter is info
}

// SIGTERM and SIGINT close the console as its close button does: the settings are saved, the
// radio is stopped on the close path, and it ends with status 0.
TEST(ConsoleStart, TermAndIntSignalsRunTheWindowClosePath) {
  const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  // Each signal gets a fresh folder and process, so a settings file left by the first run cannot
  // satisfy the check in the second.
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    testing::AppHarness h;
    const std::string config = (h.dir / "config").string();
    const std::string log_path = (h.dir / "stderr.txt").string();
    testing::X11Peer x;
    ASSERT_TRUE(x.connected()) << "no display";
    const pid_t pid = spawn_console(config, log_path);
    ASSERT_NE(pid, 0);
    int status = 0;
    std::optional<unsigned long> win;
    const auto until = std::chrono::steady_clock::now() + 120s;
    // Waits for a viewable window, not just an existing one, so that the signal reaches a console
    // that is already showing its window.
    while (!(win && x.viewable(*win)) && std::chrono::steady_clock::now() < until) {
      ASSERT_NE(waitpid(pid, &status, WNOHANG), pid) << "the console ended early";
      win = x.find_window("Tamrix SDR Radio");
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(win) << "no window titled \"Tamrix SDR Radio\"";

    kill(pid, sig);
    if (!exited(pid, &status, 120s)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the console did not end after " << name;
    }
    // A signal left to its default action would end the process without a normal exit, so this
    // shows that the console handled it.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::exists(config + "/tamrix-gui/settings.json"));
    std::ifstream in(log_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(std::string(name) + " received: closing the window"), std::string::npos) << text;
  }
}

// The settings exist before the console starts, so the server has to come up from the file alone,
// with no operator action and no radio.
TEST(ConsoleStart, ServesRigctldFromTheSettings) {
  if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  testing::AppHarness h;  // only for its temporary folder
  const std::string config = (h.dir / "config").string();
  const std::string log_path = (h.dir / "stderr.txt").string();
  const std::uint16_t port = testing::free_loopback_port();
  std::filesystem::create_directories(config + "/tamrix-gui");
  {
    // The block closes the stream, so the whole file is on disk before the console is spawned.
    std::ofstream f(config + "/tamrix-gui/settings.json");
    // The port is spliced between two literals: 4532 gives "rigctl_port": 4532}}}, where the
    // braces close inner, the radio x and radios, before global follows.
    f << R"({"active_key": "x", "radios": {"x": {"inner": {"rigctl_enabled": true, "rigctl_port": )" << port
      << "}}}, \"global\": {}}";
  }
  testing::X11Peer x;
  ASSERT_TRUE(x.connected()) << "no display";
  const pid_t pid = spawn_console(config, log_path);
  ASSERT_NE(pid, 0);

  // Without a radio the answers come from the console's own picture; the setting is dropped.
  std::string answer;
  // Starts as a failure, so the check after the loop cannot pass unless rigctl really succeeded.
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    // Asks for the frequency, sets PTT on and reads PTT back. The set prints nothing, hence two
    // lines in the expected answer. The whole query is repeated until rigctl exits with 0, as it
    // fails while the server is not up yet.
    answer = run_rigctl(port, {"f", "T", "1", "t"}, &status);
    if (status == 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(answer, "7074000\n1\n");

  std::optional<unsigned long> win;
  // Still runs on the deadline set before the rigctl queries. The window is needed here only to
  // close the console in the normal way.
  while (!win && std::chrono::steady_clock::now() < until) {
    win = x.find_window("Tamrix SDR Radio");
    if (!win) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(win);
  x.request_close(*win);
  if (!exited(pid, &status, 120s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the console did not end after its window was closed";
  }
  std::ifstream in(log_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("rigctld server listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
  // Shows that the PTT command reached the console and went no further, although the read
  // afterwards answered 1.
  EXPECT_NE(text.find("no radio open; rigctld command dropped"), std::string::npos) << text;
}

}  // namespace
}  // namespace tamrix::gui
