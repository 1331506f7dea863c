/*
 * Turns a refused or failed tune into one line of English for the operator. The kind picks the
 * sentence, and the error's other fields supply its figures, so whoever builds an error must fill
 * in the fields that its kind prints.
 */
#include "tamrix/tx_tune/types.hpp"

#include <fmt/format.h>

#include "tamrix/tx_tune/clip.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::tx_tune {

std::string TuneError::message() const {
  switch (kind) {
    case Kind::UnsupportedMode: return fmt::format("auto-tune is only supported for SSB voice modes (got {})", mode);
    case Kind::EmptyClip: return "captured clip is empty";
    case Kind::ClipTooLong: return fmt::format("captured clip is longer than {} s", kMaxClipSeconds);
    case Kind::ClipTooShort:
      return fmt::format("the clip is too short ({:.2f} s; at least {:.1f} s is needed)", seconds, kMinClipSeconds);
    case Kind::UnsupportedRate:
      // A zero rate means the clip came without one, so it gets its own sentence instead of "0 Hz
      // is outside" the range.
      if (sample_rate == 0) return "the clip has no sample rate";
      return fmt::format("the clip's sample rate of {} Hz is outside {} to {} Hz", sample_rate, kMinClipRate,
                         kMaxClipRate);
    case Kind::Silent:
      return fmt::format("the clip is silent — check the microphone (speech level {:.1f} dBFS, peak {:.1f} dBFS)",
                         levels.speech_db, levels.peak_db);
    case Kind::Clipped:
      return fmt::format("the clip is clipped or too loud ({:.2f} % of samples at full scale, peak {:.1f} dBFS)",
                         levels.full_scale_percent, levels.peak_db);
    case Kind::NoSpeech:
      return fmt::format(
          "the clip holds no speech above its noise floor (speech level {:.1f} dBFS, noise floor {:.1f} dBFS)",
          levels.speech_db, levels.noise_db);
    case Kind::JobFailed: return fmt::format("the tune job stopped: {}", detail);
  }
  // Reached only when kind holds a value that no case above handles; the caller then gets an empty
  // string.
  return {};
}

}  // namespace tamrix::tx_tune
