// The window's share of each panadapter frame: intake (reduction to 2048 columns and the row
// upload call), the per-paint trace smoothing, and one GL frame with both rectangles at
// 1200 × 800 ("ms_per_frame" against the 16.7 ms of 60 fps; run under xvfb-run for llvmpipe).
#include <benchmark/benchmark.h>

#include <cmath>

#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "tamrix/ui/spectrum/view.hpp"
#include "tamrix/ui/window_host.hpp"

namespace {

using namespace tamrix::ui;
using namespace tamrix::ui::spectrum;

// Stands in for the graphics side, so the rows built on it time only the processor's work;
// DoNotOptimize keeps the compiler from dropping the values handed over.
struct NullGpu final : SpectrumGpu {
  void write_waterfall_row(std::uint32_t, std::span<const float, kTextureColumns> v) override { benchmark::DoNotOptimize(v.data()); }
  void write_spectrum(std::span<const float> v) override { benchmark::DoNotOptimize(v.data()); }
  void write_palette(std::span<const std::byte, 256>) override {}
  void write_params(std::span<const std::byte, sizeof(Params)> b) override { benchmark::DoNotOptimize(b.data()); }
};

SpectrumFrame make_frame(std::size_t n, int i) {
  SpectrumFrame f{std::vector<float>(n), 14'074'000, 0, 192'000};
  // A bump 40 dB above a -90 floor, its centre moving 97 bins per step of i and wrapping at n.
  // With n = 4096, i = 1 peaks at bin 97 with -50 and i = 43 at bin 75 (4171 - 4096); 30 bins from
  // the centre the level is about -75.3.
  for (std::size_t k = 0; k < n; ++k)
    f.bins[k] = static_cast<float>(-90.0 + 40.0 * std::exp(-std::pow((static_cast<double>(k) - static_cast<double>((i * 97) % n)) / 30.0, 2)));
  return f;
}

void BM_IntakeMain(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  SpectrumView view(std::make_shared<GpuSpectrumRenderer>(std::make_shared<NullGpu>()));
  std::optional<Instant> last;
  const SpectrumFrame frame = make_frame(n, 1);
  const NowFn now = [] { return std::chrono::steady_clock::now(); };
  for (auto _ : state) {
    intake_main_frame(view, last, frame, now);
    // Each iteration after the first begins with skip at zero, whatever the previous intake left
    // there.
    view.stats.skip = 0;
    benchmark::DoNotOptimize(view.latest.data());
  }
  state.SetLabel(std::to_string(n) + " bins");
}
// 2 and 8 input bins for each of the 2048 columns.
BENCHMARK(BM_IntakeMain)->Arg(4096)->Arg(16384);

void BM_PrepareSpectrumPaint(benchmark::State& state) {
  SpectrumView view(std::make_shared<GpuSpectrumRenderer>(std::make_shared<NullGpu>()));
  std::optional<Instant> last;
  // One intake before the loop gives the view its data; the loop then repaints that same frame, so
  // no intake is timed.
  intake_main_frame(view, last, make_frame(2048, 1), [] { return std::chrono::steady_clock::now(); });
  for (auto _ : state) {
    prepare_spectrum_paint(view, theme::dark_palette());
    benchmark::DoNotOptimize(view.smoothed.data());
  }
  state.SetLabel("2048 columns");
}
BENCHMARK(BM_PrepareSpectrumPaint);

void BM_GlFrame(benchmark::State& state) {
  WindowOptions o;
  o.visible = false;
  o.vsync = false;
  // Declared ahead of gl, gpu and view, so it is destroyed after them and the GL context outlives
  // the objects made in it.
  auto host = WindowHost::open(o);
  if (!host) {
    state.SkipWithError(("no display: " + host.error()).c_str());
    return;
  }
  auto& h = *host.value();
  h.draw([](FrameContext&) {});
  h.present();
  auto gl = GlSpectrumGpu::create();
  if (!gl) {
    state.SkipWithError(gl.error().c_str());
    return;
  }
  std::shared_ptr<GlSpectrumGpu> gpu = gl.value();
  SpectrumView view(std::make_shared<GpuSpectrumRenderer>(gpu));
  std::optional<Instant> last;
  const NowFn now = [] { return std::chrono::steady_clock::now(); };
  double total_ms = 0;
  int i = 0;
  // Fills the view before timing starts and leaves i at 512, so the first timed frame is 513, with
  // its peak at bin 609.
  for (; i < 512; ++i) intake_main_frame(view, last, make_frame(4096, i), now);
  for (auto _ : state) {
    // The span from here includes building the synthetic frame as well as intake, drawing and
    // presenting.
    const auto t0 = std::chrono::steady_clock::now();
    intake_main_frame(view, last, make_frame(4096, ++i), now);
    view.stats.skip = 0;
    h.draw([&](FrameContext&) {
      prepare_spectrum_paint(view, theme::dark_palette());
      ImDrawList* dl = ImGui::GetBackgroundDrawList();
      add_spectrum_paint(dl, {0, 0}, {1200, 300}, gpu);
      add_waterfall_paint(dl, {0, 300}, {1200, 800}, gpu);
    });
    benchmark::DoNotOptimize(h.read_pixels(0, 0, 1, 1));  // waits for the frame to finish
    h.present();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  // kAvgIterations divides the sum by the iteration count: 334 ms over 20 frames gives 16.7 here
  // and 1.0 for the budget below.
  state.counters["ms_per_frame"] = benchmark::Counter(total_ms, benchmark::Counter::kAvgIterations);
  state.counters["of_60fps_budget"] = benchmark::Counter(total_ms / 16.7, benchmark::Counter::kAvgIterations);
  state.SetLabel(h.gl_renderer());
  gpu.reset();
}
BENCHMARK(BM_GlFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
