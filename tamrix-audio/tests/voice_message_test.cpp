#include <gtest/gtest.h>

#include <fstream>

#include "tamrix/audio/voice_message.hpp"
#include "tamrix/audio/wav.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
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
  EXPECT_EQ(fs::file_size(path), 44u + 192000);
  EXPECT_TRUE(cap.contains("[recorder] saved voice msg 1 (96000 samples) -> " + path.string()));
  auto entries = cap.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().target, "tamrix_gui::recorder");
  auto loaded = load_wav(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->samples.size(), 96000u);  // two seconds

  VoiceMessages fresh{dir.path / "recordings", {}};
  fresh.scan();
  EXPECT_EQ(fresh.present, (std::array<bool, 4>{true, false, false, false}));
}

TEST(VoiceMessage, SlotBeyondFourAndEmptyClipsWriteNothing) {
  TempDir dir;
  VoiceMessages vm{dir.path, {}};
  log::CaptureSink cap("trace");
  start_voice_message(vm, 4, std::vector<float>(10, 0.1f), 48000);
  EXPECT_TRUE(cap.entries().empty());
  EXPECT_TRUE(fs::is_empty(dir.path));

  std::ofstream(voice_message_path(dir.path, 2)) << "old";
  start_voice_message(vm, 2, {}, 48000);
  EXPECT_TRUE(cap.contains("[recorder] voice msg 3 capture was empty"));
  EXPECT_EQ(fs::file_size(voice_message_path(dir.path, 2)), 3u);
  EXPECT_FALSE(vm.present[2]);
}

TEST(VoiceMessage, CreateFailureIsLogged) {
  TempDir dir;
  std::ofstream(dir.path / "recordings") << "a file where the folder should be";
  VoiceMessages vm{dir.path / "recordings", {}};
  log::CaptureSink cap("trace");
  start_voice_message(vm, 1, std::vector<float>(10, 0.1f), 48000);
  EXPECT_FALSE(vm.present[1]);
  EXPECT_EQ(cap.count("[recorder] create voice msg 2: create recordings dir " + (dir.path / "recordings").string()), 1u);
}

}  // namespace
}  // namespace tamrix::audio
