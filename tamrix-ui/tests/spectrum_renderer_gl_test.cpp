// The spectrum and waterfall shaders on the software rasteriser, pixel by pixel against the
// CPU reference of their maths (±2 per channel).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <sstream>

#include "gl_host.hpp"
#include "spectrum_reference.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "tamrix/ui/spectrum/view.hpp"

namespace tamrix::ui::spectrum {
namespace {

using testing::draw_and_read;
using testing::Image;
using testing::RefColor;
using testing::Rgba;
using testing::SpectrumTextures;

constexpr int kWidth = 640;
constexpr int kHeight = 720;
const ImVec2 kSpecMin{0, 0}, kSpecMax{640, 200};
const ImVec2 kFallMin{0, 200}, kFallMax{640, 712};
constexpr Rgba kClear{51, 102, 153, 255};

// Writes to the GL resources and keeps the CPU copy the reference reads.
class MirrorGpu final : public SpectrumGpu {
 public:
  MirrorGpu(std::shared_ptr<GlSpectrumGpu> gl, SpectrumTextures& tex) : gl_(std::move(gl)), tex_(tex) {
    std::array<std::byte, 256> block;
    tamrix::spectrum::write_palette_uniform(WaterfallPalette::Classic, block);
    tex_.set_palette_block(block);
  }
  void write_waterfall_row(std::uint32_t row, std::span<const float, kTextureColumns> levels) override {
    gl_->write_waterfall_row(row, levels);
    std::copy(levels.begin(), levels.end(), tex_.waterfall.begin() + static_cast<std::ptrdiff_t>(row * kTextureColumns));
    ++rows_written;
  }
  void write_spectrum(std::span<const float> levels) override {
    gl_->write_spectrum(levels);
    std::copy(levels.begin(), levels.end(), tex_.trace.begin());
  }
  void write_palette(std::span<const std::byte, 256> block) override {
    gl_->write_palette(block);
    tex_.set_palette_block(block);
  }
  void write_params(std::span<const std::byte, sizeof(Params)> block) override {
    gl_->write_params(block);
    std::memcpy(&tex_.params, block.data(), sizeof(Params));
  }
  int rows_written = 0;

 private:
  std::shared_ptr<GlSpectrumGpu> gl_;
  SpectrumTextures& tex_;
};

struct Rig : ::testing::Test {
  std::unique_ptr<WindowHost> host;
  std::shared_ptr<GlSpectrumGpu> gl;
  SpectrumTextures tex;
  std::shared_ptr<MirrorGpu> mirror;
  std::unique_ptr<SpectrumView> view;
  std::optional<Instant> last_frame_at;
  const theme::ThemePalette* theme = &theme::dark_palette();

  void SetUp() override {
    host = testing::open_test_window(kWidth, kHeight);
    ASSERT_TRUE(host);
    host->set_clear_color({kClear[0] / 255.0f, kClear[1] / 255.0f, kClear[2] / 255.0f, 1.0f});
    host->draw([](FrameContext&) {});  // context current, toolkit ready
    host->present();
    auto made = GlSpectrumGpu::create();
    ASSERT_TRUE(made) << made.error();
    gl = made.value();
    mirror = std::make_shared<MirrorGpu>(gl, tex);
    view = std::make_unique<SpectrumView>(std::make_shared<GpuSpectrumRenderer>(mirror));
  }
  void TearDown() override {
    view.reset();
    mirror.reset();
    gl.reset();  // before the window and its context
    host.reset();
  }

  void feed(std::vector<float> bins) {
    std::optional<SpectrumFrame> f = SpectrumFrame{std::move(bins), 14'074'000, 0, 192'000};
    intake_main(*view, last_frame_at, [&] { return std::exchange(f, std::nullopt); },
                [] { return std::chrono::steady_clock::now(); });
    view->stats.skip = 0;  // a slow machine must not thin out the test's frames
  }

  Image paint() {
    return draw_and_read(*host, [&](FrameContext&) {
      prepare_spectrum_paint(*view, *theme);
      ImDrawList* dl = ImGui::GetBackgroundDrawList();
      add_spectrum_paint(dl, kSpecMin, kSpecMax, gl);
      add_waterfall_paint(dl, kFallMin, kFallMax, gl);
    });
  }

  static Rgba to_rgba(RefColor c) { return testing::ref_blend(c, kClear); }

  // Every pixel of a rectangle against the reference, except where the reference itself
  // changes within a hair of the pixel centre (edges of rows, columns and the trace line).
  template <class Ref>
  void expect_matches(const Image& img, ImVec2 min, ImVec2 max, Ref ref, const char* what) {
    const int x0 = static_cast<int>(min.x), y0 = static_cast<int>(min.y);
    const int w = static_cast<int>(max.x - min.x), h = static_cast<int>(max.y - min.y);
    int compared = 0, bad = 0;
    std::ostringstream first;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(w);
        const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(h);
        const Rgba want = to_rgba(ref(tex, u, v));
        constexpr float e = 2e-4f;
        bool edge = false;
        for (auto [du, dv] : {std::pair{e, 0.0f}, {-e, 0.0f}, {0.0f, e}, {0.0f, -e}})
          edge |= testing::channel_distance(to_rgba(ref(tex, u + du, v + dv)), want) > 2;
        if (edge) continue;
        ++compared;
        const Rgba got = img.at(x0 + x, y0 + y);
        if (testing::channel_distance(got, want) > 2) {
          if (bad++ == 0)
            first << what << " pixel (" << x << ", " << y << ") got " << got[0] << "," << got[1] << "," << got[2] << "," << got[3]
                  << " want " << want[0] << "," << want[1] << "," << want[2] << "," << want[3];
        }
      }
    }
    EXPECT_EQ(bad, 0) << first.str();
    EXPECT_GT(compared, w * h * 9 / 10) << what << ": too few pixels away from edges";
  }

  void expect_both_match(const Image& img) {
    expect_matches(img, kSpecMin, kSpecMax, testing::ref_spectrum, "spectrum");
    expect_matches(img, kFallMin, kFallMax, testing::ref_waterfall, "waterfall");
  }

  Rgba fall_pixel(const Image& img, float u, int y_from_top) const {
    return img.at(static_cast<int>(kFallMin.x + u * (kFallMax.x - kFallMin.x)), static_cast<int>(kFallMin.y) + y_from_top);
  }
};

// A tone that walks across the band: frame i peaks at column (i·37) mod n on a noise floor.
std::vector<float> tone_frame(int i, std::size_t n = 2048) {
  std::vector<float> bins(n);
  const std::size_t peak = (static_cast<std::size_t>(i) * 37) % n;
  for (std::size_t k = 0; k < n; ++k) {
    const double d = std::abs(static_cast<double>(k) - static_cast<double>(peak));
    bins[k] = static_cast<float>(-95.0 + 70.0 * std::exp(-d * d / 800.0) + 3.0 * std::sin(0.05 * static_cast<double>(k + i)));
  }
  return bins;
}

Rgba rgb255(float r, float g, float b) {
  auto c = [](float v) { return static_cast<int>(std::lround(v * 255.0f)); };
  return {c(r), c(g), c(b), 255};
}

TEST_F(Rig, NoDataShowsBothBackgrounds) {
  const Image img = paint();
  EXPECT_EQ(tex.params.num_bins, 0u);
  const Rgba spec_bg{0x0a, 0x0a, 0x14, 255};
  EXPECT_LE(testing::channel_distance(img.at(320, 100), spec_bg), 1);
  EXPECT_LE(testing::channel_distance(img.at(5, 5), spec_bg), 1);
  EXPECT_LE(testing::channel_distance(img.at(320, 400), (Rgba{0, 0, 0, 255})), 1);
  EXPECT_LE(testing::channel_distance(img.at(320, 715), kClear), 1);  // outside both rectangles
  expect_both_match(img);
}

TEST_F(Rig, FreshWaterfallIsFloorBelowTheFirstRow) {
  theme = &theme::light_palette();
  feed(tone_frame(3));
  const Image img = paint();
  // Only the newest row (the top) was ever written; the floor is the light theme's.
  const Rgba floor{0xfa, 0xfa, 0xfc, 255};
  for (int y : {2, 100, 300, 511}) EXPECT_LE(testing::channel_distance(fall_pixel(img, 0.5f, y), floor), 1) << y;
  expect_both_match(img);
}

TEST_F(Rig, RingWrapsAndTheNewestRowIsOnTop) {
  for (int i = 0; i < 512; ++i) feed(tone_frame(i));
  ASSERT_EQ(view->renderer->current_row(), 0u);
  const Image full = paint();
  expect_both_match(full);  // current_row 0: the top shows row 511, the 512th frame

  feed(tone_frame(512));  // the 513th overwrites row 0
  ASSERT_EQ(view->renderer->current_row(), 1u);
  EXPECT_EQ(std::vector<float>(tex.waterfall.begin(), tex.waterfall.begin() + 2048), view->latest);
  const Image wrapped = paint();
  expect_both_match(wrapped);
  // Top row: the 513th frame's peak colour at its column.
  const std::size_t peak = (512u * 37) % 2048;
  const float u = (static_cast<float>(peak) + 0.5f) / 2047.0f;
  const auto c = tamrix::spectrum::palette_interp(tamrix::spectrum::palette_stops(WaterfallPalette::Classic),
                                                  (view->latest[peak] + 130.0f) / 110.0f);
  EXPECT_LE(testing::channel_distance(fall_pixel(wrapped, u, 0), rgb255(c.r, c.g, c.b)), 3);
}

TEST_F(Rig, RangeEndsMapToTheFirstAndLastStops) {
  std::vector<float> bins(2048, -110.0f);  // display -130
  std::fill(bins.begin() + 1024, bins.end(), 5.0f);  // display -15: above the top of the range
  feed(bins);
  const Image img = paint();
  EXPECT_LE(testing::channel_distance(fall_pixel(img, 0.25f, 0), rgb255(0.1f, 0.1f, 0.35f)), 2);
  EXPECT_LE(testing::channel_distance(fall_pixel(img, 0.75f, 0), rgb255(1.0f, 0.784f, 1.0f)), 2);
  expect_both_match(img);
}

TEST_F(Rig, GammaTwoTurnsHalfIntoAQuarter) {
  set_palette(*view, WaterfallPalette::Grayscale);
  set_spectrum_gamma(*view, 2.0f);
  // Grayscale 0.2 + 0.8·t = 0.5 at t = 0.375, display level −88.75.
  feed(std::vector<float>(2048, -68.75f));
  const Image img = paint();
  EXPECT_LE(testing::channel_distance(fall_pixel(img, 0.5f, 0), (Rgba{64, 64, 64, 255})), 2);
  expect_both_match(img);
}

TEST_F(Rig, FillFadesFromSevenTenthsToTransparent) {
  set_spectrum_smoothing(*view, 1.0f);  // the trace is the newest row at once
  feed(std::vector<float>(2048, -55.0f));  // display −75: t = 0.5, the line at mid height
  const Image img = paint();
  const auto c = tamrix::spectrum::palette_interp(tamrix::spectrum::palette_stops(WaterfallPalette::Classic), 0.5f);
  const RefColor line{c.r, c.g, c.b, 1.0f};
  // Just under the line (v = 0.5 + LINE_W + half a pixel's worth more): alpha ≈ 0.7.
  const int y_under = 102;  // v = 0.5125, depth 0.025
  const RefColor under{c.r, c.g, c.b, 0.7f * (1.0f - 0.025f)};
  EXPECT_LE(testing::channel_distance(img.at(320, y_under), testing::ref_blend(under, kClear)), 2);
  EXPECT_LE(testing::channel_distance(img.at(320, 100), testing::ref_blend(line, kClear)), 2);
  // The bottom row is almost fully transparent: the clear colour shows through.
  EXPECT_LE(testing::channel_distance(img.at(320, 199), kClear), 3);
  EXPECT_LE(testing::channel_distance(img.at(320, 20), (Rgba{0x0a, 0x0a, 0x14, 255})), 1);
  expect_both_match(img);
}

TEST_F(Rig, PaletteSwitchRecoloursTheHistoryWithoutRowUploads) {
  for (int i = 0; i < 512; ++i) feed(tone_frame(i * 3));
  expect_both_match(paint());
  const int rows_before = mirror->rows_written;
  set_palette(*view, WaterfallPalette::Volcano);
  const Image img = paint();
  EXPECT_EQ(mirror->rows_written, rows_before);
  EXPECT_EQ(tex.params.num_stops, 9u);
  expect_both_match(img);
  set_palette(*view, WaterfallPalette::Grayscale);
  const Image gray = paint();
  EXPECT_EQ(tex.params.num_stops, 2u);
  const Rgba px = fall_pixel(gray, 0.3f, 300);
  EXPECT_EQ(px[0], px[1]);
  EXPECT_EQ(px[1], px[2]);
  expect_both_match(gray);
}

TEST_F(Rig, NarrowFramesStretchOverTheWholeWidth) {
  std::vector<float> bins(1024);
  for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = -100.0f + 60.0f * static_cast<float>(k) / 1023.0f;
  feed(bins);
  const Image img = paint();
  EXPECT_EQ(tex.params.num_bins, 1024u);
  expect_both_match(img);
}

}  // namespace
}  // namespace tamrix::ui::spectrum
