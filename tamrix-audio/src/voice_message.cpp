#include "tamrix/audio/voice_message.hpp"

#include <fmt/format.h>

#include "tamrix/audio/wav.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::audio {
namespace {
constexpr const char* kTarget = "tamrix_gui::recorder";
}

std::filesystem::path voice_message_path(const std::filesystem::path& recordings_dir, std::size_t slot) {
  return recordings_dir / fmt::format("voice-msg-{}.wav", slot + 1);
}

void VoiceMessages::scan() {
  for (std::size_t slot = 0; slot < kVoiceMessageSlots; ++slot) {
    std::error_code ec;
    present[slot] = std::filesystem::is_regular_file(voice_message_path(recordings_dir, slot), ec);
  }
}

void start_voice_message(VoiceMessages& messages, std::size_t slot, std::span<const float> samples,
                         std::uint32_t sample_rate) {
  if (slot >= kVoiceMessageSlots) return;
  if (samples.empty()) {
    TAMRIX_WARN(kTarget, "[recorder] voice msg {} capture was empty", slot + 1);
    return;
  }
  auto path = voice_message_path(messages.recordings_dir, slot);
  auto recorder = WavRecorder::start(path, sample_rate);
  if (!recorder) {
    TAMRIX_WARN(kTarget, "[recorder] create voice msg {}: {}", slot + 1, recorder.error());
    return;
  }
  recorder->push(samples);
  auto done = std::move(*recorder).finish();
  if (!done) {
    TAMRIX_WARN(kTarget, "[recorder] save voice msg {}: {}", slot + 1, done.error());
    return;
  }
  messages.present[slot] = true;
  TAMRIX_INFO(kTarget, "[recorder] saved voice msg {} ({} samples) -> {}", slot + 1, samples.size(), done->string());
}

}  // namespace tamrix::audio
