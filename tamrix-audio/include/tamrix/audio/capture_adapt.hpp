#pragma once
// Capture in whatever format the sound card gives, delivered to the ring in the format the
// caller asked for: channels averaged down to mono, the rate converted in fixed 5 ms chunks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tamrix/audio/host.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/base/result.hpp"

namespace tamrix::audio {

// Averages interleaved frames of several channels into one mono sample each.
struct ChannelAverager {
  std::uint16_t device_channels = 0;
  std::vector<float> scratch = std::vector<float>(4096);  // [size: frames of the largest period]
};

// Sample-rate converter fed in fixed input chunks; the output count per chunk varies.
class ChunkResampler {
 public:
  static Result<std::unique_ptr<ChunkResampler>, std::string> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                                     std::uint16_t channels);
  ~ChunkResampler();
  ChunkResampler(const ChunkResampler&) = delete;
  ChunkResampler& operator=(const ChunkResampler&) = delete;

  std::size_t chunk_frames() const noexcept { return chunk_; }
  std::uint16_t channels() const noexcept { return channels_; }
  std::size_t gathered() const noexcept { return gathered_; }
  std::size_t runs() const noexcept { return runs_; }

  // Gathers the frames; each full chunk is converted and its interleaved output handed to
  // `emit` (span of samples). Frames short of a chunk wait for the next call.
  template <class Emit>
  void process(std::span<const float> interleaved, Emit&& emit) {
    const std::size_t frames = interleaved.size() / channels_;
    std::size_t consumed = 0;
    while (consumed < frames) {
      std::size_t take = std::min(frames - consumed, chunk_ - gathered_);
      std::copy_n(interleaved.data() + consumed * channels_, take * channels_, in_.data() + gathered_ * channels_);
      gathered_ += take;
      consumed += take;
      if (gathered_ == chunk_) {
        gathered_ = 0;
        ++runs_;
        std::size_t used = 0;
        while (used < chunk_) {
          std::size_t generated = 0;
          if (!convert_step(used, generated)) break;
          if (generated > 0) emit(std::span<const float>(out_.data(), generated * channels_));
        }
      }
    }
  }

 private:
  ChunkResampler() = default;
  // Converts from input frame `used` on into out_; advances `used`, sets `generated` frames.
  // False when the converter fails or makes no progress.
  bool convert_step(std::size_t& used, std::size_t& generated);

  void* state_ = nullptr;  // SRC_STATE
  double ratio_ = 1.0;
  std::size_t chunk_ = 0;
  std::uint16_t channels_ = 1;
  std::size_t gathered_ = 0;
  std::size_t runs_ = 0;
  std::vector<float> in_;   // [size: chunk * channels]
  std::vector<float> out_;  // [size: out_frames * channels]
  std::size_t out_frames_ = 0;
};

// Present only when the device format differs from the requested one.
struct CaptureAdapter {
  // Fails with "cannot present a {}-channel device as {} channels" or
  // "no {} -> {} Hz resampler: {}". Gives no adapter when the formats are equal.
  static Result<std::optional<CaptureAdapter>, std::string> create(std::uint32_t device_rate,
                                                                   std::uint16_t device_channels,
                                                                   std::uint32_t requested_rate,
                                                                   std::uint16_t requested_channels);
  std::optional<ChannelAverager> averager;
  std::unique_ptr<ChunkResampler> converter;
};

inline std::size_t resampler_chunk_frames(std::uint32_t device_rate) {
  return std::max<std::size_t>(device_rate / 200, 64);
}

struct CaptureState {
  std::optional<CaptureAdapter> adapter;
  SampleWriter ring;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
};

// One capture period of interleaved samples in the device format. Never waits for room:
// samples that do not fit are counted as dropped.
void capture_callback(CaptureState& state, std::span<const float> in);

struct FallbackCandidate {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const FallbackCandidate&) const = default;
};

// The device-advertised formats to retry after the requested one was rejected, at most 3:
// the default configuration first, then range limits nearest the requested rate.
std::vector<FallbackCandidate> input_fallback_candidates(const std::optional<DeviceConfig>& default_config,
                                                         std::span<const SupportedConfigRange> ranges,
                                                         std::uint32_t requested_rate,
                                                         std::uint16_t requested_channels);

// Builds an unstarted capture stream in the device format with its adapter and a new ring.
Result<std::pair<std::unique_ptr<Stream>, SampleReader>, std::string> build_input_stream(
    Device& device, std::uint32_t device_rate, std::uint16_t device_channels, std::uint32_t requested_rate,
    std::uint16_t requested_channels, std::size_t ring_capacity,
    std::shared_ptr<std::atomic<std::uint64_t>> counter);

// Stop signal of one report thread; set() wakes it at once.
class StopFlag {
 public:
  void set();
  bool is_set() const noexcept { return stop_.load(std::memory_order_acquire); }
  // Sleeps up to `d`; returns early when set.
  void sleep_for(std::chrono::milliseconds d);

 private:
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

// Body of the "input-overrun-log" thread: once per interval, reports and clears the count of
// samples dropped on a full ring; when stopped, reports the interval cut short, then ends.
void input_overrun_logger(std::shared_ptr<StopFlag> stop, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                          std::string device_name, std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace tamrix::audio
