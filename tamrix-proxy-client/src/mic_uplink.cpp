/*
 * Encodes microphone blocks into tagged frames and sends them over the transport's media path. The
 * coroutine at the end takes blocks from a channel and hands each to one encoder, which picks the
 * linear, Opus or adaptive path by its codec and passes finished frames to a sink. The frame
 * buffer is reused, so a sink gets a view that holds only until the next frame is built. The
 * uplink stops when the channel closes or encode returns false.
 */
#include "tamrix/proxy_client/mic_uplink.hpp"

#include <opus.h>

#include <cmath>
#include <cstring>

#include "tamrix/adaptive_pcm/rate_class.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::proxy_client {

namespace {

using proxy_protocol::ProxyAudioCodec;

constexpr std::size_t kPacketBytes = 4000;
constexpr std::uint8_t kModeUsb = 1;
constexpr std::uint8_t kModeCwu = 4;

// Low byte first, whatever the byte order of the machine.
void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

// NaN becomes silence, because the comparisons below would let it through to an undefined cast.
// The range is symmetric: -1.0 gives -32767, so -32768 does not occur.
std::int16_t mic_sample_i16(float x) noexcept {
  if (std::isnan(x)) return 0;
  const float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<std::int16_t>(c * 32767.0f);
}

// For 1000 the biased value is 1132; shifted right by 7 it is 8, which takes three halvings to
// reach 1, so the exponent is 3. The mantissa is 1132 >> 6 = 17, masked to 1, and inverting 0x31
// gives 0xCE. Magnitudes from 32635 up are clipped so that the biased value stays within 15 bits.
std::uint8_t ulaw_compress(std::int16_t s) noexcept {
  const std::uint8_t sign = s < 0 ? 0x80 : 0;
  const int magnitude = s < 0 ? -static_cast<int>(s) : s;
  const int biased = magnitude >= 32635 ? 32767 : magnitude + 132;
  int exponent = 0;
  for (int v = biased >> 7; v > 1 && exponent < 7; v >>= 1) ++exponent;
  const int mantissa = (biased >> (exponent + 3)) & 0x0F;
  return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

MicUplinkEncoder::MicUplinkEncoder(ProxyAudioCodec codec) : codec_(codec) {
  if (codec == ProxyAudioCodec::Opus32 || codec == ProxyAudioCodec::Opus64) {
    pending_.reserve(2 * kOpusFrameSamples);
    opus_frame_.resize(kOpusFrameSamples);
    packet_.resize(kPacketBytes);
    frame_.reserve(kMicHeaderBytes + kPacketBytes);
  } else if (codec != ProxyAudioCodec::AdaptivePcm) {
    frame_.reserve(kMicHeaderBytes + 2 * kOpusFrameSamples);
  }
}

MicUplinkEncoder::~MicUplinkEncoder() {
  if (opus_) opus_encoder_destroy(opus_);
}

// Shrinks the frame to its bare header, so the payload must be added after this call.
void MicUplinkEncoder::put_header(std::uint8_t codec, std::uint16_t count) {
  frame_.resize(kMicHeaderBytes);
  frame_[0] = kMicFrameTag;
  frame_[1] = codec;
  put_u16(&frame_[2], sequence_);
  put_u16(&frame_[4], count);
}

bool MicUplinkEncoder::encode(std::span<const float> block, const MicPassband& passband, MicFrameSink& sink) {
  switch (codec_) {
    case ProxyAudioCodec::Pcm:
    case ProxyAudioCodec::Ulaw: return encode_linear(block, sink);
    case ProxyAudioCodec::Opus32:
    case ProxyAudioCodec::Opus64: return encode_opus(block, sink);
    case ProxyAudioCodec::AdaptivePcm: return encode_adaptive(block, passband, sink);
  }
  return true;
}

bool MicUplinkEncoder::encode_linear(std::span<const float> block, MicFrameSink& sink) {
  const bool pcm = codec_ == ProxyAudioCodec::Pcm;
  const std::size_t n = block.size();
  put_header(proxy_protocol::codec_byte(codec_), static_cast<std::uint16_t>(n));
  frame_.resize(kMicHeaderBytes + (pcm ? 2 * n : n));
  std::uint8_t* out = frame_.data() + kMicHeaderBytes;
  if (pcm) {
    for (std::size_t i = 0; i < n; ++i) put_u16(out + 2 * i, static_cast<std::uint16_t>(mic_sample_i16(block[i])));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = ulaw_compress(mic_sample_i16(block[i]));
  }
  ++sequence_;
  return sink.send(frame_);
}

// Blocks need not match the Opus frame size: samples collect in pending_, and one and a half
// frames' worth gives one packet and leaves half a frame. It returns true even when setup,
// encoding or sending fails, so the uplink carries on with the next block.
bool MicUplinkEncoder::encode_opus(std::span<const float> block, MicFrameSink& sink) {
  if (!opus_) {
    int err = OPUS_OK;
    OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    if (e && err == OPUS_OK) {
      err = opus_encoder_ctl(e, OPUS_SET_BITRATE(codec_ == ProxyAudioCodec::Opus32 ? 32000 : 64000));
      if (err != OPUS_OK) {
        opus_encoder_destroy(e);
        e = nullptr;
      }
    }
    // The encoder stays unset, so this block is dropped and the next one tries the setup again.
    if (!e || err != OPUS_OK) {
      TAMRIX_ERROR(kSessionTarget, "opus TX init: {}", opus_strerror(err));
      return true;
    }
    opus_ = e;
  }
  pending_.insert(pending_.end(), block.begin(), block.end());
  std::size_t taken = 0;
  while (pending_.size() - taken >= kOpusFrameSamples) {
    std::memcpy(opus_frame_.data(), pending_.data() + taken, kOpusFrameSamples * sizeof(float));
    taken += kOpusFrameSamples;
    const opus_int32 k = opus_encode_float(opus_, opus_frame_.data(), static_cast<int>(kOpusFrameSamples),
                                           packet_.data(), static_cast<opus_int32>(packet_.size()));
    // The failed frame's samples are already counted as taken, so they are skipped, and no
    // sequence number is used up.
    if (k < 0) {
      TAMRIX_WARN(kSessionTarget, "opus encode: {}", opus_strerror(k));
      continue;
    }
    put_header(2, static_cast<std::uint16_t>(kOpusFrameSamples));
    frame_.insert(frame_.end(), packet_.begin(), packet_.begin() + k);
    ++sequence_;
    // A failed send leaves the rest of this block pending for the next one.
    if (!sink.send(frame_)) break;
  }
  // Erased once after the loop, which saves shifting the remaining samples for each packet.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  return true;
}

bool MicUplinkEncoder::encode_adaptive(std::span<const float> block, const MicPassband& p, MicFrameSink& sink) {
  // The class is chosen anew for each block, so a changed passband takes effect on the next one
  // while the encoder itself is kept.
  const auto choice = adaptive_pcm::choose_rate_class(p.cw ? kModeCwu : kModeUsb, p.low, p.high, p.pitch);
  if (!adaptive_) {
    adaptive_.emplace(kMicFrameTag, choice.rate_class);
  } else if (adaptive_->rate_class() != choice.rate_class) {
    adaptive_->set_class(choice.rate_class);
  }
  const std::span<const std::uint8_t> frame = adaptive_->encode(block);
  // No output for this block is not a failure, so the uplink goes on.
  if (frame.empty()) return true;
  return sink.send(frame);
}

namespace {

// Holds a reference, so the transport must outlive it; in mic_uplink_encoder the coroutine's own
// parameter sees to that.
struct MediaSink final : MicFrameSink {
  const Transport& t;
  explicit MediaSink(const Transport& tr) : t(tr) {}
  bool send(std::span<const std::uint8_t> frame) override {
    auto r = send_media_bytes(t, frame);
    if (r.ok()) return true;
    TAMRIX_WARN(kSessionTarget, "mic send failed: {}", display(r.error()));
    return false;
  }
};

}  // namespace

runtime::Task<void> mic_uplink_encoder(Transport transport, runtime::Receiver<AudioBlock> mic,
                                       std::shared_ptr<SharedMicPassband> passband, ProxyAudioCodec codec) {
  MicUplinkEncoder encoder(codec);
  MediaSink sink(transport);
  while (auto block = co_await mic.recv()) {
    // Loaded once per block, so a whole block is encoded with one consistent passband; without a
    // shared one the defaults apply.
    const MicPassband p = passband ? passband->load() : MicPassband{};
    if (!encoder.encode(*block, p, sink)) co_return;
  }
}

}  // namespace tamrix::proxy_client
