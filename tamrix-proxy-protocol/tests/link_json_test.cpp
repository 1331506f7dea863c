/*
 * Pins down the JSON text that radio commands and the receiver and transmitter states take on the
 * link. Writing is checked against literal texts, so key order and number format are part of what
 * is expected. The reading tests take a text the writer has just made, cut, insert or replace
 * members in it, and hand it back to the reader. They therefore depend on the writer's compact
 * form without spaces, and on the exact lengths of the pieces they replace.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tamrix/base/json.hpp"
#include "tamrix/proxy_protocol/link_json.hpp"

using namespace tamrix::proxy_protocol;
using namespace tamrix::types;

namespace {

// Folds success and failure into one string, so a refused command can stand in the same table as
// the texts of the others.
std::string enc(const RadioCommand& c) {
  auto r = encode_command(c);
  return r ? *r : "error: " + r.error();
}

// nr_release_ms, wfm_deemphasis and superhet_strength are set away from what the reader gives for
// absent keys (120 against 100, for instance), so a filled-in default shows. nr_threshold_db is
// left unset and is written as 0.0, while its absence reads as 5.0.
RxState sample_rx() {
  RxState s;
  s.frequency = 7074000;
  s.mode = Mode::USB;
  s.filter_low = 100;
  s.filter_high = 2900;
  s.agc_mode = AgcMode::Medium;
  s.gain_db = 20.5;
  s.nr_mode = NrMode::Nr2;
  s.nr_reduction = 0.5;
  s.nr_strength = 0.1f;
  s.nr_release_ms = 120.0f;
  s.nb_threshold = 3.3;
  s.agc_decay_ms = 250.0f;
  s.agc_target_db = -20.0f;
  s.wfm_deemphasis = Deemphasis::Us75;
  s.filter = FilterPreset::F3;
  s.cw_pitch = 600;
  s.superhet_strength = 1e20f;
  return s;
}

// The sample as written, with one key's member taken out.
std::string without(const std::string& text, std::string_view key) {
  std::string t = text;
  const std::size_t at = t.find("\"" + std::string(key) + "\":");
  EXPECT_NE(at, std::string::npos) << key;
  std::size_t end = at;
  int depth = 0;
  // The member ends at the first comma or closing bracket at its own depth, so a nested object or
  // array goes as a whole. Quotes are not tracked, so the values must hold no commas or brackets
  // inside strings.
  for (; end < t.size(); ++end) {
    char c = t[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) {
      ++end;
      break;
    }
  }
  t.erase(at, end - at);
  // Taking out the last member leaves the comma before it: {"a":1,"b":2} without b is {"a":1,}
  // until this step drops it.
  if (t[at - 1] == ',' && t[at] == '}') t.erase(at - 1, 1);
  return t;
}

}  // namespace

TEST(LinkJson, CommandGoldenTexts) {
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    RadioCommand command;
    std::string want;
  };
  // Whole floating values keep their ".0", 0.1f is written as 0.1 and not with the digits of its
  // double value, and NaN and the infinities become null. Loop samples are scaled by 32767,
  // clipped and sent as Base64 of little-endian 16-bit values: 0, 1, -1 and 2 give 0, 32767,
  // -32767 and 32767.
  const Case cases[] = {
      {cmd::Stop{}, R"("Stop")"},
      {cmd::SetPtt{true}, R"({"SetPtt":true})"},
      {cmd::SetRxFilter{1, -2800, -200}, R"({"SetRxFilter":{"rx":1,"low":-2800,"high":-200}})"},
      {cmd::SetVolume{0.5}, R"({"SetVolume":0.5})"},
      {cmd::SetVolume{1.0}, R"({"SetVolume":1.0})"},
      {cmd::SetVolume{std::nan("")}, R"({"SetVolume":null})"},
      {cmd::SetVolume{-std::numeric_limits<double>::infinity()}, R"({"SetVolume":null})"},
      {cmd::SetMonitorVolume{0.1f}, R"({"SetMonitorVolume":0.1})"},
      {cmd::SetSpectrumGamma{nanf}, R"({"SetSpectrumGamma":null})"},
      {cmd::SetSpectrumSmoothing{1e-7f}, R"({"SetSpectrumSmoothing":1e-7})"},
      {cmd::SetTxAudioGain{0.1}, R"({"SetTxAudioGain":0.1})"},
      {cmd::SetNrStrength{0, 0.3f}, R"({"SetNrStrength":{"rx":0,"strength":0.3}})"},
      {cmd::SetDspProfile{DspProfile::lite_f32(64)}, R"({"SetDspProfile":{"LiteF32":{"filter_taps":64}}})"},
      {cmd::SetDspProfile{DspProfile::full()}, R"({"SetDspProfile":"Full"})"},
      {cmd::SetAudioOutputDevice{std::nullopt}, R"({"SetAudioOutputDevice":null})"},
      {cmd::SendCwText{"CQ \"DE\"\n"}, R"({"SendCwText":"CQ \"DE\"\n"})"},
      {cmd::SetRxFrequency{0, 7074000}, R"({"SetRxFrequency":{"rx":0,"freq":7074000}})"},
      {cmd::SetTxMode{Mode::DIGU}, R"({"SetTxMode":"DIGU"})"},
      {cmd::LoadTxLoopBuffer{{0.0f, 1.0f, -1.0f, 2.0f}, 48000},
       R"({"LoadTxLoopBuffer":{"samples":"AAD/fwGA/38=","sample_rate":48000}})"},
      {cmd::LoadTxLoopBuffer{{}, 8000}, R"({"LoadTxLoopBuffer":{"samples":"","sample_rate":8000}})"},
      {cmd::SetKeyerConfig{}, "error: the enum variant RadioCommand::SetKeyerConfig cannot be serialized"},
  };
  for (const Case& c : cases) EXPECT_EQ(enc(c.command), c.want) << c.command.name();
  EXPECT_EQ(enc(cmd::Stop{}).size(), 6u);
  // NaN, beyond the range and -0.5 of a sample: 0, 32767, -16383.
  EXPECT_EQ(encode_loop_samples({nanf, 1e30f, -0.5f}), "AAD/fwHA");
}

namespace {
// Builds every alternative by its index with default values, so a variant added to RadioCommand
// enters the test without a change here.
template <std::size_t... I>
std::vector<RadioCommand> one_of_each(std::index_sequence<I...>) {
  return {RadioCommand(std::in_place_index<I>)...};
}
}  // namespace

TEST(LinkJson, EveryVariantButTheKeyerConfigurationHasALinkForm) {
  auto all = one_of_each(std::make_index_sequence<RadioCommand::kVariantCount>{});
  std::size_t encoded = 0;
  for (const RadioCommand& c : all) {
    auto text = encode_command(c);
    if (c.is<cmd::SetKeyerConfig>()) {
      EXPECT_FALSE(text);
      continue;
    }
    ASSERT_TRUE(text) << c.name();
    ++encoded;
    auto node = tamrix::json::parse(*text);
    ASSERT_TRUE(node) << *text;
    // The tag is the variant's name, as a string or the one key of an object.
    const std::string tag = node->is_string() ? node->text : node->keys.at(0).name;
    EXPECT_EQ(tag, c.name());
    if (c.is<cmd::LoadTxLoopBuffer>()) continue;  // samples in Base64 on the link
    auto back = radio_command_from_json(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, c);
  }
  // A new variant with a link form raises this count, so the number has to be changed along with
  // it.
  EXPECT_EQ(encoded, 107u);
}

TEST(LinkJson, StatesAsWritten) {
  RxState rx = sample_rx();
  // JSON has no NaN, so the key stays in the text and its value becomes null.
  rx.nr_reduction = std::nan("");
  const std::string text = write_link_rx_state(rx);
  EXPECT_EQ(text,
            R"({"frequency":7074000,"mode":"USB","filter_low":100,"filter_high":2900,"agc_mode":"Medium",)"
            R"("gain_db":20.5,"nr_mode":"Nr2","nr_reduction":null,"nr_strength":0.1,"nr_release_ms":120.0,)"
            R"("nr_threshold_db":0.0,"nr_knee_db":0.0,"anf_enabled":false,"nb_enabled":false,"nb_threshold":3.3,)"
            R"("agc_decay_ms":250.0,"agc_target_db":-20.0,"agc_lookahead_ms":0.0,"fm_deemphasis":"Off",)"
            R"("wfm_deemphasis":"Us75","squelch_enabled":false,"squelch_level":0.0,"filter":"F3","cw_pitch":600,)"
            R"("click_tune_offset":0,"superhet_enabled":false,"superhet_strength":1e20})");

  TxState tx;
  const std::string t = write_link_tx_state(tx);
  // The pattern includes the closing quote and the colon, so "original_mode" does not match it. An
  // unset origin is left out altogether, whereas unset original values are written as null.
  EXPECT_EQ(t.find(R"("origin":)"), std::string::npos);
  EXPECT_NE(t.find(R"("original_mode":null,"original_drive":null,)"), std::string::npos) << t;
  tx.origin = ChangeOrigin{3, 9};
  EXPECT_TRUE(write_link_tx_state(tx).ends_with(R"(,"origin":{"emitter":3,"seq":9}})"));
  // The apply commands embed the same text as the state writers: the transmitter's directly, the
  // receiver's beside its rx index.
  EXPECT_EQ(enc(cmd::ApplyTxState{tx}), R"({"ApplyTxState":)" + write_link_tx_state(tx) + "}");
  EXPECT_EQ(enc(cmd::ApplyRxState{1, rx}), R"({"ApplyRxState":{"rx":1,"state":)" + text + "}}");
}

TEST(LinkJson, StrictStateReading) {
  const std::string rx = write_link_rx_state(sample_rx());
  auto read_rx = [](const std::string& t) { return read_link_rx_state(t); };

  // Keys with a default may be absent, and the default is the reader's own, not the value from the
  // sample.
  auto d = read_rx(without(without(without(rx, "nr_release_ms"), "wfm_deemphasis"), "superhet_strength"));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->nr_release_ms, 100.0f);
  EXPECT_EQ(d->wfm_deemphasis, Deemphasis::Us50);
  EXPECT_EQ(d->superhet_strength, 1.0f);
  auto d2 = read_rx(without(without(without(without(rx, "nr_threshold_db"), "nr_knee_db"), "agc_lookahead_ms"),
                            "fm_deemphasis"));
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->nr_threshold_db, 5.0f);
  EXPECT_EQ(d2->nr_knee_db, 5.0f);
  EXPECT_EQ(d2->agc_lookahead_ms, 20.0f);
  EXPECT_EQ(d2->fm_deemphasis, Deemphasis::Off);

  std::string null_filter = rx;
  null_filter.replace(null_filter.find(R"("filter":"F3")"), 13, R"("filter":null)");
  EXPECT_EQ(read_rx(null_filter)->filter, std::nullopt);
  EXPECT_EQ(read_rx(without(rx, "filter"))->filter, std::nullopt);

  std::string with_comment = rx;
  // An unknown key is skipped together with its whole nested value, and the known fields come out
  // unchanged.
  with_comment.insert(1, R"("comment":{"any":[1,{"x":null}]},)");
  EXPECT_EQ(*read_rx(with_comment), sample_rx());

  std::string null_origin = rx;
  null_origin.insert(rx.size() - 1, R"(,"origin":null)");
  EXPECT_EQ(read_rx(null_origin)->origin, std::nullopt);

  // Errors: each rejects the whole state.
  std::string lower_mode = rx;
  lower_mode.replace(lower_mode.find(R"("USB")"), 5, R"("lsb")");
  std::string dup = rx;
  // The text now holds cw_pitch twice, 700 and then 600; a repeated key is an error, so neither
  // value wins.
  dup.insert(1, R"("cw_pitch":700,)");
  std::string negative = rx;
  negative.replace(negative.find(R"("cw_pitch":600)"), 14, R"("cw_pitch":-1)");
  std::string fraction = rx;
  fraction.replace(fraction.find(R"("cw_pitch":600)"), 14, R"("cw_pitch":600.5)");
  // Also refused are a missing key that has no default, an enum name in the wrong form, a negative
  // or fractional cw_pitch, and anything but whitespace after the object.
  const std::string rejected[] = {
      without(rx, "nb_threshold"), lower_mode, dup, negative, fraction, rx + " {}", rx + "x", "", "null", "[]",
  };
  for (const std::string& t : rejected) EXPECT_FALSE(read_rx(t)) << t;
  EXPECT_TRUE(read_rx(" \t\r\n" + rx + "\n\t "));

  // Nesting: 128 levels in all are read, 129 are not.
  auto nested = [&](int levels) {
    // The state object is itself the first level, so levels - 1 arrays are opened inside it. The
    // limit holds even though the key is unknown and its value is skipped.
    std::string t = rx;
    t.insert(1, "\"deep\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + ",");
    return t;
  };
  EXPECT_TRUE(read_rx(nested(128)));
  EXPECT_FALSE(read_rx(nested(129)));
}

TEST(LinkJson, TransmitStateDefaultsAnchorsAndPositionalForm) {
  TxState tx;
  tx.frequency = 14200000;
  tx.mode = Mode::USB;
  tx.drive = 128;
  // Only three anchors are in use, yet the text carries all eight, as the checks on the list
  // length below show.
  tx.spectral_compressor.anchor_count = 3;
  tx.spectral_compressor.anchors[2] = {2400.0f, 3.0f, -1.5f};
  const std::string text = write_link_tx_state(tx);
  EXPECT_EQ(*read_link_tx_state(text), tx);

  auto d = read_link_tx_state(without(without(without(text, "spectral_compressor"), "compressor_mode"), "tx_audio_gain_db"));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->spectral_compressor, SpectralCompressorSettings::default_settings());
  EXPECT_EQ(d->spectral_compressor.anchors[0], (SpectralAnchor{1500.0f, 0.0f, 0.0f}));
  EXPECT_EQ(d->compressor_mode, CompressorMode::Legacy);
  EXPECT_EQ(d->tx_audio_gain_db, 0.0);

  // Seven anchors, or nine, are refused.
  const std::string anchor = R"({"frequency_hz":0.0,"comp_gain_db":0.0,"eq_gain_db":0.0})";
  auto with_anchors = [&](int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + anchor;
    list += "]";
    std::string t = text;
    // Ten is the length of "anchors": with its quotes and colon, so the replacement starts at the
    // opening bracket. The first closing bracket ends the list because an anchor contains no
    // array.
    const std::size_t at = t.find(R"("anchors":)") + 10;
    const std::size_t end = t.find(']', at) + 1;
    t.replace(at, end - at, list);
    return t;
  };
  EXPECT_TRUE(read_link_tx_state(with_anchors(8)));
  EXPECT_FALSE(read_link_tx_state(with_anchors(7)));
  EXPECT_FALSE(read_link_tx_state(with_anchors(9)));
  // An anchor lacking a key is refused: nested records have no defaults.
  std::string short_anchor = text;
  short_anchor.replace(short_anchor.find(R"(,"eq_gain_db":0.0})"), 18, "}");
  EXPECT_FALSE(read_link_tx_state(short_anchor));

  // The positional form: the values in table order.
  auto node = tamrix::json::parse(text);
  ASSERT_TRUE(node);
  std::string positional = "[";
  for (std::size_t i = 0; i < node->keys.size(); ++i) {
    // The name's length plus 3 steps over two quotes and the colon. A value runs up to the comma
    // before the next key, the last one up to the closing brace. Nested records are copied as
    // objects, so only the outer level becomes positional.
    const std::size_t at = text.find("\"" + node->keys[i].name + "\":") + node->keys[i].name.size() + 3;
    std::size_t end = i + 1 < node->keys.size() ? text.find(",\"" + node->keys[i + 1].name + "\":") : text.size() - 1;
    positional += (i ? "," : "") + text.substr(at, end - at);
  }
  positional += "]";
  // The origin is unset and would come last, so the list ends without it and must still be read.
  auto p = read_link_tx_state(positional);
  ASSERT_TRUE(p) << p.error().to_string() << "\n" << positional;
  EXPECT_EQ(*p, tx);
}
