/*
 * Exercises the decoders of binary media frames: audio, full and compact spectra, telemetry and
 * state messages. Frames are put together byte by byte with the builders in frames.hpp, then go
 * either straight to one decoder or through decode_media_frame, which picks the decoder by the
 * first byte. Helpers turn each result into a short string, so that good and bad frames share one
 * table. Audio decoding also needs a state object that carries codec history from frame to frame,
 * so tests of continuity keep one state and feed it frames in order.
 */
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>

#include "frames.hpp"
#include "tamrix/adaptive_pcm/encoder.hpp"
#include "tamrix/adaptive_pcm/resampler.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/proxy_protocol/link_json.hpp"
#include "tamrix/proxy_protocol/media.hpp"
#include "ulaw_reference.hpp"

using namespace tamrix::proxy_protocol;
using namespace tamrix::proxy_protocol::test;
namespace fe = tamrix::proxy_protocol::frame_event;

namespace {

// Each call starts from a fresh decoder state, so the table cases cannot influence one another. On
// success only the number of samples is reported.
std::string audio_error(const Frame& f) {
  AudioDecoderState st;
  auto r = decode_audio_frame(f, st);
  return r ? "ok " + std::to_string(r->size()) : r.error().to_string();
}

std::string spectrum_error(const Frame& f) {
  auto r = decode_spectrum_frame(f);
  return r ? "ok " + std::to_string(r->bins.size()) : r.error().to_string();
}

std::string compact_error(const Frame& f) {
  auto r = decode_compact_spectrum_frame(f);
  return r ? "ok " + std::to_string(r->bins.size()) : r.error().to_string();
}

// "unknown 0xA3", "error <text>" or the event's index.
std::string outcome(const FrameEvent& e) {
  if (auto* u = std::get_if<fe::UnknownKind>(&e)) {
    char b[16];
    std::snprintf(b, sizeof b, "unknown 0x%02X", u->kind);
    return b;
  }
  if (auto* d = std::get_if<fe::DecodeError>(&e)) return "error " + d->error.to_string();
  return "event " + std::to_string(e.index());
}

// Steps of 7 modulo 256 run through all byte values before repeating, which gives the DEFLATE
// tests varied but predictable data.
Frame seq(std::size_t n, std::uint8_t start = 0) {
  Frame f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(start + i * 7);
  return f;
}

// A wrong event type is recorded as a failure and a default value is returned, so the test goes on
// without reading a missing alternative. The result otherwise refers into the event, which is
// often a temporary, so copy what must outlive the expression.
template <class T>
const T& as(const FrameEvent& e) {
  EXPECT_TRUE(std::holds_alternative<T>(e)) << outcome(e);
  static const T empty{};
  auto* p = std::get_if<T>(&e);
  return p ? *p : empty;
}

}  // namespace

TEST(AudioFrame, LengthsCodecsAndLimits) {
  struct Case {
    const char* what;
    Frame frame;
    std::string want;
  };
  // The header takes 6 bytes, and the lengths in payload errors leave it out. PCM needs 2 bytes a
  // sample, µ-law 1, and adaptive PCM 2 plus one class byte, so two adaptive samples need 5. Class
  // 0 expands by 32: 1500 samples make 48000, exactly the limit, and 1501 make 48032. The cap
  // covers the whole message, so 65530 payload bytes just fit.
  const Case cases[] = {
      {"short header", Frame{0xA0, 0, 0, 0, 0}, "frame too short: need 6 bytes, got 5"},
      {"pcm count 0", audio(0, 0, {}), "ok 0"},
      {"opus empty payload", audio(2, 0, {}), "opus: decode: empty packet"},
      {"adaptive empty payload", audio(3, 0, {}), "frame too short: need 1 bytes, got 0"},
      {"pcm short payload", audio(0, 3, Frame(5)), "frame too short: need 6 bytes, got 5"},
      {"pcm surplus ignored", audio(0, 3, Frame(7)), "ok 3"},
      {"ulaw short payload", audio(1, 4, Frame(3)), "frame too short: need 4 bytes, got 3"},
      {"codec 4", audio(4, 0, {}), "unknown audio codec: 4"},
      {"adaptive short payload", audio(3, 2, Frame(4)), "frame too short: need 5 bytes, got 4"},
      {"adaptive one second", audio(3, 1500, Frame(3001, 0)), "ok 48000"},
      {"adaptive past one second", audio(3, 1501, Frame(3003, 0)),
       "audio frame too long: 48032 samples at 48 kHz, limit 48000"},
      {"message cap", audio(0, 0, Frame(65531)), "frame too long: 65537 bytes, limit 65536"},
      {"at the message cap", audio(0, 0, Frame(65530)), "ok 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(audio_error(c.frame), c.want) << c.what;
}

TEST(AudioFrame, Pcm16AndUlawValues) {
  AudioDecoderState st;
  // Samples are little-endian and divided by 32768, so 0x8000 gives exactly -1 while the largest
  // positive value stays just below 1.
  auto pcm = decode_audio_frame(audio(0, 3, {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00}), st);
  ASSERT_TRUE(pcm);
  EXPECT_EQ((*pcm)[0], -1.0f);
  EXPECT_EQ((*pcm)[1], 32767.0f / 32768.0f);
  EXPECT_EQ((*pcm)[2], 0.0f);

  Frame codes(256);
  for (int c = 0; c < 256; ++c) codes[c] = static_cast<std::uint8_t>(c);
  auto ulaw = decode_audio_frame(audio(1, 256, codes), st);
  ASSERT_TRUE(ulaw);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(ulaw_expand(static_cast<std::uint8_t>(c)), kUlawExpanded[c]) << c;
    // Dividing by a power of two loses nothing here, so exact comparison of floats is sound.
    EXPECT_EQ((*ulaw)[c], kUlawExpanded[c] / 32768.0f) << c;
    // Compressing the value again gives the code back, but for the two codes of zero.
    if (c != 0x7F) {
      EXPECT_EQ(kUlawCompressedBack[c], c) << c;
    }
  }
  EXPECT_EQ((*ulaw)[0xFF], 0.0f);
  // Codes with the top bit set are the positive half, and the magnitude falls as the code rises:
  // 0x80 is the positive peak, 0x00 the negative one and 0xFF is zero.
  EXPECT_EQ((*ulaw)[0x80], 32124.0f / 32768.0f);
  EXPECT_EQ((*ulaw)[0x00], -32124.0f / 32768.0f);
}

TEST(AudioFrame, OpusRoundTripAndDecoderErrors) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  // Six frames of 20 ms at 48 kHz; the loop below uses five of them.
  std::vector<float> tone(960 * 6);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 48000.0f);
  // The packets share one encoder, so consecutive calls form a continuous stream, which the
  // decoder state must receive in the same order.
  auto packet = [&](const float* pcm, int frame) {
    Frame p(4000);
    int n = opus_encode_float(enc, pcm, frame, p.data(), static_cast<opus_int32>(p.size()));
    EXPECT_GT(n, 0);
    p.resize(static_cast<std::size_t>(n));
    return p;
  };

  AudioDecoderState st;
  std::vector<float> out;
  for (int k = 0; k < 5; ++k) {
    auto r = decode_audio_frame(audio(2, 960, packet(tone.data() + 960 * k, 960)), st);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), 960u);
    out.insert(out.end(), r->begin(), r->end());
  }
  EXPECT_TRUE(st.has_opus());
  // After the codec's start-up the tone comes through at about its level.
  double e_in = 0, e_out = 0;
  // Skips the first two frames. Comparing energies instead of samples makes the codec's delay
  // irrelevant.
  for (std::size_t i = 1920; i < out.size(); ++i) {
    e_in += double(tone[i]) * tone[i];
    e_out += double(out[i]) * out[i];
  }
  EXPECT_NEAR(e_out / e_in, 1.0, 0.2);

  // A 40 ms packet with a sender count of 960 does not fit its buffer.
  auto long_packet = packet(tone.data(), 1920);
  EXPECT_EQ(audio_error(audio(2, 960, long_packet)), "opus: decode: buffer too small");
  // A count of 0 still gives a 20 ms buffer; a larger count a larger one, up to 120 ms.
  EXPECT_EQ(audio_error(audio(2, 0, packet(tone.data(), 960))), "ok 960");
  // The packet decides how many samples come out; the sender's count only sizes the buffer.
  EXPECT_EQ(audio_error(audio(2, 60000, long_packet)), "ok 1920");
  // Only the prefix is compared, since the rest of the message describes the particular failure.
  EXPECT_EQ(audio_error(audio(2, 960, Frame{0xFF, 0xFF, 0xFF})).substr(0, 14), "opus: decode: ");
  opus_encoder_destroy(enc);
}

TEST(AudioFrame, AdaptiveClassChangesAndSeamlessHistory) {
  // The payload is the class byte followed by little-endian samples; -2000 becomes 0x30 0xF8. The
  // count in the header is that of the samples before interpolation.
  auto adaptive = [](std::uint8_t cls, const std::vector<std::int16_t>& s) {
    Frame p{cls};
    for (auto v : s) {
      p.push_back(static_cast<std::uint8_t>(v & 0xFF));
      p.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    }
    return audio(3, static_cast<std::uint16_t>(s.size()), p);
  };
  std::vector<std::int16_t> a{1000, -2000, 3000, 16000}, b{-8000, 500, 0, 32767};

  AudioDecoderState st;
  EXPECT_EQ(st.adaptive_class(), std::nullopt);
  auto r1 = decode_audio_frame(adaptive(9, a), st);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->size(), 16u);  // class 9 reads as class 6: factor 4
  // The state keeps the class byte as received, not the class it is read as.
  EXPECT_EQ(st.adaptive_class(), 9);
  // Both 9 and 6 mean factor 4, but the byte differs, so the interpolator starts anew; the
  // reference below must therefore start empty too.
  auto r2 = decode_audio_frame(adaptive(6, b), st);
  ASSERT_TRUE(r2);
  EXPECT_EQ(st.adaptive_class(), 6);  // a new class byte, a fresh interpolator
  tamrix::adaptive_pcm::Interpolator fresh(4);
  std::vector<float> in, want;
  // The factor is 1/32768 written out, the same scale as for plain PCM.
  for (auto v : b) in.push_back(v * 3.0517578125e-5f);
  fresh.process(in, want);
  EXPECT_EQ(*r2, want);

  // The same class again: the history runs on from the frame before.
  auto r3 = decode_audio_frame(adaptive(6, a), st);
  ASSERT_TRUE(r3);
  std::vector<float> in2;
  for (auto v : a) in2.push_back(v * 3.0517578125e-5f);
  std::vector<float> want2;
  // The reference is deliberately not recreated: it still holds the tail of b, and the results
  // agree only if the decoder has kept that tail as well.
  fresh.process(in2, want2);
  EXPECT_EQ(*r3, want2);

  // A first adaptive frame of class 4 keeps the initial factor-8 interpolator.
  AudioDecoderState st4;
  auto r4 = decode_audio_frame(adaptive(4, a), st4);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->size(), 32u);
}

TEST(SpectrumFrame, RawDeflateAndErrors) {
  Frame bins1023 = seq(1023), bins4096 = seq(4096), bins4097 = seq(4097);
  struct Case {
    const char* what;
    Frame frame;
    std::string want;
  };
  // The header takes 18 bytes, which leaves 65518 for bins under the message cap. Raw bins may be
  // followed by surplus bytes, which are ignored, whereas DEFLATE data must unpack to exactly the
  // count in the header.
  const Case cases[] = {
      {"17 bytes", Frame(17, 0xA1), "frame too short: need 18 bytes, got 17"},
      {"raw short", spectrum(0, 1024, Frame(1000)), "frame too short: need 1024 bytes, got 1000"},
      {"raw surplus", spectrum(0, 1024, Frame(1030)), "ok 1024"},
      {"raw short of 65535", spectrum(0, 65535, Frame(65500)), "frame too short: need 65535 bytes, got 65500"},
      {"raw at the message cap", spectrum(0, 65518, Frame(65518)), "ok 65518"},
      {"raw past the message cap", spectrum(0, 65519, Frame(65519)), "frame too long: 65537 bytes, limit 65536"},
      {"deflate fewer", spectrum(1, 1024, deflate_raw(bins1023)),
       "spectrum DEFLATE bin-count mismatch: got 1023, header said 1024"},
      {"deflate exactly 4096", spectrum(1, 4096, deflate_raw(bins4096)), "ok 4096"},
      {"codec 2", spectrum(2, 0, {}), "unknown spectrum codec: 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(spectrum_error(c.frame), c.want) << c.what;

  // One byte more than 4096 stops the unpacking with an error, so an oversized stream is reported
  // as a decode failure and not as a count mismatch.
  const std::string beyond = spectrum_error(spectrum(1, 4096, deflate_raw(bins4097)));
  EXPECT_EQ(beyond, "spectrum DEFLATE decode: InflateError { status: -5, message: \"output limit of 4096 bytes exceeded\", partial: 4096 }");
  EXPECT_EQ(spectrum_error(spectrum(1, 10, Frame{0x01, 0x02})).substr(0, 39), "spectrum DEFLATE decode: InflateError {");
  // A stream cut in half has no end marker and is refused, even though part of it could be
  // unpacked.
  Frame truncated = deflate_raw(bins1023);
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(spectrum_error(spectrum(1, 1023, truncated)).substr(0, 39), "spectrum DEFLATE decode: InflateError {");

  // Bins are signed bytes taken over as they stand: 0xB0 is -80 and 0x80 is -128. The decoder also
  // takes frames of kind 0xA5.
  auto f = decode_spectrum_frame(spectrum(0, 3, {0xB0, 0x7F, 0x80}, 0xA5));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bins, (std::vector<float>{-80.0f, 127.0f, -128.0f}));
  EXPECT_EQ(f->center_hz, 14074000u);
  EXPECT_EQ(f->reserved, 0u);
  EXPECT_EQ(f->span_hz, 192000u);
}

TEST(CompactSpectrumFrame, ExactLengths) {
  EXPECT_EQ(compact_error(Frame{0xA4, 0, 0, 0, 0, 0, 0}), "frame too short: need 8 bytes, got 7");
  // The count is held to 4096 before it is compared, so the message names 4096 and not the 5000 in
  // the header. Raw bins must match exactly here, with neither too few nor too many, and a
  // mismatch has the same text as for DEFLATE.
  EXPECT_EQ(compact_error(compact(5000, 0, Frame(5000))), "spectrum DEFLATE bin-count mismatch: got 5000, header said 4096");
  EXPECT_EQ(compact_error(compact(10, 0, Frame(11))), "spectrum DEFLATE bin-count mismatch: got 11, header said 10");
  EXPECT_EQ(compact_error(compact(10, 0, Frame(9))), "spectrum DEFLATE bin-count mismatch: got 9, header said 10");
  EXPECT_EQ(compact_error(compact(10, 3, Frame(10))), "unknown spectrum codec: 3");
  EXPECT_EQ(compact_error(compact(4096, 1, deflate_raw(seq(4096)))), "ok 4096");
  auto f = decode_compact_spectrum_frame(compact(2, 0, {0xB0, 0x01}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bins, (std::vector<float>{-80.0f, 1.0f}));
  // The compact header has no centre frequency, so the field reads 0.
  EXPECT_EQ(f->center_hz, 0u);
  EXPECT_EQ(f->span_hz, 48000u);
}

TEST(TelemetryFrame, SubKinds) {
  MediaDecoders d;
  EXPECT_EQ(outcome(decode_media_frame(Frame{0xA2}, d)), "error frame too short: need 2 bytes, got 1");
  // The lengths named here leave out the kind and sub-kind bytes: seven doubles make 56, and the
  // three of the receive meter make 24. Only the check for the sub-kind itself counts the whole
  // frame.
  EXPECT_EQ(outcome(decode_media_frame(Builder(0xA2).u8(1).fill(40), d)), "error frame too short: need 56 bytes, got 40");
  EXPECT_EQ(outcome(decode_media_frame(Builder(0xA2).u8(0).fill(23), d)), "error frame too short: need 24 bytes, got 23");
  EXPECT_EQ(outcome(decode_media_frame(Builder(0xA2).u8(7).fill(60), d)), "unknown 0xA2");
  // The extra byte at the end is ignored.
  auto rx = as<fe::RxMeter>(decode_media_frame(Builder(0xA2).u8(0).le(-73.5).le(0.5).le(12.0).u8(9), d));
  EXPECT_EQ(rx, (fe::RxMeter{-73.5, 0.5, 12.0}));
  Builder tx(0xA2);
  tx.u8(1);
  for (int i = 1; i <= 7; ++i) tx.le(double(i));
  auto m = as<fe::TxMeters>(decode_media_frame(tx, d)).readings;
  EXPECT_EQ(m.forward_w, 1.0);
  EXPECT_EQ(m.mic_db, 6.0);
  EXPECT_EQ(m.aux, 7.0);
  EXPECT_EQ(as<fe::DspLoad>(decode_media_frame(Builder(0xA2).u8(2).le(0.25).le(0.5), d)), (fe::DspLoad{0.25, 0.5}));
}

TEST(StateFrame, TypesAndMinimumLengths) {
  auto st = [](Frame f) { return decode_state_message(f); };
  struct Case {
    const char* what;
    Frame frame;
    std::string want;
  };
  // Types 0 to 3 report a short frame as a decode error whose lengths count the whole frame: two
  // doubles after two leading bytes need 18. The later types listed here come back as an unknown
  // kind instead, as do unassigned types, modes above 13 and unreadable JSON. "event 11" is the
  // position in the FrameEvent variant, so reordering its alternatives changes that text.
  const Case cases[] = {
      {"type only", Frame{0xA3}, "error frame too short: need 2 bytes, got 1"},
      {"ptt short", Frame{0xA3, 0}, "error frame too short: need 3 bytes, got 2"},
      {"tune short", Frame{0xA3, 1}, "error frame too short: need 3 bytes, got 2"},
      {"swr short", Builder(0xA3).u8(2).fill(8), "error frame too short: need 18 bytes, got 10"},
      {"loop short", Builder(0xA3).u8(3).fill(9), "error frame too short: need 12 bytes, got 11"},
      {"frequency short", Builder(0xA3).u8(4).fill(8), "unknown 0xA3"},
      {"mode 14", Frame{0xA3, 5, 0, 14}, "unknown 0xA3"},
      {"mode 13", Frame{0xA3, 5, 0, 13}, "event 11"},
      {"type 8", Builder(0xA3).u8(8).fill(30), "unknown 0xA3"},
      {"type 19", Builder(0xA3).u8(19).fill(30), "unknown 0xA3"},
      {"vfo short", Builder(0xA3).u8(11).fill(24), "unknown 0xA3"},
      {"caps short", Frame{0xA3, 13, 0, 0}, "unknown 0xA3"},
      {"report12 short", Builder(0xA3).u8(12).fill(7), "unknown 0xA3"},
      {"squelch short", Frame{0xA3, 18}, "unknown 0xA3"},
      {"json trailing", Builder(0xA3).u8(9).text("{} {}"), "unknown 0xA3"},
      {"json empty", Frame{0xA3, 9}, "unknown 0xA3"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(st(c.frame)), c.want) << c.what;

  // Flag bytes need not be 1: a 2 reads as true.
  EXPECT_EQ(as<fe::Ptt>(st({0xA3, 0, 2})), fe::Ptt{true});
  EXPECT_EQ(as<fe::TuneState>(st({0xA3, 1, 0})), fe::TuneState{false});
  EXPECT_EQ(as<fe::SwrTrip>(st(Builder(0xA3).u8(2).le(3.5).le(3.0))), (fe::SwrTrip{3.5, 3.0}));
  // On the wire the two flag bytes come before the floats; in the struct they come last.
  EXPECT_EQ(as<fe::TxLoopStatus>(st(Builder(0xA3).u8(3).u8(1).u8(0).le(1.5f).le(10.0f))),
            (fe::TxLoopStatus{1.5f, 10.0f, true, false}));
  EXPECT_EQ(as<fe::RxFrequency>(st(Builder(0xA3).u8(4).u8(1).le<std::uint64_t>(7074000))), (fe::RxFrequency{1, 7074000}));
  EXPECT_EQ(as<fe::RxFilter>(st(Builder(0xA3).u8(6).u8(0).le<std::int32_t>(-2800).le<std::int32_t>(-200))),
            (fe::RxFilter{0, -2800, -200}));
  EXPECT_EQ(as<fe::ProxyFlag>(st({0xA3, 7, 1})), fe::ProxyFlag{true});
  // From bit 0 upwards the flags are 1, 0, 1, 1, 0, 1, while the struct's fields read true, true,
  // false, true, false, true. The fields are thus not in bit order.
  auto vfo = as<fe::VfoBlock>(st(Builder(0xA3).u8(11).u8(0b101101).le<std::uint64_t>(1).le<std::uint64_t>(2)
                                     .le<std::int32_t>(-30).le<std::int32_t>(40)));
  EXPECT_EQ(vfo, (fe::VfoBlock{1, 2, -30, 40, true, true, false, true, false, true}));
  EXPECT_EQ(as<fe::StateReport12>(st(Builder(0xA3).u8(12).le<std::uint32_t>(5).le<std::uint32_t>(6))),
            (fe::StateReport12{5, 6}));
  EXPECT_EQ(as<fe::StateReport15>(st({0xA3, 15, 9})), fe::StateReport15{9});
  EXPECT_EQ(as<fe::SquelchLevel>(st({0xA3, 18, 40})), fe::SquelchLevel{40});
}

TEST(StateFrame, VariableLayouts) {
  auto st = [](Frame f) { return decode_state_message(f); };
  fe::ModeCapabilities base;
  base.mode_mask = 0x2003;
  base.flags = {true, false, false, false, false, false, false, true};
  // The mask is little-endian, so 03 20 is 0x2003, and the flags start at the lowest bit: 0x81
  // sets the first and the last.
  EXPECT_EQ(as<fe::ModeCapabilities>(st({0xA3, 13, 0x03, 0x20, 0x81})), base);
  // A single byte after the flags is ignored; byte5 and byte6 are filled only when both are there.
  EXPECT_EQ(as<fe::ModeCapabilities>(st({0xA3, 13, 0x03, 0x20, 0x81, 0x55})), base);
  fe::ModeCapabilities seven = base;
  seven.byte5 = 0x55;
  seven.byte6 = 0x66;
  EXPECT_EQ(as<fe::ModeCapabilities>(st({0xA3, 13, 0x03, 0x20, 0x81, 0x55, 0x66})), seven);
  fe::ModeCapabilities eight = seven;
  eight.extra_flags = {false, true, false, true};
  // Only the low four bits of 0xFA are taken, lowest first: 0, 1, 0, 1.
  EXPECT_EQ(as<fe::ModeCapabilities>(st({0xA3, 13, 0x03, 0x20, 0x81, 0x55, 0x66, 0xFA})), eight);

  auto r17 = [&](Builder b) { return as<fe::StateReport17>(st(b)).rates; };
  using V = std::vector<std::uint32_t>;
  // Rates come out sorted, without zeros or duplicates. The count of 4 is only an upper bound: the
  // next case has two whole values and a stray byte, and gives just those two. A missing count
  // gives an empty list.
  EXPECT_EQ(r17(Builder(0xA3).u8(17).u8(4).le<std::uint32_t>(48000).le<std::uint32_t>(0).le<std::uint32_t>(96000)
                    .le<std::uint32_t>(48000)),
            (V{48000, 96000}));
  EXPECT_EQ(r17(Builder(0xA3).u8(17).u8(4).le<std::uint32_t>(96000).le<std::uint32_t>(8000).u8(1)), (V{8000, 96000}));
  EXPECT_EQ(r17(Builder(0xA3).u8(17)), V{});

  // Each entry is a mode, a number of values and then the values. A skipped entry's values must
  // still be stepped over, or the next entry would be read from the wrong place.
  auto r16 = as<fe::StateReport16>(st(Builder(0xA3).u8(16).u8(5)
                                          .u8(20).u8(1).le<std::uint16_t>(1)    // mode above 13: skipped
                                          .u8(1).u8(0)                          // no values: removed
                                          .u8(2).u8(2).le<std::uint16_t>(100).le<std::uint16_t>(65535)
                                          .u8(3).u8(3).le<std::uint16_t>(1)));  // does not fit: stop
  ASSERT_EQ(r16.entries.size(), 1u);
  EXPECT_EQ(r16.entries[0], (fe::StateReport16::Entry{2, {100, 65535}}));

  // Three bands are announced, but after the first only 15 of the 16 bytes of a second follow, so
  // just the complete one is kept.
  auto r14 = as<fe::StateReport14>(st(Builder(0xA3).u8(14).u8(3).le<std::uint64_t>(1).le<std::uint64_t>(2).fill(15)));
  ASSERT_EQ(r14.bands.size(), 1u);
  EXPECT_EQ(r14.bands[0], (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
}

TEST(StateFrame, JsonStates) {
  tamrix::types::RxState rx;
  rx.frequency = 7074000;
  const std::string text = write_link_rx_state(rx);
  auto ok = as<fe::RxState>(decode_state_message(Builder(0xA3).u8(9).text(" \t" + text + "\r\n")));
  EXPECT_EQ(ok.state, rx);
  std::string missing = text;
  // Nineteen is the length of the member with its comma. The key has no default, so the state is
  // refused.
  missing.replace(missing.find("\"nb_threshold\":0.0,"), 19, "");
  EXPECT_EQ(outcome(decode_state_message(Builder(0xA3).u8(9).text(missing))), "unknown 0xA3");
  EXPECT_EQ(outcome(decode_state_message(Builder(0xA3).u8(9).text(text + "x"))), "unknown 0xA3");
  tamrix::types::TxState tx;
  auto txs = as<fe::TxState>(decode_state_message(Builder(0xA3).u8(10).text(write_link_tx_state(tx))));
  EXPECT_EQ(txs.state, tx);
  // A receiver state sent under the transmitter's type fails in the strict reader.
  EXPECT_EQ(outcome(decode_state_message(Builder(0xA3).u8(10).text(text))), "unknown 0xA3");
}

TEST(MediaDispatch, KindsAndLogLines) {
  // The sink is opened at debug level so that the less severe lines are caught too.
  tamrix::log::CaptureSink logs("debug");
  MediaDecoders d;
  auto e = decode_media_frame(Frame{0x42, 1, 2}, d);
  EXPECT_EQ(outcome(e), "unknown 0x42");
  // Decoding hands the failure back as an event, and passing that event to log_undecodable is a
  // separate step for the caller.
  log_undecodable(e);
  EXPECT_TRUE(logs.contains("unknown frame tag 0x42"));

  auto empty = decode_media_frame(Frame{}, d);
  EXPECT_EQ(outcome(empty), "error frame too short: need 1 bytes, got 0");
  log_undecodable(empty);
  EXPECT_TRUE(logs.contains("frame decode: frame too short: need 1 bytes, got 0"));

  auto deflate = decode_media_frame(spectrum(1, 4096, deflate_raw(seq(5000))), d);
  log_undecodable(deflate);
  auto entries = logs.entries();
  ASSERT_FALSE(entries.empty());
  // Failed inflation of a spectrum gets a text of its own and is logged as a warning, with the
  // target checked below.
  EXPECT_EQ(entries.back().level, tamrix::log::Level::Warn);
  EXPECT_EQ(entries.back().target, "tamrix_proxy_client::session");
  EXPECT_TRUE(entries.back().message.starts_with("spectrum deflate error: InflateError {")) << entries.back().message;

  // 0x4000 is 16384, half of 32768. The kind byte decides which event carries the data: 0xA0 and
  // 0xA6 for audio, 0xA1 and 0xA5 for spectra.
  EXPECT_EQ(as<fe::Audio>(decode_media_frame(audio(0, 1, {0, 0x40}), d)).samples, std::vector<float>{0.5f});
  EXPECT_EQ(as<fe::AudioSecondary>(decode_media_frame(audio(0, 1, {0, 0xC0}, 0xA6), d)).samples, std::vector<float>{-0.5f});
  EXPECT_EQ(as<fe::Spectrum>(decode_media_frame(spectrum(0, 1, {5}), d)).frame.bins, std::vector<float>{5.0f});
  EXPECT_EQ(as<fe::SecondSpectrum>(decode_media_frame(spectrum(0, 1, {5}, 0xA5), d)).frame.bins, std::vector<float>{5.0f});
  EXPECT_EQ(as<fe::CompactSpectrum>(decode_media_frame(compact(1, 0, {6}), d)).frame.bins, std::vector<float>{6.0f});
  // Each stream has its own decoder state.
  decode_media_frame(audio(3, 1, {6, 0, 0}), d);
  EXPECT_EQ(d.main.adaptive_class(), 6);
  EXPECT_EQ(d.secondary.adaptive_class(), std::nullopt);
}

TEST(AudioFrame, AdaptiveEncoderFramesDecodeBackToTheTone) {
  // 600 Hz through class 2 (3 kHz) and back to 48 kHz: the tone survives, delayed by the two
  // filters, at about its level.
  tamrix::adaptive_pcm::AdaptivePcmEncoder enc(kMainAudioFrame, 2);
  AudioDecoderState st;
  std::vector<float> in, out;
  for (int block = 0; block < 10; ++block) {
    std::vector<float> b(960);
    // in grows only after the block is complete, so in.size() + i is the running sample number and
    // the phase continues across blocks.
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = 0.5f * std::sin(2.0f * 3.14159265f * 600.0f * float(in.size() + i) / 48000.0f);
    in.insert(in.end(), b.begin(), b.end());
    auto frame = enc.encode(b);
    auto r = decode_audio_frame(frame, st);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), 960u);
    out.insert(out.end(), r->begin(), r->end());
  }
  EXPECT_EQ(st.adaptive_class(), 2);
  double e_in = 0, e_out = 0;
  // Leaves out the start, where the filters are still filling. The remaining 7600 samples hold 95
  // whole periods of 80 samples, so the delay between input and output hardly affects the energy
  // ratio.
  for (std::size_t i = 2000; i < out.size(); ++i) {
    e_in += double(in[i]) * in[i];
    e_out += double(out[i]) * out[i];
  }
  EXPECT_NEAR(e_out / e_in, 1.0, 0.05);
}
