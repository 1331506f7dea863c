/*
 * Saves clips into the four voice message slots and checks the files, the presence flags, the log
 * lines and the returned error. A slot index counts from 0 while file names and log texts count
 * from 1. The tests work in a temporary folder of their own, and a log capture created before the
 * call collects what it logs. Saving returns an empty optional on success and the reason on
 * failure, and a failed save must leave the earlier message in place.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <fstream>

#include "tamrix/audio/voice_message.hpp"
#include "tamrix/audio/wav.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    // A writable array is required, as mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tamrix-voice-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(VoiceMessage, SlotFileNames) {
  EXPECT_EQ(voice_message_path("/r", 0), fs::path("/r/voice-msg-1.wav"));
  EXPECT_EQ(voice_message_path("/r", 3), fs::path("/r/voice-msg-4.wav"));
}

TEST(VoiceMessage, SavesAClipIntoASlot) {
  TempDir dir;
  VoiceMessages vm{dir.path / "recordings", {}};
  log::CaptureSink cap("trace");
  std::vector<float> clip(96000, 0.1f);
  start_voice_message(vm, 0, clip, 48000);
  auto path = dir.path / "recordings" / "voice-msg-1.wav";
  EXPECT_TRUE(vm.present[0]);
  // A 44-byte header and two bytes for each of the 96,000 samples.
  EXPECT_EQ(fs::file_size(path), 44u + 192000);
  EXPECT_TRUE(cap.contains("[recorder] saved voice msg 1 (96000 samples) -> " + path.string()));
  auto entries = cap.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().target, "tamrix_gui::recorder");
  auto loaded = load_wav(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->samples.size(), 96000u);  // two seconds

  VoiceMessages fresh{dir.path / "recordings", {}};
  // A new object knows nothing of the folder until it scans; the saved file then marks slot 0.
  fresh.scan();
  EXPECT_EQ(fresh.present, (std::array<bool, 4>{true, false, false, false}));
}

TEST(VoiceMessage, SlotBeyondFourAndEmptyClipsWriteNothing) {
  TempDir dir;
  VoiceMessages vm{dir.path, {}};
  log::CaptureSink cap("trace");
  // Index 4 is the first past the four slots, and it is ignored without even a log line.
  start_voice_message(vm, 4, std::vector<float>(10, 0.1f), 48000);
  EXPECT_TRUE(cap.entries().empty());
  EXPECT_TRUE(fs::is_empty(dir.path));

  std::ofstream(voice_message_path(dir.path, 2)) << "old";
  start_voice_message(vm, 2, {}, 48000);
  EXPECT_TRUE(cap.contains("[recorder] voice msg 3 capture was empty"));
  EXPECT_EQ(fs::file_size(voice_message_path(dir.path, 2)), 3u);
  // The file on disk does not set the flag by itself, since no scan was run and nothing was saved.
  EXPECT_FALSE(vm.present[2]);
}

// A disk that fills up while a new message is saved (a file-size limit of this process stands
// in for it): the message that was in the slot is still there, whole, and the reason comes back.
TEST(VoiceMessage, ASaveThatFailsKeepsTheMessageThatWasThere) {
  TempDir dir;
  VoiceMessages vm{dir.path, {}};
  ASSERT_FALSE(start_voice_message(vm, 0, std::vector<float>(48000, 0.1f), 48000));
  const auto path = voice_message_path(dir.path, 0);
  ASSERT_EQ(fs::file_size(path), 44u + 96000);
  log::CaptureSink cap("trace");
  std::optional<std::string> failed;
  {
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error the code
    // can report.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limit = previous;
    // Lowers the soft limit alone, so it can be raised again afterwards. The new clip needs
    // 192,044 bytes and cannot fit.
    limit.rlim_cur = 60000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    failed = start_voice_message(vm, 0, std::vector<float>(96000, 0.3f), 48000);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "wav write: File too large");
  EXPECT_EQ(cap.count("[recorder] save voice msg 1: wav write: File too large"), 1u);
  EXPECT_TRUE(vm.present[0]);
  auto loaded = load_wav(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->samples.size(), 48000u);
  // The old clip was 0.1 and the new one 0.3, so the value tells which of them survived.
  EXPECT_NEAR(loaded->samples[0], 0.1f, 1e-3f);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1) << "a partial file was left";
}

TEST(VoiceMessage, CreateFailureIsLogged) {
  TempDir dir;
  // A plain file in the folder's place makes creating the directory fail.
  std::ofstream(dir.path / "recordings") << "a file where the folder should be";
  VoiceMessages vm{dir.path / "recordings", {}};
  log::CaptureSink cap("trace");
  start_voice_message(vm, 1, std::vector<float>(10, 0.1f), 48000);
  EXPECT_FALSE(vm.present[1]);
  EXPECT_EQ(cap.count("[recorder] create voice msg 2: create recordings dir " + (dir.path / "recordings").string()), 1u);
}

}  // namespace
}  // namespace tamrix::audio
