// The tune-mic error window in a real window on the software rasteriser, kept as a screenshot
// in the test artefacts folder: the refusal in the error colour on one line, and what to do
// under it, wrapped to that width rather than stretching the window further.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "gl_host.hpp"
#include "recording_sink.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/tune_mic.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::tune_mic {
namespace {

struct Rects final : ItemObserver {
  std::map<std::string, std::pair<ImVec2, ImVec2>> items;
  void on_item(const DrawnItem& item) override { items[std::string(item.label)] = {item.min, item.max}; }
};

std::filesystem::path artifacts() {
  const char* dir = std::getenv("TAMRIX_TEST_ARTIFACTS");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(TAMRIX_TEST_ARTIFACTS_DIR);
}

TEST(TuneMicGl, ARefusalShowsItsCauseAndWhatToDoWrapped) {
  constexpr int kWidth = 1100, kHeight = 400;
  auto host = testing::open_test_window(kWidth, kHeight);
  ASSERT_TRUE(host);
  TuneMicState s;
  types::TxState tx;
  tx.mode = types::Mode::USB;
  on_mic_captured(s, tx, std::vector<float>(96000, 0.0f), 48000, Clock::now());  // a dead microphone
  ASSERT_TRUE(std::holds_alternative<Error>(s.state));
  const Error shown = std::get<Error>(s.state);
  viewmodel::ViewState view;
  testing::RecordingSink sink;
  Rects rects;
  ItemObserver* prev = set_item_observer(host->imgui_context(), &rects);
  float em = 0.0f;
  auto frame = [&](ui::FrameContext& fc) {
    em = ImGui::GetFontSize();
    ImGui::SetNextWindowPos({20, 20});
    tune_mic_frame(s, view, sink, {Clock::now(), {kWidth, kHeight}, {}, fc.fonts});
  };
  host->draw(frame);  // a new auto-sized window takes its size in its first frames
  host->draw(frame);
  const testing::Image img = testing::draw_and_read(*host, frame);
  set_item_observer(host->imgui_context(), prev);
  EXPECT_TRUE(testing::write_png(artifacts() / "tune-mic-error-silent.png", img));

  ASSERT_TRUE(rects.items.count(shown.message) && rects.items.count(shown.advice) && rects.items.count("OK"));
  const auto [msg_min, msg_max] = rects.items[shown.message];
  const auto [adv_min, adv_max] = rects.items[shown.advice];
  // The cause stays on one line (its figures unbroken); what to do wraps within its width.
  EXPECT_LT(msg_max.y - msg_min.y, 1.5f * em);
  EXPECT_LE(adv_max.x, std::max(msg_max.x, msg_min.x + 34.0f * em) + 1.0f);
  EXPECT_GT(adv_max.y - adv_min.y, 1.5f * em);
  EXPECT_GE(adv_min.y, msg_max.y);  // what to do, under the cause
  EXPECT_GE(rects.items["OK"].first.y, adv_max.y);

  // The cause is drawn in the error colour.
  const theme::Color red = theme::dark_palette().light_red_text;
  int best = 255;
  for (int y = static_cast<int>(msg_min.y); y < static_cast<int>(msg_max.y); ++y)
    for (int x = static_cast<int>(msg_min.x); x < static_cast<int>(msg_max.x); ++x) {
      const testing::Rgba p = img.at(x, y);
      best = std::min(best, testing::channel_distance({p[0], p[1], p[2], 0}, {red.r, red.g, red.b, 0}));
    }
  EXPECT_LT(best, 40);
}

}  // namespace
}  // namespace tamrix::ui::tune_mic
