/*
 * Keeps voice messages as WAV files, at most one per slot, and tracks which slots have one. A scan
 * reads that from disk, and a save marks its slot once the finished file is in place.
 */
#include "tamrix/audio/voice_message.hpp"

#include <fmt/format.h>

#include "tamrix/audio/wav.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {
constexpr const char* kTarget = "tamrix_gui::recorder";
}

// Slots count from 0 but file names from 1: slot 0 is voice-msg-1.wav.
std::filesystem::path voice_message_path(const std::filesystem::path& recordings_dir, std::size_t slot) {
  return recordings_dir / fmt::format("voice-msg-{}.wav", slot + 1);
}

void VoiceMessages::scan() {
  for (std::size_t slot = 0; slot < kVoiceMessageSlots; ++slot) {
    std::error_code ec;
    // With the error code overload a path that can't be examined counts as absent instead of
    // throwing.
    present[slot] = std::filesystem::is_regular_file(voice_message_path(recordings_dir, slot), ec);
  }
}

// Returns text when writing fails. A slot out of range and an empty capture also give nullopt, so
// nullopt alone doesn't prove that a file was saved.
std::optional<std::string> start_voice_message(VoiceMessages& messages, std::size_t slot,
                                               std::span<const float> samples, std::uint32_t sample_rate) {
  if (slot >= kVoiceMessageSlots) return std::nullopt;
  if (samples.empty()) {
    TAMRIX_WARN(kTarget, "[recorder] voice msg {} capture was empty", slot + 1);
    return std::nullopt;
  }
  const auto path = voice_message_path(messages.recordings_dir, slot);
  // Written beside the slot's file and moved over it: a full disk must not cost the message
  // that was there.
  auto partial = path;
  partial += ".part";
  auto recorder = WavRecorder::start(partial, sample_rate);
  if (!recorder) {
    TAMRIX_WARN(kTarget, "[recorder] create voice msg {}: {}", slot + 1, recorder.error());
    return recorder.error();
  }
  recorder->push(samples);
  auto done = std::move(*recorder).finish();
  std::error_code ec;
  // Runs after finish has succeeded, so an incomplete recording doesn't replace the old message.
  if (done) std::filesystem::rename(partial, path, ec);
  if (!done || ec) {
    const std::string why = done ? fmt::format("rename {}: {}", partial.string(), ec.message()) : done.error();
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    TAMRIX_WARN(kTarget, "[recorder] save voice msg {}: {}", slot + 1, why);
    return why;
  }
  messages.present[slot] = true;
  TAMRIX_INFO(kTarget, "[recorder] saved voice msg {} ({} samples) -> {}", slot + 1, samples.size(), path.string());
  return std::nullopt;
}

}  // namespace tamrix::audio
