#pragma once
// The central spectrum panel and the "TX monitor" window on their own records, in the order the
// window's frame runs their steps: the session's spectrum streams and status in, the panels
// drawn, the state synchronisation out.
#include <chrono>
#include <memory>
#include <vector>

#include <imgui.h>

#include "headless_ui.hpp"
#include "records_rig.hpp"
#include "recording_gpu.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/gui/panadapter_record.hpp"
#include "tamrix/gui/spectrum_panels.hpp"

namespace tamrix::gui::testing {

class PanadapterRig {
 public:
  PanadapterRig() {
    panadapter.renderer = std::make_shared<ui::spectrum::GpuSpectrumRenderer>(gpu);
    panadapter.spectrum = std::make_unique<ui::spectrum::SpectrumView>(panadapter.renderer);
    frame_state.now = [this] { return clock; };
  }

  // A connected session whose queues the test holds.
  void open_session() {
    auto [senders, receivers] = make_session_queues();
    session = std::move(senders);
    radio.session.receivers = std::move(receivers);
    radio.session.connection = NetworkConnection{};
    radio.session.status->update([](RadioStatus& s) { s.connected = true; });
  }

  void frame() {
    SessionRecord& s = radio.session;
    frame::take_command_sender(s);
    frame::drain_spectrum_frames(s, panadapter, frame_state, tx_monitor.spectrum);
    frame::read_status(s, rig.settings, frame_state);
    ui.frame([&] {
      std::unique_ptr<viewmodel::CommandSink> sink = radio.sink();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1200, 800));
      ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
      tx_monitor.draw(rig.settings.view, nullptr);
      central_spectrum_panel(panadapter, {s, rig.settings, frame_state, ui::RepaintHandle{}, *sink, nullptr});
      ImGui::End();
      frame::state_synchronisation(frame_state.sync, rig.settings.view, kEmitterId, frame_state.now(), *sink);
    });
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  std::vector<types::RadioCommand> sent() { return radio.sent(); }

  static constexpr std::uint64_t kEmitterId = 1;
  ui::testing::HeadlessUi ui;
  SettingsRig rig;
  SessionRig radio;
  SessionSenders session;
  std::shared_ptr<ui::testing::RecordingGpu> gpu = std::make_shared<ui::testing::RecordingGpu>();
  PanadapterRecord panadapter;
  frame::FrameState frame_state;
  TxMonitorWindow tx_monitor;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
};

}  // namespace tamrix::gui::testing
