/*
 * Tests the WAV recorder and loader against bytes read straight from disk, files assembled by hand
 * and, in two tests, the sox tools, which must be installed. A recorder is started on a path,
 * takes float blocks through push and is consumed by finish, which returns the path or the first
 * problem. The header sizes must match the data actually kept, also when the recorder is dropped,
 * the disk fills or the size limit is reached. The loader turns the accepted sample formats into
 * mono floats and tells failures to open, foreign content and unsupported formats apart.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <vector>

#include "tamrix/audio/wav.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {

namespace fs = std::filesystem;

// The folder and whatever a test leaves in it are removed on scope exit, so a test that returns
// early on a failed assertion still cleans up.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/tamrix-wav-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t off) {
  // WAV fields are little-endian. The top byte is widened to unsigned first, because a byte
  // promotes to int and a shift by 24 could reach its sign bit.
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<std::uint32_t>(b[off + 3]) << 24;
}
std::int16_t i16_at(const std::vector<unsigned char>& b, std::size_t off) {
  // The cast brings back the sign: bytes 00 80 give -32768.
  return static_cast<std::int16_t>(b[off] | b[off + 1] << 8);
}

// Returns what the command prints. Callers append 2>&1, so a missing tool shows its message in the
// failed comparison.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// A WAV file built byte by byte, independent of the code under test.
void write_wav(const fs::path& p, std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
               std::uint16_t bits, const std::vector<unsigned char>& data) {
  // The fields below fill the fixed 44-byte layout: a RIFF header, a 16-byte format chunk and the
  // data chunk header.
  std::vector<unsigned char> h(44);
  auto put16 = [&](std::size_t o, std::uint16_t v) { h[o] = v & 0xff; h[o + 1] = v >> 8; };
  auto put32 = [&](std::size_t o, std::uint32_t v) { for (int i = 0; i < 4; ++i) h[o + i] = (v >> (8 * i)) & 0xff; };
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: the 36 remaining header bytes plus the data.
  put32(4, static_cast<std::uint32_t>(36 + data.size()));
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, format);
  put16(22, channels);
  put32(24, rate);
  // Bytes per second; at 22,050 Hz, two channels and 16 bits this is 88,200.
  put32(28, rate * channels * bits / 8);
  put16(32, static_cast<std::uint16_t>(channels * bits / 8));
  put16(34, bits);
  std::memcpy(h.data() + 36, "data", 4);
  put32(40, static_cast<std::uint32_t>(data.size()));
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(h.data()), 44);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Writes the low bytes of each value, lowest first. Going through an unsigned type keeps the two's
// complement pattern of negatives: -32768 in two bytes becomes 00 80.
std::vector<unsigned char> le(std::initializer_list<std::int64_t> values, int bytes) {
  std::vector<unsigned char> out;
  for (auto v : values)
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
  return out;
}

TEST(WavRecorder, OneSecondMakesA96044ByteFileThatSoxReads) {
  TempDir dir;
  auto path = dir.path / "rx-1.wav";
  auto rec = WavRecorder::start(path, 48000);
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_TRUE(rec->active());
  std::vector<float> block(4800);
  // Ten blocks of 4,800 make the 48,000 samples of one second.
  for (int b = 0; b < 10; ++b) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(0.01f * (b * 4800 + i));
    rec->push(std::span<const float>(block));
  }
  rec->push(std::vector<float>{});  // nothing
  // Finishing consumes the recorder, hence the move. The file is read after this, once its sizes
  // are final.
  auto done = std::move(*rec).finish();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, path);
  auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 96044u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // The whole file less 8 bytes, while the data size at offset 40 leaves out all 44 header bytes.
  EXPECT_EQ(u32_at(bytes, 4), 96036u);
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  EXPECT_EQ(u32_at(bytes, 24), 48000u);
  EXPECT_EQ(u32_at(bytes, 28), 96000u);
  EXPECT_EQ(u32_at(bytes, 40), 96000u);
  // An independent reader confirms the header: -s prints the sample count, -r the rate and -b the
  // bits per sample.
  EXPECT_EQ(run("soxi -s '" + path.string() + "' 2>&1"), "48000\n");
  EXPECT_EQ(run("soxi -r '" + path.string() + "' 2>&1"), "48000\n");
  EXPECT_EQ(run("soxi -b '" + path.string() + "' 2>&1"), "16\n");
}

TEST(WavRecorder, SampleConversionSaturatesTruncatesAndZeroesNan) {
  TempDir dir;
  auto path = dir.path / "c.wav";
  auto rec = WavRecorder::start(path, 8000);
  ASSERT_TRUE(rec.ok());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  rec->push(std::vector<float>{1.5f, -1.5f, 0.5f, -0.5f, nan, 0.0f, 1.0f, -1.0f});
  ASSERT_TRUE(std::move(*rec).finish().ok());
  auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44u + 16);
  std::vector<std::int16_t> got;
  for (std::size_t o = 44; o < bytes.size(); o += 2) got.push_back(i16_at(bytes, o));
  // Values are scaled by 32767 and cut toward zero, so 0.5 gives 16383.5 and is stored as 16383.
  // That scale maps -1.0 to -32767; -32768 appears when a sample is below range and saturates.
  EXPECT_EQ(got, (std::vector<std::int16_t>{32767, -32768, 16383, -16383, 0, 0, 32767, -32767}));
  EXPECT_EQ(u32_at(bytes, 28), 16000u);
}

TEST(WavRecorder, CreatesMissingDirectoriesAndReportsFailures) {
  TempDir dir;
  auto nested = dir.path / "a" / "b" / "recordings" / "x.wav";
  auto rec = WavRecorder::start(nested, 48000);
  ASSERT_TRUE(rec.ok()) << rec.error();
  ASSERT_TRUE(std::move(*rec).finish().ok());
  // With no samples pushed the file is a bare header.
  EXPECT_EQ(fs::file_size(nested), 44u);

  // A plain file in the middle of the path makes creating the directories fail, before the WAV
  // file itself is tried.
  std::ofstream(dir.path / "plain") << "x";
  auto bad = WavRecorder::start(dir.path / "plain" / "sub" / "x.wav", 48000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "create recordings dir " + (dir.path / "plain" / "sub").string() + ": Not a directory");

  // Here the parent folder is fine and the target name is a directory, so the failure comes from
  // opening the file and carries the other message.
  fs::create_directory(dir.path / "taken.wav");
  auto bad_file = WavRecorder::start(dir.path / "taken.wav", 48000);
  ASSERT_FALSE(bad_file.ok());
  EXPECT_EQ(bad_file.error(), "create wav " + (dir.path / "taken.wav").string() + ": Is a directory");
}

// Recordings are the user's own audio: new folders 0700 and the files 0600 whatever the umask,
// also a file recorded over that had wider bits; folders that were there keep theirs.
class WavRecorderModes : public ::testing::TestWithParam<mode_t> {
 protected:
  // The umask belongs to the whole process, so the old value is kept and put back in TearDown for
  // the tests that follow.
  void SetUp() override { old_ = ::umask(GetParam()); }
  void TearDown() override { ::umask(old_); }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // The fallback has bits no masked mode can have, so a missing file never matches an expected
    // value.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffffffu;
  }
  mode_t old_ = 022;
};

TEST_P(WavRecorderModes, FoldersAndFilesArePrivate) {
  TempDir dir;
  // mkdtemp creates the folder as 0700. Widening it first makes it visible if the recorder were to
  // change a folder that already existed.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const fs::path file = dir.path / "tamrix-gui" / "recordings" / "rx.wav";
  auto rec = WavRecorder::start(file, 48000);
  ASSERT_TRUE(rec.ok()) << rec.error();
  ASSERT_TRUE(std::move(*rec).finish().ok());
  EXPECT_EQ(mode_of(dir.path), 0755u);
  EXPECT_EQ(mode_of(dir.path / "tamrix-gui"), 0700u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // The file now has wider bits, and opening an existing file does not narrow them, so the
  // recorder has to set the mode itself.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto again = WavRecorder::start(file, 48000);
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(std::move(*again).finish().ok());
  EXPECT_EQ(mode_of(file), 0600u);
}

// A umask of 0 removes no bits, so the private modes must come from the recorder; 022 is the
// common setting.
INSTANTIATE_TEST_SUITE_P(Umasks, WavRecorderModes, ::testing::Values(mode_t{022}, mode_t{0}),
                         [](const auto& info) { return info.param == 0 ? std::string("Umask000") : std::string("Umask022"); });

TEST(WavRecorder, DroppedRecorderStillCompletesTheFile) {
  TempDir dir;
  auto path = dir.path / "d.wav";
  {
    auto rec = WavRecorder::start(path, 48000);
    ASSERT_TRUE(rec.ok());
    // There is no call to finish: leaving the block destroys the recorder, and the destructor must
    // write out the samples and the final sizes.
    rec->push(std::vector<float>(1000, 0.25f));
  }
  auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 2044u);
  // 1,000 samples of two bytes, in the header as well as on disk.
  EXPECT_EQ(u32_at(bytes, 40), 2000u);
}

// /dev/full takes the file but refuses every write: the writer stops at the first failed flush,
// later blocks are dropped, and finish reports the write error.
TEST(WavRecorder, WriteErrorEndsTheWriterAndIsReportedByFinish) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto rec = WavRecorder::start("/dev/full", 48000);
  ASSERT_TRUE(rec.ok()) << rec.error();
  // A block is 10,000 bytes once converted, so the first push already forces a flush.
  for (int i = 0; i < 20; ++i) rec->push(std::vector<float>(5000, 0.1f));  // each beyond the 8192-byte buffer
  // The failed blocks do not count as written, although push itself returned nothing to say so.
  EXPECT_EQ(rec->frames_written(), 0u);
  auto done = std::move(*rec).finish();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "wav write: No space left on device");
}

// A disk that fills up during a recording, as a file-size limit makes it for this process: the
// error is still reported, and what reached the disk stays a WAV file whose header says so.
class FileSizeLimit {
 public:
  // Ignores SIGXFSZ before lowering the limit, since the signal would otherwise end the test
  // process at the first write past it. Just the soft limit changes, which is what allows the
  // destructor to raise it again.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    // Comes after the limit is restored, so the old handler is not active while the low limit
    // still applies.
    std::signal(SIGXFSZ, previous_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
  bool ok_ = false;
};

TEST(WavRecorder, ADiskThatFillsUpKeepsTheAudioWrittenAsAValidFile) {
  TempDir dir;
  const auto path = dir.path / "rx.wav";
  // 25,621 bytes in all. Samples take two bytes after a 44-byte header, so the last byte is half a
  // sample and must be cut off.
  constexpr rlim_t kRoom = 44 + 3 * 8192 + 1001;  // an odd byte in the last, partial write
  // Declared outside the block so the result outlives the limit. The placeholder error is replaced
  // by what finish returns.
  Result<fs::path, std::string> done = Err{std::string("not run")};
  {
    FileSizeLimit limit(kRoom);
    ASSERT_TRUE(limit.ok());
    auto rec = WavRecorder::start(path, 48000);
    ASSERT_TRUE(rec.ok()) << rec.error();
    // 96,000 bytes of samples, far more than there is room for, so the limit is hit partway
    // through.
    for (int i = 0; i < 10; ++i) rec->push(std::vector<float>(4800, 0.25f));
    // Finishing happens while the limit still holds; correcting the header is possible because it
    // lies within the allowed size.
    done = std::move(*rec).finish();
  }
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "wav write: File too large");
  const auto bytes = read_file(path);
  // 25,620 bytes remain: 25,576 of data, or 12,788 samples, and both header sizes must agree with
  // that.
  ASSERT_EQ(bytes.size(), kRoom - 1);  // whole samples only
  EXPECT_EQ(u32_at(bytes, 4), kRoom - 1 - 8);
  EXPECT_EQ(u32_at(bytes, 40), kRoom - 1 - 44);
  auto loaded = load_wav(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->samples.size(), (kRoom - 1 - 44) / 2);
  EXPECT_NEAR(loaded->samples.back(), 0.25f, 1e-3f);
}

TEST(WavRecorder, StopsBeforeTheRiffSizeLimitAndKeepsAValidFile) {
  EXPECT_EQ(kMaxWavDataBytes + 36, 0xFFFFFFFFull - 1);  // RIFF size still fits 32 bits
  EXPECT_EQ(kMaxWavDataBytes % 2, 0u);
  TempDir dir;
  auto path = dir.path / "long.wav";
  log::CaptureSink cap("trace");
  // A 10-byte data limit replaces the real one, so five samples reach it without writing
  // gigabytes.
  auto rec = WavRecorder::start(path, 48000, WavLimits{10});
  ASSERT_TRUE(rec.ok());
  rec->push(std::vector<float>(3, 0.5f));
  rec->push(std::vector<float>(3, 0.5f));  // only 2 of these fit
  rec->push(std::vector<float>(3, 0.5f));
  auto done = std::move(*rec).finish();
  // Reaching the limit is not an error: finish succeeds and the file keeps the first five samples.
  ASSERT_TRUE(done.ok()) << done.error();
  auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 54u);
  EXPECT_EQ(u32_at(bytes, 4), 46u);
  EXPECT_EQ(u32_at(bytes, 40), 10u);
  // The second and third pushes both run into the limit, but the message is logged once.
  EXPECT_EQ(cap.count("reached the 4 GiB size limit"), 1u);
}

TEST(WavLoader, IntegerAndFloatFormats) {
  TempDir dir;
  float quarter = 0.75f;
  std::uint32_t fbits;
  // Copies the float's bit pattern into an integer so that le can write its bytes.
  std::memcpy(&fbits, &quarter, 4);
  // Integer samples are divided by full scale, so 16384 in 16 bits is 0.5. Stereo frames are
  // averaged: 16384 and 0 give 0.25. A trailing part of a frame is dropped, which leaves an empty
  // but valid result if there is nothing else. Samples of 8 bits are unsigned around 128, so 192
  // is 64 / 128 = 0.5.
  struct Case {
    const char* name;
    std::uint16_t format, channels, bits;
    std::vector<unsigned char> data;
    std::vector<float> expect;
  } cases[] = {
      {"16-bit mono", 1, 1, 16, le({16384, -32768, 0}, 2), {0.5f, -1.0f, 0.0f}},
      {"16-bit stereo", 1, 2, 16, le({16384, 0, -16384, -16384}, 2), {0.25f, -0.5f}},
      {"16-bit stereo, half frame", 1, 2, 16, le({16384, 0, 5}, 2), {0.25f}},
      {"16-bit stereo, under one frame", 1, 2, 16, le({16384}, 2), {}},
      {"24-bit mono", 1, 1, 24, le({4194304, -8388608}, 3), {0.5f, -1.0f}},
      {"32-bit mono", 1, 1, 32, le({1073741824, -2147483648LL}, 4), {0.5f, -1.0f}},
      {"8-bit unsigned", 1, 1, 8, {192, 0, 128}, {0.5f, -1.0f, 0.0f}},
      {"32-bit float", 3, 1, 32, le({fbits}, 4), {0.75f}},
  };
  for (const auto& c : cases) {
    auto p = dir.path / "f.wav";
    write_wav(p, c.format, c.channels, 22050, c.bits, c.data);
    auto r = load_wav(p);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // Exact comparison works because the expected values are fractions with power-of-two
    // denominators.
    EXPECT_EQ(r->samples, c.expect) << c.name;
    EXPECT_EQ(r->sample_rate, 22050u) << c.name;
  }
}

TEST(WavLoader, RoundTripsTheRecorderAndReadsSoxFiles) {
  TempDir dir;
  auto p = dir.path / "rt.wav";
  {
    auto rec = WavRecorder::start(p, 48000);
    ASSERT_TRUE(rec.ok());
    rec->push(std::vector<float>{0.5f, -0.25f, 1.0f});
    ASSERT_TRUE(std::move(*rec).finish().ok());
  }
  auto r = load_wav(p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->sample_rate, 48000u);
  ASSERT_EQ(r->samples.size(), 3u);
  // The round trip is not exact: writing scales by 32767 and truncates, reading divides by 32768,
  // so 0.5 comes back slightly smaller.
  EXPECT_FLOAT_EQ(r->samples[0], 16383.0f / 32768);
  EXPECT_FLOAT_EQ(r->samples[1], -8191.0f / 32768);
  EXPECT_FLOAT_EQ(r->samples[2], 32767.0f / 32768);

  // sox writes the extensible header for 24-bit and float files.
  for (const char* enc : {"-b 24 -e signed-integer", "-b 32 -e floating-point", "-b 8 -e unsigned-integer"}) {
    auto s = dir.path / "sox.wav";
    run(std::string("sox -n -r 16000 -c 2 ") + enc + " '" + s.string() + "' synth 0.1 sine 500 vol 0.5 2>&1");
    auto w = load_wav(s);
    ASSERT_TRUE(w.ok()) << enc << ": " << w.error().message();
    EXPECT_EQ(w->sample_rate, 16000u) << enc;
    // 0.1 seconds at 16 kHz is 1,600 frames, so the two channels have been mixed to one sample per
    // frame.
    EXPECT_EQ(w->samples.size(), 1600u) << enc;
    float peak = 0;
    for (float v : w->samples) peak = std::max(peak, std::fabs(v));
    // Both channels carry the same sine, so averaging them keeps the 0.5 peak. A wrong scale or
    // byte order in a format would move it.
    EXPECT_NEAR(peak, 0.5f, 0.01f) << enc;
  }
}

TEST(WavLoader, Errors) {
  TempDir dir;
  auto missing = load_wav(dir.path / "none.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open wav " + (dir.path / "none.wav").string() + ": No such file or directory");
  EXPECT_EQ(missing.error().kind, WavLoadError::Kind::Open);
  EXPECT_EQ(missing.error().os_error, ENOENT);

  std::ofstream(dir.path / "text.wav") << "this is not a sound file at all, just some words\n";
  auto text = load_wav(dir.path / "text.wav");
  ASSERT_FALSE(text.ok());
  EXPECT_FALSE(text.error().message().empty());
  // The file did open, so the message must not blame opening; the content is what was refused.
  EXPECT_EQ(text.error().message().find("open wav"), std::string::npos);
  EXPECT_EQ(text.error().kind, WavLoadError::Kind::NotWav);

  // 64-bit float is not among the accepted formats.
  write_wav(dir.path / "d.wav", 3, 1, 8000, 64, std::vector<unsigned char>(16, 0));
  // The container and header are well formed here, so the refusal is Unsupported rather than
  // NotWav.
  auto dbl = load_wav(dir.path / "d.wav");
  ASSERT_FALSE(dbl.ok());
  EXPECT_EQ(dbl.error().message(), "unsupported WAV sample format (integer PCM or 32-bit float only)");
  EXPECT_EQ(dbl.error().kind, WavLoadError::Kind::Unsupported);
}

}  // namespace
}  // namespace tamrix::audio
