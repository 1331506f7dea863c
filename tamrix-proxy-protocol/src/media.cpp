/*
 * Turns one binary message of the media channel into one FrameEvent. decode_media_frame picks the
 * decoder by byte 0, and the decoders check lengths before they read fields. Problems come back as
 * values: the audio and spectrum decoders return a LinkProtocolError, which is wrapped as a
 * DecodeError, and kinds that are not understood become an UnknownKind. What lasts from frame to
 * frame is held in AudioDecoderState, so the frames of one audio stream must be decoded in order
 * with the same object.
 */
#include "tamrix/proxy_protocol/media.hpp"

#include <fmt/format.h>
#include <opus.h>
#include <zlib.h>

#include <algorithm>

#include "tamrix/adaptive_pcm/rate_class.hpp"
#include "tamrix/base/json.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/proxy_protocol/link_json.hpp"
#include "wire.hpp"

namespace tamrix::proxy_protocol {

namespace {

constexpr std::string_view kSessionLog = "tamrix_proxy_client::session";
// A power of two, so scaling a 16-bit value is exact in float: -32768 gives -1.0 and 16384 gives
// 0.5.
constexpr float kI16Scale = 3.0517578125e-5f;  // 2^-15
constexpr std::size_t kAudioHeader = 6;
constexpr std::size_t kSpectrumHeader = 18;
constexpr std::size_t kCompactHeader = 8;
constexpr std::size_t kOpusMaxFrame = 5760;  // 120 ms at 48 kHz
constexpr std::size_t kOpusMinFrame = 960;

using E = LinkProtocolError;
using namespace link_error;

template <class T>
Err<LinkProtocolError> fail(T e) {
  return Err{LinkProtocolError{std::move(e)}};
}

// Called first by each public frame decoder, as they can be used directly and not just through
// decode_media_frame.
std::optional<LinkProtocolError> too_long(Bytes frame) {
  if (frame.size() > kMaxMediaFrameBytes) return E{FrameTooLong{kMaxMediaFrameBytes, frame.size()}};
  return std::nullopt;
}

// Inflates into `out` (one byte past the limit, so a stream that fits is told from one that
// does not); gives the inflated length.
using InflateBuffer = std::array<std::uint8_t, kMaxInflatedBins + 1>;
// Runs the whole stream in a single inflate call on a fixed buffer, so the memory used does not
// depend on what the peer sent.
Result<std::size_t, InflateError> inflate_limited(Bytes in, InflateBuffer& out) {
  z_stream s{};
  // Negative window bits select raw DEFLATE: no zlib header and no checksum. The caller's
  // comparison with the bin count is then the check on a stream that inflates without an error.
  int rc = inflateInit2(&s, -15);
  if (rc != Z_OK) return Err{InflateError{rc, s.msg ? s.msg : "inflateInit2 failed", 0}};
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  rc = inflate(&s, Z_FINISH);
  const std::size_t produced = out.size() - s.avail_out;
  std::string msg = s.msg ? s.msg : "";
  inflateEnd(&s);
  // Tested before the status, because a stream of exactly 4097 bytes may end properly and still be
  // too long. 4096 bytes pass.
  if (produced > kMaxInflatedBins)
    return Err{InflateError{Z_BUF_ERROR, "output limit of 4096 bytes exceeded", kMaxInflatedBins}};
  if (rc == Z_STREAM_END) return produced;
  // With Z_FINISH, zlib reports Z_BUF_ERROR when it cannot reach the end of the stream. The output
  // was not filled past the limit here, so the input ran out.
  if (msg.empty()) msg = rc == Z_BUF_ERROR ? "stream ends early" : "inflate failed";
  return Err{InflateError{rc, std::move(msg), produced}};
}

// Signed-byte dB levels as floats.
std::vector<float> bins_of(Bytes b) {
  // The signed view gives the levels their sign: byte 0xA6 reads as -90, not 166.
  const auto* p = reinterpret_cast<const std::int8_t*>(b.data());
  return std::vector<float>(p, p + b.size());
}

// Raw (codec 0) or DEFLATE (codec 1) bins; `exact` also refuses surplus raw bytes.
Result<std::vector<float>, LinkProtocolError> read_bins(std::uint8_t codec, std::size_t count, Bytes payload,
                                                        bool exact) {
  // Raw payloads may be longer than the count unless the caller asks for an exact match; the
  // surplus is then left out. The sizes in these errors count payload bytes, without the frame
  // header.
  if (codec == 0) {
    if (exact && payload.size() != count) return fail(SpectrumBinCountMismatch{count, payload.size()});
    if (payload.size() < count) return fail(FrameTooShort{count, payload.size()});
    return bins_of(payload.first(count));
  }
  if (codec != 1) return fail(UnknownSpectrumCodec{codec});
  InflateBuffer buf;
  auto n = inflate_limited(payload, buf);
  if (!n) return fail(SpectrumDeflate{std::move(n).error()});
  // An inflated payload must match the count whatever `exact` says. A count above 4096 can
  // therefore be met only by raw bins.
  if (*n != count) return fail(SpectrumBinCountMismatch{count, *n});
  return bins_of(Bytes(buf.data(), *n));
}

// n counts samples, so 2 * n bytes are needed; bytes after them are ignored.
Result<std::vector<float>, LinkProtocolError> pcm16(Bytes payload, std::size_t n) {
  if (payload.size() < 2 * n) return fail(FrameTooShort{2 * n, payload.size()});
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(wire::i16(payload, 2 * i)) * kI16Scale;
  return out;
}

std::string opus_text(int code) { return opus_strerror(code); }

}  // namespace

// ---- errors ----

std::string debug_text(const InflateError& e) {
  std::string msg;
  // Quoting escapes the message, so a quotation mark inside it cannot be taken for the end of the
  // field.
  json::append_debug_quoted(msg, e.message);
  return fmt::format("InflateError {{ status: {}, message: {}, partial: {} }}", e.status, msg, e.partial);
}

// The visitor has to accept every alternative, so an error type added to the variant does not
// compile until it has a text here.
std::string LinkProtocolError::to_string() const {
  return std::visit(
      Overload{
          [](const FrameTooShort& e) { return fmt::format("frame too short: need {} bytes, got {}", e.need, e.got); },
          [](const SpectrumBinCountMismatch& e) {
            return fmt::format("spectrum DEFLATE bin-count mismatch: got {}, header said {}", e.actual, e.header);
          },
          [](const SpectrumDeflate& e) { return fmt::format("spectrum DEFLATE decode: {}", debug_text(e.error)); },
          [](const UnknownAudioCodec& e) { return fmt::format("unknown audio codec: {}", e.codec); },
          [](const UnknownSpectrumCodec& e) { return fmt::format("unknown spectrum codec: {}", e.codec); },
          [](const Opus& e) { return fmt::format("opus: {}", e.text); },
          [](const FrameTooLong& e) { return fmt::format("frame too long: {} bytes, limit {}", e.got, e.limit); },
          [](const AudioTooLong& e) {
            return fmt::format("audio frame too long: {} samples at 48 kHz, limit {}", e.samples, e.limit);
          },
      },
      static_cast<const variant&>(*this));
}

// ---- audio ----

AudioDecoderState::AudioDecoderState() = default;
// The special members are defined in this file because the header only forward-declares
// OpusDecoder.
AudioDecoderState::~AudioDecoderState() = default;
AudioDecoderState::AudioDecoderState(AudioDecoderState&&) noexcept = default;
AudioDecoderState& AudioDecoderState::operator=(AudioDecoderState&&) noexcept = default;

void AudioDecoderState::OpusDelete::operator()(::OpusDecoder* d) const noexcept { opus_decoder_destroy(d); }

std::optional<std::uint8_t> AudioDecoderState::adaptive_class() const noexcept {
  if (!adaptive_) return std::nullopt;
  return adaptive_->class_byte;
}

// The code is sent inverted. After the inversion bit 7 is the sign, bits 4 to 6 the shift and bits
// 0 to 3 the step; the bias 0x84 is added before the shift and taken off after it. Code 0xFF gives
// 0, 0x80 gives (15 * 8 + 132) << 7 = 32256, less 132 = 32124, and 0x00 gives -32124.
std::int16_t ulaw_expand(std::uint8_t code) noexcept {
  const unsigned u = static_cast<std::uint8_t>(~code);
  const int t = static_cast<int>(((u & 0x0F) * 8 + 0x84) << ((u & 0x70) / 16));
  return static_cast<std::int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

// Header: byte 1 is the codec, bytes 4 and 5 the sample count n, and the payload starts at byte 6.
// For PCM and µ-law n is the output length, for adaptive PCM the length before interpolation, and
// for Opus just a hint for the buffer size.
Result<std::vector<float>, LinkProtocolError> decode_audio_frame(Bytes frame, AudioDecoderState& state) {
  if (auto e = too_long(frame)) return Err{std::move(*e)};
  if (frame.size() < kAudioHeader) return fail(FrameTooShort{kAudioHeader, frame.size()});
  const std::uint8_t codec = frame[1];
  // Must come before the cast and the switch, whose cases cover 0 to 3.
  if (codec > 3) return fail(UnknownAudioCodec{codec});
  const std::size_t n = wire::u16(frame, 4);
  const Bytes payload = frame.subspan(kAudioHeader);
  switch (static_cast<AudioCodecId>(codec)) {
    case AudioCodecId::Pcm16: return pcm16(payload, n);
    case AudioCodecId::Ulaw: {
      if (payload.size() < n) return fail(FrameTooShort{n, payload.size()});
      std::vector<float> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(ulaw_expand(payload[i])) * kI16Scale;
      return out;
    }
    case AudioCodecId::Opus: {
      // Created at the first Opus frame and then kept, since Opus decodes a packet with the help
      // of state from earlier ones. If creation fails, opus_ stays empty and the next Opus frame
      // tries again.
      if (!state.opus_) {
        int err = OPUS_OK;
        ::OpusDecoder* d = opus_decoder_create(48000, 1, &err);
        if (d == nullptr || err != OPUS_OK) {
          if (d != nullptr) opus_decoder_destroy(d);
          return fail(Opus{"init: " + opus_text(err)});
        }
        state.opus_.reset(d);
      }
      // libopus reads an empty packet as a lost one and conceals it: that is no audio the
      // proxy sent.
      if (payload.empty()) return fail(Opus{"decode: empty packet"});
      // The count from the header is limited to 960..5760 samples: 0 or 480 gives room for 960,
      // 1920 stays, 60000 gives 5760. If a packet holds more than fits, libopus returns a negative
      // code and the frame fails.
      std::vector<float> out(std::max(std::min(n, kOpusMaxFrame), kOpusMinFrame), 0.0f);
      const int got = opus_decode_float(state.opus_.get(), payload.data(), static_cast<opus_int32>(payload.size()),
                                        out.data(), static_cast<int>(out.size()), 0);
      if (got < 0) return fail(Opus{"decode: " + opus_text(got)});
      // The length libopus reports decides the result, not the header's count.
      out.resize(static_cast<std::size_t>(got));
      return out;
    }
    case AudioCodecId::AdaptivePcm: {
      // Starts at class 4 with factor 8. A first frame of class 4 uses this interpolator as it is;
      // another class replaces it below.
      if (!state.adaptive_) state.adaptive_.emplace(AudioDecoderState::Adaptive{4, adaptive_pcm::Interpolator(8)});
      if (payload.empty()) return fail(FrameTooShort{1, 0});
      // One class byte, then n samples of two bytes.
      if (payload.size() < 2 * n + 1) return fail(FrameTooShort{2 * n + 1, payload.size()});
      const std::uint8_t class_byte = payload[0];
      const std::size_t factor = adaptive_pcm::factor_for_class(class_byte);
      // Checked before anything is allocated, as a small frame can expand a lot: at factor 8, 6000
      // samples give 48000 and pass, while 6001 give 48008 and are refused.
      if (n * factor > kMaxDecodedAudioSamples) return fail(AudioTooLong{n * factor, kMaxDecodedAudioSamples});
      // Done after the checks, so a refused frame leaves the running interpolator untouched. While
      // the class stays the same, the interpolator is carried over from frame to frame; a new
      // class starts a fresh one.
      if (class_byte != state.adaptive_->class_byte) {
        state.adaptive_->class_byte = class_byte;
        state.adaptive_->interpolator = adaptive_pcm::Interpolator(static_cast<std::uint32_t>(factor));
      }
      auto samples = pcm16(payload.subspan(1), n);
      if (!samples) return samples;
      std::vector<float> out;
      out.reserve(n * factor);
      state.adaptive_->interpolator.process(samples->data(), n, out);
      return out;
    }
  }
  return fail(UnknownAudioCodec{codec});
}

// ---- spectrum ----

Result<spectrum::SpectrumFrame, LinkProtocolError> decode_spectrum_frame(Bytes frame) {
  if (auto e = too_long(frame)) return Err{std::move(*e)};
  if (frame.size() < kSpectrumHeader) return fail(FrameTooShort{kSpectrumHeader, frame.size()});
  auto bins = read_bins(frame[1], wire::u16(frame, 16), frame.subspan(kSpectrumHeader), false);
  if (!bins) return Err{std::move(bins).error()};
  spectrum::SpectrumFrame out;
  out.bins = std::move(*bins);
  out.center_hz = wire::u64(frame, 4);
  out.span_hz = wire::u32(frame, 12);
  return out;
}

// A shorter header: span at byte 1, bin count at 5, codec at 7, bins from byte 8. It carries no
// centre frequency, so center_hz keeps the value a new SpectrumFrame has.
Result<spectrum::SpectrumFrame, LinkProtocolError> decode_compact_spectrum_frame(Bytes frame) {
  if (auto e = too_long(frame)) return Err{std::move(*e)};
  if (frame.size() < kCompactHeader) return fail(FrameTooShort{kCompactHeader, frame.size()});
  const std::size_t count = wire::u16(frame, 5);
  // Holds for raw bins too, which read_bins would not limit by itself.
  if (count > kMaxInflatedBins) return fail(SpectrumBinCountMismatch{kMaxInflatedBins, count});
  auto bins = read_bins(frame[7], count, frame.subspan(kCompactHeader), true);
  if (!bins) return Err{std::move(bins).error()};
  spectrum::SpectrumFrame out;
  out.bins = std::move(*bins);
  out.span_hz = wire::u32(frame, 1);
  return out;
}

// ---- telemetry and state ----

namespace {

FrameEvent decode_error(LinkProtocolError e) { return frame_event::DecodeError{std::move(e)}; }
FrameEvent too_short(std::size_t need, std::size_t got) { return decode_error(FrameTooShort{need, got}); }
constexpr frame_event::UnknownKind kUnknownState{kStateFrame};

// Byte 2 is the count, then come 4-byte values. A list cut short keeps its whole values: a count
// of 3 in a 12-byte frame gives two.
FrameEvent report17(Bytes b) {
  std::vector<std::uint32_t> v;
  const std::size_t count = b.size() > 2 ? b[2] : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 3 + 4 * i;
    if (at + 4 > b.size()) break;
    v.push_back(wire::u32(b, at));
  }
  std::erase(v, 0u);
  // unique removes only neighbouring repeats, so the sort has to come first: 96000, 0, 48000,
  // 96000 ends as 48000, 96000.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return frame_event::StateReport17{std::move(v)};
}

// Entries vary in length: a mode byte, a count k, then k 16-bit values. A cut-off entry ends the
// list and those read before it are kept.
FrameEvent report16(Bytes b) {
  frame_event::StateReport16 r;
  const std::size_t count = b.size() > 2 ? b[2] : 0;
  std::size_t at = 3;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 2 > b.size()) break;
    const std::uint8_t mode = b[at];
    const std::size_t k = b[at + 1];
    if (at + 2 + 2 * k > b.size()) break;
    frame_event::StateReport16::Entry e{mode, {}};
    for (std::size_t j = 0; j < k; ++j) e.values.push_back(wire::u16(b, at + 2 + 2 * j));
    // Moves on before the filter below, so a skipped entry does not make the next one start in the
    // wrong place.
    at += 2 + 2 * k;
    if (mode > 13 || e.values.empty()) continue;
    r.entries.push_back(std::move(e));
  }
  return r;
}

// Later fields depend on the frame's length. The two bytes at 5 and 6 are taken together, so a
// 6-byte frame leaves both at 0, and below 8 bytes extra_flags keeps its defaults of true, true,
// false, false. A byte 7 of 0x05 sets them to true, false, true, false.
FrameEvent capabilities(Bytes b) {
  frame_event::ModeCapabilities c;
  c.mode_mask = wire::u16(b, 2);
  for (std::size_t i = 0; i < 8; ++i) c.flags[i] = (b[4] >> i) & 1;
  if (b.size() >= 7) {
    c.byte5 = b[5];
    c.byte6 = b[6];
  }
  if (b.size() >= 8)
    for (std::size_t i = 0; i < 4; ++i) c.extra_flags[i] = (b[7] >> i) & 1;
  return c;
}

// Needs at least 2 bytes, or the unsigned length would wrap; the min_len of 2 in the rows that use
// it ensures that.
std::string_view json_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()) + 2, b.size() - 2};
}

// One row per state kind: its type byte, the shortest frame it may come in (kind and type bytes
// included) and its reader, which sees at least that many bytes.
struct StateKind {
  std::uint8_t type;
  std::uint8_t min_len;
  FrameEvent (*decode)(Bytes);
};

// The 27 bytes are the two leading ones, a flag byte, two 8-byte frequencies and two 4-byte
// offsets.
FrameEvent vfo_block(Bytes b) {
  const std::uint8_t f = b[2];
  frame_event::VfoBlock v;
  v.vfo_a_hz = wire::u64(b, 3);
  v.vfo_b_hz = wire::u64(b, 11);
  v.rit_hz = wire::i32(b, 19);
  v.xit_hz = wire::i32(b, 23);
  v.split = f & 0x01;
  v.dual_watch = f & 0x02;
  v.vfo_b_active = f & 0x04;
  v.rit_on = f & 0x08;
  v.xit_on = f & 0x10;
  v.reverse = f & 0x20;
  return v;
}

FrameEvent report14(Bytes b) {
  frame_event::StateReport14 r;
  const std::size_t count = b.size() > 2 ? b[2] : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 3 + 16 * i;
    if (at + 16 > b.size()) break;
    r.bands.emplace_back(wire::u64(b, at), wire::u64(b, at + 8));
  }
  return r;
}

// min_len is what lets the readers index without checks of their own: type 2 reads two 8-byte
// doubles from byte 2, hence 18. The list kinds ask for 2 and check the rest themselves. There is
// no row for type 8, so it counts as unknown.
constexpr StateKind kStateKinds[] = {
    {0, 3, [](Bytes b) -> FrameEvent { return frame_event::Ptt{b[2] != 0}; }},
    {1, 3, [](Bytes b) -> FrameEvent { return frame_event::TuneState{b[2] != 0}; }},
    {2, 18, [](Bytes b) -> FrameEvent { return frame_event::SwrTrip{wire::f64(b, 2), wire::f64(b, 10)}; }},
    {3, 12,
     [](Bytes b) -> FrameEvent {
       // On the wire the two flags come before the floats, while the struct has the floats first.
       return frame_event::TxLoopStatus{wire::f32(b, 4), wire::f32(b, 8), b[2] != 0, b[3] != 0};
     }},
    {4, 11, [](Bytes b) -> FrameEvent { return frame_event::RxFrequency{b[2], wire::u64(b, 3)}; }},
    {5, 4,
     [](Bytes b) -> FrameEvent {
       // Checked before the cast, so no Mode is made from a position above 13.
       if (b[3] > 13) return kUnknownState;
       return frame_event::RxMode{b[2], static_cast<types::Mode>(b[3])};
     }},
    {6, 11, [](Bytes b) -> FrameEvent { return frame_event::RxFilter{b[2], wire::i32(b, 3), wire::i32(b, 7)}; }},
    {7, 3, [](Bytes b) -> FrameEvent { return frame_event::ProxyFlag{b[2] != 0}; }},
    {9, 2,
     [](Bytes b) -> FrameEvent {
       // Text that cannot be read gives the unknown event; the JSON error itself is not passed on.
       auto s = read_link_rx_state(json_text(b));
       if (!s) return kUnknownState;
       return frame_event::RxState{std::nullopt, std::move(*s)};
     }},
    {10, 2,
     [](Bytes b) -> FrameEvent {
       auto s = read_link_tx_state(json_text(b));
       if (!s) return kUnknownState;
       return frame_event::TxState{std::move(*s)};
     }},
    {11, 27, vfo_block},
    {12, 10, [](Bytes b) -> FrameEvent { return frame_event::StateReport12{wire::u32(b, 2), wire::u32(b, 6)}; }},
    {13, 5, capabilities},
    {14, 2, report14},
    {15, 3, [](Bytes b) -> FrameEvent { return frame_event::StateReport15{b[2]}; }},
    {16, 2, report16},
    {17, 2, report17},
    {18, 3, [](Bytes b) -> FrameEvent { return frame_event::SquelchLevel{b[2]}; }},
};

// The first kinds answer a frame too short for them with an error; later ones count as unknown.
constexpr std::uint8_t kLastStrictKind = 3;

}  // namespace

FrameEvent decode_telemetry_frame(Bytes frame) {
  if (auto e = too_long(frame)) return decode_error(std::move(*e));
  if (frame.size() < 2) return too_short(2, frame.size());
  // The sizes in the errors below leave out the two leading bytes: a 25-byte frame of type 0
  // reports need 24, got 23. State frames count them in.
  const std::size_t have = frame.size() - 2;
  switch (frame[1]) {
    case 0:
      if (have < 24) return too_short(24, have);
      return frame_event::RxMeter{wire::f64(frame, 2), wire::f64(frame, 10), wire::f64(frame, 18)};
    case 1: {
      if (have < 56) return too_short(56, have);
      types::TxMeterReadings r;
      // The order of these pointers is the wire order: entry i is the double at byte 2 + 8 * i, so
      // the last one starts at 50 and ends the 58-byte frame.
      double* fields[] = {&r.forward_w, &r.reflected_w, &r.swr, &r.alc_db, &r.alc_gr_db, &r.mic_db, &r.aux};
      for (std::size_t i = 0; i < 7; ++i) *fields[i] = wire::f64(frame, 2 + 8 * i);
      return frame_event::TxMeters{r};
    }
    case 2:
      if (have < 16) return too_short(16, have);
      return frame_event::DspLoad{wire::f64(frame, 2), wire::f64(frame, 10)};
    default: return frame_event::UnknownKind{kTelemetryFrame};
  }
}

FrameEvent decode_state_message(Bytes frame) {
  if (auto e = too_long(frame)) return decode_error(std::move(*e));
  if (frame.size() < 2) return too_short(2, frame.size());
  const std::uint8_t type = frame[1];
  const auto* kind = std::find_if(std::begin(kStateKinds), std::end(kStateKinds),
                                  [type](const StateKind& k) { return k.type == type; });
  if (kind == std::end(kStateKinds)) return kUnknownState;
  if (frame.size() < kind->min_len) {
    // A 10-byte frame of type 2 gives an error with need 18, got 10; the same length with type 4
    // gives UnknownKind.
    if (type <= kLastStrictKind) return too_short(kind->min_len, frame.size());
    return kUnknownState;
  }
  return kind->decode(frame);
}

// Tests only for an empty message, which has no kind byte; the decoders do the other length
// checks.
FrameEvent decode_media_frame(Bytes frame, MediaDecoders& decoders) {
  if (frame.empty()) return too_short(1, 0);
  switch (frame[0]) {
    case kMainAudioFrame:
    case kSecondaryAudioFrame: {
      const bool main = frame[0] == kMainAudioFrame;
      // The two streams have separate states, because mixing their packets in one Opus decoder or
      // interpolator would disturb both.
      auto samples = decode_audio_frame(frame, main ? decoders.main : decoders.secondary);
      if (!samples) return decode_error(std::move(samples).error());
      if (main) return frame_event::Audio{std::move(*samples)};
      return frame_event::AudioSecondary{std::move(*samples)};
    }
    case kMainSpectrumFrame:
    case kSecondSpectrumFrame: {
      auto s = decode_spectrum_frame(frame);
      if (!s) return decode_error(std::move(s).error());
      if (frame[0] == kMainSpectrumFrame) return frame_event::Spectrum{std::move(*s)};
      return frame_event::SecondSpectrum{std::move(*s)};
    }
    case kCompactSpectrumFrame: {
      auto s = decode_compact_spectrum_frame(frame);
      if (!s) return decode_error(std::move(s).error());
      return frame_event::CompactSpectrum{std::move(*s)};
    }
    case kTelemetryFrame: return decode_telemetry_frame(frame);
    case kStateFrame: return decode_state_message(frame);
    default: return frame_event::UnknownKind{frame[0]};
  }
}

// A failed inflate is logged as a warning, other errors and unknown kinds at debug level. For a
// state or telemetry frame the tag shown is 0xA3 or 0xA2, not the type byte that was not
// recognised.
void log_undecodable(const FrameEvent& event) {
  if (const auto* u = std::get_if<frame_event::UnknownKind>(&event)) {
    TAMRIX_DEBUG(kSessionLog, "unknown frame tag 0x{:02X}", u->kind);
  } else if (const auto* d = std::get_if<frame_event::DecodeError>(&event)) {
    if (const auto* z = std::get_if<SpectrumDeflate>(&d->error)) {
      TAMRIX_WARN(kSessionLog, "spectrum deflate error: {}", debug_text(z->error));
    } else {
      TAMRIX_DEBUG(kSessionLog, "frame decode: {}", d->error.to_string());
    }
  }
}

}  // namespace tamrix::proxy_protocol
