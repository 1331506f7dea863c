// Media frames from a proxy: the input is cut into frames (the first byte picks the piece size),
// all decoded with one pair of audio decoder states, as one session would.
#include <fmt/format.h>

#include "fuzz_target.hpp"
#include "tamrix/proxy_protocol/media.hpp"

using namespace tamrix;
using namespace tamrix::proxy_protocol;

TAMRIX_FUZZ_TARGET(link_media_frame) {
  if (input.empty()) return;
  static constexpr std::size_t kSizes[] = {8, 32, 64, 300, 1024, 4200, 70000};
  fuzz::Pieces pieces(input.subspan(1), kSizes[input[0] % 7]);
  MediaDecoders decoders;
  while (!pieces.empty()) {
    const auto frame = pieces.next();
    FrameEvent e = decode_media_frame(frame, decoders);
    log_undecodable(e);
    if (auto* a = std::get_if<frame_event::Audio>(&e)) FUZZ_CHECK(a->samples.size() <= kMaxMediaFrameBytes);
    if (auto* a = std::get_if<frame_event::AudioSecondary>(&e)) FUZZ_CHECK(a->samples.size() <= kMaxMediaFrameBytes);
    if (frame.size() > 6 && frame[1] >= 2 && frame[1] <= 3) {
      if (auto* a = std::get_if<frame_event::Audio>(&e)) FUZZ_CHECK(a->samples.size() <= kMaxDecodedAudioSamples);
    }
    if (auto* s = std::get_if<frame_event::CompactSpectrum>(&e)) FUZZ_CHECK(s->frame.bins.size() <= kMaxInflatedBins);
    if (auto* d = std::get_if<frame_event::DecodeError>(&e)) (void)d->error.to_string();
    // Each decoder also on its own, on the same bytes.
    AudioDecoderState fresh;
    (void)decode_audio_frame(frame, fresh);
    (void)decode_spectrum_frame(frame);
    (void)decode_compact_spectrum_frame(frame);
    (void)decode_telemetry_frame(frame);
    (void)decode_state_message(frame);
  }
}
