// Writes the seed corpora under seeds/<target>/: valid inputs of every parser made with this
// system's own writers and builders (and the noise-reduction test fixtures), a few damaged
// ones beside them. Run by `make fuzz-seeds`; the output is committed.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <zlib.h>

#include "tamrix/adaptive_pcm/encoder.hpp"
#include "tamrix/emu/emulated_radio.hpp"
#include "tamrix/gui/settings_records.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/frame.hpp"
#include "tamrix/proxy_protocol/broker.hpp"
#include "tamrix/proxy_protocol/link_json.hpp"
#include "tamrix/proxy_protocol/media.hpp"
#include "tamrix/types/band.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/keyer.hpp"
#include "tamrix/types/keymap.hpp"
#include "tamrix/types/radio_set.hpp"
#include "tamrix/types/remote_target.hpp"
#include "tamrix/types/spectral.hpp"
#include "tamrix/types/state.hpp"
#include "tamrix/viewmodel/settings.hpp"
#include "frames.hpp"  // the link tests' frame builders

using namespace tamrix;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Set at the top of main before any seed function runs, and read by `put`, which builds and
// removes folders below it. An empty path here would make `put` work relative to the current
// directory.
fs::path g_out;

void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_out / target;
  // Each folder is written afresh, so a seed that is no longer made does not linger.
  static std::set<std::string> cleared;
  // `insert(...).second` is true only the first time a target name appears in this run, so the
  // folder is emptied once, before its first seed, and later calls add to it. Without the set,
  // each call would delete the seeds written just before. A target that gets no `put` call keeps
  // its old folder.
  if (cleared.insert(target).second) fs::remove_all(dir);
  fs::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed when the statement ends. Binary
  // mode keeps 0x0A bytes as they are on platforms that translate line ends.
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
}
// Copies by size rather than up to a terminator, so a leading zero selector byte or a zero inside
// the text reaches the file.
void put(const std::string& target, const std::string& name, const std::string& text) {
  put(target, name, Bytes(text.begin(), text.end()));
}
// The left side is taken by value, so in a chain such as `a + b + c` the temporary is moved along
// and extended, while a named left operand is copied and stays unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}
// Reads to the end of the stream without interpreting the bytes. A file that cannot be opened
// yields an empty vector, not an exception.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- protocol 1 ----

// An EP2 frame carrying one command word, with a tone in every transmit slot when `tone`.
protocol::Frame ep2_frame(std::uint32_t seq, std::uint8_t address, std::uint32_t word, bool mox, double tone) {
  protocol::RadioParams p;
  p.mox = mox;
  protocol::Frame f;
  // The word goes out most significant byte first: 7074000 is 0x006BF0D0, so the four command
  // bytes are 00, 6B, F0, D0.
  protocol::build_command_frame(f, seq, p, address, static_cast<std::uint8_t>(word >> 24),
                                static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                                static_cast<std::uint8_t>(word));
  if (mox) {
    // Sets the low bit of the fourth byte in each subframe, so that both agree on transmit. The
    // `|=` leaves the other bits of that byte, which belong to the command address, alone.
    for (std::size_t off : protocol::kSubframeOffsets) f[off + 3] |= 1;
  }
  // `tone` is the amplitude and does not depend on `mox`: a frame can carry samples while not
  // keyed. Zero leaves the slots as the builder made them.
  if (tone > 0) {
    for (std::size_t sub = 0; sub < 2; ++sub)
      for (std::size_t s = 0; s < protocol::kEp2Slots; ++s) {
        // The slot number runs on across both subframes, so the tone has no phase jump in the
        // middle of a frame. It restarts at phase 0 in the next frame.
        const double ph = 0.3 * static_cast<double>(sub * protocol::kEp2Slots + s);
        // Slots are 8 bytes each and begin 8 bytes into the subframe, so slot 2 starts at byte 24
        // of it.
        protocol::encode_ep2_slot(f.data() + protocol::kSubframeOffsets[sub] + 8 + 8 * s,
                                  protocol::Iq(tone * std::cos(ph), tone * std::sin(ph)), false);
      }
  }
  return f;
}

void ep6_seeds() {
  for (std::uint8_t n : {1, 2, 4, 7}) {
    // A new radio for each receiver count, so no settings or sequence numbers carry over from the
    // previous seed.
    emu::EmulatedRadio radio(protocol::SocketAddr::v4(127, 0, 0, 1, 40000), {}, {0.1, 48000});
    // The receiver count has to reach the radio before the first frame is built, because it
    // decides how the frame is laid out. Applying one of the two subframes is enough.
    const auto setup = ep2_frame(0, 0x00, protocol::receiver_count_bits(n), false, 0);
    radio.apply_ep2_subframe(setup.data() + protocol::kSubframeOffsets[0], nullptr);
    // Receiver count in the low bits, every receiver registered.
    Bytes in{static_cast<std::uint8_t>(0xF0 | n)};
    for (int k = 0; k < 3; ++k) {
      protocol::Frame f;
      radio.build_ep6_frame(f, nullptr);
      in = in + Bytes(f.begin(), f.end());
    }
    put("ep6_receive", "frames-" + std::to_string(n) + "rx", in);
  }
  emu::EmulatedRadio radio(protocol::SocketAddr::v4(127, 0, 0, 1, 40000), {}, {});
  protocol::Frame f;
  radio.build_ep6_frame(f, nullptr);
  Bytes gap{0x31};
  gap = gap + Bytes(f.begin(), f.end());
  // Only the four sequence bytes are rewritten, after the first copy went into `gap`. The two
  // frames are therefore equal except for their numbers, and the jump is the one thing a reader
  // can react to.
  protocol::write_be32(f.data() + 4, 40);  // a jump in the sequence
  gap = gap + Bytes(f.begin(), f.end());
  put("ep6_receive", "sequence-gap-foreign", gap);
  const auto reply = emu::build_discovery_reply({});
  put("ep6_receive", "discovery-while-streaming", Bytes{0x11} + bytes_of(reply));
}

void discovery_seeds() {
  emu::EmulatorIdentity id;
  for (auto board : {protocol::HpsdrBoard::HermesLite, protocol::HpsdrBoard::Angelia, protocol::HpsdrBoard::OrionMkII,
                     protocol::HpsdrBoard::unknown(200)}) {
    id.board = board;
    // The label becomes part of the file name. Boards of unknown kind are named by their code, as
    // in `board-200`, so two of them would not overwrite each other.
    const auto label = board.kind == protocol::HpsdrBoard::Kind::Unknown ? "board-" + std::to_string(board.code) : board.label();
    put("discovery_reply", "protocol1-" + label, bytes_of(emu::build_discovery_reply(id)));
  }
  auto streaming = emu::build_discovery_reply({});
  streaming[2] = 0x03;
  put("discovery_reply", "protocol1-streaming", bytes_of(streaming));
  // Cut from the reply changed above, so it differs from the streaming seed in length alone.
  put("discovery_reply", "protocol1-short", Bytes(streaming.begin(), streaming.begin() + 20));
  Bytes p2(60, 0);
  p2[4] = 0x02;
  // Six different values, 0x10 to 0x15, so that a swapped or shifted byte would show in what is
  // decoded.
  for (int i = 0; i < 6; ++i) p2[5 + i] = static_cast<std::uint8_t>(0x10 + i);
  p2[11] = 5;
  p2[13] = 21;
  p2[20] = 2;
  put("discovery_reply", "protocol2", p2);
}

void emulator_seeds() {
  // Client byte: client in bit 0, time step in the rest (20 ms units).
  auto piece = [](std::uint8_t client, std::uint8_t step, const protocol::Frame& f) {
    // The shift binds tighter than `|`: client 1 with step 3 gives 1 | 6 = 7, which means 60 ms.
    // Steps up to 127 fit in the byte.
    return Bytes{static_cast<std::uint8_t>(client | step << 1)} + Bytes(f.begin(), f.end());
  };
  for (std::uint8_t mode : {1, 2}) {  // Loop, Live
    Bytes in{mode};
    in = in + piece(0, 1, ep2_frame(0, 0x02, 7074000, false, 0));
    // Each client numbers its own frames from 0. Client 0 sends frames 1 to 5 keyed and frame 6
    // unkeyed, and client 1 then does the same with fewer frames, so a transmission has both a
    // start and an end.
    for (std::uint32_t s = 1; s < 6; ++s) in = in + piece(0, 1, ep2_frame(s, 0x00, 0, true, 0.5));
    in = in + piece(0, 5, ep2_frame(6, 0x00, 0, false, 0));
    in = in + piece(1, 3, ep2_frame(0, 0x02, 7074000, false, 0));
    for (std::uint32_t s = 1; s < 4; ++s) in = in + piece(1, 1, ep2_frame(s, 0x00, 0, true, 0.25));
    in = in + piece(1, 1, ep2_frame(4, 0x00, 0, false, 0));
    put("emu_datagram", mode == 1 ? "two-clients-loop" : "two-clients-live", in);
  }
  // Every step below is 0, so no time passes between these frames.
  Bytes settings{0};
  settings = settings + piece(0, 0, ep2_frame(0, 0x00, 0x02000018, false, 0));  // 192 kHz, four receivers
  settings = settings + piece(0, 0, ep2_frame(1, 0x04, 3573000, false, 0));
  settings = settings + piece(0, 0, ep2_frame(2, 0x12, 0xFF080000, false, 0));
  put("emu_datagram", "rate-receivers-drive", settings);

  auto datagram = [](const Bytes& d) {
    // Length prefix, high byte first: a datagram of 1032 bytes gets 04 08. Two bytes limit a
    // datagram to 65535.
    return Bytes{static_cast<std::uint8_t>(d.size() >> 8), static_cast<std::uint8_t>(d.size())} + d;
  };
  auto frame_bytes = [](const protocol::Frame& f) { return Bytes(f.begin(), f.end()); };
  Bytes session = datagram(protocol::build_discovery_probe()) + datagram(bytes_of(protocol::build_start_datagram()));
  // `s > 0` leaves the first frame unkeyed and keys the other three, yet all four carry the tone.
  for (std::uint32_t s = 0; s < 4; ++s) session = session + datagram(frame_bytes(ep2_frame(s, 0x00, 0, s > 0, 0.5)));
  session = session + datagram(bytes_of(protocol::build_stop_datagram()));
  put("emu_service", "discovery-start-mox-stop", session);
  put("emu_service", "data-before-start", datagram(frame_bytes(ep2_frame(0, 0x00, 0, false, 0))));
  put("emu_service", "start-twice", datagram(bytes_of(protocol::build_start_datagram())) +
                                        datagram(bytes_of(protocol::build_start_datagram())));
}

// ---- JSON records ----

template <class T>
std::string pretty(const T& v) {
  return json::to_json(v);
}

// The fold over the comma operator makes one default-constructed command for each alternative of
// the variant, in index order. A new command type gets its seed without a change here, as long as
// it can be default-constructed.
template <std::size_t... I>
void command_seeds(std::index_sequence<I...>) {
  auto one = [](auto alternative) {
    const types::RadioCommand c(alternative);
    auto text = types::radio_command_to_json(c);
    // A command that cannot be turned into text is skipped and leaves no seed.
    if (text) put("radio_command", std::string(c.name()), text.value());
  };
  (one(std::variant_alternative_t<I, types::RadioCommandBase::Base>{}), ...);
}

// Used both inside the settings root and as a record of its own. It holds one serial and one
// network radio, then one default entry of each other kind, so every list is non-empty.
types::RadioSet sample_radio_set() {
  types::RadioSet set;
  types::TraditionalConfig serial;
  serial.id = "ft991";
  serial.name = "FT-991A";
  serial.port = "/dev/ttyUSB0";
  serial.radio = "ft991a";
  serial.baud = 38400;
  serial.cw_key_line = "dtr";
  serial.rx_only_bands = {{1800000, 2000000}};
  set.traditional.push_back(serial);
  types::TraditionalConfig net;
  net.id = "ic705";
  net.host = "192.168.1.40";
  net.control_port = 50001;
  net.username = "op";
  net.password = Secret("secret-pass");
  set.traditional.push_back(net);
  set.rtl.emplace_back();
  set.flex1500.emplace_back();
  set.composite.emplace_back();
  return set;
}

void record_seeds() {
  command_seeds(std::make_index_sequence<std::variant_size_v<types::RadioCommandBase::Base>>{});
  // Both closing braces are missing, so the text ends inside the inner object.
  put("radio_command", "damaged", std::string("{\"SetRxFrequency\": {\"rx\": 0, \"hz\": 7074000"));

  const auto settings = viewmodel::Settings::default_settings();
  put("settings_record", "defaults", pretty(settings));
  put("settings_record", "empty", std::string("{}"));
  types::BandMemory mem;
  mem.vfo_a_freq = 14074000;
  mem.vfo_b_freq = 14076000;
  mem.mode = types::Mode::USB;
  put("settings_record", "older-band-memories",
      "{\"band_memories\": {\"3\": " + json::to_json(mem, json::Writer::Style::Compact) +
          "}, \"current_band_index\": 3}");

  // `active_key` and `active_profile_name` repeat keys that are inserted into `radios` and
  // `profiles`, so both selections resolve to an entry.
  gui::PersistedRoot root;
  root.active_key = "HermesLite 02:aa:bb:cc:dd:ee";
  root.radios["HermesLite 02:aa:bb:cc:dd:ee"] = gui::ProfileSettings::default_settings();
  root.profiles["contest"] = gui::ProfileSettings::default_settings();
  root.active_profile_name = "contest";
  root.global.hub_token = Secret("token-123");
  root.global.local_radios = sample_radio_set();
  put("settings_root", "radio-and-profile", gui::serialize(root));
  put("settings_root", "defaults", gui::serialize(gui::PersistedRoot::default_root()));
  put("settings_file", "radio-and-profile", gui::serialize(root));
  put("settings_file", "empty-object", std::string("{}"));
  // A complete document followed by one brace too many: a reader that stops after the first value
  // would not notice it.
  put("settings_file", "trailing-text", gui::serialize(gui::PersistedRoot::default_root()) + "\n}");
  put("settings_file", "not-utf8", std::string("{\"global\": {\"custom_ip\": \"\xff\xfe\"}}"));

  auto rec = [](std::uint8_t selector, const std::string& name, const std::string& text) {
    // The selector becomes the first byte through `std::string(1, c)`, which also works for 0.
    // Each number from 0 to 11 goes with one record type, so the numbers here must stay in step
    // with the reader's.
    put("json_records", name, std::string(1, static_cast<char>(selector)) + text);
  };
  rec(0, "rx-state", pretty(types::RxState{}));
  rec(1, "tx-state", pretty(types::TxState{}));
  rec(2, "keyer-config", pretty(types::KeyerConfig{}));
  rec(3, "cw-reader-config", pretty(types::CwReaderConfig{}));
  rec(4, "spectral-compressor", pretty(types::SpectralCompressorSettings{}));
  rec(5, "dsp-profile", pretty(types::DspProfile(types::dsp_profile::LiteF32{})));
  types::remote_target::Hub hub;
  hub.hub_url = "https://hub.example";
  hub.proxy_id = "p1";
  hub.token = Secret("t");
  rec(6, "remote-target-hub", pretty(types::RemoteTarget(hub)));
  rec(7, "band-table", pretty(types::BandTable::default_table()));
  rec(8, "band-memories", pretty(types::BandMemoryMap{{"20m", mem}, {"40m", types::BandMemory{}}}));
  rec(9, "keymap", pretty(types::Keymap::default_keymap()));
  rec(10, "radio-set", pretty(sample_radio_set()));
  rec(11, "older-band-memories", "{\"3\": " + json::to_json(mem) + "}");
}

// ---- audio and noise-reduction files ----

Bytes wav(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const Bytes& data) {
  Bytes b;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  tag("RIFF");
  // The RIFF size leaves out the first 8 bytes of the file. The header is 44 bytes, hence 36 plus
  // the data: 128 data bytes give 164. No pad byte is added, so `data` should have an even length,
  // as all callers' data has.
  u32(static_cast<std::uint32_t>(36 + data.size()));
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  // Bytes per second, then bytes per sample frame: 44100 Hz, 2 channels and 16 bits give 176400
  // and 4.
  u32(rate * channels * bits / 8);
  u16(static_cast<std::uint16_t>(channels * bits / 8));
  u16(bits);
  tag("data");
  u32(static_cast<std::uint32_t>(data.size()));
  return b + data;
}

void file_seeds() {
  Bytes pcm16, pcm24, f32, u8;
  // One 64-sample sine with a peak of 0.6 in four encodings, so the files differ in format and not
  // in sound. The stereo seed reuses the mono bytes, which then read as 32 pairs.
  for (int i = 0; i < 64; ++i) {
    const double v = 0.6 * std::sin(0.2 * i);
    const auto s16 = static_cast<std::int16_t>(v * 32767);
    pcm16.push_back(static_cast<std::uint8_t>(s16));
    pcm16.push_back(static_cast<std::uint8_t>(s16 >> 8));
    const auto s24 = static_cast<std::int32_t>(v * 8388607);
    for (int k = 0; k < 3; ++k) pcm24.push_back(static_cast<std::uint8_t>(s24 >> (8 * k)));
    float fv = static_cast<float>(v);
    std::uint32_t bits;
    // Takes the bit pattern of the float. The shifts below then write it low byte first whatever
    // the host's byte order.
    std::memcpy(&bits, &fv, 4);
    for (int k = 0; k < 4; ++k) f32.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    // 8-bit WAV samples are unsigned around 128. With a peak of 0.6 the values stay between 51 and
    // 204, so the conversion never sees a negative number.
    u8.push_back(static_cast<std::uint8_t>(128 + v * 127));
  }
  put("wav_loader", "pcm16-mono", wav(1, 1, 48000, 16, pcm16));
  put("wav_loader", "pcm16-stereo", wav(1, 2, 44100, 16, pcm16));
  put("wav_loader", "pcm24-mono", wav(1, 1, 48000, 24, pcm24));
  put("wav_loader", "float-mono", wav(3, 1, 8000, 32, f32));
  put("wav_loader", "pcm8-mono", wav(1, 1, 11025, 8, u8));
  put("wav_loader", "text", std::string("this is not a sound file\n"));

  const fs::path dsp_data = fs::path(TAMRIX_SOURCE_DIR) / "tamrix-dsp/tests/data";
  const Bytes table = read_file(dsp_data / "rnn_test_table.bin");
  put("rnn_table", "test-table", table);
  put("rnn_table", "cut-inside-a-layer", Bytes(table.begin(), table.begin() + 5000));
  const Bytes archive = read_file(dsp_data / "dfn3_synthetic.tar.gz");
  put("dfn3_archive", "synthetic", archive);
  put("dfn3_archive", "bad-coefs", read_file(dsp_data / "dfn3_bad_coefs.tar.gz"));
  put("dfn3_archive", "truncated", Bytes(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(archive.size() / 2)));

  const std::string config =
      "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\nnorm_tau = 1\n"
      "min_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\n\n[deepfilternet]\nconv_lookahead = 2\n";
  put("dfn3_config", "model", config);
  put("dfn3_config", "small", std::string("[df]\nsr=16000\nfft_size=64\nhop_size=32\nnb_erb=4\nnb_df=8\nnorm_tau=0.5\n"
                                          "min_nb_erb_freqs=1\ndf_order=2\ndf_lookahead=0\n[deepfilternet]\nconv_lookahead=1\n"));
  put("dfn3_config", "missing-key", std::string("[df]\nsr = 48000\n"));
}

// ---- remote link and broker ----

template <class T>
void append_le(Bytes& b, T v) {
  // Copies the value as it lies in memory, which is little-endian on a little-endian host. The
  // width is that of `T`, so callers name the type for plain integers: 14074000 would otherwise be
  // written as a 4-byte `int` instead of 8 bytes.
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  b.insert(b.end(), raw, raw + sizeof(T));
}

void link_seeds() {
  // Media frames: the selector byte 6 keeps each frame whole (pieces of 70000 bytes).
  auto media = [](const std::string& name, const Bytes& frame) { put("link_media_frame", name, Bytes{6} + frame); };
  // Bytes 4 and 5 hold the sample count, low byte first. Three samples follow: -32768, 32767 and
  // 0, the two extremes and silence.
  Bytes pcm{0xA0, 0, 1, 0, 3, 0, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00};
  media("audio-pcm16", pcm);
  media("audio-ulaw", Bytes{0xA6, 1, 0, 0, 4, 0, 0xFF, 0x80, 0x00, 0x7F});
  media("audio-opus-silence", Bytes{0xA0, 2, 0, 0, 0xC0, 0x03, 0xF8});
  media("audio-opus-garbage", Bytes{0xA0, 2, 0, 0, 0xC0, 0x03, 0xFC, 0xFF, 0xFE});
  for (std::uint8_t cls : {0, 4, 6}) {
    // A new encoder for each class, so no frame depends on one encoded before it.
    adaptive_pcm::AdaptivePcmEncoder enc(0xA0, cls);
    std::vector<float> block(960);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(0.05f * float(i));
    auto f = enc.encode(block);
    media("audio-adaptive-class" + std::to_string(cls), Bytes(f.begin(), f.end()));
  }
  Bytes bins(1024);
  // Values run from 0xB0 to 0xD7 and repeat every 40 bins: B0, BD, CA, D7, BC and so on. The
  // repetition gives the deflated variants something to compress.
  for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<std::uint8_t>(0xB0 + (i * 13) % 40);
  auto spectrum = [&](std::uint8_t kind, std::uint8_t codec, const Bytes& payload) {
    // The header is 18 bytes: 4 single bytes, then 8, 4 and 2. The 1024 at its end counts bins,
    // not payload bytes, so it stays the same when the payload is deflated.
    Bytes f{kind, codec, 0, 0};
    append_le<std::uint64_t>(f, 14074000);
    append_le<std::uint32_t>(f, 192000);
    append_le<std::uint16_t>(f, 1024);
    return f + payload;
  };
  media("spectrum-raw", spectrum(0xA1, 0, bins));
  media("spectrum-deflate", spectrum(0xA1, 1, tamrix::proxy_protocol::test::deflate_raw(bins)));
  media("second-spectrum-deflate", spectrum(0xA5, 1, tamrix::proxy_protocol::test::deflate_raw(bins)));
  Bytes compact{0xA4};
  append_le<std::uint32_t>(compact, 48000);
  append_le<std::uint16_t>(compact, 1024);
  compact.push_back(1);
  media("compact-spectrum", compact + tamrix::proxy_protocol::test::deflate_raw(bins));
  Bytes rx_meter{0xA2, 0};
  for (double v : {-73.5, 0.5, 12.0}) append_le(rx_meter, v);
  media("telemetry-rx", rx_meter);
  Bytes tx_meters{0xA2, 1};
  for (int i = 0; i < 7; ++i) append_le(tx_meters, double(i));
  media("telemetry-tx", tx_meters);
  media("state-ptt", Bytes{0xA3, 0, 1});
  media("state-mode", Bytes{0xA3, 5, 0, 1});
  Bytes vfo{0xA3, 11, 0x2D};
  append_le<std::uint64_t>(vfo, 7074000);
  append_le<std::uint64_t>(vfo, 7076000);
  // Negative values go out in two's complement: -30 becomes E2 FF FF FF.
  append_le<std::int32_t>(vfo, -30);
  append_le<std::int32_t>(vfo, 40);
  media("state-vfo", vfo);
  media("state-caps", Bytes{0xA3, 13, 0xFF, 0x3F, 0x81, 1, 2, 0x0F});
  media("state-report16", Bytes{0xA3, 16, 2, 1, 2, 0x10, 0x00, 0x20, 0x00, 20, 1, 5, 0});
  Bytes r17{0xA3, 17, 3};
  for (std::uint32_t v : {48000u, 0u, 96000u}) append_le(r17, v);
  media("state-report17", r17);
  types::RxState rx;
  rx.frequency = 7074000;
  rx.filter = types::FilterPreset::F3;
  const std::string rx_text = proxy_protocol::write_link_rx_state(rx);
  media("state-rx-json", Bytes{0xA3, 9} + Bytes(rx_text.begin(), rx_text.end()));
  types::TxState tx;
  tx.origin = types::ChangeOrigin{1, 2};
  const std::string tx_text = proxy_protocol::write_link_tx_state(tx);
  media("state-tx-json", Bytes{0xA3, 10} + Bytes(tx_text.begin(), tx_text.end()));
  // Several frames of 8 bytes in one input, one after another through the same decoders.
  const Bytes eight{0xA0, 0, 0, 0, 1, 0, 0x00, 0x40};
  // Selector 0 cuts the input every 8 bytes, so each frame must be exactly that long. The state
  // frame is filled up with zeros for this reason; a shorter one would shift all frames after it.
  put("link_media_frame", "sequence-of-8", Bytes{0} + eight + Bytes{0xA3, 0, 1, 0, 0, 0, 0, 0} + eight + eight);

  put("link_control_line", "pong", std::string("pong:1500"));
  // The number is 2^64 - 1, the largest a 64-bit unsigned integer holds, here with an explicit
  // plus sign.
  put("link_control_line", "pong-plus", std::string("pong:+18446744073709551615"));
  put("link_control_line", "other", std::string("status: ok \xE2\x82\xAC"));

  // The zero selector is built with a count because a `"\0"` literal would convert to an empty
  // string. The non-zero selectors below can be plain literals.
  put("link_state_json", "rx", std::string(1, '\0') + rx_text);
  put("link_state_json", "tx", "\x01" + tx_text);
  // An array instead of an object: the values are matched to fields by position, so their order
  // matters.
  put("link_state_json", "rx-positional", std::string(1, '\0') + R"([1,"USB",0,0,"Fast",0,"Off",0,0,0,0,0,false,false,0,0,0])");

  using namespace proxy_protocol;
  put("broker_signalling", "session-ready",
      ServerToClient{server_msg::SessionReady{"s1", {IceServer{{"stun:a:3478", "turn:b:3478?transport=udp"}, "u", "p"}}}}
          .to_json());
  // Written by hand to put the tag `t` after the fields it governs. In the raw string `\r\n` are
  // JSON escapes, not line-end bytes.
  put("broker_signalling", "answer-tag-last", std::string(R"({"session_id":"s1","sdp":"v=0\r\n","t":"answer"})"));
  put("broker_signalling", "error", ServerToClient{server_msg::Error{"busy"}}.to_json());
  put("broker_signalling", "ping-positional", std::string(R"(["ping",18446744073709551615])"));

  put("broker_records", "proxy-list",
      std::string(1, '\0') + std::string(R"([{"proxy_id":"p1","name":"Shack","role":"owner","public_role":null,"via_public":true,)"
                           R"("online":true,"radios":[{"addr":"10.0.0.5","hw_type":"hermes","mac":"00:1c:c0:a2:13:dd"}]}])"));
  put("broker_records", "sdp", "\x01" + SdpMessage{"answer", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"}.to_json());
  put("broker_records", "login", std::string("\x02{\"token\":\"abc\",\"email_verified\":true,\"status\":\"pending\"}"));
}

}  // namespace

int main(int argc, char** argv) {
  // Only the output moves with the argument; the audio fixtures are still read from the source
  // tree. Target folders that already exist below the given path are emptied before they are
  // written.
  g_out = argc > 1 ? fs::path(argv[1]) : fs::path(TAMRIX_SOURCE_DIR) / "fuzz/seeds";
  ep6_seeds();
  discovery_seeds();
  emulator_seeds();
  record_seeds();
  file_seeds();
  link_seeds();
  std::printf("seeds written to %s\n", g_out.c_str());
}
