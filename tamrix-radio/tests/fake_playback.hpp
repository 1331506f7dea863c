#pragma once
// A playback "thread" for the run loop: the ring the test reads and a control whose stop the
// test can see.
#include <mutex>
#include <vector>

#include "tamrix/audio/ring.hpp"
#include "tamrix/radio/run.hpp"

namespace tamrix::radio::test {

class FakePlayback {
 public:
  // The starter to put into RunOptions; each start hands out `writer` (the first time) or a
  // fresh ring.
  PlaybackStarter starter(audio::SampleWriter writer = {}) {
    return [this, w = std::move(writer)](std::optional<std::string>, std::shared_ptr<audio::Sidetone>) mutable {
      auto [stop_tx, stop_rx] = runtime::Channel<audio::EngineThreadStop>::unbounded();
      auto [end_tx, end_rx] = runtime::Channel<audio::EngineThreadStop>::bounded(1);
      {
        std::lock_guard l(m_);
        stops_.push_back(std::move(stop_rx));
        ends_.push_back(std::move(end_tx));
      }
      audio::SampleWriter ring = w ? std::move(w) : audio::make_ring<float>(64).first;
      return started(PlaybackStarted{std::move(ring), AudioControl(std::move(stop_tx), std::move(end_rx))});
    };
  }
  std::size_t starts() {
    std::lock_guard l(m_);
    return stops_.size();
  }
  // Thread i got its stop message.
  bool stopped(std::size_t i) {
    std::lock_guard l(m_);
    return i < stops_.size() && stops_[i].try_recv().ok();
  }

 private:
  static runtime::Task<PlaybackStart> started(PlaybackStarted s) { co_return PlaybackStart{std::move(s)}; }

  std::mutex m_;
  std::vector<runtime::Receiver<audio::EngineThreadStop>> stops_;
  std::vector<runtime::Sender<audio::EngineThreadStop>> ends_;
};

}  // namespace tamrix::radio::test
