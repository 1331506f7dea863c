#pragma once
// Up to four recorded voice messages, each a mono 16-bit WAV file "voice-msg-N.wav" (N = 1..4)
// in the recordings folder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tamrix::audio {

inline constexpr std::size_t kVoiceMessageSlots = 4;

// The application's view of the slots: where they live and which hold a message.
struct VoiceMessages {
  std::filesystem::path recordings_dir;
  std::array<bool, kVoiceMessageSlots> present{};

  // Marks the slots whose files exist.
  void scan();
};

// The slot's file; the slot range is not checked.
std::filesystem::path voice_message_path(const std::filesystem::path& recordings_dir, std::size_t slot);

// Saves a clip into a slot (overwriting it), and logs the outcome. Slots above 3 are ignored.
// The message already in the slot is replaced only once the new one is wholly written; a save
// that fails leaves it as it was and returns the reason.
std::optional<std::string> start_voice_message(VoiceMessages& messages, std::size_t slot,
                                               std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace tamrix::audio
