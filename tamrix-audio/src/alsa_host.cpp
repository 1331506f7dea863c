// The audio layer over ALSA: devices from the PCM name hints, configuration ranges from the
// hardware parameter space, and one worker thread per running stream.
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

#include "tamrix/audio/host.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "named_thread.hpp"

namespace tamrix::audio {
namespace {

// Presents ALSA PCMs as the audio layer's devices and streams. The host lists them by name; a
// device keeps just that name and its directions, and opens the PCM afresh for a query or a
// stream. Building a stream fixes the hardware parameters and hands the open PCM to the stream
// object, whose play() starts a worker thread. That worker waits for the device and moves audio a
// period at a time between it and the caller's callback, converting to or from f32. The data and
// error callbacks therefore run on the worker, which ends when the stream is destroyed or an error
// cannot be recovered.
constexpr const char* kTarget = "tamrix_audio::device";
// Channel counts beyond this are not listed (plugins such as "null" accept any count).
constexpr unsigned kMaxListedChannels = 32;

struct FormatEntry {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};
// The order counts: query_ranges() lists formats in this order, and default_config() keeps the
// first of several equally scored entries. The table only describes the device; build_stream()
// picks from kStreamFormats instead.
constexpr FormatEntry kFormats[] = {
    {SND_PCM_FORMAT_S8, SampleFormat::I8},       {SND_PCM_FORMAT_U8, SampleFormat::U8},
    {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},  {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
    {SND_PCM_FORMAT_S24_LE, SampleFormat::I24},  {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},
    {SND_PCM_FORMAT_U32_LE, SampleFormat::U32},  {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
    {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64},
};

// alsa-lib reports its own problems on standard error; they belong in our log.
void alsa_error_handler(const char* file, int line, const char* function, int err, const char* fmt_text, ...) {
  // Longer messages are cut to 511 characters and the terminator.
  char text[512];
  va_list args;
  va_start(args, fmt_text);
  std::vsnprintf(text, sizeof text, fmt_text, args);
  va_end(args);
  // alsa-lib passes 0 when no error code belongs to the message, so there is no error text to add.
  if (err != 0)
    TAMRIX_DEBUG(kTarget, "alsa {}:{} {}: {} ({})", file, line, function, text, snd_strerror(err));
  else
    TAMRIX_DEBUG(kTarget, "alsa {}:{} {}: {}", file, line, function, text);
}

std::string alsa_text(const char* what, int err) { return fmt::format("{}: {}", what, snd_strerror(err)); }

struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Non-blocking mode makes opening a busy device fail instead of waiting for it. It also applies to
// later transfers, which is why the worker must expect -EAGAIN. The returned pointer closes the
// PCM when dropped, so callers can return early without cleanup.
Result<PcmPtr, std::string> open_pcm(const std::string& name, snd_pcm_stream_t dir) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), dir, SND_PCM_NONBLOCK);
  if (err < 0) return Err{alsa_text("cannot open device", err)};
  return PcmPtr(pcm);
}

// Starts from the full parameter space and tests formats and channel counts against it without
// narrowing it. The rate and period limits are read once for the whole space, so the entries of
// one device all carry the same ones. The parameter block is on the stack and vanishes on return.
Result<std::vector<SupportedConfigRange>, std::string> query_ranges(const std::string& name, snd_pcm_stream_t dir) {
  auto pcm = open_pcm(name, dir);
  if (!pcm) return Err{std::move(pcm).error()};
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm->get(), hw);
  if (err < 0) return Err{alsa_text("cannot read hardware parameters", err)};
  unsigned rmin = 0, rmax = 0, cmin = 0, cmax = 0;
  int d = 0;
  snd_pcm_hw_params_get_rate_min(hw, &rmin, &d);
  snd_pcm_hw_params_get_rate_max(hw, &rmax, &d);
  snd_pcm_hw_params_get_channels_min(hw, &cmin);
  snd_pcm_hw_params_get_channels_max(hw, &cmax);
  BufferSizeRange buffer;
  snd_pcm_uframes_t pmin = 0, pmax = 0;
  if (snd_pcm_hw_params_get_period_size_min(hw, &pmin, &d) == 0 && snd_pcm_hw_params_get_period_size_max(hw, &pmax, &d) == 0)
    buffer = {true, saturating_cast<std::uint32_t>(pmin), saturating_cast<std::uint32_t>(pmax)};
  std::vector<SupportedConfigRange> out;
  for (const FormatEntry& f : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm->get(), hw, f.alsa) != 0) continue;
    // Starts at 1 even if the device reports a minimum of 0. A plugin reporting 1 to 10000
    // channels is tested for 1 to 32.
    for (unsigned ch = std::max(cmin, 1u); ch <= std::min(cmax, kMaxListedChannels); ++ch) {
      if (snd_pcm_hw_params_test_channels(pcm->get(), hw, ch) != 0) continue;
      out.push_back({rmin, rmax, static_cast<std::uint16_t>(ch), f.ours, buffer});
    }
  }
  return out;
}

Result<DeviceConfig, std::string> default_config(const std::string& name, snd_pcm_stream_t dir) {
  auto ranges = query_ranges(name, dir);
  if (!ranges) return Err{std::move(ranges).error()};
  if (ranges->empty()) return Err{std::string("the device offers no configuration")};
  // Prefer stereo, then 32-bit float, then 16-bit integers; 48 kHz when covered.
  auto score = [](const SupportedConfigRange& r) {
    // Channels outweigh format: stereo f32 scores 120, stereo i16 110, other stereo 100, mono f32
    // 70 and six-channel f32 20. Stereo i32 thus beats mono f32. On a tie max_element keeps the
    // first entry.
    int s = r.channels == 2 ? 100 : (r.channels == 1 ? 50 : 0);
    if (r.format == SampleFormat::F32) s += 20;
    else if (r.format == SampleFormat::I16) s += 10;
    return s;
  };
  const SupportedConfigRange& best = *std::max_element(
      ranges->begin(), ranges->end(), [&](const auto& a, const auto& b) { return score(a) < score(b); });
  // A range of 8000 to 96000 gives 48000; one that misses 48 kHz gives its upper end, so 8000 to
  // 44100 gives 44100.
  std::uint32_t rate = (best.min_rate <= 48000 && 48000 <= best.max_rate) ? 48000 : best.max_rate;
  return DeviceConfig{rate, best.channels, best.format, best.buffer_size};
}

// Formats a stream may run in on the device; other formats are converted from and to f32.
constexpr snd_pcm_format_t kStreamFormats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S16_LE};

// One open PCM with its worker. After play() the worker alone uses the PCM and both buffers, until
// the destructor has joined it; stop_ is the one member shared while it runs. The buffers are
// sized once for a full period, so the loop never resizes them: 480 stereo frames in 16 bits take
// 960 samples and 1920 raw bytes.
class AlsaStream final : public Stream {
 public:
  AlsaStream(PcmPtr pcm, snd_pcm_stream_t dir, snd_pcm_format_t format, std::uint16_t channels,
             snd_pcm_uframes_t period, OutputCallback out_cb, InputCallback in_cb, ErrorCallback err_cb)
      : pcm_(std::move(pcm)),
        dir_(dir),
        format_(format),
        channels_(channels),
        period_(period),
        out_cb_(std::move(out_cb)),
        in_cb_(std::move(in_cb)),
        err_cb_(std::move(err_cb)),
        samples_(period * channels, 0.0f),
        raw_(period * channels * static_cast<std::size_t>(snd_pcm_format_physical_width(format) / 8), 0) {}

  // The worker must be joined before the PCM is dropped and closed, because it may still be inside
  // an ALSA call. An idle worker notices the flag after at most about 100 ms, its wait timeout. A
  // callback must not destroy its own stream: the worker would be joining itself.
  ~AlsaStream() override {
    stop_.store(true);
    if (worker_.joinable()) worker_.join();
    snd_pcm_drop(pcm_.get());
  }

  // A second call does nothing. A worker that has returned after a fatal error still counts as
  // joinable until the destructor joins it, so a stream gets one worker in its lifetime.
  Result<void, std::string> play() override {
    if (worker_.joinable()) return {};
    auto worker = detail::start_named_thread(dir_ == SND_PCM_STREAM_PLAYBACK ? "alsa-playback" : "alsa-capture",
                                             [this] { run(); });
    if (!worker) return Err{fmt::format("cannot start the stream worker: {}", worker.error())};
    worker_ = std::move(*worker);
    return {};
  }

 private:
  // A recoverable error is reported and recovered; false when the stream cannot go on.
  bool recover(int err) {
    const char* what = err == -EPIPE ? (dir_ == SND_PCM_STREAM_PLAYBACK ? "buffer underrun" : "buffer overrun")
                                     : snd_strerror(err);
    // Reported before the recovery attempt, so the owner hears of each underrun or overrun even
    // when the stream carries on.
    err_cb_(what);
    if (snd_pcm_recover(pcm_.get(), err, 1) < 0) {
      err_cb_(fmt::format("stream stopped: {}", snd_strerror(err)));
      return false;
    }
    // Recovery from an overrun leaves the PCM prepared but not running. Without this start the
    // worker would wait for frames that never arrive.
    if (dir_ == SND_PCM_STREAM_CAPTURE) snd_pcm_start(pcm_.get());
    return true;
  }

  // Converts the whole period from f32. Rounding is to nearest and out-of-range samples are
  // clamped rather than wrapped: for 16 bits, 1.0 gives 32767, -1.0 gives -32767 and 1.5 still
  // 32767. The 32-bit scale is a double because a float cannot hold 2147483647 exactly.
  void to_raw() {
    const std::size_t n = samples_.size();
    if (format_ == SND_PCM_FORMAT_FLOAT_LE) {
      std::memcpy(raw_.data(), samples_.data(), n * sizeof(float));
    } else if (format_ == SND_PCM_FORMAT_S32_LE) {
      auto* o = reinterpret_cast<std::int32_t*>(raw_.data());
      for (std::size_t i = 0; i < n; ++i) o[i] = saturating_cast<std::int32_t>(std::nearbyint(samples_[i] * 2147483647.0));
    } else {
      auto* o = reinterpret_cast<std::int16_t*>(raw_.data());
      for (std::size_t i = 0; i < n; ++i) o[i] = saturating_cast<std::int16_t>(std::nearbyint(samples_[i] * 32767.0f));
    }
  }

  // Converts the first n samples, counted over all channels. Dividing by the size of the negative
  // range keeps results in [-1, 1): for 16 bits, -32768 gives -1.0 and 16384 gives 0.5.
  void from_raw(std::size_t n) {
    if (format_ == SND_PCM_FORMAT_FLOAT_LE) {
      std::memcpy(samples_.data(), raw_.data(), n * sizeof(float));
    } else if (format_ == SND_PCM_FORMAT_S32_LE) {
      const auto* in = reinterpret_cast<const std::int32_t*>(raw_.data());
      for (std::size_t i = 0; i < n; ++i) samples_[i] = static_cast<float>(in[i] / 2147483648.0);
    } else {
      const auto* in = reinterpret_cast<const std::int16_t*>(raw_.data());
      for (std::size_t i = 0; i < n; ++i) samples_[i] = in[i] / 32768.0f;
    }
  }

  void run() {
    snd_pcm_t* pcm = pcm_.get();
    // The loop waits for captured frames before its first read, so capture has to be started
    // explicitly. Playback starts by itself once frames are written, under ALSA's default start
    // threshold.
    if (dir_ == SND_PCM_STREAM_CAPTURE) snd_pcm_start(pcm);
    while (!stop_.load(std::memory_order_relaxed)) {
      // The timeout bounds how long a silent device can delay the check of stop_.
      int w = snd_pcm_wait(pcm, 100);
      if (w == 0) continue;
      if (w < 0 && !recover(w)) return;
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
      if (avail < 0) {
        if (!recover(static_cast<int>(avail))) return;
        continue;
      }
      // For playback this is free space, for capture it is frames ready to read. One wake-up may
      // serve several periods: with 1000 frames and a period of 480 the loop runs twice and leaves
      // 40 for later.
      while (static_cast<snd_pcm_uframes_t>(avail) >= period_ && !stop_.load(std::memory_order_relaxed)) {
        snd_pcm_sframes_t done;
        if (dir_ == SND_PCM_STREAM_PLAYBACK) {
          out_cb_(std::span<float>(samples_));
          to_raw();
          done = snd_pcm_writei(pcm, raw_.data(), period_);
        } else {
          done = snd_pcm_readi(pcm, raw_.data(), period_);
          if (done > 0) {
            // A read may deliver less than a period; only the frames received are converted and
            // passed on.
            from_raw(static_cast<std::size_t>(done) * channels_);
            in_cb_(std::span<const float>(samples_.data(), static_cast<std::size_t>(done) * channels_));
          }
        }
        // Not an error: the non-blocking device cannot transfer now, so go back to waiting.
        if (done == -EAGAIN) break;
        if (done < 0) {
          if (!recover(static_cast<int>(done))) return;
          break;
        }
        avail -= done;
      }
    }
  }

  PcmPtr pcm_;
  snd_pcm_stream_t dir_;
  snd_pcm_format_t format_;
  std::uint16_t channels_;
  snd_pcm_uframes_t period_;
  OutputCallback out_cb_;
  InputCallback in_cb_;
  ErrorCallback err_cb_;
  std::vector<float> samples_;       // [size: period * channels]
  std::vector<unsigned char> raw_;   // [size: period * channels * bytes per sample]
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// Narrows the parameter space step by step, so each choice must fit the ones before it. Only the
// callback for `dir` is set, the other being empty. A failure on the way closes the PCM through
// its owner.
Result<std::unique_ptr<Stream>, std::string> build_stream(const std::string& name, snd_pcm_stream_t dir,
                                                          const StreamConfig& config, OutputCallback out_cb,
                                                          InputCallback in_cb, ErrorCallback err_cb) {
  auto pcm = open_pcm(name, dir);
  if (!pcm) return Err{std::move(pcm).error()};
  snd_pcm_t* p = pcm->get();
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(p, hw);
  if (err < 0) return Err{alsa_text("cannot read hardware parameters", err)};
  if ((err = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return Err{alsa_text("interleaved access not supported", err)};
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  // The first format the device accepts wins; f32 comes first because it needs no conversion.
  for (snd_pcm_format_t f : kStreamFormats) {
    if (snd_pcm_hw_params_test_format(p, hw, f) == 0) {
      format = f;
      break;
    }
  }
  if (format == SND_PCM_FORMAT_UNKNOWN || snd_pcm_hw_params_set_format(p, hw, format) < 0)
    return Err{std::string("sample format not supported (needs f32, i32 or i16)")};
  if ((err = snd_pcm_hw_params_set_channels(p, hw, config.channels)) < 0)
    return Err{fmt::format("{} channels not supported: {}", config.channels, snd_strerror(err))};
  // The 0 asks for exactly this rate. A device that cannot run at it fails here instead of
  // silently using a neighbour, so the caller knows the true rate.
  if ((err = snd_pcm_hw_params_set_rate(p, hw, config.rate, 0)) < 0)
    return Err{fmt::format("{} Hz not supported: {}", config.rate, snd_strerror(err))};
  // The layer's default buffer: about 10 ms periods, 4 of them.
  unsigned period_us = 10000;
  unsigned buffer_us = 40000;
  int dir_near = 0;
  // These are wishes, so their results are not checked. The device may settle on another period,
  // which is why the actual one is read back below; 10 ms at 48 kHz would be 480 frames.
  snd_pcm_hw_params_set_period_time_near(p, hw, &period_us, &dir_near);
  snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer_us, &dir_near);
  if ((err = snd_pcm_hw_params(p, hw)) < 0) return Err{alsa_text("cannot apply hardware parameters", err)};
  snd_pcm_uframes_t period = 0;
  snd_pcm_hw_params_get_period_size(hw, &period, &dir_near);
  // With a period of 0 the worker's inner loop condition would hold forever without moving any
  // audio.
  if (period == 0) return Err{std::string("the device reports a period of 0 frames")};
  if ((err = snd_pcm_prepare(p)) < 0) return Err{alsa_text("cannot prepare the device", err)};
  return std::unique_ptr<Stream>(std::make_unique<AlsaStream>(std::move(*pcm), dir, format, config.channels, period,
                                                              std::move(out_cb), std::move(in_cb), std::move(err_cb)));
}

// Holds no open handle and caches nothing, so each query reflects the device at that moment and
// fails if it cannot be opened then.
class AlsaDevice final : public Device {
 public:
  AlsaDevice(std::string name, bool in, bool out) : name_(std::move(name)), in_(in), out_(out) {}
  std::string name() const override { return name_; }
  bool supports_input() const override { return in_; }
  bool supports_output() const override { return out_; }
  Result<DeviceConfig, std::string> default_input_config() const override {
    return default_config(name_, SND_PCM_STREAM_CAPTURE);
  }
  Result<DeviceConfig, std::string> default_output_config() const override {
    return default_config(name_, SND_PCM_STREAM_PLAYBACK);
  }
  Result<std::vector<SupportedConfigRange>, std::string> supported_input_configs() const override {
    return query_ranges(name_, SND_PCM_STREAM_CAPTURE);
  }
  Result<std::vector<SupportedConfigRange>, std::string> supported_output_configs() const override {
    return query_ranges(name_, SND_PCM_STREAM_PLAYBACK);
  }
  Result<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                                   ErrorCallback error) override {
    return build_stream(name_, SND_PCM_STREAM_PLAYBACK, config, std::move(data), {}, std::move(error));
  }
  Result<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config, InputCallback data,
                                                                  ErrorCallback error) override {
    return build_stream(name_, SND_PCM_STREAM_CAPTURE, config, {}, std::move(data), std::move(error));
  }

 private:
  std::string name_;
  bool in_, out_;
};

class AlsaHost final : public Host {
 public:
  DevicePtr default_input_device() override { return default_device(SND_PCM_STREAM_CAPTURE); }
  DevicePtr default_output_device() override { return default_device(SND_PCM_STREAM_PLAYBACK); }

  Result<std::vector<DevicePtr>, std::string> devices() override {
    void** hints = nullptr;
    int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return Err{alsa_text("cannot list PCM devices", err)};
    std::vector<DevicePtr> out;
    // The hint list ends with a null entry. The strings taken from it are separate heap copies the
    // caller must free, and freeing a null one is harmless.
    for (void** h = hints; *h; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* ioid = snd_device_name_get_hint(*h, "IOID");  // absent: both directions
      if (name) {
        bool in = !ioid || std::strcmp(ioid, "Input") == 0;
        bool out_dir = !ioid || std::strcmp(ioid, "Output") == 0;
        out.push_back(std::make_shared<AlsaDevice>(name, in, out_dir));
      }
      std::free(name);
      std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
  }
  Result<std::vector<DevicePtr>, std::string> input_devices() override { return filtered(true); }
  Result<std::vector<DevicePtr>, std::string> output_devices() override { return filtered(false); }

 private:
  Result<std::vector<DevicePtr>, std::string> filtered(bool input) {
    auto all = devices();
    if (!all) return all;
    std::vector<DevicePtr> out;
    for (auto& d : *all)
      if (input ? d->supports_input() : d->supports_output()) out.push_back(d);
    return out;
  }
  // "default" counts only when it can be opened in that direction.
  DevicePtr default_device(snd_pcm_stream_t dir) {
    // The handle opened for this test is a temporary and closes at once, leaving the device free
    // for the caller.
    if (!open_pcm("default", dir)) return nullptr;
    return std::make_shared<AlsaDevice>("default", dir == SND_PCM_STREAM_CAPTURE, dir == SND_PCM_STREAM_PLAYBACK);
  }
};

}  // namespace

// The error handler is global to the process, so it is installed once, before the host makes its
// first ALSA call. Later calls return the same host.
std::shared_ptr<Host> alsa_host() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(alsa_error_handler); });
  static std::shared_ptr<Host> host = std::make_shared<AlsaHost>();
  return host;
}

}  // namespace tamrix::audio
