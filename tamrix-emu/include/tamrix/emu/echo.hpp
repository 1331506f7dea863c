#pragma once
// The emulator's echo recorder, shared by all its clients: what one client transmits on a
// frequency is recorded and played back to every receiver tuned near it, as a loop after the
// transmission (Loop) or about 21 ms behind it (Live).
#include <chrono>
#include <complex>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tamrix/protocol/net.hpp"

namespace tamrix::emu {

using Iq = std::complex<double>;
using Clock = std::chrono::steady_clock;

enum class EchoMode : std::uint8_t { Off, Loop, Live };
// "Loop", "Live", "Off".
const char* echo_mode_label(EchoMode m) noexcept;

// The client that records or plays (its socket address identifies it).
using ClientId = protocol::SocketAddr;

struct EchoRecorder {
  std::deque<Iq> samples;  // at 48000 samples per second; old ones drop off the front
  std::optional<Clock::time_point> last_stop;
  std::uint32_t count = 0;  // clients recording here
  std::uint32_t rate = 48000;
};

struct LiveBuffer {
  std::deque<Iq> samples;
  std::uint64_t oldest = 0;  // absolute index of samples[0] since the buffer was emptied
  std::size_t max_len = 0;
  std::uint64_t generation = 0;
  std::map<ClientId, std::uint64_t> write_pos;
  std::uint64_t end() const noexcept { return oldest + samples.size(); }
};

class EchoState {
 public:
  static constexpr std::uint32_t kRate = 48000;
  // Recordings are large (up to 480000 samples each): at most this many frequencies are kept
  // per kind; the least recently used idle one makes room.
  static constexpr std::size_t kMaxFrequencies = 8;
  static constexpr std::size_t kLiveLag = 1024;

  EchoMode mode = EchoMode::Loop;
  double max_seconds = 10.0;
  double gain = 0.031622776601683794;  // -30 dB
  std::uint64_t generation = 1;

  std::map<std::uint32_t, EchoRecorder> recorders;
  std::map<std::uint32_t, std::vector<Iq>> loops;
  std::map<std::uint32_t, LiveBuffer> live;

  std::size_t max_len() const noexcept;

  // A client's MOX came on while transmitting on f. A `now` before the last stop counts as no
  // time passed.
  void start_recording(std::uint32_t f, const ClientId& client, Clock::time_point now);
  // One decoded transmit block of that client.
  void append(std::uint32_t f, const ClientId& client, const std::vector<Iq>& block);
  // The client's MOX went off or its task stopped.
  void release_recorder(std::uint32_t f, const ClientId& client, Clock::time_point now);

 private:
  void commit_loop(std::uint32_t f, const std::deque<Iq>& recording);
  void make_room_for_recorder(std::uint32_t f);
  void make_room_for_live(std::uint32_t f);
  std::map<std::uint32_t, Clock::time_point> loop_committed_;
};

// The shared echo state and its lock: written while a client applies a datagram that may
// record, read while a client fills a frame. Never held across a suspension.
struct SharedEcho {
  std::shared_mutex lock;
  EchoState state;
  // Read only while the lock is held, so the times of every client's MOX changes reach the
  // state in the order they are applied. Tests put a clock of their own here.
  Clock::time_point (*clock)() = &Clock::now;
};

}  // namespace tamrix::emu
