// One window frame under a burst from the radio side: 256 radio events (the mix a transmitting
// radio sends: meters, link status, frequency and state reports) and one frame on each of the
// three spectrum streams (4096 bins), applied by App::update in a headless toolkit frame with no
// panels drawn. The floor row moves the same items through the same queues into a packaged
// container and dispatches each event with std::visit, doing nothing else: the cost of reading
// the burst at all.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <set>

#include "tamrix/gui/app.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "temp_folder.hpp"

namespace {

using namespace tamrix;

class NullGpu final : public ui::spectrum::SpectrumGpu {
 public:
  void write_waterfall_row(std::uint32_t, std::span<const float, ui::spectrum::kTextureColumns>) override {}
  void write_spectrum(std::span<const float>) override {}
  void write_palette(std::span<const std::byte, spectrum::kPaletteUniformBytes>) override {}
  void write_params(std::span<const std::byte, sizeof(ui::spectrum::Params)>) override {}
};

using tamrix::bench::Folder;

std::vector<radio::RadioEvent> burst() {
  std::vector<radio::RadioEvent> out;
  out.reserve(256);
  types::RxState rx;
  rx.mode = types::Mode::USB;
  types::TxState tx;
  for (int i = 0; i < 256; ++i) {
    switch (i % 8) {
      case 0: out.emplace_back(radio::ev::RxMeter{-73.0 + i % 5, 0.5, 12.0}); break;
      case 1: out.emplace_back(radio::ev::TxMeters{}); break;
      case 2: out.emplace_back(radio::ev::LinkStatus{}); break;
      case 3: out.emplace_back(radio::ev::RxFrequency{0, 14'074'000u + static_cast<std::uint64_t>(i)}); break;
      case 4: out.emplace_back(radio::ev::DspLoad{0.1, 0.2}); break;
      case 5: out.emplace_back(radio::ev::RxState{std::nullopt, rx}); break;
      case 6: out.emplace_back(radio::ev::TxState{tx}); break;
      default: out.emplace_back(radio::ev::VfoChanged{}); break;
    }
  }
  return out;
}

spectrum::SpectrumFrame spectrum_frame(std::uint64_t center) {
  spectrum::SpectrumFrame f;
  f.bins.assign(4096, -110.0f);
  f.center_hz = center;
  f.span_hz = 192'000;
  return f;
}

struct Feed {
  gui::SessionSenders senders;
  std::vector<radio::RadioEvent> events = burst();
  spectrum::SpectrumFrame frame = spectrum_frame(14'074'000);
  void push() {
    for (const radio::RadioEvent& e : events) (void)senders.events.try_send(e);
    (void)senders.rx_spectrum.try_send(frame);
    (void)senders.tx_spectrum.try_send(frame);
    (void)senders.monitor_spectrum.try_send(frame);
  }
};

void BM_AppUpdateBurst(benchmark::State& state) {
  auto rt = runtime::Runtime::create().value();
  Folder folder;
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1200, 800);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  {
    gui::AppServices s;
    s.start_runtime = [h = rt.handle()] { return h; };
    s.settings_path = (folder.dir / "tamrix-gui" / "settings.json").string();
    s.recordings_folder = (folder.dir / "recordings").string();
    s.midi_inputs = [] { return std::vector<std::string>{}; };
    s.serial_ports = [] { return std::vector<std::string>{}; };
    s.output_devices = [] { return std::vector<audio::AudioDeviceInfo>{}; };
    s.input_devices = [] { return std::vector<audio::AudioDeviceInfo>{}; };
    auto app = gui::create_app(gui::AppCreation{ctx, ui::RepaintHandle{}, std::make_shared<NullGpu>(), "bench"}, std::move(s));
    auto [senders, receivers] = gui::make_session_queues();
    app->session.receivers = std::move(receivers);
    auto [cmd_tx, cmd_rx] = runtime::Channel<types::RadioCommand>::bounded(256);
    app->session.radio_tx = gui::RadioTx{cmd_tx, nullptr};
    app->session.connection = gui::NetworkConnection{};
    Feed feed{std::move(senders)};
    const std::set<int> keys;
    for (auto _ : state) {
      state.PauseTiming();
      feed.push();
      while (cmd_rx.try_recv()) {
      }
      state.ResumeTiming();
      ImGui::NewFrame();
      ui::FrameContext fc{{}, keys, false, io.DisplaySize, ui::RepaintHandle{}};
      app->update(fc);
      ImGui::EndFrame();
    }
    // Keep the periodic persist of the 60th frame out of the figure's meaning: one in 60 frames
    // writes the settings file in the background either way.
    app.reset();
  }
  ImGui::DestroyContext(ctx);
  rt.shutdown();
}
BENCHMARK(BM_AppUpdateBurst)->Unit(benchmark::kMicrosecond);

void BM_DrainFloor(benchmark::State& state) {
  auto [senders, receivers] = gui::make_session_queues();
  Feed feed{std::move(senders)};
  std::deque<radio::RadioEvent> list;
  std::uint64_t seen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    feed.push();
    state.ResumeTiming();
    while (auto e = receivers.events.try_recv()) list.push_back(std::move(e).value());
    for (const radio::RadioEvent& e : list)
      seen += std::visit([](const auto& alt) { return sizeof(alt); }, static_cast<const radio::RadioEventBase&>(e));
    list.clear();
    for (auto* q : {&receivers.rx_spectrum, &receivers.tx_spectrum, &receivers.monitor_spectrum})
      while (auto f = q->try_recv()) benchmark::DoNotOptimize(f.value().bins.data());
  }
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_DrainFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
