/*
 * Opens real windows and drives the host's frame loop, checking pixels read back, key and
 * character input, wake-ups and the layout file. The pixel and input tests draw single frames by
 * hand, injecting input before the frame that should see it. The timing tests hand control to run,
 * which returns once a frame or another thread asks for the close. The file tests use a temporary
 * folder under two umasks and rely on the layout being saved when the host is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "clip_check.hpp"
#include "gl_host.hpp"
#include "host/gl.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/gl_paint.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/ui/window_host.hpp"

namespace tamrix::ui {
namespace {

using namespace std::chrono_literals;
using testing::draw_and_read;
using testing::open_test_window;
using testing::Rgba;

// The renderer's name shows that the software rasteriser is in use, so the pixel values do not
// depend on the machine's graphics card.
TEST(WindowHostGl, RunsOnTheSoftwareRasteriser) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  EXPECT_NE(host->gl_renderer().find("llvmpipe"), std::string::npos) << host->gl_renderer();
}

TEST(WindowHostGl, PaintCallbackFillsItsRectangleAndTheToolkitDrawsOnAfterIt) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  host->set_clear_color({0, 0, 1, 1});
  const auto img = draw_and_read(*host, [](FrameContext&) {
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    add_gl_paint(dl, {40, 30}, {140, 90}, [] {
      glClearColor(1, 0, 0, 1);  // limited to the rectangle by the scissor
      glClear(GL_COLOR_BUFFER_BIT);
    });
    // Added after the callback and well outside its rectangle: it appears only if the toolkit's
    // own state, scissor included, is set up again afterwards.
    dl->AddRectFilled({200, 150}, {260, 200}, IM_COL32(0, 255, 0, 255));
  });
  ASSERT_EQ(img.width, 320);
  // Sampled just inside two opposite corners, then just outside the left, right and bottom edges,
  // where the blue clear colour must remain.
  EXPECT_EQ(img.at(41, 31), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(img.at(139, 89), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(img.at(39, 31), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(img.at(141, 60), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(img.at(60, 91), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(img.at(230, 175), (Rgba{0, 255, 0, 255}));
}

TEST(WindowHostGl, TextDrawsWhiteFromTheOneChannelAtlasWithNoPixelsKeptOnTheCpu) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  host->set_clear_color({0, 0, 0, 1});
  std::string scratch;
  const std::string_view moon = display_text("🌙", scratch);  // a glyph the font set draws itself
  const auto img = draw_and_read(*host, [&](FrameContext& f) {
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    ImFont* font = f.fonts->get(FontFamily::Proportional, 28);
    dl->AddText(font, 28, {20, 20}, IM_COL32_WHITE, "W");
    dl->AddText(font, 28, {120, 20}, IM_COL32_WHITE, moon.data(), moon.data() + moon.size());
  });
  // Returns the brightest value in a column range and checks on the way that each pixel is grey. A
  // one-channel atlas read wrongly would tint the text, for instance red.
  auto brightest = [&](int x0, int x1) {
    int best = 0;
    for (int y = 20; y < 60; ++y) {
      for (int x = x0; x < x1; ++x) {
        const Rgba p = img.at(x, y);
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;  // grey: white text on black
        best = std::max(best, p[0]);
      }
    }
    return best;
  };
  EXPECT_GE(brightest(20, 60), 250);
  EXPECT_GE(brightest(120, 160), 200);
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  // Both CPU copies of the atlas must have been released after the upload to the texture.
  EXPECT_EQ(atlas->TexPixelsAlpha8, nullptr);
  EXPECT_EQ(atlas->TexPixelsRGBA32, nullptr);
}

TEST(WindowHostGl, KeysArriveInOrderWithTheKeysHeld) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  testing::inject_key(*host, GLFW_KEY_A, 38, GLFW_PRESS);
  testing::inject_key(*host, GLFW_KEY_A, 38, GLFW_REPEAT);
  testing::inject_key(*host, GLFW_KEY_LEFT_SHIFT, 50, GLFW_PRESS, GLFW_MOD_SHIFT);
  testing::inject_key(*host, GLFW_KEY_A, 38, GLFW_RELEASE, GLFW_MOD_SHIFT);
  std::vector<KeyEvent> seen;
  std::set<int> down;
  host->draw([&](FrameContext& f) {
    // The events are copied so that they can be compared after the frame has ended.
    seen.assign(f.key_events.begin(), f.key_events.end());
    down = f.keys_down;
    EXPECT_FALSE(f.text_field_has_keyboard);
  });
  host->present();
  const std::vector<KeyEvent> want = {{GLFW_KEY_A, 38, KeyAction::Press, 0},
                                      {GLFW_KEY_A, 38, KeyAction::Repeat, 0},
                                      {GLFW_KEY_LEFT_SHIFT, 50, KeyAction::Press, GLFW_MOD_SHIFT},
                                      {GLFW_KEY_A, 38, KeyAction::Release, GLFW_MOD_SHIFT}};
  EXPECT_EQ(seen, want);
  // A was released before the frame, so Shift is the one key still held, although the press of A
  // was delivered in the same batch.
  EXPECT_EQ(down, (std::set<int>{GLFW_KEY_LEFT_SHIFT}));
  // Events belong to one frame: the next one must not see them again.
  host->draw([&](FrameContext& f) { EXPECT_TRUE(f.key_events.empty()); });
  host->present();
}

TEST(WindowHostGl, TypedCharactersReachAFieldAndItTakesTheKeyboard) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  char buf[16] = "";
  bool focus = true;
  bool had_keyboard = false;
  auto frame = [&](FrameContext& f) {
    had_keyboard = f.text_field_has_keyboard;
    ImGui::SetNextWindowPos({0, 0});
    ImGui::Begin("Entry");
    // Asks for focus during the first three frames only. Asking again while characters arrive
    // could reselect the text and let them overwrite each other.
    if (focus) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##f", buf, sizeof buf);
    ImGui::End();
  };
  for (int i = 0; i < 3; ++i) {
    host->draw(frame);
    host->present();
  }
  focus = false;
  for (unsigned c : {U'7', U'.', U'0', U'7', U'4'}) testing::inject_char(*host, c);
  host->draw(frame);
  host->present();
  EXPECT_STREQ(buf, "7.074");
  EXPECT_TRUE(had_keyboard);
}

TEST(WindowHostGl, RepaintFromAnotherThreadWakesTheLoopNotBeforeItsDelay) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  host->draw([](FrameContext&) {});  // settle the first frames' input
  host->present();
  host->draw([](FrameContext&) {});
  host->present();
  const RepaintHandle handle = host->repaint_handle();
  // Taken before the thread starts, so the thread's own start-up can only lengthen the measured
  // time.
  const auto start = std::chrono::steady_clock::now();
  std::thread t([handle] { handle.request_repaint_after(80ms); });
  std::chrono::steady_clock::time_point drawn_at;
  host->run([&](FrameContext&) {
    drawn_at = std::chrono::steady_clock::now();
    host->request_close();
  });
  t.join();
  // Allows 5 ms less than the 80 ms asked for, to cover timer rounding.
  EXPECT_GE(drawn_at - start, 75ms);
}

TEST(WindowHostGl, HiddenWindowKeepsDrawingAtItsMinimumRate) {
  auto host = open_test_window(320, 240);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->minimised_or_hidden());
  const auto start = std::chrono::steady_clock::now();
  int frames = 0;
  host->run([&](FrameContext&) {
    if (++frames == 4) host->request_close();
  });
  // The first frames follow the window's creation; the rest come from the 250 ms minimum rate.
  EXPECT_EQ(frames, 4);
  // Four frames need about a second at that rate. The limit is generous because it guards against
  // a stalled loop, not a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The window is often what makes the configuration folder: private (with the layout file it
// writes) whatever the umask, and a folder of ours that an older version left open is closed.
class WindowHostFiles : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so the old one is kept and put back in TearDown.
    old_ = ::umask(GetParam());
    char tmpl[] = "/tmp/tamrix-ui-ini-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    ::umask(old_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // The value for a failed stat cannot equal a real mode, so a missing file fails the
    // comparison.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffffffu;
  }
  // A small hidden window that keeps its layout in `ini`.
  static WindowOptions hidden_window(const std::filesystem::path& ini) {
    WindowOptions o;
    o.title = "tamrix-ui test";
    o.width = 320;
    o.height = 240;
    o.min_width = 1;
    o.min_height = 1;
    o.visible = false;
    o.vsync = false;
    o.imgui_ini = ini;
    return o;
  }
  // Runs one short session. The host goes out of scope at the end, and that is when the layout is
  // written; the named window gives it something to save.
  void open_draw_close(const std::filesystem::path& ini) {
    auto host = WindowHost::open(hidden_window(ini));
    ASSERT_TRUE(host) << host.error();
    (*host)->draw([](FrameContext&) {
      ImGui::Begin("placed");
      ImGui::End();
    });
    (*host)->present();
  }
  std::filesystem::path root_;
  mode_t old_ = 022;
};

TEST_P(WindowHostFiles, ConfigurationFolderAndLayoutFileArePrivate) {
  // Neither folder level exists yet, so both have to be created, and both private.
  const auto ini = root_ / "config" / "tamrix-gui" / "imgui.ini";
  open_draw_close(ini);
  EXPECT_EQ(mode_of(root_ / "config"), 0700u);
  EXPECT_EQ(mode_of(ini.parent_path()), 0700u);
  ASSERT_TRUE(std::filesystem::exists(ini));
  EXPECT_EQ(mode_of(ini), 0600u);
  EXPECT_GT(std::filesystem::file_size(ini), 0u) << "the toolkit wrote its layout";
}

TEST_P(WindowHostFiles, AnOpenFolderAndFileOfOursAreTightenedOnce) {
  log::CaptureSink cap("tamrix_ui=warn");
  const auto dir = root_ / "tamrix-gui";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const auto ini = dir / "imgui.ini";
  { std::ofstream(ini) << "[Window][placed]\nPos=10,10\nSize=50,50\n"; }
  // The new file has mode 0666 or 0644 depending on the umask; chmod gives both runs the same open
  // start.
  ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
  open_draw_close(ini);
  // The second session finds everything private already and must not warn again, hence the count
  // of 1 below.
  open_draw_close(ini);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(ini), 0600u);
  EXPECT_EQ(cap.count("it is now private to its owner"), 1u);
}

// A disk that fills while the console closes (here a file-size limit of a few bytes) leaves the
// layout of the session before, not a truncated file, and says so.
TEST_P(WindowHostFiles, AFailedLayoutWriteKeepsThePreviousLayout) {
  const auto dir = root_ / "tamrix-gui";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const auto ini = dir / "imgui.ini";
  // The odd position 37,41 is unlikely to be a default, so seeing it in the window proves that the
  // file was read.
  const std::string before = "[Window][placed]\nPos=37,41\nSize=50,50\nCollapsed=0\n\n";
  { std::ofstream(ini) << before; }
  log::CaptureSink cap("tamrix_ui=warn");
  auto host = WindowHost::open(hidden_window(ini));
  ASSERT_TRUE(host) << host.error();
  ImVec2 placed_at;
  (*host)->draw([&](FrameContext&) {
    ImGui::Begin("placed");
    placed_at = ImGui::GetWindowPos();
    ImGui::End();
  });
  (*host)->present();
  EXPECT_EQ(placed_at.x, 37.0f);  // the layout file was read
  EXPECT_EQ(placed_at.y, 41.0f);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit drops to 8 bytes. The hard limit stays, so the process may raise the soft
  // one again afterwards.
  const struct rlimit tiny {8, old.rlim_max};
  // Writing past the limit raises SIGXFSZ, which by default ends the process; with it ignored the
  // write fails with an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  host->reset();  // the close saves the layout
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  std::ifstream in(ini);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, before);
  // The failed attempt must not leave its temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "imgui.ini.tmp"));
  EXPECT_TRUE(cap.contains("Could not save the window layout"));
}

// With a umask of 0 nothing is masked out, so private modes can come only from the host itself.
INSTANTIATE_TEST_SUITE_P(Umasks, WindowHostFiles, ::testing::Values(mode_t{022}, mode_t{0}),
                         [](const auto& info) { return info.param == 0 ? std::string("Umask000") : std::string("Umask022"); });

TEST(WindowHostGl, RepaintHandleOutlivesTheWindow) {
  RepaintHandle handle;
  handle.request_repaint();  // a default handle does nothing
  {
    auto host = open_test_window(320, 240);
    ASSERT_TRUE(host);
    handle = host->repaint_handle();
  }
  // The window is gone, so both calls must be harmless and do nothing.
  handle.request_repaint();
  handle.request_repaint_after(10ms);
}

// A grid that first shows in a frame nothing but a repaint woke (as a tab chosen by a click
// shows in the frame after the click) is cut in that frame; the loop draws the next one by
// itself, without waiting for the pointer to move.
TEST(WindowHostLoop, DrawsTheFrameANewGridNeedsWithoutInput) {
  WindowOptions o;
  o.title = "tamrix-ui layout frames";
  o.width = 400;
  o.height = 300;
  o.min_width = 1;
  o.min_height = 1;
  o.vsync = false;
  // An hour between hidden frames keeps the minimum rate from supplying the very frame this test
  // waits for.
  o.hidden_frame_interval = std::chrono::hours(1);
  auto opened = WindowHost::open(o);
  ASSERT_TRUE(opened) << opened.error();
  WindowHost& host = *opened.value();
  testing::ClipCheck clip;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::uint64_t> grid_from;  // the frame the grid first showed in
  bool first_cut = false, later_whole = false;
  // Read by the watchdog thread while the main thread sets it, so it has to be atomic.
  std::atomic<bool> done{false};
  // Should the loop wait for input that never comes, this ends it (and the test fails).
  std::thread watchdog([&] {
    // Waits at most 400 times 25 ms, 10 s, and leaves early once done is set.
    for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(25ms);
    if (!done) {
      host.request_close();
      // The close request alone does not wake a loop blocked on events; GLFW allows posting an
      // empty event from another thread.
      glfwPostEmptyEvent();
    }
  });
  host.run([&](FrameContext& f) {
    clip.clear();
    // The grid appears after 300 ms, while the repaint asked for below comes after 350 ms, so the
    // frame it wakes is one that shows the grid. Once shown, the grid stays.
    const bool grid = grid_from.has_value() || std::chrono::steady_clock::now() - start > 300ms;
    if (grid && !grid_from) grid_from = host.frames_drawn();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({400, 300});
    ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoSavedSettings);
    text("Radios");
    // Column widths are fitted from the contents of the frame before, so a table's first frame has
    // none to go by and cuts its items.
    if (grid && ImGui::BeginTable("##grid", 2, ImGuiTableFlags_SizingFixedFit)) {
      ImGui::TableSetupColumn("##label", ImGuiTableColumnFlags_WidthFixed);
      ImGui::TableSetupColumn("##control", ImGuiTableColumnFlags_WidthStretch);
      for (const char* l : {"Name:", "CAT port:"}) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        text(l);
        ImGui::TableSetColumnIndex(1);
        button(std::string("Change##") + l);
      }
      ImGui::EndTable();
    }
    ImGui::End();
    if (!grid) {
      f.repaint.request_repaint_after(350ms);  // the only thing that wakes the loop
    } else if (host.frames_drawn() == *grid_from) {
      // Nothing is requested in this branch: the next frame has to come from the loop itself.
      first_cut = !clip.faults().empty();
    } else if (clip.faults().empty()) {
      later_whole = true;
      host.request_close();
    }
  });
  // Set before the join; otherwise the test would wait out the watchdog's full 10 s.
  done = true;
  watchdog.join();
  ASSERT_TRUE(grid_from.has_value());
  EXPECT_TRUE(first_cut) << "the grid's first frame was whole: nothing to show";
  EXPECT_TRUE(later_whole) << "the loop waited for input with the grid cut";
}

}  // namespace
}  // namespace tamrix::ui
