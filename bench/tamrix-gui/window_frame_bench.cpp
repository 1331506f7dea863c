// One whole window frame at 1200 x 800 while connected to the built-in emulator on loopback:
// spectrum panel, control strip, status bar, pills and meters, built, rendered and presented
// (run under xvfb-run: llvmpipe). The anchor row is an empty toolkit frame on the same window,
// the floor of drawing anything at all; the counter `budget` is the frame's share of the 16.7 ms
// a 60 fps display allows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tamrix/emu/emulated_radio.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/gui/app.hpp"
#include "tamrix/protocol/discovery.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "temp_folder.hpp"

namespace {

using namespace tamrix;
using namespace std::chrono_literals;

constexpr double kFrameBudgetMs = 1000.0 / 60.0;

using tamrix::bench::Folder;

runtime::Task<radio::PlaybackStart> no_sound_card(std::optional<std::string>, std::shared_ptr<audio::Sidetone>) {
  co_return radio::PlaybackStart{std::string("no sound card in the benchmark")};
}

std::unique_ptr<ui::WindowHost> open_window(benchmark::State& state) {
  ui::WindowOptions o;
  o.visible = false;
  o.vsync = false;
  o.width = 1200;
  o.height = 800;
  auto host = ui::WindowHost::open(o);
  if (!host) {
    state.SkipWithError(host.error().c_str());
    return nullptr;
  }
  return std::move(host).value();
}

void report_budget(benchmark::State& state) {
  // time per frame / 16.7 ms
  state.counters["budget"] = benchmark::Counter(kFrameBudgetMs / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
}

void BM_WindowFrameConnectedToEmulator(benchmark::State& state) {
  auto host = open_window(state);
  if (!host) return;
  auto gpu = ui::spectrum::GlSpectrumGpu::create();
  if (!gpu) {
    state.SkipWithError(gpu.error().c_str());
    return;
  }
  auto rt = runtime::Runtime::create().value();
  // Discovery asks port 1024: one loopback address of the 127/8 range whose port 1024 is free.
  auto bound = emu::bind_emulator_socket(protocol::SocketAddr::v4(127, 0, 0, 2, 1024));
  for (std::uint8_t host = 3; !bound.ok() && host < 250; ++host)
    bound = emu::bind_emulator_socket(protocol::SocketAddr::v4(127, 0, 0, host, 1024));
  if (!bound.ok()) {
    state.SkipWithError("no loopback socket for the emulator");
    return;
  }
  const protocol::SocketAddr address = bound->address;
  auto signal = std::make_shared<emu::SharedSignalSettings>();
  signal->value.noise_level = 1e-4;
  auto emulator = rt.handle().spawn(emu::run_emulator_task(std::move(bound).value(), emu::EmulatorIdentity{}, signal, nullptr));
  auto found = rt.handle().spawn(protocol::discover_protocol1_at(address, 2s)).join();
  if (!(found.ok() && found->ok() && !(*found)->empty())) {
    state.SkipWithError("the emulator did not answer discovery");
    return;
  }

  Folder folder;
  gui::AppServices s;
  s.start_runtime = [h = rt.handle()] { return h; };
  s.settings_path = (folder.dir / "tamrix-gui" / "settings.json").string();
  s.recordings_folder = (folder.dir / "recordings").string();
  s.midi_inputs = [] { return std::vector<std::string>{}; };
  s.run_options.start_playback = no_sound_card;
  auto app = gui::create_app(gui::AppCreation{host->imgui_context(), host->repaint_handle(), gpu.value(), "bench"},
                             std::move(s));
  app->connect_selected_device(protocol::GenericDevice::from_discovered((*found)->front()));
  auto frame = [&] {
    host->draw([&](ui::FrameContext& f) { app->update(f); });
    host->present();
  };
  // Until the window shows the connected radio with its panadapter running.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !(app->session.status->snapshot().connected && app->session.radio_tx)) {
    frame();
    std::this_thread::sleep_for(10ms);
  }
  if (!app->session.status->snapshot().connected) {
    state.SkipWithError("the window did not connect to the emulator");
    return;
  }
  for (int i = 0; i < 30; ++i) frame();  // warm-up: fonts, textures, first spectrum rows

  for (auto _ : state) frame();
  report_budget(state);
  app.reset();
  emulator.abort();
  (void)emulator.join_for(10s);
}
BENCHMARK(BM_WindowFrameConnectedToEmulator)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_AnchorEmptyToolkitFrame(benchmark::State& state) {
  auto host = open_window(state);
  if (!host) return;
  auto frame = [&] {
    host->draw([](ui::FrameContext& f) {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize(f.size);
      ImGui::Begin("##empty", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::End();
    });
    host->present();
  };
  for (int i = 0; i < 30; ++i) frame();
  for (auto _ : state) frame();
  report_budget(state);
}
BENCHMARK(BM_AnchorEmptyToolkitFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
