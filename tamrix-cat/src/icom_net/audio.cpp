/*
 * Moves audio between the radio's audio sub-stream and two in-process channels of float blocks.
 * After the handshake, run() waits on all its sources in one loop: packets from the radio go
 * through decode_rx() to the rx channel, and blocks from the tx channel go through a TxEncoder to
 * the stream. The encoder keeps samples that do not yet fill a frame for the next block. Timers in
 * the same loop send the pings, idles and retransmit requests, and a disconnect is sent when the
 * loop ends.
 */
#include "tamrix/cat/icom_audio.hpp"

#include <algorithm>
#include <cmath>

#include "sub_stream.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::cat::icom_net::audio {
namespace {
constexpr const char* kTarget = "tamrix_cat::icom_net::audio";
}

std::optional<std::vector<float>> decode_rx(std::span<const std::uint8_t> p) {
  const std::uint32_t len = proto::le32(p, 0);
  // Bytes past the stated length are ignored; a packet shorter than it states is refused.
  if (p.size() < 32 || len < 32 || len > p.size()) return std::nullopt;
  // Two bytes make a sample: a length of 184 gives (184 - 24) / 2 = 80 samples, and an odd last
  // byte is left out.
  const std::size_t n = (len - 24) / 2;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The cast to int16_t restores the sign, so 0x8000 becomes -1.0; the largest result is just
    // below 1.0.
    out[i] = static_cast<float>(static_cast<std::int16_t>(proto::le16(p, 24 + 2 * i))) * (1.0f / 32768.0f);
  }
  return out;
}

std::int16_t pcm_sample(float x) noexcept {
  // clamp() lets NaN through, and converting NaN to an integer is undefined, so it becomes silence
  // here.
  if (std::isnan(x)) return 0;
  const float v = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// Both sizes are in bytes, at two per sample. At 48000 a frame is 48 * 40 = 1920 bytes (20 ms) and
// the limit 48 * 500 = 24000 bytes (250 ms). The division comes first, so 44100 counts as 44 per
// millisecond.
TxEncoder::TxEncoder(std::uint32_t rate) : frame_((rate / 1000) * 40), limit_((rate / 1000) * 500) {
  backlog_.reserve(frame_ + limit_);
}

std::vector<std::vector<std::vector<std::uint8_t>>> TxEncoder::push(std::span<const float> block, std::size_t& dropped) {
  dropped = 0;
  for (float x : block) {
    const auto s = static_cast<std::uint16_t>(pcm_sample(x));
    backlog_.push_back(static_cast<std::uint8_t>(s));
    backlog_.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  // The oldest audio goes first, to bound the delay. Limit and backlog are both even, so the cut
  // never splits a sample. At 48000, a block of 15000 samples on an empty backlog is 30000 bytes,
  // and 6000 are dropped before any framing.
  if (backlog_.size() > limit_) {
    dropped = backlog_.size() - limit_;
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  std::vector<std::vector<std::vector<std::uint8_t>>> out;
  std::size_t at = 0;
  while (backlog_.size() - at >= frame_) {
    auto& frame = out.emplace_back();
    for (std::size_t off = 0; off < frame_; off += kMaxTxPayload) {
      const std::size_t n = std::min(kMaxTxPayload, frame_ - off);
      auto p = proto::encode_header(static_cast<std::uint32_t>(24 + n), 0, 0, 0, 0);
      p[16] = n == 160 ? 0x81 : 0x80;
      p[17] = n == 160 ? 0x97 : 0x00;
      // Counts packets, not frames, and runs on across calls to push().
      proto::put_be16(p, 18, seq_++);
      proto::put_be16(p, 22, static_cast<std::uint16_t>(n));
      std::copy_n(backlog_.begin() + static_cast<std::ptrdiff_t>(at + off), n, p.begin() + 24);
      frame.push_back(std::move(p));
    }
    at += frame_;
  }
  // What stays is less than one frame and goes out at the head of the next one.
  backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

runtime::Task<void> run(IcomStream stream, runtime::Sender<std::vector<float>> rx,
                        runtime::Receiver<std::vector<float>> tx, runtime::StopToken shutdown,
                        std::uint32_t sample_rate, std::string label, Constants c) {
  if (auto hs = co_await stream.handshake(c.handshake_timeout); !hs) {
    TAMRIX_ERROR(kTarget, "{}: audio handshake failed: {}", label, hs.error().message());
    co_return;
  }
  TAMRIX_INFO(kTarget, "{}: audio sub-stream ready (RX auto-starts)", label);
  TxEncoder encoder(sample_rate);
  std::uint64_t sent_total = 0;
  std::uint64_t rx_samples = 0;
  runtime::Instant rx_since = runtime::Clock::now();
  runtime::Interval ping_iv(c.ping), idle_iv(c.idle), rtx_iv(c.retransmit);
  std::vector<std::uint8_t> buf(IcomStreamConstants::kRecvBuffer);

  for (;;) {
    // The case numbers below are the positions of these arguments, so a source added or moved here
    // changes them.
    auto r = co_await runtime::select(shutdown, runtime::fd_readable(stream.watch()), tx, ping_iv, idle_iv, rtx_iv);
    // A break in the switch leaves only the switch; this flag carries the decision to end the
    // loop.
    bool teardown = false;
    switch (r.index()) {
      case 0: teardown = true; break;
      case 1: {
        auto got = read_ready_datagram(stream, buf, kTarget, label, "audio");
        if (got.teardown) {
          teardown = true;
          break;
        }
        if (!got.data) break;
        auto block = decode_rx(got.data->packet);
        if (!block) break;
        rx_samples += block->size();
        const auto now = runtime::Clock::now();
        const double secs = std::chrono::duration<double>(now - rx_since).count();
        if (secs >= 1.0) {
          TAMRIX_INFO(kTarget, "{}: RX audio {:.0f} samples/s ({} samples in {:.2f} s)", label,
                      static_cast<double>(rx_samples) / secs, rx_samples, secs);
          rx_samples = 0;
          rx_since = now;
        }
        // Does not wait, so a slow listener cannot hold up pings and transmit audio. A block that
        // does not fit is lost; only a closed channel ends the task.
        auto put = rx.try_send(std::move(*block));
        if (!put.ok() && put.error().closed()) teardown = true;
        break;
      }
      case 2: {
        std::vector<float> block = std::move(r).get<2>();
        float peak = 0.0f;
        // NaN counts as 0 here, as it does in pcm_sample().
        for (float x : block) peak = std::max(peak, std::isnan(x) ? 0.0f : std::fabs(x));
        std::size_t dropped = 0;
        auto frames = encoder.push(block, dropped);
        if (dropped > 0) TAMRIX_DEBUG(kTarget, "{}: TX audio backlog — dropped {} stale bytes", label, dropped);
        std::uint64_t batch = 0;
        for (auto& frame : frames) {
          for (auto& p : frame) {
            if (!stream.send_tracked(std::move(p))) break;  // the rest of this frame is lost
            ++sent_total;
            ++batch;
          }
        }
        // True when this batch reached or passed a multiple of 100: going from 193 to 205 with a
        // batch of 12 gives 5 < 12, so it logs.
        if (batch > 0 && sent_total % 100 < batch) {
          TAMRIX_INFO(kTarget, "{}: TX audio {} packets sent ({} samples, peak {:.3f}, seq {})", label, sent_total,
                      block.size(), peak, encoder.seq());
        }
        break;
      }
      case 3: (void)stream.send_ping(); break;
      case 4: (void)stream.send_idle(); break;
      case 5: (void)stream.request_retransmit(); break;
      default: teardown = true; break;
    }
    if (teardown) break;
  }
  (void)stream.send_disconnect();
  TAMRIX_DEBUG(kTarget, "{}: audio sub-stream closed", label);
}

}  // namespace tamrix::cat::icom_net::audio
