/*
 * Pins the JSON forms of the receiver, transmitter, keyer, CW reader and spectral compressor
 * records, along with the squelch and preset helpers. Samples from the fixtures are written,
 * sometimes edited as text, and read back through read_ok or read_error. The records differ in how
 * they treat absent keys: keyer settings fall back to defaults, while the state, CW reader and
 * compressor records refuse a missing required key. Many expected errors include the exact column,
 * so changing an input text means working out its column again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "samples.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/types/keyer.hpp"
#include "tamrix/types/spectral.hpp"
#include "tamrix/types/state.hpp"
#include "test_util.hpp"

using namespace tamrix::types;
using tamrix::types::fixtures::read_error;
using tamrix::types::fixtures::read_ok;
namespace json = tamrix::json;

// The two optionals are written differently: an unset origin has no key at all, while an unset
// filter is written as null. Both must read back as unset for the comparisons to hold.
TEST(StateRecords, RoundTripWithAndWithoutOrigin) {
  RxState rx = fixtures::sample_rx();
  std::string text = json::to_json(rx, json::Writer::Style::Compact);
  EXPECT_EQ(text.find("origin"), std::string::npos);
  EXPECT_NE(text.find(R"("filter":"F3")"), std::string::npos);
  // Widened to double, 0.7f would print as 0.699999988..., so this shows that the shortest float
  // form is used.
  EXPECT_NE(text.find(R"("nr_strength":0.7,)"), std::string::npos) << text;  // the f32 form
  EXPECT_EQ(read_ok<RxState>(text), rx);

  rx.filter.reset();
  rx.origin = ChangeOrigin{7, 42};
  text = json::to_json(rx, json::Writer::Style::Compact);
  EXPECT_NE(text.find(R"("filter":null)"), std::string::npos);
  // Origin is the last key, so its closing brace is followed directly by that of the record.
  EXPECT_TRUE(text.ends_with(R"("origin":{"emitter":7,"seq":42}})")) << text;
  EXPECT_EQ(read_ok<RxState>(text), rx);
  EXPECT_EQ(read_ok<RxState>(json::to_json(rx)), rx);  // pretty form too

  TxState tx = fixtures::sample_tx();
  // The sample's drive is 128 out of 255, and 128 / 255 * 100 is about 50.196.
  EXPECT_NEAR(tx.drive_percent(), 50.2, 0.01);
  EXPECT_EQ(read_ok<TxState>(json::to_json(tx)), tx);
  tx.origin = ChangeOrigin{1, 2};
  tx.original_mode = Mode::CWU;
  EXPECT_EQ(read_ok<TxState>(json::to_json(tx, json::Writer::Style::Compact)), tx);
}

TEST(StateRecords, MissingKeysAndArrayForm) {
  // Optional fields may be absent; every other key is required.
  std::string text = json::to_json(fixtures::sample_rx(), json::Writer::Style::Compact);
  std::string no_filter = text;
  // The count is the exact length of the erased text, comma included: 14 characters here and 13
  // for the mode below. The leading quote keeps the search for "mode" from matching inside
  // "agc_mode".
  no_filter.erase(no_filter.find(R"("filter":"F3",)"), 14);
  EXPECT_EQ(read_ok<RxState>(no_filter).filter, std::nullopt);
  std::string no_mode = text;
  no_mode.erase(no_mode.find(R"("mode":"USB",)"), 13);
  // The first 22 characters are enough; the column after them depends on the length of the whole
  // record.
  EXPECT_EQ(read_error<RxState>(no_mode).substr(0, 22), "missing field `mode` a");

  // In array form these records need every element, unlike KeyerConfig. The counts in the
  // messages, 28 and 38 below, change whenever a field is added or removed.
  EXPECT_EQ(read_error<ChangeOrigin>("[1]"), "invalid length 1, expected struct ChangeOrigin with 2 elements at line 1 column 3");
  EXPECT_EQ(read_ok<ChangeOrigin>("[1, 2]"), (ChangeOrigin{1, 2}));
  EXPECT_EQ(read_error<RxState>("[1]"), "invalid length 1, expected struct RxState with 28 elements at line 1 column 3");
  EXPECT_EQ(read_error<TxState>("[]"), "invalid length 0, expected struct TxState with 38 elements at line 1 column 2");
  EXPECT_EQ(read_error<RxState>(R"({"frequency": 7000000.0})"),
            "invalid type: floating point `7000000.0`, expected u64 at line 1 column 23");
  EXPECT_EQ(read_error<TxState>(R"({"frequency": 1, "drive": 256})"),
            "invalid value: integer `256`, expected u8 at line 1 column 29");
  // Column 28 is the closing quote of the second key, so the repeat is refused before its value is
  // read.
  EXPECT_EQ(read_error<RxState>(R"({"frequency": 1, "frequency": 2})"), "duplicate field `frequency` at line 1 column 28");
}

namespace {

// The keys of a written record, in the order written.
std::vector<std::string> keys_of(const std::string& text) {
  // Lists only the top-level keys, not those of nested records. A parse failure throws, so it
  // fails the test with its reason instead of looking like a record without keys.
  auto node = json::parse(text);
  if (!node) throw std::runtime_error(node.error().to_string());
  std::vector<std::string> keys;
  for (const auto& k : node->keys) keys.push_back(k.name);
  return keys;
}

}  // namespace

// The order matters beyond looks, because the array form assigns values by position. Moving a
// field would silently change what an existing array means.
TEST(StateRecords, KeysAreTheFieldNamesInDeclaredOrder) {
  TxState tx = fixtures::sample_tx();
  // An unset origin is not written, so it must be set for its key to show up in the list.
  tx.origin = ChangeOrigin{1, 2};
  const std::vector<std::string> tx_keys = {
      "frequency", "mode", "drive", "mic_gain_db", "mic_auto_gain", "tx_audio_gain_db", "ptt", "vox_enabled",
      "vox_threshold", "vox_delay_ms", "eq_enabled", "eq_low_db", "eq_mid_db", "eq_high_db", "leveler_enabled",
      "leveler_target_db", "leveler_max_gain_db", "compressor_enabled", "compressor_threshold_db",
      "compressor_ratio", "cessb_enabled", "filter_low", "filter_high", "tune_enabled", "tune_power",
      "original_mode", "original_drive", "swr_protect_enabled", "swr_protect_threshold", "swr_protect_dwell_ms",
      "cw_rise_time_ms", "alc_enabled", "alc_max_level_db", "monitor_enabled", "monitor_volume_pct",
      "compressor_mode", "spectral_compressor", "origin"};
  EXPECT_EQ(keys_of(json::to_json(tx)), tx_keys);
  const std::string text = json::to_json(tx, json::Writer::Style::Compact);
  // An unset original_mode keeps its key with a null value, which is why the list above holds it
  // although the sample leaves it unset.
  EXPECT_NE(text.find(R"("original_mode":null,"original_drive":200,)"), std::string::npos) << text;

  const std::vector<std::string> keyer_keys = {
      "mode", "speed_wpm", "weight", "sidetone_freq", "sidetone_volume", "sidetone_delay_ms", "hang_time_ms",
      "keys_reversed", "auto_spacing", "serial_port", "dit_pin", "dash_pin", "dit_key", "dash_key", "midi_device",
      "midi_dit", "midi_dah", "iambic_b_timing_percent", "paddle_memory", "farnsworth_wpm",
      "keying_compensation_ms", "dynamic_ratio", "dynamic_ratio_low_wpm", "dynamic_ratio_high_wpm", "macros",
      "my_call"};
  EXPECT_EQ(keys_of(json::to_json(KeyerConfig{})), keyer_keys);
  EXPECT_EQ(keys_of(json::to_json(SpectralCompressorSettings{})),
            (std::vector<std::string>{"anchors", "anchor_count", "pre_gain_db", "post_gain_db", "eq_enabled", "preset"}));
}

// A percentage above 100 is clamped, so 150 gives level 1.0. Zero also switches the squelch off,
// and a positive value switches it on.
TEST(StateRecords, SquelchPercent) {
  RxState s;
  apply_squelch_percent(s, 150);
  EXPECT_EQ(s.squelch_level, 1.0);
  EXPECT_TRUE(s.squelch_enabled);
  apply_squelch_percent(s, 0);
  EXPECT_EQ(s.squelch_level, 0.0);
  EXPECT_FALSE(s.squelch_enabled);
}

TEST(KeyerConfigJson, DefaultsAndStrictValues) {
  const KeyerConfig d = KeyerConfig::default_config();
  EXPECT_EQ(read_ok<KeyerConfig>("{}"), d);
  KeyerConfig k25 = read_ok<KeyerConfig>(R"({"speed_wpm": 25, "their_call": "XX"})");
  EXPECT_EQ(k25.speed_wpm, 25);
  EXPECT_EQ(k25.their_call, "");
  // Putting the speed back and comparing the whole record proves that every other field took its
  // default.
  k25.speed_wpm = d.speed_wpm;
  EXPECT_EQ(k25, d);
  EXPECT_EQ(read_ok<KeyerConfig>(R"({"dit_key": null})").dit_key, std::nullopt);
  // A short array is allowed here: it sets mode, speed and weight, and the rest, macros included,
  // stay at the defaults.
  KeyerConfig arr = read_ok<KeyerConfig>(R"(["Bug", 30, 60])");
  EXPECT_EQ(arr.mode, KeyerMode::Bug);
  EXPECT_EQ(arr.weight, 60);
  EXPECT_EQ(arr.macros, d.macros);

  struct Case {
    const char* json;
    const char* error;
  };
  // These messages are compared whole, column included. The macro list must hold exactly eight
  // texts: seven give a length error and a ninth gives "trailing characters". A character field
  // takes a single character, and a midi binding has no defaults for its own keys even though the
  // keyer record does.
  const Case cases[] = {
      {R"({"dit_key": "zz"})", "invalid value: string \"zz\", expected a character at line 1 column 16"},
      {R"({"paddle_memory": "Off"})",
       "unknown variant `Off`, expected `Latched` or `ReleaseSampled` at line 1 column 23"},
      {R"({"macros": ["a", "b", "c", "d", "e", "f", "g"]})",
       "invalid length 7, expected an array of length 8 at line 1 column 46"},
      {R"({"macros": ["a", "b", "c", "d", "e", "f", "g", "h", "i"]})", "trailing characters at line 1 column 55"},
      {R"({"speed_wpm": 1, "speed_wpm": 2})", "duplicate field `speed_wpm` at line 1 column 28"},
      {R"({"midi_dit": {"kind": "NoteOn", "number": 60}})", "missing field `channel` at line 1 column 45"},
      {R"({"weight": -1})", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {R"(3)", "invalid type: integer `3`, expected struct KeyerConfig at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<KeyerConfig>(c.json), c.error) << c.json;
}

TEST(KeyerConfigJson, WritesTwentySixKeysAndReadsBack) {
  KeyerConfig k;
  k.their_call = "DL1ABC";
  k.midi_dit = MidiBinding{2, MidiMessageKind::ControlChange, 64};
  // A character outside ASCII takes two bytes in UTF-8, yet must read back as one character.
  k.dash_key = U'\u00e4';
  k.serial_port = "/dev/ttyUSB0";
  std::string text = json::to_json(k);
  EXPECT_EQ(text.find("their_call"), std::string::npos);
  EXPECT_NE(text.find("\"sidetone_volume\": 0.7,"), std::string::npos);
  EXPECT_NE(text.find("\"midi_dit\": {\n    \"channel\": 2,\n    \"kind\": \"ControlChange\",\n    \"number\": 64\n  }"),
            std::string::npos)
      << text;
  KeyerConfig back = read_ok<KeyerConfig>(text);
  EXPECT_EQ(back.their_call, "");
  // their_call is neither written nor read, so it comes back empty and must be restored before the
  // whole records can be compared.
  back.their_call = k.their_call;
  EXPECT_EQ(back, k);
  EXPECT_EQ(read_ok<MidiBinding>(R"([1, "NoteOn", 60])"), (MidiBinding{1, MidiMessageKind::NoteOn, 60}));
  EXPECT_EQ(read_error<MidiBinding>(R"([1, "NoteOn"])"),
            "invalid length 2, expected struct MidiBinding with 3 elements at line 1 column 13");
}

// The record has defaults, shown by the last check, but reading does not fall back on them: a
// missing key or a short array is an error.
TEST(CwReaderConfigJson, AllKeysRequired) {
  EXPECT_EQ(read_error<CwReaderConfig>(R"({"enabled": true})"), "missing field `min_wpm` at line 1 column 17");
  EXPECT_EQ(read_ok<CwReaderConfig>(R"([true, 10, 40, 0.5])"), (CwReaderConfig{true, 10, 40, 0.5f}));
  EXPECT_EQ(read_error<CwReaderConfig>(R"([true])"),
            "invalid length 1, expected struct CwReaderConfig with 4 elements at line 1 column 6");
  EXPECT_EQ(json::to_json(CwReaderConfig{}, json::Writer::Style::Compact),
            R"({"enabled":false,"min_wpm":8,"max_wpm":50,"keying_tolerance":0.4})");
}

TEST(SpectralCompressorJson, DefaultsPresetsAndErrors) {
  const SpectralCompressorSettings d;
  std::string text = json::to_json(d, json::Writer::Style::Compact);
  EXPECT_TRUE(text.starts_with(
      R"({"anchors":[{"frequency_hz":1500.0,"comp_gain_db":0.0,"eq_gain_db":0.0},{"frequency_hz":0.0,)"))
      << text;
  EXPECT_EQ(read_ok<SpectralCompressorSettings>(text), d);

  SpectralCompressorSettings s;
  apply_spectral_preset(s, SpectralPreset::MidEmphasis);
  s.pre_gain_db = 3;
  // Applying another preset replaces the anchors and their count but keeps the pre-gain of 3 set
  // by hand. Anchors past the fourth equal an empty anchor.
  apply_spectral_preset(s, SpectralPreset::BroadVoice);
  EXPECT_EQ(s.anchor_count, 4);
  EXPECT_EQ(s.anchors[0], (SpectralAnchor{280, 6, -2}));
  EXPECT_EQ(s.anchors[3], (SpectralAnchor{2800, 3, 2}));
  EXPECT_EQ(s.anchors[4], SpectralAnchor{});
  EXPECT_EQ(s.pre_gain_db, 3.0f);
  // This odd value in an anchor past the count is a marker: it would be wiped if applying the
  // preset already in force rewrote the anchors.
  s.anchors[7].frequency_hz = 99;
  apply_spectral_preset(s, SpectralPreset::BroadVoice);  // already set: unchanged
  EXPECT_EQ(s.anchors[7].frequency_hz, 99.0f);

  // Returns the valid text with one key's value replaced. A plain value ends at the next comma or
  // brace, but the anchors hold commas themselves, so their end is found from the key that follows
  // them. The key must occur in the text, as a failed search is not handled.
  auto with = [&](std::string_view key, std::string_view value) {
    std::string t = text;
    std::string k = "\"" + std::string(key) + "\":";
    std::size_t at = t.find(k) + k.size();
    std::size_t end = key == "anchors" ? t.find("],\"anchor_count\"") + 1 : t.find_first_of(",}", at);
    t.replace(at, end - at, value);
    return t;
  };
  EXPECT_EQ(read_error<SpectralCompressorSettings>(with("anchor_count", "300")).substr(0, 44),
            "invalid value: integer `300`, expected u8 at");
  // Reading accepts a count of 9 because it fits u8; used_anchor_count then limits it to the 8
  // anchors that exist.
  EXPECT_EQ(read_ok<SpectralCompressorSettings>(with("anchor_count", "9")).used_anchor_count(), 8u);
  EXPECT_EQ(read_error<SpectralCompressorSettings>(with("preset", "\"Custom\"")).substr(0, 26),
            "unknown variant `Custom`, ");
  EXPECT_EQ(read_error<SpectralCompressorSettings>(with("anchors", "[]")).substr(0, 48),
            "invalid length 0, expected an array of length 8 ");
  EXPECT_EQ(read_error<SpectralAnchor>(R"({"frequency_hz": 1000, "comp_gain_db": 3})"),
            "missing field `eq_gain_db` at line 1 column 41");
  EXPECT_EQ(read_error<SpectralCompressorSettings>(R"({"anchor_count": 1})"), "missing field `anchors` at line 1 column 19");
  // The empty anchor list is refused at its closing bracket, before the second element is reached.
  EXPECT_EQ(read_error<SpectralCompressorSettings>("[[], 1]"),
            "invalid length 0, expected an array of length 8 at line 1 column 3");
}

TEST(NonFiniteFloats, WrittenAsTheFieldDefaultSoTheFileReadsBack) {
  // The sink must exist before the first write, or the warnings counted at the end would not be
  // captured.
  tamrix::log::CaptureSink cap("warn");
  KeyerConfig k;
  k.sidetone_volume = std::numeric_limits<float>::quiet_NaN();
  std::string text = json::to_json(k);
  EXPECT_NE(text.find("\"sidetone_volume\": 0.7,"), std::string::npos);
  EXPECT_EQ(read_ok<KeyerConfig>(text).sidetone_volume, 0.7f);

  SpectralCompressorSettings s;
  s.anchors[0].frequency_hz = std::numeric_limits<float>::infinity();
  s.post_gain_db = -std::numeric_limits<float>::infinity();
  auto back = read_ok<SpectralCompressorSettings>(json::to_json(s));
  // The replacement is the default of that place in the settings: the first anchor gets 1500,
  // whereas the others start at 0.
  EXPECT_EQ(back.anchors[0].frequency_hz, 1500.0f);
  EXPECT_EQ(back.post_gain_db, 0.0f);
  // Three values are not finite, but two of them share one document, so two writes give two
  // warnings.
  EXPECT_EQ(cap.entries().size(), 2u);  // one warning per written document
}
