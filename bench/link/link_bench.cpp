// Each decoder of the link beside the bare library call on the same bytes, in one binary.
// Goals: the codecs add almost nothing (<= 1.2x the bare call); JSON of an RxState no slower
// than nlohmann-json's own dump and parse of the same object (<= 1.0x). Run pinned to one core
// (taskset -c 2) and compare CPU times.
#include <benchmark/benchmark.h>
#include <opus.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tamrix/adaptive_pcm/encoder.hpp"
#include "tamrix/adaptive_pcm/resampler.hpp"
#include "tamrix/proxy_protocol/link_json.hpp"
#include "tamrix/proxy_protocol/media.hpp"
#include "frames.hpp"  // the link tests' frame builders

namespace {

using namespace tamrix;
using namespace tamrix::proxy_protocol;
using Bytes = std::vector<std::uint8_t>;

template <class T>
void append_le(Bytes& b, T v) {
  // memcpy takes the bytes in host order, which is little-endian on a little-endian host. Callers
  // name T because it sets the field width: a plain int literal would not give eight or two bytes.
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  b.insert(b.end(), raw, raw + sizeof(T));
}

// A panadapter-like row: noise floor with a few carriers.
Bytes spectrum_bins() {
  Bytes bins(4096);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    // A linear congruential step modulo 2^32 gives the same noise on every run. The top three bits
    // are 0 to 7, so the floor lies between -110 and -103 dB.
    x = x * 1664525u + 1013904223u;
    int db = -110 + static_cast<int>(x >> 29);
    if (i % 512 < 3) db = -40;
    // The signed value is kept as its two's-complement byte: -40 is stored as 216, -110 as 146.
    bins[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(db));
  }
  return bins;
}

// Compressed once on first use and then shared, so the link row and the bare zlib row inflate the
// same bytes.
const Bytes& deflate_payload() {
  static const Bytes p = tamrix::proxy_protocol::test::deflate_raw(spectrum_bins());
  return p;
}

Bytes spectrum_frame() {
  // The header takes 18 bytes (4 + 8 + 4 + 2) ahead of the compressed row; its last field equals
  // the 4096 bins that spectrum_bins makes.
  Bytes f{0xA1, 1, 0, 0};
  append_le<std::uint64_t>(f, 14074000);
  append_le<std::uint32_t>(f, 192000);
  append_le<std::uint16_t>(f, 4096);
  f.insert(f.end(), deflate_payload().begin(), deflate_payload().end());
  return f;
}

void BM_SpectrumDeflate_Link(benchmark::State& state) {
  const Bytes frame = spectrum_frame();
  for (auto _ : state) {
    auto r = decode_spectrum_frame(frame);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SpectrumDeflate_Link);

void BM_SpectrumDeflate_BareZlib(benchmark::State& state) {
  const Bytes& payload = deflate_payload();
  std::vector<std::uint8_t> out(4097);
  for (auto _ : state) {
    z_stream s{};
    // Negative window bits select raw deflate, without zlib header or checksum, here with a 32 KiB
    // window. Setup and inflateEnd stay inside the loop, so each pass pays for a fresh inflater
    // and frees it again.
    inflateInit2(&s, -15);
    s.next_in = const_cast<Bytef*>(payload.data());
    s.avail_in = static_cast<uInt>(payload.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    benchmark::DoNotOptimize(inflate(&s, Z_FINISH));
    inflateEnd(&s);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SpectrumDeflate_BareZlib);

Bytes opus_packet() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  std::vector<float> pcm(960);
  Bytes packet(1500);
  int n = 0;
  for (int k = 0; k < 10; ++k) {  // a few frames in, so the packet is a steady-state one
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = 0.3f * std::sin(0.0573f * float(i + 960 * k)) + 0.1f * std::sin(0.31f * float(i + 960 * k));
    // Each call overwrites the packet before it, so only the last of the ten remains. At 32
    // kbit/s, 20 ms come to about 80 bytes, far below the 1500 of the buffer.
    n = opus_encode_float(enc, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
  }
  opus_encoder_destroy(enc);
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

void BM_Opus20ms_Link(benchmark::State& state) {
  const Bytes packet = opus_packet();
  // The last two header bytes are 960 in little-endian order (0xC0 + 3 * 256 = 192 + 768), the
  // sample count of the packet.
  Bytes frame{0xA0, 2, 0, 0, 0xC0, 0x03};
  frame.insert(frame.end(), packet.begin(), packet.end());
  AudioDecoderState st;
  for (auto _ : state) {
    auto r = decode_audio_frame(frame, st);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Opus20ms_Link);

void BM_Opus20ms_BareLibopus(benchmark::State& state) {
  const Bytes packet = opus_packet();
  int err = 0;
  // Created once outside the loop, as the link row keeps one AudioDecoderState, so neither row
  // sets up its state anew for each packet.
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  std::vector<float> out(960);
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_decode_float(dec, packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                                               960, 0));
    benchmark::ClobberMemory();
  }
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_Opus20ms_BareLibopus);

// 20 ms at class 4 (6 kHz): 120 samples in, 960 out.
Bytes adaptive_frame() {
  adaptive_pcm::AdaptivePcmEncoder enc(0xA0, 4);
  std::vector<float> block(960);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.4f * std::sin(0.0573f * float(i));
  auto f = enc.encode(block);
  return Bytes(f.begin(), f.end());
}

void BM_AdaptivePcm20ms_Link(benchmark::State& state) {
  const Bytes frame = adaptive_frame();
  AudioDecoderState st;
  for (auto _ : state) {
    auto r = decode_audio_frame(frame, st);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AdaptivePcm20ms_Link);

// The floor: the interpolator alone on the frame's samples, into a reused buffer.
void BM_AdaptivePcm20ms_BareInterpolator(benchmark::State& state) {
  const Bytes frame = adaptive_frame();
  std::vector<float> in(120);
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::int16_t v;
    // The samples start at byte 7, an odd offset, so memcpy stands in for a 16-bit pointer read,
    // which would be misaligned. 120 samples need a frame of at least 247 bytes.
    std::memcpy(&v, frame.data() + 7 + 2 * i, 2);
    // The factor is 1 / 32768: 16384 becomes 0.5 and -32768 becomes -1.0.
    in[i] = v * 3.0517578125e-5f;
  }
  adaptive_pcm::Interpolator interp(8);
  std::vector<float> out;
  out.reserve(960);
  for (auto _ : state) {
    // clear keeps the reserved capacity, so the 120 * 8 = 960 output samples fit without a new
    // allocation.
    out.clear();
    interp.process(in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AdaptivePcm20ms_BareInterpolator);

// All five RxState rows start from this object, so the link and nlohmann-json handle the same
// fields and values. A field not set here keeps its default.
types::RxState sample_rx() {
  types::RxState s;
  s.frequency = 7074000;
  s.mode = types::Mode::USB;
  s.filter_low = 100;
  s.filter_high = 2900;
  s.agc_mode = types::AgcMode::Medium;
  s.gain_db = 20.5;
  s.nr_mode = types::NrMode::Nr2;
  s.nr_reduction = 0.5;
  s.nr_strength = 0.7f;
  s.nr_release_ms = 120.0f;
  s.nr_threshold_db = -30.0f;
  s.nr_knee_db = 6.0f;
  s.nb_threshold = 3.3;
  s.agc_decay_ms = 250.0f;
  s.agc_target_db = -20.0f;
  s.agc_lookahead_ms = 5.0f;
  s.wfm_deemphasis = types::Deemphasis::Us75;
  s.squelch_level = 0.25;
  s.filter = types::FilterPreset::F3;
  s.cw_pitch = 600;
  s.superhet_strength = 0.1f;
  s.origin = types::ChangeOrigin{3, 9};
  return s;
}

// The same object as nlohmann-json holds it, keys in the same order.
nlohmann::ordered_json as_nlohmann(const std::string& text) { return nlohmann::ordered_json::parse(text); }

void BM_RxStateEncode_Link(benchmark::State& state) {
  const types::RxState rx = sample_rx();
  for (auto _ : state) benchmark::DoNotOptimize(write_link_rx_state(rx));
}
BENCHMARK(BM_RxStateEncode_Link);

void BM_RxStateEncode_NlohmannDump(benchmark::State& state) {
  // The tree is parsed from the link's own text before timing starts, so dump writes the same keys
  // in the same order and only the writing is measured.
  const auto j = as_nlohmann(write_link_rx_state(sample_rx()));
  for (auto _ : state) benchmark::DoNotOptimize(j.dump());
}
BENCHMARK(BM_RxStateEncode_NlohmannDump);

void BM_RxStateDecode_Link(benchmark::State& state) {
  const std::string text = write_link_rx_state(sample_rx());
  for (auto _ : state) benchmark::DoNotOptimize(read_link_rx_state(text));
}
BENCHMARK(BM_RxStateDecode_Link);

void BM_RxStateDecode_NlohmannParse(benchmark::State& state) {
  const std::string text = write_link_rx_state(sample_rx());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
}
BENCHMARK(BM_RxStateDecode_NlohmannParse);

void BM_RxStateDecode_NlohmannParseMap(benchmark::State& state) {
  const std::string text = write_link_rx_state(sample_rx());
  // nlohmann::json keeps object keys sorted in a std::map, where ordered_json keeps insertion
  // order, so this row shows the parse cost with the library's default container.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_RxStateDecode_NlohmannParseMap);

}  // namespace
