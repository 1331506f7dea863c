/*
 * Decodes a WAV file through libsndfile into mono float samples at the file's own sample rate.
 * load_wav opens the descriptor itself, checks container, sample format and channel count from the
 * header, then reads blocks of frames until none come and averages the channels. Failures come
 * back as a WavLoadError whose kind separates open, format, unsupported and read errors.
 */
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tamrix/audio/wav.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

}  // namespace

Result<WavData, WavLoadError> load_wav(const std::filesystem::path& path) {
  using Kind = WavLoadError::Kind;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message makes calls that may change errno.
    const int os_error = errno;
    return Err{WavLoadError{Kind::Open, os_error, fmt::format("open wav {}: {}", path.string(), std::strerror(os_error))}};
  }
  SF_INFO info{};
  // SF_TRUE hands the descriptor to libsndfile: sf_close, run by the deleter, closes it too, so no
  // path below may close fd itself.
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
  if (!file) return Err{WavLoadError{Kind::NotWav, 0, sf_strerror(nullptr)}};

  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    return Err{WavLoadError{Kind::NotWav, 0, "not a RIFF WAVE file"}};
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  bool ints;
  switch (subtype) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32: ints = true; break;
    case SF_FORMAT_FLOAT: ints = false; break;
    default:
      return Err{WavLoadError{Kind::Unsupported, 0, "unsupported WAV sample format (integer PCM or 32-bit float only)"}};
  }
  if (info.channels <= 0) return Err{WavLoadError{Kind::NotWav, 0, "WAV file has no channels"}};
  // Integers come out as v / 2^(bits - 1), 8-bit ones centred first; floats as they are.
  sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

  const std::size_t channels = static_cast<std::size_t>(info.channels);
  std::vector<float> raw;
  std::vector<float> chunk(4096 * channels);
  for (;;) {
    // The count is in frames, hence the multiplication by the channel count below. Zero means the
    // end of the data or a failure, which is why sf_error is asked after the loop.
    sf_count_t got = sf_readf_float(file.get(), chunk.data(), 4096);
    if (got <= 0) break;
    raw.insert(raw.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got * info.channels));
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR)
    return Err{WavLoadError{Kind::Read, 0,
                            ints ? fmt::format("read wav ints: {}", sf_strerror(file.get()))
                                 : fmt::format("read wav floats: {}", sf_strerror(file.get()))}};

  WavData out;
  out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  if (channels == 1) {
    out.samples = std::move(raw);
    return out;
  }
  // Interleaved samples become whole frames: six stereo values give three, and a frame of 0.5 and
  // 0.25 becomes 0.375.
  const std::size_t frames = raw.size() / channels;
  out.samples.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += raw[f * channels + c];
    out.samples[f] = sum / static_cast<float>(channels);
  }
  return out;
}

}  // namespace tamrix::audio
