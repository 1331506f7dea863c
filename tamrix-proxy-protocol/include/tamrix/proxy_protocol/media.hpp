#pragma once
// Frames of the "tamrix-media" channel: one frame per message, byte 0 the kind, little-endian
// fields. Every decoder takes the bytes as the peer sent them and never trusts a length it
// has not checked; nothing here allocates more than a frame can carry (see kMaxMediaFrameBytes
// and kMaxDecodedAudioSamples).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tamrix/adaptive_pcm/resampler.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/base/variant.hpp"
#include "tamrix/spectrum/frame.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/types/radio_reports.hpp"

struct OpusDecoder;

namespace tamrix::proxy_protocol {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kMainAudioFrame = 0xA0;
inline constexpr std::uint8_t kMainSpectrumFrame = 0xA1;
inline constexpr std::uint8_t kTelemetryFrame = 0xA2;
inline constexpr std::uint8_t kStateFrame = 0xA3;
inline constexpr std::uint8_t kCompactSpectrumFrame = 0xA4;
inline constexpr std::uint8_t kSecondSpectrumFrame = 0xA5;
inline constexpr std::uint8_t kSecondaryAudioFrame = 0xA6;

// The largest message a data channel carries; a longer frame is refused unread.
inline constexpr std::size_t kMaxMediaFrameBytes = 65536;
// One second at 48 kHz: the most audio one frame may decode to.
inline constexpr std::size_t kMaxDecodedAudioSamples = 48000;
// DEFLATE spectrum payloads inflate to at most this many bins.
inline constexpr std::size_t kMaxInflatedBins = 4096;

enum class AudioCodecId : std::uint8_t { Pcm16 = 0, Ulaw = 1, Opus = 2, AdaptivePcm = 3 };

// ---- errors ----

struct InflateError {
  int status = 0;            // zlib's status, or Z_BUF_ERROR when the output limit was hit
  std::string message;       // zlib's message, or what stopped the stream
  std::size_t partial = 0;   // bytes inflated before it stopped
  friend bool operator==(const InflateError&, const InflateError&) = default;
};
// "InflateError { status: -3, message: \"invalid block type\", partial: 0 }".
std::string debug_text(const InflateError& e);

namespace link_error {
struct FrameTooShort {
  std::size_t need = 0, got = 0;
  friend bool operator==(const FrameTooShort&, const FrameTooShort&) = default;
};
struct SpectrumBinCountMismatch {
  std::size_t header = 0, actual = 0;
  friend bool operator==(const SpectrumBinCountMismatch&, const SpectrumBinCountMismatch&) = default;
};
struct SpectrumDeflate {
  InflateError error;
  friend bool operator==(const SpectrumDeflate&, const SpectrumDeflate&) = default;
};
struct UnknownAudioCodec {
  std::uint8_t codec = 0;
  friend bool operator==(const UnknownAudioCodec&, const UnknownAudioCodec&) = default;
};
struct UnknownSpectrumCodec {
  std::uint8_t codec = 0;
  friend bool operator==(const UnknownSpectrumCodec&, const UnknownSpectrumCodec&) = default;
};
struct Opus {
  std::string text;
  friend bool operator==(const Opus&, const Opus&) = default;
};
// A frame longer than a data-channel message may be.
struct FrameTooLong {
  std::size_t limit = 0, got = 0;
  friend bool operator==(const FrameTooLong&, const FrameTooLong&) = default;
};
// A frame that would decode to more than a second of audio.
struct AudioTooLong {
  std::size_t samples = 0, limit = 0;
  friend bool operator==(const AudioTooLong&, const AudioTooLong&) = default;
};
}  // namespace link_error

struct LinkProtocolError
    : std::variant<link_error::FrameTooShort, link_error::SpectrumBinCountMismatch, link_error::SpectrumDeflate,
                   link_error::UnknownAudioCodec, link_error::UnknownSpectrumCodec, link_error::Opus,
                   link_error::FrameTooLong, link_error::AudioTooLong> {
  using variant::variant;
  // The display text ("frame too short: need 18 bytes, got 17").
  std::string to_string() const;
};

// ---- events ----

namespace frame_event {
struct Audio { std::vector<float> samples; friend bool operator==(const Audio&, const Audio&) = default; };
struct AudioSecondary { std::vector<float> samples; friend bool operator==(const AudioSecondary&, const AudioSecondary&) = default; };
struct Spectrum { spectrum::SpectrumFrame frame; friend bool operator==(const Spectrum&, const Spectrum&) = default; };
// What a radio on this computer reports the same way; the link's own name where it has one.
using types::report::DspLoad;
using types::report::Ptt;
using types::report::RxFilter;
using types::report::RxFrequency;
using types::report::RxMeter;
using types::report::RxMode;
using types::report::RxState;
using types::report::SquelchLevel;
using types::report::SwrTrip;
using types::report::TxMeters;
using types::report::TxState;
using TuneState = types::report::Tune;
using StateReport12 = types::report::SessionValues;
using StateReport14 = types::report::RxOnlyBands;  // (low, high) pairs
using StateReport17 = types::report::SampleRates;  // without zeros and repeats, ascending
// The playback position and the loop's length, where a radio here reports what it recorded
// and what it can hold.
struct TxLoopStatus {
  float position_s = 0.0f, length_s = 0.0f;
  bool playing = false, recording = false;
  friend bool operator==(const TxLoopStatus&, const TxLoopStatus&) = default;
};
struct ProxyFlag { bool on = false; friend bool operator==(const ProxyFlag&, const ProxyFlag&) = default; };
struct VfoBlock {
  std::uint64_t vfo_a_hz = 0, vfo_b_hz = 0;
  std::int32_t rit_hz = 0, xit_hz = 0;
  bool vfo_b_active = false, split = false, dual_watch = false, rit_on = false, xit_on = false, reverse = false;
  friend bool operator==(const VfoBlock&, const VfoBlock&) = default;
};
struct CompactSpectrum { spectrum::SpectrumFrame frame; friend bool operator==(const CompactSpectrum&, const CompactSpectrum&) = default; };
struct SecondSpectrum { spectrum::SpectrumFrame frame; friend bool operator==(const SecondSpectrum&, const SecondSpectrum&) = default; };
struct ModeCapabilities {
  std::uint16_t mode_mask = 0;  // bit i: Mode position i
  std::uint8_t byte5 = 0, byte6 = 0;
  std::array<bool, 8> flags{};
  std::array<bool, 4> extra_flags{true, true, false, false};
  friend bool operator==(const ModeCapabilities&, const ModeCapabilities&) = default;
};
struct StateReport15 { std::uint8_t value = 0; friend bool operator==(const StateReport15&, const StateReport15&) = default; };
struct StateReport16 {
  struct Entry {
    std::uint8_t mode = 0;
    std::vector<std::uint32_t> values;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> entries;
  friend bool operator==(const StateReport16&, const StateReport16&) = default;
};
struct UnknownKind { std::uint8_t kind = 0; friend bool operator==(const UnknownKind&, const UnknownKind&) = default; };
struct DecodeError { LinkProtocolError error; friend bool operator==(const DecodeError&, const DecodeError&) = default; };
}  // namespace frame_event

// Every decoded event a session hands on to its window: telemetry, state and the two spectra
// that do not go to the main spectrum queue.
using LinkEvent = std::variant<
    frame_event::RxMeter, frame_event::TxMeters, frame_event::DspLoad, frame_event::Ptt, frame_event::TuneState,
    frame_event::SwrTrip, frame_event::TxLoopStatus, frame_event::RxFrequency, frame_event::RxMode,
    frame_event::RxFilter, frame_event::ProxyFlag, frame_event::VfoBlock, frame_event::RxState,
    frame_event::TxState, frame_event::CompactSpectrum, frame_event::SecondSpectrum, frame_event::StateReport12,
    frame_event::ModeCapabilities, frame_event::StateReport17, frame_event::StateReport15,
    frame_event::SquelchLevel, frame_event::StateReport14, frame_event::StateReport16>;

using FrameEvent = variant_cat_t<std::variant<frame_event::Audio, frame_event::AudioSecondary, frame_event::Spectrum>,
                                 LinkEvent, std::variant<frame_event::UnknownKind, frame_event::DecodeError>>;

// ---- decoder state ----

// The decoding state of one received audio stream, kept for the whole session.
class AudioDecoderState {
 public:
  AudioDecoderState();
  ~AudioDecoderState();
  AudioDecoderState(AudioDecoderState&&) noexcept;
  AudioDecoderState& operator=(AudioDecoderState&&) noexcept;

  bool has_opus() const noexcept { return opus_ != nullptr; }
  // The class byte of the last adaptive frame; none before the first.
  std::optional<std::uint8_t> adaptive_class() const noexcept;

 private:
  struct OpusDelete {
    void operator()(::OpusDecoder* d) const noexcept;
  };
  struct Adaptive {
    std::uint8_t class_byte;
    adaptive_pcm::Interpolator interpolator;
  };
  std::unique_ptr<::OpusDecoder, OpusDelete> opus_;
  std::optional<Adaptive> adaptive_;

  friend Result<std::vector<float>, LinkProtocolError> decode_audio_frame(Bytes frame, AudioDecoderState& state);
};

// The two audio streams of a session.
struct MediaDecoders {
  AudioDecoderState main;
  AudioDecoderState secondary;
};

// ---- decoders ----

// 0xA0 / 0xA6: mono float samples at 48 kHz.
Result<std::vector<float>, LinkProtocolError> decode_audio_frame(Bytes frame, AudioDecoderState& state);
// 0xA1 / 0xA5.
Result<spectrum::SpectrumFrame, LinkProtocolError> decode_spectrum_frame(Bytes frame);
// 0xA4.
Result<spectrum::SpectrumFrame, LinkProtocolError> decode_compact_spectrum_frame(Bytes frame);
// 0xA2: RxMeter, TxMeters, DspLoad, or UnknownKind / DecodeError.
FrameEvent decode_telemetry_frame(Bytes frame);
// 0xA3: one state event, or UnknownKind / DecodeError.
FrameEvent decode_state_message(Bytes frame);
// Any media message, by its first byte.
FrameEvent decode_media_frame(Bytes frame, MediaDecoders& decoders);

// Logs an UnknownKind or DecodeError event the way the session does, and nothing else.
void log_undecodable(const FrameEvent& event);

// G.711 µ-law expansion of one code, in 16-bit units.
std::int16_t ulaw_expand(std::uint8_t code) noexcept;

}  // namespace tamrix::proxy_protocol
