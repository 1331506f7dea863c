// Start-up of the application record up to its first frame, on a hidden window (run under
// xvfb-run; without a display these rows report an error): from an empty configuration folder
// and from a large settings file (50 radios, 20 profiles). The anchor row parses the same file
// into a packaged JSON document, the floor of reading it at all.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tamrix/gui/app.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"

namespace {

using namespace tamrix;

std::string large_settings_text() {
  gui::PersistedRoot r;
  gui::ProfileSettings p;
  for (const types::BandDef& b : p.band_table.bands)
    p.inner.band_memories_v2[b.id] = types::BandMemory{b.default_freq, b.default_freq, false, b.default_mode};
  for (int i = 0; i < 50; ++i) r.radios["client|addr:192.168.1." + std::to_string(i)] = p;
  for (int i = 0; i < 20; ++i) r.profiles["profile " + std::to_string(i)] = p;
  gui::store_profile_fields(p, r.global);
  r.active_key = "client|addr:192.168.1.7";
  r.active_profile_name = "profile 3";
  return gui::serialize(r);
}

struct Folder {
  std::filesystem::path dir;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrix-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void start_up(benchmark::State& state, bool large) {
  ui::WindowOptions o;
  o.visible = false;
  o.vsync = false;
  auto host = ui::WindowHost::open(o);
  if (!host) {
    state.SkipWithError(host.error().c_str());
    return;
  }
  auto gpu = ui::spectrum::GlSpectrumGpu::create();
  if (!gpu) {
    state.SkipWithError(gpu.error().c_str());
    return;
  }
  auto rt = runtime::Runtime::create().value();
  Folder folder;
  const auto file = folder.dir / "tamrix-gui" / "settings.json";
  std::filesystem::create_directories(file.parent_path());
  const std::string text = large ? large_settings_text() : std::string();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    if (large) std::ofstream(file, std::ios::binary) << text;
    gui::AppServices s;
    s.start_runtime = [h = rt.handle()] { return h; };
    s.settings_path = file.string();
    s.recordings_folder = (folder.dir / "recordings").string();
    s.midi_inputs = [] { return std::vector<std::string>{}; };
    state.ResumeTiming();
    auto app = gui::create_app(gui::AppCreation{host.value()->imgui_context(), host.value()->repaint_handle(), gpu.value(), "bench"},
                               std::move(s));
    host.value()->draw([&](ui::FrameContext& f) { app->update(f); });
    state.PauseTiming();
    app.reset();  // the exit save is not start-up
    state.ResumeTiming();
  }
}

void BM_StartUpEmptyFolder(benchmark::State& state) { start_up(state, false); }
void BM_StartUpLargeSettings(benchmark::State& state) { start_up(state, true); }
BENCHMARK(BM_StartUpEmptyFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartUpLargeSettings)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnchorParseLargeSettingsDocument(benchmark::State& state) {
  const std::string text = large_settings_text();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AnchorParseLargeSettingsDocument)->Unit(benchmark::kMillisecond);

}  // namespace
