#pragma once
// The path that takes the transmitter off, lets go of the keyer's paddles and stops the radio
// even when the command queue is full: latest-value release flags and a stop request, read by
// the run loop every millisecond (and while it waits to reconnect). Requests only ever make the
// radio safer, so they never need to queue.
#include <atomic>
#include <cstdint>

#include "tamrix/runtime/channel.hpp"

namespace tamrix::radio {

class SafetyLane {
 public:
  SafetyLane();

  // Any thread; never waits, never fails.
  void release_ptt() noexcept { raise(ptt_off_); }
  void release_tune() noexcept { raise(tune_off_); }
  void release_cw_key() noexcept { raise(cw_key_off_); }
  // The keyboard paddles of the radio's keyer.
  void release_dit() noexcept { raise(dit_up_); }
  void release_dash() noexcept { raise(dash_up_); }
  // The abort that follows an operator's PTT release: a macro left running keys straight back.
  void abort_cw_macro() noexcept { raise(abort_macro_); }
  void request_stop() noexcept { raise(stop_); }

  struct Requests {
    bool ptt_off = false;
    bool tune_off = false;
    bool cw_key_off = false;
    bool dit_up = false;
    bool dash_up = false;
    bool abort_macro = false;
    bool stop = false;
    bool any() const noexcept {
      return ptt_off || tune_off || cw_key_off || dit_up || dash_up || abort_macro || stop;
    }
  };
  // Takes the pending requests (the stop request stays set: a stopped radio stays stopped).
  Requests take() noexcept;
  bool stop_requested() const noexcept { return stop_.load(std::memory_order_acquire); }

  // Rings whenever a request is raised; lets a waiting loop wake without a tick.
  runtime::Receiver<std::uint8_t>& doorbell() noexcept { return doorbell_rx_; }

 private:
  void raise(std::atomic<bool>& flag) noexcept;

  std::atomic<bool> ptt_off_{false};
  std::atomic<bool> tune_off_{false};
  std::atomic<bool> cw_key_off_{false};
  std::atomic<bool> dit_up_{false};
  std::atomic<bool> dash_up_{false};
  std::atomic<bool> abort_macro_{false};
  std::atomic<bool> stop_{false};
  runtime::Sender<std::uint8_t> doorbell_tx_;
  runtime::Receiver<std::uint8_t> doorbell_rx_;
};

}  // namespace tamrix::radio
