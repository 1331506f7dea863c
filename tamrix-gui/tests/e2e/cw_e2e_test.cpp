// CW on the built-in emulator in the real window, as an operator keys it: the keyboard paddles,
// the keyer speed and weight set in the side panel's Keyer tab, and a message sent from the CW
// Macros tab, each over measured from the transmit IQ the emulator records for it.
#include <gtest/gtest.h>

#include <cmath>

#include "console_harness.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/keyer/morse.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

constexpr std::uint32_t kDial = 7'074'000;

// The emulator on the runtime with an echo recorder of the test's own, connected as the
// emulator switch connects it.
struct OwnEmulator {
  std::shared_ptr<emu::SharedEcho> echo = std::make_shared<emu::SharedEcho>();
  runtime::TaskHandle<void> task;
};

// Connects the console to its own emulator and waits until it is up and receiving CW.
void connect_own(Console& c, OwnEmulator& own, log::CaptureSink& log) {
  App& app = c.app();
  own.task = connect_own_emulator(app, own.echo);
  ASSERT_TRUE(own.task.valid());
  ASSERT_TRUE(c.frames_until([&] { return app.session.status->snapshot().connected; })) << dump(log);
  ASSERT_TRUE(c.frames_until([&] { return types::is_cw(app.frame_state.display.rx_mode); }));
}

// One key-down of the recorded transmit IQ, in ms, at half the over's largest amplitude.
struct Mark {
  double start_ms, length_ms;
};

// What the emulator recorded of the last over on the dial frequency; the recorder is then
// dropped, so the next over is recorded on its own.
std::vector<Mark> take_over(OwnEmulator& own) {
  std::vector<emu::Iq> iq;
  {
    std::unique_lock l(own.echo->lock);
    auto it = own.echo->state.recorders.find(kDial);
    if (it == own.echo->state.recorders.end()) return {};
    iq.assign(it->second.samples.begin(), it->second.samples.end());
    own.echo->state.recorders.erase(it);
  }
  double peak = 0;
  for (const auto& s : iq) peak = std::max(peak, std::abs(s));
  std::vector<Mark> out;
  bool on = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= iq.size(); ++i) {
    const bool now = i < iq.size() && peak > 0 && std::abs(iq[i]) >= 0.5 * peak;
    if (now && !on) start = i;
    if (!now && on) out.push_back({double(start) / 48.0, double(i - start) / 48.0});
    on = now;
  }
  return out;
}

std::string describe(const std::vector<Mark>& m) {
  std::string out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i > 0) out += fmt::format(" /{:.1f}/ ", m[i].start_ms - m[i - 1].start_ms - m[i - 1].length_ms);
    out += fmt::format("{:.1f}", m[i].length_ms);
  }
  return out;
}

void frames_for(Console& c, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  c.frames_until([&] { return std::chrono::steady_clock::now() >= until; });
}

void press(Console& c, const char* keysym) {
  c.pointer().key(keysym, true);
  c.frame();
  c.pointer().key(keysym, false);
  c.frame();
}

// An over keyed by holding a paddle key, as recorded once its PTT has dropped.
std::vector<Mark> hold_paddle(Console& c, log::CaptureSink& log, OwnEmulator& own, const char* keysym,
                              std::chrono::milliseconds held) {
  log.clear();
  c.pointer().key(keysym, true);
  frames_for(c, held);
  c.pointer().key(keysym, false);
  EXPECT_TRUE(c.frames_until_logged("Echo: recording stopped")) << dump(log);
  return take_over(own);
}

// Scrolls the side panel under the tab row until the widget lies wholly in view.
void scroll_into_view(Console& c, std::string_view tab, std::string_view label) {
  const float height = ImGui::GetIO().DisplaySize.y;
  for (int i = 0; i < 40; ++i) {
    const auto* row = c.items().find(tab);
    const auto* it = c.items().find(label);
    ASSERT_TRUE(row && it) << label << " is not drawn";
    const float top = row->rect.max.y + 4, bottom = height - 20;  // clear of the panel's bottom edge
    if (it->rect.min.y >= top && it->rect.max.y <= bottom) return;
    ASSERT_TRUE(c.point_at({it->rect.min.x + 4, (top + bottom) / 2}));
    const int wheel = it->rect.min.y < top ? 4 : 5;  // up : down
    c.pointer().button(wheel, true);
    c.frame();
    c.pointer().button(wheel, false);
    for (int k = 0; k < 3; ++k) c.frame();
  }
  FAIL() << "could not scroll to " << label;
}

// Ctrl+click on a slider and a typed value, as an operator enters an exact number.
void enter_value(Console& c, std::string_view tab, std::string_view label, const std::string& value) {
  ASSERT_NO_FATAL_FAILURE(scroll_into_view(c, tab, label));
  c.pointer().key("Control_L", true);
  c.frame();
  ASSERT_TRUE(c.click(label));
  c.pointer().key("Control_L", false);
  c.frame();
  for (char ch : value) press(c, std::string(1, ch).c_str());
  press(c, "Return");
  for (int i = 0; i < 3; ++i) c.frame();
}

// The marks of `text` keyed at these element lengths: each within `each` ms, and every kind
// of element within `mean` ms on average. The edges follow the keyer's thread, which a loaded
// machine wakes up to about 10 ms late; a lost or held-back element, or a speed or weight not
// taken, is off by a whole element or more.
::testing::AssertionResult keyed_as(const std::vector<Mark>& marks, std::string_view text, double dit, double dah,
                                    double letter_gap) {
  constexpr double each = 18, mean = 8;
  std::vector<std::pair<double, double>> want;  // length, gap before
  bool first = true;
  for (char ch : text) {
    const auto pattern = keyer::morse_pattern(ch);
    if (!pattern) continue;
    for (std::size_t i = 0; i < pattern->size(); ++i)
      want.push_back({(*pattern)[i] == '.' ? dit : dah, i > 0 ? dit : first ? 0 : letter_gap});
    first = false;
  }
  if (marks.size() != want.size())
    return ::testing::AssertionFailure() << marks.size() << " elements where " << text << " has " << want.size() << ": "
                                         << describe(marks);
  std::map<double, std::pair<double, int>> sums;  // by wanted length: sum, count
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const double gap = i == 0 ? 0 : marks[i].start_ms - marks[i - 1].start_ms - marks[i - 1].length_ms;
    if (std::abs(marks[i].length_ms - want[i].first) > each || (i > 0 && std::abs(gap - want[i].second) > each))
      return ::testing::AssertionFailure() << "element " << i << " of " << text << ": " << describe(marks);
    sums[want[i].first].first += marks[i].length_ms;
    ++sums[want[i].first].second;
  }
  for (const auto& [length, s] : sums)
    if (std::abs(s.first / s.second - length) > mean)
      return ::testing::AssertionFailure() << "elements of " << length << " ms last " << s.first / s.second
                                           << " ms on average: " << describe(marks);
  return ::testing::AssertionSuccess();
}

// The marks of a held paddle: `letter` (E or T) again and again, as many times as the hold gave
// within one of `about`: when the keyer sees the paddle go down and up follows the window's
// frames and the first key-down's start of transmission, so the count is not the point here.
::testing::AssertionResult held_as(const std::vector<Mark>& marks, char letter, std::size_t about, double dit,
                                   double dah, double letter_gap) {
  if (marks.size() + 1 < about || marks.size() > about + 1)
    return ::testing::AssertionFailure() << marks.size() << " elements where about " << about << " were held: "
                                         << describe(marks);
  return keyed_as(marks, std::string(marks.size(), letter), dit, dah, letter_gap);
}

void keying_session(int w, int h) {
  ConfigFolder config;
  log::CaptureSink log("info");
  OwnEmulator own;
  Console c(log);
  ASSERT_TRUE(c.ok()) << "window, GPU state and XTest pointer are needed";
  App& app = c.app();
  glfwSetWindowSize(c.host().native_window(), w, h);
  ASSERT_TRUE(c.frames_until([&] { return std::lround(ImGui::GetIO().DisplaySize.x) == w; }));
  ASSERT_NO_FATAL_FAILURE(connect_own(c, own, log));
  // The keyboard goes to the window under the pointer; the spectrum takes no keys.
  ASSERT_TRUE(c.point_at({float(w) / 3, 150}));
  frames_for(c, 500ms);

  // The defaults, 18 WPM and weight 50: a held dit paddle keys dits, a held dah paddle dahs.
  EXPECT_TRUE(held_as(hold_paddle(c, log, own, "z", 600ms), 'E', 5, 66.7, 200, 66.7));
  EXPECT_TRUE(held_as(hold_paddle(c, log, own, "x", 667ms), 'T', 3, 66.7, 200, 66.7));

  // 30 WPM and weight 75, typed into the Keyer tab: a dah is four dits long.
  ASSERT_TRUE(c.click("Keyer"));
  ASSERT_NO_FATAL_FAILURE(enter_value(c, "Keyer", "side_keyer_speed", "30"));
  ASSERT_NO_FATAL_FAILURE(enter_value(c, "Keyer", "side_keyer_weight", "75"));
  ASSERT_EQ(app.settings.view.keyer_config.speed_wpm, 30);
  ASSERT_EQ(app.settings.view.keyer_config.weight, 75);
  ASSERT_TRUE(c.point_at({float(w) / 3, 150}));
  EXPECT_TRUE(held_as(hold_paddle(c, log, own, "x", 500ms), 'T', 3, 40, 160, 40));

  // Messages from the CW Macros tab, one over after another: every element of each goes out,
  // none is left over for the next.
  ASSERT_TRUE(c.click("CW Macros"));
  for (const char* message : {"paris", "test", "paris"}) {
    SCOPED_TRACE(message);
    ASSERT_NO_FATAL_FAILURE(scroll_into_view(c, "CW Macros", "side_cw_message"));
    ASSERT_TRUE(c.click("side_cw_message"));
    log.clear();
    for (const char* ch = message; *ch; ++ch) press(c, std::string(1, *ch).c_str());
    press(c, "Return");
    ASSERT_TRUE(c.frames_until_logged("Echo: recording stopped")) << dump(log);
    std::string upper(message);
    for (char& ch : upper) ch = char(ch - 'a' + 'A');
    EXPECT_TRUE(keyed_as(take_over(own), upper, 40, 160, 120));
  }
  write_png(artifacts() / fmt::format("cw-keying-{}x{}.png", w, h), c.frame_and_read(Rect{{0, 0}, {float(w), float(h)}}));
}

// Types a message into the CW Macros tab's field and sends it with Enter.
void send_message(Console& c, std::string_view text) {
  ASSERT_TRUE(c.click("CW Macros"));
  ASSERT_NO_FATAL_FAILURE(scroll_into_view(c, "CW Macros", "side_cw_message"));
  ASSERT_TRUE(c.click("side_cw_message"));
  for (char ch : text) press(c, ch == ' ' ? "space" : std::string(1, ch).c_str());
  press(c, "Return");
}

// Frames until `cond` holds or `d` has passed.
bool within(Console& c, std::chrono::milliseconds d, const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + d;
  return c.frames_until([&] { return cond() || std::chrono::steady_clock::now() >= until; }) && cond();
}

// An operator ticks practice while a message is on the air: four PARIS are 40 elements, and
// the over ends within the first; in practice the paddles key only the sidetone.
TEST(CwEndToEnd, PracticeEndsAMessageOnTheAirAndKeysNothing) {
  ConfigFolder config;
  log::CaptureSink log("info");
  OwnEmulator own;
  Console c(log);
  ASSERT_TRUE(c.ok()) << "window, GPU state and XTest pointer are needed";
  App& app = c.app();
  ASSERT_NO_FATAL_FAILURE(connect_own(c, own, log));
  const std::string message = "paris paris paris paris";

  ASSERT_NO_FATAL_FAILURE(send_message(c, message));
  ASSERT_TRUE(c.frames_until([&] { return app.settings.view.ptt; })) << dump(log);
  ASSERT_TRUE(c.click("Keyer"));
  ASSERT_TRUE(c.click("side_keyer_practice"));
  ASSERT_TRUE(app.settings.view.keyer_practice);
  // The hang time is 300 ms; the rest of the message takes some 12 s.
  ASSERT_TRUE(within(c, 3s, [&] { return !app.settings.view.ptt; })) << "the transmitter stayed keyed";
  const std::vector<Mark> sent = take_over(own);
  EXPECT_GT(sent.size(), 0u);
  EXPECT_LE(sent.size(), 10u) << describe(sent);

  ASSERT_TRUE(c.point_at({400, 150}));
  log.clear();
  c.pointer().key("z", true);
  frames_for(c, 600ms);
  c.pointer().key("z", false);
  frames_for(c, 1500ms);
  EXPECT_FALSE(log.contains("MOX -> true")) << dump(log);
  EXPECT_TRUE(take_over(own).empty());
}

// The CW reader switched on in the Keyer tab reads back a message the emulator echoes: the
// whole chain from the CW Macros tab through the transmitter, the receiver and the reader.
TEST(CwEndToEnd, TheReaderReadsTheEchoOfAMessage) {
  ConfigFolder config;
  log::CaptureSink log("info");
  OwnEmulator own;
  Console c(log);
  ASSERT_TRUE(c.ok()) << "window, GPU state and XTest pointer are needed";
  App& app = c.app();
  ASSERT_NO_FATAL_FAILURE(connect_own(c, own, log));
  // The pitch moved to 800 Hz in the pitch pill's popup.
  ASSERT_TRUE(c.click("600 Hz"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.click("+50"));
  ASSERT_EQ(app.settings.view.cw_pitch, 800u);
  press(c, "Escape");
  ASSERT_TRUE(c.click("Keyer"));
  ASSERT_TRUE(c.click("side_cw_reader"));
  ASSERT_TRUE(app.settings.view.cw_reader_enabled);
  ASSERT_NO_FATAL_FAILURE(send_message(c, "paris paris paris"));
  ASSERT_TRUE(c.frames_until_logged("Echo: committed")) << dump(log);
  auto text = [&] {
    std::string t;
    for (const CwTextLine& l : app.cw_reader.lines) t += fmt::format("[{} Hz, {} WPM] {}\n", l.id, l.wpm, l.text);
    return t;
  };
  // The echo starts some way into its loop, so the first PARIS may come in part.
  EXPECT_TRUE(within(c, 30s, [&] { return text().find("PARIS PARIS") != std::string::npos; })) << text();
  ASSERT_FALSE(app.cw_reader.lines.empty());
  EXPECT_NEAR(app.cw_reader.lines.front().id, 800, 60) << text();  // the CW pitch
}

TEST(CwEndToEnd, KeyingReachesTheRadioAtTheSpeedAndWeightShownAt1200x800) { keying_session(1200, 800); }
TEST(CwEndToEnd, KeyingReachesTheRadioAtTheSpeedAndWeightShownAt800x600) { keying_session(800, 600); }

}  // namespace
}  // namespace tamrix::gui

