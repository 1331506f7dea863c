// Listening as an operator does, in the real window on the built-in emulator: the emulator plays
// a steady carrier 1 kHz above the dial, and what each control does is read from the audio the
// receive chain hands to the sound card, not only from the labels.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include "console_harness.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/emu/echo.hpp"
#include "tamrix/radio/run.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

constexpr std::uint64_t kDial = 7'074'000;
constexpr std::uint64_t kCarrier = kDial + 1000;

// The sound card: the ring the radio's playback writes into, read by the test.
class Speaker {
 public:
  radio::PlaybackStarter starter() {
    return [this](std::optional<std::string>, std::shared_ptr<audio::Sidetone>) -> runtime::Task<radio::PlaybackStart> {
      auto [w, r] = audio::make_ring<float>(48000 * 2 * 4);
      auto [stop_tx, stop_rx] = runtime::Channel<audio::EngineThreadStop>::unbounded();
      auto [end_tx, end_rx] = runtime::Channel<audio::EngineThreadStop>::bounded(1);
      {
        std::lock_guard l(m_);
        reader_ = std::move(r);
        stops_.push_back(std::move(stop_rx));
        ends_.push_back(std::move(end_tx));
      }
      co_return radio::PlaybackStart{radio::PlaybackStarted{std::move(w), radio::AudioControl(std::move(stop_tx), std::move(end_rx))}};
    };
  }
  // The left channel of what was played since the last call.
  std::vector<float> take() {
    std::vector<float> st = take_stereo(), out;
    for (std::size_t i = 0; i + 1 < st.size(); i += 2) out.push_back(st[i]);
    return out;
  }
  std::vector<float> take_stereo() {
    std::lock_guard l(m_);
    std::vector<float> out;
    if (!reader_) return out;
    std::vector<float> buf(4096);
    for (std::size_t n; (n = reader_.pop(buf)) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n & ~std::size_t{1}));
    return out;
  }

 private:
  std::mutex m_;
  audio::SampleReader reader_;
  std::vector<runtime::Receiver<audio::EngineThreadStop>> stops_;
  std::vector<runtime::Sender<audio::EngineThreadStop>> ends_;
};

double goertzel(const std::vector<float>& x, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / 48000.0, k = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) * 2.0 / static_cast<double>(x.size());
}

double rms(const std::vector<float>& x) {
  double e = 0;
  for (float v : x) e += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(e / double(x.size()));
}

struct Heard {
  double rms = 0, tone = 0;  // the whole signal, and the amplitude of the tone asked for
};

class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    AppServices s;
    s.run_options.start_playback = speaker.starter();
    c.emplace(log, std::move(s));
    ASSERT_TRUE(c->ok());
    App& app = c->app();
    auto echo = std::make_shared<emu::SharedEcho>();
    echo->state.loops[static_cast<std::uint32_t>(kCarrier)] = std::vector<emu::Iq>(48000, emu::Iq(0.5, 0.0));
    emulator = connect_own_emulator(app, echo);
    ASSERT_TRUE(emulator->valid());
    ASSERT_TRUE(c->frames_until([&] { return app.session.status->snapshot().connected; })) << dump(log);
    ASSERT_TRUE(c->frames_until([&] { return c->items().find("mode_select") != nullptr; }));
  }
  void TearDown() override {
    if (c) c->close();
    if (emulator) emulator->abort();
  }

  // Lets the chain settle for `settle` of audio, then listens for `span`.
  Heard listen(double hz, double settle = 0.4, double span = 0.3) {
    std::size_t skipped = 0;
    c->frames_until([&] {
      skipped += speaker.take().size();
      return skipped >= static_cast<std::size_t>(settle * 48000);
    });
    std::vector<float> got;
    c->frames_until([&] {
      auto more = speaker.take();
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= static_cast<std::size_t>(span * 48000);
    });
    got.resize(got.size() - got.size() % 480);
    return Heard{rms(got), goertzel(got, hz)};
  }

  void choose_mode(const char* name) {
    ASSERT_TRUE(c->click("mode_select"));
    ASSERT_TRUE(c->click(name));
    const types::Mode want = c->app().settings.view.mode;
    ASSERT_TRUE(c->frames_until([&] { return c->app().frame_state.display.rx_mode == want; }));
  }

  log::CaptureSink log{"info,tamrix_emu=warn"};
  ConfigFolder config;
  Speaker speaker;
  std::optional<Console> c;
  std::optional<runtime::TaskHandle<void>> emulator;
};

// The NR pill's menu: every entry of its drop-down can be seen and chosen, the first ones too,
// which open over the menu's own rows; NR1 then works on the audio (it takes the steady carrier
// for noise and removes it).
TEST_F(Listening, EveryEntryOfTheNoiseReductionMenuCanBeChosen) {
  App& app = c->app();
  ASSERT_NO_FATAL_FAILURE(choose_mode("USB"));
  const Heard before = listen(1000);
  ASSERT_GT(before.tone, 0.03) << "the carrier 1 kHz above the dial is not heard in USB";

  ASSERT_TRUE(c->click("NR·Off"));
  ASSERT_TRUE(c->click("nr_mode_pop"));
  ASSERT_TRUE(c->frames_until([&] { return c->items().find("NR1 (spectral)") != nullptr; }, 300));
  c->frame();
  const Rect entry = c->items().find("NR1 (spectral)")->rect;
  const Rect strength = c->items().find("##nr_strength")->rect;
  EXPECT_TRUE(write_png(artifacts() / "listen-nr-menu.png", c->frame_and_read({{0, 0}, {1200, 800}})));
  // Aimed at the part of the entry that lies where the menu's rows are, when it does.
  const float y = (entry.min.y + entry.max.y) / 2;
  const float x = (strength.min.y <= y && y < strength.max.y) ? std::max(entry.min.x + 4, strength.min.x + 4)
                                                               : (entry.min.x + entry.max.x) / 2;
  const double strength_before = app.settings.view.nr_strength;
  ASSERT_TRUE(c->click_at({x, y}));
  EXPECT_EQ(app.settings.view.nr_mode, types::NrMode::Nr1);
  EXPECT_EQ(app.settings.view.nr_strength, strength_before) << "the click reached the row under the entry";
  EXPECT_NE(c->items().find("Noise Reduction"), nullptr) << "choosing closed the menu";
  const Heard after = listen(1000, 1.0);
  EXPECT_LT(after.tone, before.tone / 10) << "NR1 chosen in the menu did not reach the audio";
}

// Scrolls the side panel with the wheel until the widget lies wholly in its visible part.
void scroll_to(Console& c, std::string_view label) {
  ASSERT_TRUE(c.frames_until([&] { return c.items().find("DSP-RX") != nullptr; }, 300));
  const float top = c.items().find("DSP-RX")->rect.max.y + 4;
  const float bottom = ImGui::GetIO().DisplaySize.y - 5;
  scroll_side_panel_to(c, label, top, bottom, {ImGui::GetIO().DisplaySize.x / 2, bottom - 20});
}

// "OoP" while connected, at the window's default size and at its smallest: the right channel
// turns into the inverted left one and back, without reconnecting.
TEST_F(Listening, TheOutOfPhaseSwitchInvertsTheRightChannelWhileConnected) {
  App& app = c->app();
  ASSERT_NO_FATAL_FAILURE(choose_mode("USB"));
  // Right against left over a stretch of the tone, once what was played before is gone.
  auto right_against_left = [&] {
    listen(1000);
    std::vector<float> st;
    c->frames_until([&] {
      auto more = speaker.take_stereo();
      st.insert(st.end(), more.begin(), more.end());
      return st.size() >= 2 * 9600;
    });
    double lr = 0, ll = 0;
    for (std::size_t i = 0; i + 1 < st.size(); i += 2) {
      lr += double(st[i]) * st[i + 1];
      ll += double(st[i]) * st[i];
    }
    return lr / std::max(ll, 1e-12);
  };
  ASSERT_GT(listen(1000).tone, 0.03) << "the carrier 1 kHz above the dial is not heard in USB";
  EXPECT_GT(right_against_left(), 0.99);
  for (const auto& [w, h] : {std::pair{1200, 800}, std::pair{800, 600}}) {
    SCOPED_TRACE(w);
    glfwSetWindowSize(c->host().native_window(), w, h);
    ASSERT_TRUE(c->frames_until([&] { return std::lround(ImGui::GetIO().DisplaySize.x) == w; }));
    ASSERT_NO_FATAL_FAILURE(scroll_to(*c, "OoP##side_oop"));
    ASSERT_TRUE(c->click("OoP##side_oop"));
    ASSERT_TRUE(app.settings.view.out_of_phase);
    EXPECT_LT(right_against_left(), -0.99) << "the right channel is not the inverted left one";
    ASSERT_TRUE(c->click("OoP##side_oop"));
    ASSERT_FALSE(app.settings.view.out_of_phase);
    EXPECT_GT(right_against_left(), 0.99);
  }
}

}  // namespace
}  // namespace tamrix::gui
