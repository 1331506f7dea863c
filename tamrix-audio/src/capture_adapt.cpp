/*
 * Brings captured audio into the rate and channel count the consumer asked for.
 * build_input_stream() sets up the adapter, the ring and the device stream; from then on the
 * stream's callback averages channels, resamples and pushes into the ring, whose reader goes to
 * the caller. Samples that do not fit are added to a shared counter, which the overrun logger
 * swaps to zero and reports until its stop flag is set. Another function ranks the configurations
 * to try when the wanted one is unavailable.
 */
#include "tamrix/audio/capture_adapt.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {
constexpr const char* kTarget = "tamrix_audio::engine";
}

// Zero rates are refused before the division.
Result<std::unique_ptr<ChunkResampler>, std::string> ChunkResampler::create(std::uint32_t in_rate,
                                                                             std::uint32_t out_rate,
                                                                             std::uint16_t channels) {
  if (in_rate == 0 || out_rate == 0) return Err{std::string("sample rate is zero")};
  double ratio = static_cast<double>(out_rate) / in_rate;
  if (!src_is_valid_ratio(ratio)) return Err{fmt::format("conversion ratio {} is out of range", ratio)};
  int error = 0;
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, channels, &error);
  if (!state) return Err{std::string(src_strerror(error))};
  std::unique_ptr<ChunkResampler> r(new ChunkResampler());
  r->state_ = state;
  r->ratio_ = ratio;
  r->chunk_ = resampler_chunk_frames(in_rate);
  r->channels_ = channels;
  r->in_.assign(r->chunk_ * channels, 0.0f);
  // Room for one converted chunk plus a margin of 256 frames: a 480-frame chunk from 48000 to
  // 24000 Hz gets 240 + 256 = 496.
  r->out_frames_ = static_cast<std::size_t>(std::ceil(r->chunk_ * ratio)) + 256;
  r->out_.assign(r->out_frames_ * channels, 0.0f);
  return r;
}

ChunkResampler::~ChunkResampler() {
  if (state_) src_delete(static_cast<SRC_STATE*>(state_));
}

// Converts what is left of the chunk after `used` frames and advances `used`. Output lands at the
// start of out_ on each call, so the caller must consume `generated` frames before the next one.
// False means the library failed or nothing moved, so a loop over this cannot spin.
bool ChunkResampler::convert_step(std::size_t& used, std::size_t& generated) {
  SRC_DATA d{};
  d.data_in = in_.data() + used * channels_;
  d.input_frames = static_cast<long>(chunk_ - used);
  d.data_out = out_.data();
  d.output_frames = static_cast<long>(out_frames_);
  // The stream goes on, so the converter keeps its filter history for the next chunk.
  d.end_of_input = 0;
  d.src_ratio = ratio_;
  if (src_process(static_cast<SRC_STATE*>(state_), &d) != 0) return false;
  used += static_cast<std::size_t>(d.input_frames_used);
  generated = static_cast<std::size_t>(d.output_frames_gen);
  return d.input_frames_used > 0 || d.output_frames_gen > 0;
}

// An empty optional means the device already matches and samples pass unchanged. Channels can only
// be kept or averaged down to mono; mono to stereo is refused.
Result<std::optional<CaptureAdapter>, std::string> CaptureAdapter::create(std::uint32_t device_rate,
                                                                          std::uint16_t device_channels,
                                                                          std::uint32_t requested_rate,
                                                                          std::uint16_t requested_channels) {
  if (device_rate == requested_rate && device_channels == requested_channels)
    return std::optional<CaptureAdapter>();
  CaptureAdapter a;
  if (device_channels != requested_channels) {
    if (requested_channels == 1 && device_channels >= 2) {
      a.averager.emplace();
      a.averager->device_channels = device_channels;
    } else {
      return Err{fmt::format("cannot present a {}-channel device as {} channels", device_channels, requested_channels)};
    }
  }
  if (device_rate != requested_rate) {
    // Averaging comes before resampling, so the converter is built for the requested channels:
    // 44100 Hz stereo to 48000 Hz mono needs a one-channel converter.
    auto conv = ChunkResampler::create(device_rate, requested_rate, std::max<std::uint16_t>(requested_channels, 1));
    if (!conv) return Err{fmt::format("no {} -> {} Hz resampler: {}", device_rate, requested_rate, conv.error())};
    a.converter = std::move(*conv);
  }
  return std::optional<CaptureAdapter>(std::move(a));
}

void capture_callback(CaptureState& s, std::span<const float> in) {
  auto push = [&s](std::span<const float> samples) {
    std::size_t stored = s.ring.push(samples);
    // A full ring loses the newest samples: if 900 of 960 fit, 60 are counted. Relaxed order is
    // enough for a plain tally.
    if (stored < samples.size()) s.dropped->fetch_add(samples.size() - stored, std::memory_order_relaxed);
  };
  if (!s.adapter) {
    push(in);
    return;
  }
  CaptureAdapter& a = *s.adapter;
  std::span<const float> samples = in;
  if (a.averager) {
    ChannelAverager& av = *a.averager;
    const std::size_t ch = av.device_channels;
    const std::size_t frames = in.size() / ch;
    // Grows to the largest block seen, after which the callback no longer allocates here.
    if (av.scratch.size() < frames) av.scratch.resize(frames);
    const float scale = 1.0f / static_cast<float>(ch);
    for (std::size_t f = 0; f < frames; ++f) {
      // Negative zero leaves any first addend unchanged, even another negative zero.
      float sum = -0.0f;
      for (std::size_t c = 0; c < ch; ++c) sum += in[f * ch + c];
      av.scratch[f] = sum * scale;
    }
    samples = std::span<const float>(av.scratch.data(), frames);
  }
  if (!a.converter) {
    push(samples);
    return;
  }
  a.converter->process(samples, push);
}

// Returns at most three distinct configurations, the device default first, then the ends of the
// advertised ranges by closeness to the requested rate. For 48000 Hz mono with a 44100 stereo
// default and ranges 8000-96000 mono and 44100-48000 stereo, the result is 44100 stereo, 48000
// stereo, 8000 mono.
std::vector<FallbackCandidate> input_fallback_candidates(const std::optional<DeviceConfig>& default_config,
                                                         std::span<const SupportedConfigRange> ranges,
                                                         std::uint32_t requested_rate,
                                                         std::uint16_t requested_channels) {
  auto compatible = [&](std::uint16_t ch) {
    return ch == requested_channels || (requested_channels == 1 && ch >= 2);
  };
  std::vector<FallbackCandidate> advertised;
  for (const auto& r : ranges) {
    if (!compatible(r.channels)) continue;
    advertised.push_back({r.min_rate, r.channels});
    advertised.push_back({r.max_rate, r.channels});
  }
  auto distance = [&](std::uint32_t rate) {
    return rate > requested_rate ? rate - requested_rate : requested_rate - rate;
  };
  std::stable_sort(advertised.begin(), advertised.end(), [&](const FallbackCandidate& a, const FallbackCandidate& b) {
    if (distance(a.rate) != distance(b.rate)) return distance(a.rate) < distance(b.rate);
    // At equal distance the exact channel count wins, then the higher rate: for 48000, 64000 goes
    // before 32000.
    bool a_eq = a.channels == requested_channels, b_eq = b.channels == requested_channels;
    if (a_eq != b_eq) return a_eq;
    return a.rate > b.rate;
  });
  std::vector<FallbackCandidate> all;
  if (default_config) all.push_back({default_config->rate, default_config->channels});
  all.insert(all.end(), advertised.begin(), advertised.end());

  std::vector<FallbackCandidate> taken;
  for (const auto& c : all) {
    if (taken.size() == 3) break;
    if (c.rate == 0 || !compatible(c.channels)) continue;
    if (c.rate == requested_rate && c.channels == requested_channels) continue;
    if (std::find(taken.begin(), taken.end(), c) != taken.end()) continue;
    taken.push_back(c);
  }
  return taken;
}

Result<std::pair<std::unique_ptr<Stream>, SampleReader>, std::string> build_input_stream(
    Device& device, std::uint32_t device_rate, std::uint16_t device_channels, std::uint32_t requested_rate,
    std::uint16_t requested_channels, std::size_t ring_capacity,
    std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  // Checked first, so an impossible conversion fails before the device is touched.
  auto adapter = CaptureAdapter::create(device_rate, device_channels, requested_rate, requested_channels);
  if (!adapter) return Err{std::move(adapter).error()};
  auto [writer, reader] = make_ring<float>(ring_capacity);
  auto state = std::make_shared<CaptureState>();
  state->adapter = std::move(*adapter);
  state->ring = std::move(writer);
  state->dropped = std::move(counter);
  // The callback shares ownership of the state, so the adapter and the ring's writing end live as
  // long as the stream holds it.
  auto stream = device.build_input_stream(
      StreamConfig{device_channels, device_rate},
      [state](std::span<const float> in) { capture_callback(*state, in); },
      [](const std::string& e) { TAMRIX_ERROR(kTarget, "Input stream error: {}", e); });
  if (!stream) return Err{std::move(stream).error()};
  return std::pair<std::unique_ptr<Stream>, SampleReader>(std::move(*stream), std::move(reader));
}

void StopFlag::set() {
  {
    // Storing under the lock closes the gap between a sleeper's check of the flag and its wait; a
    // notification falling there would be missed and the full interval slept.
    std::lock_guard lock(m_);
    stop_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

// Returns at once if the flag is already set; the predicate also absorbs spurious wake-ups.
void StopFlag::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, d, [this] { return stop_.load(std::memory_order_acquire); });
}

void input_overrun_logger(std::shared_ptr<StopFlag> stop, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                          std::string device_name, std::chrono::milliseconds interval) {
  auto report = [&] {
    // Reading and zeroing in one step keeps losses counted meanwhile for the next report.
    std::uint64_t dropped = counter->exchange(0, std::memory_order_relaxed);
    if (dropped != 0)
      TAMRIX_WARN(kTarget, "Input overrun on '{}': dropped {} samples in the last second", device_name, dropped);
  };
  while (!stop->is_set()) {
    stop->sleep_for(interval);
    report();
  }
  // Stopped before the first check, or losses counted after the last swap.
  report();
}

}  // namespace tamrix::audio
