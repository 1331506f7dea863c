#pragma once
// Microphone threads for the run loop: the device each was asked for, the ring the test writes
// (the latest one's), and a control whose stop the test sees.
#include <optional>
#include <string>
#include <vector>

#include "tamrix/audio/ring.hpp"
#include "tamrix/radio/run.hpp"

namespace tamrix::radio::test {

struct FakeMics {
  std::vector<std::optional<std::string>> devices;
  std::vector<runtime::Receiver<audio::EngineThreadStop>> stops;
  std::vector<runtime::Sender<audio::EngineThreadStop>> ends;
  std::optional<audio::SampleWriter> writer;
  std::string failure;  // non-empty: the next start fails with this text

  MicStarter starter() {
    return [this](std::optional<std::string> device) -> runtime::Task<MicStart> {
      devices.push_back(std::move(device));
      if (!failure.empty()) return answer(MicStart{failure});
      auto [stop_tx, stop_rx] = runtime::Channel<audio::EngineThreadStop>::unbounded();
      auto [end_tx, end_rx] = runtime::Channel<audio::EngineThreadStop>::bounded(1);
      stops.push_back(std::move(stop_rx));
      ends.push_back(std::move(end_tx));
      auto [w, r] = audio::make_ring<float>(1 << 18);
      writer = std::move(w);
      return answer(MicStart{MicStarted{std::move(r), AudioControl(std::move(stop_tx), std::move(end_rx))}});
    };
  }
  static runtime::Task<MicStart> answer(MicStart s) { co_return s; }
  bool stopped(std::size_t i) { return i < stops.size() && stops[i].try_recv().ok(); }
};

}  // namespace tamrix::radio::test
