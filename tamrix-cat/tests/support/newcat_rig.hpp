#pragma once
// An FT-991A with state, on a pty: answers its ';' queries from that state, takes its settings
// in silence as the radio does, and "?" for anything else. It has no command that selects VFO B.
// Its next frequency answer can be made slow, as a busy rig's is.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pty_radio.hpp"

namespace tamrix::cat::testing {

class NewcatRig final : public PtyPeer {
 public:
  struct State {
    std::uint64_t freq_a = 14'074'000;
    std::uint64_t freq_b = 7'074'000;
    bool split = false;
    bool ptt = false;
  };

  NewcatRig() { start(); }
  ~NewcatRig() override { stop(); }

  State state() const {
    std::lock_guard lock(state_m_);
    return state_;
  }
  // Frequency queries answered late so far.
  int slow_answers() const { return slow_answers_.load(); }
  // The next frequency query is answered this late.
  std::atomic<int> slow_next_ms{0};

 protected:
  void on_bytes(std::string_view chunk) override;

 private:
  void answer(const std::string& command);

  std::string pending_;  // peer thread only
  mutable std::mutex state_m_;
  State state_;
  char mode_ = '2';
  std::atomic<int> slow_answers_{0};
};

}  // namespace tamrix::cat::testing
