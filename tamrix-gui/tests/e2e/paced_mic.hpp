#pragma once
// A capture device for the window tests: 48 kHz samples in periods of 10 ms, in real time, as a
// sound card delivers them, each period filled by its owner on the device's thread, until the
// radio stops it or the device is pulled.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamrix/audio/ring.hpp"
#include "tamrix/radio/run.hpp"

namespace tamrix::gui::e2e {

class PacedMic {
 public:
  // The period to fill; `first` counts the samples this opening delivered before it.
  using Fill = std::function<void(std::span<float> period, std::uint64_t first)>;

  explicit PacedMic(Fill fill) : fill_(std::move(fill)) {}
  PacedMic(const PacedMic&) = delete;
  PacedMic& operator=(const PacedMic&) = delete;
  ~PacedMic() {
    pulled = true;
    for (auto& t : threads_) t.join();
  }

  // Pulled: the stream ends and the device no longer opens.
  std::atomic<bool> pulled{false};
  std::atomic<int> opens{0};

  radio::MicStarter starter() {
    return [this](std::optional<std::string>) -> runtime::Task<radio::MicStart> {
      ++opens;
      if (pulled) return answer(radio::MicStart{std::string("the device is not there")});
      auto [stop_tx, stop_rx] = runtime::Channel<audio::EngineThreadStop>::unbounded();
      auto [end_tx, end_rx] = runtime::Channel<audio::EngineThreadStop>::bounded(1);
      auto [w, r] = audio::make_ring<float>(38400);
      threads_.emplace_back([this, w = std::move(w), stop = std::move(stop_rx), end = std::move(end_tx)]() mutable {
        std::vector<float> period(480);
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t k = 0; !pulled; ++k) {
          auto got = stop.try_recv();
          if (got.ok() || got.error() == runtime::TryRecvError::Closed) break;
          fill_(std::span<float>(period), k * period.size());
          w.push(std::span<const float>(period));
          std::this_thread::sleep_until(t0 + std::chrono::microseconds(10'000 * (k + 1)));
        }
        (void)end;
      });
      return answer(radio::MicStart{radio::MicStarted{std::move(r), radio::AudioControl(std::move(stop_tx), std::move(end_rx))}});
    };
  }

 private:
  static runtime::Task<radio::MicStart> answer(radio::MicStart s) { co_return s; }

  Fill fill_;
  std::vector<std::thread> threads_;
};

}  // namespace tamrix::gui::e2e
