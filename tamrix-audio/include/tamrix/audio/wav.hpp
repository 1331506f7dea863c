#pragma once
// WAV recordings: a recorder that writes mono 16-bit PCM on its own "wav-recorder" thread, and
// a loader that reads a whole WAV file into mono 32-bit float samples.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamrix/base/result.hpp"

namespace tamrix::audio {

// The data chunk may grow to this many bytes before the RIFF sizes would pass 4 GiB
// (36 + data must fit 32 bits, and samples are 2 bytes).
inline constexpr std::uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36 - 1;

struct WavLimits {
  std::uint64_t max_data_bytes = kMaxWavDataBytes;
};

class WavRecorder {
 public:
  // Creates missing parent directories and the file (truncating it), then starts the writer.
  static Result<WavRecorder, std::string> start(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                WavLimits limits = {});

  WavRecorder(WavRecorder&&) noexcept;
  WavRecorder& operator=(WavRecorder&&) noexcept;
  // Without finish the writer still drains what was pushed and completes the file.
  ~WavRecorder();

  // Never waits. An empty block is ignored.
  void push(std::span<const float> block);
  void push(std::vector<float> block);
  // Waits for the writer to write everything pushed and complete the file.
  Result<std::filesystem::path, std::string> finish() &&;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  bool active() const noexcept { return active_; }
  std::uint64_t frames_written() const noexcept { return frames_written_->load(std::memory_order_relaxed); }

  struct Queue;
  struct Outcome;

 private:
  WavRecorder() = default;
  void close_and_join();

  std::shared_ptr<Queue> sender_;  // null once finished
  std::filesystem::path path_;
  std::shared_ptr<std::atomic<std::uint64_t>> frames_written_;
  std::shared_ptr<Outcome> outcome_;
  std::thread writer_;
  std::uint32_t sample_rate_ = 0;
  bool active_ = false;
};

struct WavData {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;
};

// Why a WAV file did not load: a missing file (an empty message slot) is told apart from one
// that is there but cannot be used.
struct WavLoadError {
  enum class Kind : std::uint8_t {
    Open,         // the file could not be opened; os_error says why (ENOENT: there is none)
    NotWav,       // not a RIFF WAVE file, or one without channels
    Unsupported,  // a sample format other than integer PCM or 32-bit float
    Read,         // the samples could not be read
  };
  Kind kind = Kind::Read;
  int os_error = 0;  // Open
  std::string text;  // shown as it is

  const std::string& message() const { return text; }
};

// Integer PCM of 8, 16, 24 or 32 bits and 32-bit float; several channels are averaged.
Result<WavData, WavLoadError> load_wav(const std::filesystem::path& path);

}  // namespace tamrix::audio
