#pragma once
// The audio sub-stream of a networked Icom radio: 16-bit mono PCM at 48 kHz both ways, bridged
// to the float blocks of IcomNetAudio.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/cat/icom_stream.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/stop.hpp"

namespace tamrix::cat::icom_net::audio {

inline constexpr std::size_t kMaxTxPayload = 1364;

struct Constants {
  runtime::Duration handshake_timeout = std::chrono::seconds(5);
  runtime::Duration ping = std::chrono::milliseconds(500);
  runtime::Duration idle = std::chrono::milliseconds(100);
  runtime::Duration retransmit = std::chrono::milliseconds(100);
};

// The samples of a receive audio packet (length field 32 or more, inside the datagram), / 32768.
std::optional<std::vector<float>> decode_rx(std::span<const std::uint8_t> packet);
// Clamped, × 32767, rounded half away from zero; NaN gives 0.
std::int16_t pcm_sample(float x) noexcept;

// Transmit blocks to packets: whole 20 ms frames as soon as they are complete, at most 1364 PCM
// bytes per packet; the backlog is cut to its newest 250 ms.
class TxEncoder {
 public:
  explicit TxEncoder(std::uint32_t sample_rate = 48000);
  // The packets to send, frame by frame (headers to be stamped by the tracked send), and how
  // many stale bytes were dropped.
  std::vector<std::vector<std::vector<std::uint8_t>>> push(std::span<const float> block, std::size_t& dropped);
  std::size_t backlog() const noexcept { return backlog_.size(); }
  std::uint16_t seq() const noexcept { return seq_; }

 private:
  std::size_t frame_;
  std::size_t limit_;
  std::vector<std::uint8_t> backlog_;
  std::uint16_t seq_ = 0;
};

// Handshakes, then carries receive packets to `rx` (never waiting: a full queue drops the block)
// and transmit blocks from `tx` to the radio, until the shutdown, the radio's disconnect, an
// error or `rx` closing.
runtime::Task<void> run(IcomStream stream, runtime::Sender<std::vector<float>> rx,
                        runtime::Receiver<std::vector<float>> tx, runtime::StopToken shutdown,
                        std::uint32_t sample_rate, std::string label, Constants constants = {});

}  // namespace tamrix::cat::icom_net::audio
