#pragma once
// One emulated protocol-1 radio, as one emulator client sees it: it applies the client's EP2
// words, takes its transmit IQ, and fills EP6 subframes with status words and receive IQ
// (noise plus what the echo recorder plays back near each receiver's frequency).
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <span>
#include <vector>

#include "tamrix/emu/echo.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/frame.hpp"

namespace tamrix::emu {

// What the emulator says about itself in discovery replies and status words.
struct EmulatorIdentity {
  protocol::HpsdrBoard board = protocol::HpsdrBoard::HermesLite;
  protocol::MacAddress mac{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  std::uint8_t firmware = 25;
  std::array<std::uint8_t, 6> extra{25, 25, 25, 25, 25, 25};  // identity bytes 9 to 14
};

// The 60-byte discovery reply (always the not-streaming status).
std::array<std::uint8_t, 60> build_discovery_reply(const EmulatorIdentity& id);

// Written by the settings window, read by every client each frame.
struct SignalSettings {
  double noise_level = 0.0;       // fraction of full scale
  std::uint32_t sample_rate = 48000;  // what a new client starts with
};
struct SharedSignalSettings {
  mutable std::shared_mutex lock;
  SignalSettings value;
  SignalSettings read() const {
    std::shared_lock l(lock);
    return value;
  }
  void write(const SignalSettings& v) {
    std::unique_lock l(lock);
    value = v;
  }
};

class EmulatedRadio {
 public:
  static constexpr std::size_t kReceivers = 12;

  EmulatedRadio(ClientId client, const EmulatorIdentity& identity, const SignalSettings& settings);

  // One EP2 subframe whose sync is already checked. `echo` is null when the emulator has none.
  void apply_ep2_subframe(const std::uint8_t* subframe, SharedEcho* echo);
  // Builds the next EP6 frame. `echo` is the state to play back (null when off); the caller
  // holds its read lock.
  void build_ep6_frame(std::span<std::uint8_t, protocol::kFrameSize> frame, const EchoState* echo);
  // The client's task is stopping: release its recorder if it holds one.
  bool release_on_stop(SharedEcho* echo);

  void set_noise_level(double level) noexcept { noise_level_ = level; }
  // Reproducible noise for tests.
  void seed(std::uint64_t s) { rng_.seed(s); }

  const ClientId& client() const noexcept { return client_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::uint8_t receivers() const noexcept { return nddc_; }
  std::uint32_t tx_frequency() const noexcept { return tx_frequency_; }
  std::uint32_t rx_frequency(std::size_t k) const noexcept { return rx_frequency_[k]; }
  std::uint8_t drive() const noexcept { return drive_; }
  bool mox() const noexcept { return mox_; }
  bool pa_enable() const noexcept { return pa_enable_; }
  double tx_level() const noexcept { return tx_level_; }
  bool recording() const noexcept { return recording_; }
  std::uint32_t recording_frequency() const noexcept { return recording_frequency_; }
  std::uint32_t sequence() const noexcept { return seq_; }

 private:
  void fill_ep6_subframe(std::uint8_t* sub, const EchoState* echo);
  void add_playback(std::vector<Iq>& out, std::uint32_t r, const EchoState& echo);
  void shift_and_add(std::vector<Iq>& out, const std::vector<Iq>& block, std::uint32_t r, std::uint32_t f, double gain);

  ClientId client_;
  EmulatorIdentity identity_;
  std::uint32_t sample_rate_;
  std::uint32_t tx_frequency_ = 7074000;
  std::array<std::uint32_t, kReceivers> rx_frequency_;
  std::uint8_t nddc_ = 1;
  std::uint8_t drive_ = 0;
  std::uint8_t oc_outputs_ = 0;
  bool pa_enable_ = false;
  bool mox_ = false;

  std::size_t status_index_ = 0;
  std::uint32_t seq_ = 0;
  double tx_level_ = 0.0;
  std::vector<Iq> tx_block_;  // [size: up to 63]

  double noise_level_;
  std::normal_distribution<double> normal_{0.0, 1.0};
  std::mt19937_64 rng_;

  bool recording_ = false;
  std::uint32_t recording_frequency_ = 0;

  std::array<std::vector<Iq>, kReceivers> rx_buffers_;
  std::vector<Iq> play_;  // [size: slots] scratch block for one frequency's playback
  std::map<std::uint32_t, double> loop_pos_;
  struct LivePos {
    double pos = 0.0;
    std::uint64_t generation = 0;
  };
  std::map<std::uint32_t, LivePos> live_pos_;
  std::map<std::uint32_t, double> phase_;
};

}  // namespace tamrix::emu
