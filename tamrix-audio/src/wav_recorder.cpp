#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "tamrix/audio/wav.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/base/private_files.hpp"
#include "tamrix/runtime/channel.hpp"
#include "named_thread.hpp"

namespace tamrix::audio {

// The recorder's end of the unbounded block queue to its writer thread. Dropping it lets the
// writer drain what is queued and finish; once the writer has ended, sends fail and the block
// is dropped.
struct WavRecorder::Queue {
  runtime::Sender<std::vector<float>> tx;

  void send(std::vector<float> block) { (void)tx.try_send(std::move(block)); }
};

struct WavRecorder::Outcome {
  std::optional<std::string> error;
  bool finished_normally = false;
};

namespace {

constexpr const char* kTarget = "tamrix_audio::engine";
constexpr std::size_t kWriteBuffer = 8192;

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::string errno_text(int e) { return std::strerror(e); }

// Mono 16-bit PCM WAV writer on a file descriptor. Both sizes stay 0 until finalize().
class WavWriter {
 public:
  WavWriter(int fd, std::uint32_t rate, std::uint64_t max_data) : fd_(fd), max_data_(max_data & ~1ull) {
    buf_.reserve(kWriteBuffer);
    unsigned char h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);  // integer PCM
    put_u16(h + 22, 1);  // mono
    put_u32(h + 24, rate);
    put_u32(h + 28, rate * 2);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    buf_.insert(buf_.end(), h, h + 44);
  }
  ~WavWriter() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes what fits below the size limit; returns the samples written.
  Result<std::size_t, std::string> write(std::span<const float> samples) {
    std::size_t room = static_cast<std::size_t>((max_data_ - data_bytes_) / 2);
    std::size_t n = std::min(samples.size(), room);
    for (std::size_t i = 0; i < n; ++i) {
      // Truncated toward zero; NaN becomes 0.
      std::int16_t s = saturating_cast<std::int16_t>(samples[i] * 32767.0f);
      unsigned char b[2];
      put_u16(b, static_cast<std::uint16_t>(s));
      buf_.push_back(b[0]);
      buf_.push_back(b[1]);
      if (buf_.size() >= kWriteBuffer) TAMRIX_TRY(flush());
    }
    data_bytes_ += 2 * n;
    return n;
  }

  Result<void, std::string> finalize() {
    TAMRIX_TRY(flush());
    unsigned char sizes[4];
    put_u32(sizes, static_cast<std::uint32_t>(36 + data_bytes_));
    if (::pwrite(fd_, sizes, 4, 4) != 4) return Err{errno_text(errno)};
    put_u32(sizes, static_cast<std::uint32_t>(data_bytes_));
    if (::pwrite(fd_, sizes, 4, 40) != 4) return Err{errno_text(errno)};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Err{errno_text(errno)};
    return {};
  }

  // After a failed write (a full disk): the header is made to state what reached the file,
  // whole samples only, so the audio recorded up to the failure stays a readable WAV file.
  void keep_what_was_written() {
    if (fd_ < 0 || on_disk_ < 44) return;
    const std::uint64_t data = (on_disk_ - 44) & ~1ull;
    unsigned char sizes[4];
    put_u32(sizes, static_cast<std::uint32_t>(36 + data));
    if (::pwrite(fd_, sizes, 4, 4) != 4) return;
    put_u32(sizes, static_cast<std::uint32_t>(data));
    if (::pwrite(fd_, sizes, 4, 40) != 4) return;
    (void)::ftruncate(fd_, static_cast<off_t>(44 + data));
  }

 private:
  Result<void, std::string> flush() {
    std::size_t off = 0;
    while (off < buf_.size()) {
      ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Err{errno_text(errno)};
      }
      off += static_cast<std::size_t>(w);
      on_disk_ += static_cast<std::uint64_t>(w);
    }
    buf_.clear();
    return {};
  }

  int fd_;
  std::uint64_t max_data_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t on_disk_ = 0;  // bytes the file has taken, header included
  std::vector<unsigned char> buf_;  // [size: up to 8192 + 1]
};

// Returning drops `blocks`, so later sends fail at once.
void wav_writer_thread(runtime::Receiver<std::vector<float>> blocks, std::unique_ptr<WavWriter> writer,
                       std::shared_ptr<std::atomic<std::uint64_t>> frames,
                       std::shared_ptr<WavRecorder::Outcome> outcome, std::string path) {
  try {
    bool full = false;
    while (auto block = blocks.blocking_recv()) {
      if (full) continue;  // drained and dropped: the file is at its size limit
      auto n = writer->write(*block);
      if (!n) {
        outcome->error = fmt::format("wav write: {}", n.error());
        writer->keep_what_was_written();
        return;
      }
      frames->fetch_add(*n, std::memory_order_relaxed);
      if (*n < block->size()) {
        full = true;
        TAMRIX_WARN(kTarget, "wav recording {} reached the 4 GiB size limit of WAV files; later samples are not written",
                    path);
      }
    }
    if (auto f = writer->finalize(); !f) {
      outcome->error = fmt::format("wav finalize: {}", f.error());
      writer->keep_what_was_written();
    }
    outcome->finished_normally = true;
  } catch (...) {
    // Reported by finish as a writer that died.
  }
}

}  // namespace

Result<WavRecorder, std::string> WavRecorder::start(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                    WavLimits limits) {
  // Recordings are the user's own audio: the folders made here and the files are private.
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = files::create_private_directories(dir.string()); !made)
      return Err{fmt::format("create recordings dir {}: {}", dir.string(), errno_text(made.error()))};
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err{fmt::format("create wav {}: {}", path.string(), errno_text(errno))};
  // A file that was there keeps its bits through O_TRUNC (a device in its place is left alone).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return Err{fmt::format("create wav {}: {}", path.string(), errno_text(err))};
  }
  auto writer = std::make_unique<WavWriter>(fd, sample_rate, limits.max_data_bytes);

  auto [tx, rx] = runtime::Channel<std::vector<float>>::unbounded();
  WavRecorder r;
  r.sender_ = std::make_shared<Queue>(Queue{std::move(tx)});
  r.path_ = path;
  r.frames_written_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  r.outcome_ = std::make_shared<Outcome>();
  r.sample_rate_ = sample_rate;
  auto writer_thread = detail::start_named_thread(
      "wav-recorder", [rx = std::move(rx), writer = std::move(writer), frames = r.frames_written_, outcome = r.outcome_,
                       p = path.string()]() mutable {
        wav_writer_thread(std::move(rx), std::move(writer), std::move(frames), std::move(outcome), std::move(p));
      });
  if (!writer_thread) return Err{fmt::format("spawn wav writer: {}", writer_thread.error())};
  r.writer_ = std::move(*writer_thread);
  r.active_ = true;
  return r;
}

WavRecorder::WavRecorder(WavRecorder&&) noexcept = default;

WavRecorder& WavRecorder::operator=(WavRecorder&& other) noexcept {
  if (this != &other) {
    close_and_join();
    sender_ = std::move(other.sender_);
    path_ = std::move(other.path_);
    frames_written_ = std::move(other.frames_written_);
    outcome_ = std::move(other.outcome_);
    writer_ = std::move(other.writer_);
    sample_rate_ = other.sample_rate_;
    active_ = other.active_;
  }
  return *this;
}

WavRecorder::~WavRecorder() { close_and_join(); }

void WavRecorder::close_and_join() {
  sender_.reset();
  if (writer_.joinable()) writer_.join();
}

void WavRecorder::push(std::span<const float> block) {
  if (block.empty() || !sender_) return;
  sender_->send(std::vector<float>(block.begin(), block.end()));
}

void WavRecorder::push(std::vector<float> block) {
  if (block.empty() || !sender_) return;
  sender_->send(std::move(block));
}

Result<std::filesystem::path, std::string> WavRecorder::finish() && {
  close_and_join();
  active_ = false;
  if (!outcome_ || (!outcome_->finished_normally && !outcome_->error)) return Err{std::string("wav writer thread panicked")};
  if (outcome_->error) return Err{*outcome_->error};
  return path_;
}

}  // namespace tamrix::audio
