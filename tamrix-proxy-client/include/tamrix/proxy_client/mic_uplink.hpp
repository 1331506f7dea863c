#pragma once
// The microphone uplink: blocks of 48 kHz mono samples from the session's microphone queue,
// encoded in the session's codec, one 0xB0 frame per data-channel message on "tamrix-media".
//   0xB0, codec byte, sequence (u16 LE), sample count (u16 LE), payload
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/adaptive_pcm/encoder.hpp"
#include "tamrix/proxy_client/session_task.hpp"
#include "tamrix/proxy_client/webrtc.hpp"
#include "tamrix/proxy_protocol/control.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"

struct OpusEncoder;  // libopus

namespace tamrix::proxy_client {

inline constexpr std::size_t kMicCapacity = 64;
inline constexpr std::uint8_t kMicFrameTag = 0xB0;
inline constexpr std::size_t kMicHeaderBytes = 6;
inline constexpr std::size_t kOpusFrameSamples = 960;  // 20 ms at 48 kHz

// The receive passband the transmitted audio should fit; the adaptive-PCM uplink picks its rate
// class from it.
struct MicPassband {
  std::int32_t low = 0;     // Hz
  std::int32_t high = 0;    // Hz
  std::uint32_t pitch = 0;  // CW pitch, Hz
  bool cw = false;
  friend bool operator==(const MicPassband&, const MicPassband&) = default;
};

// Written by the window, read by the uplink once per block; a reader always gets one whole
// record, never the edges of two. The lock is held only for the copy.
class SharedMicPassband {
 public:
  void store(const MicPassband& p) noexcept {
    std::lock_guard lock(m_);
    value_ = p;
  }
  MicPassband load() const noexcept {
    std::lock_guard lock(m_);
    return value_;
  }

 private:
  mutable std::mutex m_;
  MicPassband value_;
};

// Where the encoder's frames go; false when the send failed (the text logged by the sink).
class MicFrameSink {
 public:
  virtual bool send(std::span<const std::uint8_t> frame) = 0;

 protected:
  ~MicFrameSink() = default;
};

// The per-codec encoding of the uplink, apart from the queue and the transport.
class MicUplinkEncoder {
 public:
  explicit MicUplinkEncoder(proxy_protocol::ProxyAudioCodec codec);
  ~MicUplinkEncoder();
  MicUplinkEncoder(const MicUplinkEncoder&) = delete;
  MicUplinkEncoder& operator=(const MicUplinkEncoder&) = delete;

  // Encodes one block and hands each frame to `sink`. False when the uplink must end: a failed
  // send in PCM, µ-law or adaptive PCM (Opus keeps going with its pending samples).
  bool encode(std::span<const float> block, const MicPassband& passband, MicFrameSink& sink);

  std::uint16_t sequence() const noexcept { return sequence_; }
  void set_sequence(std::uint16_t s) noexcept { sequence_ = s; }  // tests: the wrap
  std::size_t opus_pending() const noexcept { return pending_.size(); }

 private:
  bool encode_linear(std::span<const float> block, MicFrameSink& sink);
  bool encode_opus(std::span<const float> block, MicFrameSink& sink);
  bool encode_adaptive(std::span<const float> block, const MicPassband& passband, MicFrameSink& sink);
  void put_header(std::uint8_t codec, std::uint16_t count);

  proxy_protocol::ProxyAudioCodec codec_;
  std::uint16_t sequence_ = 0;
  std::vector<std::uint8_t> frame_;  // [capacity: 6 + 2 * block] PCM and µ-law frames; Opus frames
  OpusEncoder* opus_ = nullptr;
  std::vector<float> pending_;        // [capacity: 1920] samples short of a 20 ms frame
  std::vector<float> opus_frame_;     // [size: 960]
  std::vector<std::uint8_t> packet_;  // [size: 4000]
  std::optional<adaptive_pcm::AdaptivePcmEncoder> adaptive_;
};

// s = x limited to -1..1, times 32767, truncated toward zero; NaN gives 0.
std::int16_t mic_sample_i16(float x) noexcept;
// The G.711 µ-law byte of a 16-bit sample.
std::uint8_t ulaw_compress(std::int16_t s) noexcept;

// The uplink task of a session: ends when the microphone queue closes and is drained, or after a
// failed send in PCM, µ-law or adaptive PCM.
runtime::Task<void> mic_uplink_encoder(Transport transport, runtime::Receiver<AudioBlock> mic,
                                       std::shared_ptr<SharedMicPassband> passband,
                                       proxy_protocol::ProxyAudioCodec codec);

}  // namespace tamrix::proxy_client
