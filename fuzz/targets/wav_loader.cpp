// WAV files as the voice-message player loads them. What loads is recorded again as the
// recorder writes it (16-bit mono) and must load back as those 16-bit values.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "fuzz_target.hpp"
#include "tamrix/audio/wav.hpp"
#include "tamrix/base/numeric.hpp"

using namespace tamrix;

namespace {
// One scratch folder per process; each input overwrites the same two files.
const std::string& scratch() {
  static const std::string dir = [] {
    std::string t = "/tmp/tamrix-fuzz-wav-XXXXXX";
    FUZZ_CHECK(::mkdtemp(t.data()) != nullptr);
    return t;
  }();
  return dir;
}

void write_file(const std::string& path, fuzz::Input bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  std::fclose(f);
}
}  // namespace

TAMRIX_FUZZ_TARGET(wav_loader) {
  const std::string in = scratch() + "/in.wav", out = scratch() + "/out.wav";
  write_file(in, input);
  auto wav = audio::load_wav(in);
  if (!wav) return;
  if (wav->samples.empty() || wav->samples.size() > 1 << 16 || wav->sample_rate == 0) return;

  auto rec = audio::WavRecorder::start(out, wav->sample_rate);
  FUZZ_CHECK(rec.ok());
  rec->push(std::span<const float>(wav->samples));
  FUZZ_CHECK(std::move(rec.value()).finish().ok());
  auto back = audio::load_wav(out);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->sample_rate == wav->sample_rate);
  FUZZ_CHECK(back->samples.size() == wav->samples.size());
  for (std::size_t i = 0; i < wav->samples.size(); ++i) {
    const auto s = saturating_cast<std::int16_t>(wav->samples[i] * 32767.0f);
    FUZZ_CHECK(back->samples[i] == static_cast<float>(s) / 32768.0f);
  }
}
