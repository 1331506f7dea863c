// The README's picture of the console (docs/console.png), taken as a user first sees it: the
// built-in emulator switched on, its noise raised, and a TUNE carrier sent into it that the
// emulator plays back on the dial. Under ctest the picture lands in test-artifacts/;
// docs/screenshot.sh has it written into docs/ instead (TAMRIX_DOCS_SCREENSHOT).
#include <gtest/gtest.h>

#include <cstdlib>

#include "console_harness.hpp"
#include "tamrix/gui/signal_generator.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

// The emulator streams in real time: the waterfall fills with the radio's clock, not the frames'.
void frames_for(Console& c, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  c.frames_until([&] { return std::chrono::steady_clock::now() >= until; });
}

// Clicks the control until `done` holds: the window settles its layout over the first frames
// after connecting, and a click on a place the control has just left does nothing.
bool click_until(Console& c, std::string_view label, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 5 && !done(); ++attempt) {
    if (!c.click(label)) return false;
    c.frames_until(done, 100);
  }
  return done();
}

TEST(DocsScreenshot, EmulatorWithRaisedNoiseAndItsEchoedCarrier) {
  ConfigFolder config;
  log::CaptureSink log("info");
  Console c(log);
  ASSERT_TRUE(c.ok()) << "window, GPU state and XTest pointer are needed";
  App& app = c.app();

  ASSERT_TRUE(c.click("Emulator (Off)"));
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().connected; })) << "never connected\n" << dump(log);
  // The control bar takes commands once the radio has reported its state.
  ASSERT_TRUE(c.frames_until([&] { return app.frame_state.display.rx_frequency != 0; })) << dump(log);
  // The level the README's first session sets with "Noise" in "Emu Settings".
  ASSERT_TRUE(c.frames_until([&] { return try_write_noise(*app.emulator_settings, 1e-2); }));

  // A carrier sent for a moment; the emulator plays it back as a loop once TUNE ends.
  ASSERT_TRUE(click_until(c, "TUNE", [&] { return app.settings.view.tune_enabled; }));
  ASSERT_TRUE(c.frames_until_logged("Echo: recording started")) << dump(log);
  frames_for(c, 1500ms);
  ASSERT_TRUE(click_until(c, "TUNE", [&] { return !app.settings.view.tune_enabled; }));
  ASSERT_TRUE(c.frames_until_logged("Echo: committed")) << dump(log);
  // The pointer off the controls, so that no button shows its hover colour.
  ASSERT_TRUE(c.point_at({1000, 300}));
  // For docs/ the waterfall fills the picture; under ctest a moment of it is enough.
  const char* out = std::getenv("TAMRIX_DOCS_SCREENSHOT");
  const bool for_docs = out && *out;
  frames_for(c, for_docs ? 16000ms : 1000ms);

  // Only a picture that shows the panadapter's trace is worth keeping.
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("spec_swipe_tune") != nullptr; }));
  const Rect area = c.items().find("spec_swipe_tune")->rect;
  const Rect pan{area.min, {area.max.x, area.min.y + area.height() / 2}};
  EXPECT_GT(share_off_background(c.frame_and_read(pan)), 0.01) << "the panadapter shows no trace";

  const Pixels screen = c.frame_and_read(Rect{{0, 0}, {1200, 800}});
  const std::filesystem::path shot = for_docs ? std::filesystem::path(out) : artifacts() / "docs-console.png";
  EXPECT_TRUE(write_png(shot, screen)) << shot;
  std::fprintf(stderr, "screenshot: %s\n", shot.c_str());
  c.close();
}

}  // namespace
}  // namespace tamrix::gui
