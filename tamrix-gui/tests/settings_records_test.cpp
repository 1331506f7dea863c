/*
 * Checks how the persisted settings record is turned into JSON text by serialize and read back by
 * parse_root, and how it prints through fmt. The refusal cases compare the whole error text,
 * position included. A filled record from full_root feeds both the round trip and the diagnostic
 * printing, so the same secrets must survive the first and stay out of the second.
 */
#include <gtest/gtest.h>

#include "tamrix/gui/settings_records.hpp"

using namespace tamrix::gui;
using namespace tamrix::types;

namespace {

// One filled ProfileSettings goes under a radio, into a named profile and, through
// store_profile_fields, to the global section. The second radio keeps plain defaults, so the maps
// hold both kinds of entry.
PersistedRoot full_root() {
  PersistedRoot r;
  ProfileSettings a;
  a.inner.frequency = 14074000;
  a.inner.mode = Mode::USB;
  a.inner.band_memories_v2["20m"] = BandMemory{14074000, 14075000, true, Mode::USB};
  a.inner.current_band_id = "20m";
  a.inner.dsp_profile = DspProfile::lite_f32(127);
  a.proxy_audio_codec = ProxyAudioCodec::Opus64;
  a.hub_token = tamrix::Secret("tok-123456");
  a.keymap.assign(Action::of(ActionKind::Mute), TriggerSlot::Alt,
                  Trigger::midi(MidiBinding{3, MidiMessageKind::NoteOn, 36}));
  // Leaves the table one band short of its default, so a reader that fell back to the default
  // table would fail the round trip.
  a.band_table.bands.pop_back();
  TraditionalConfig net;
  net.host = "10.0.0.5";
  net.password = tamrix::Secret("radio-pw");
  a.local_radios.traditional.push_back(net);
  CompositeConfig comp;
  comp.roles.tx = "cat-10-0-0-5";
  comp.roles.rx_audio = comp.roles.spectrum = "192.168.1.20";
  comp.tx_sequencing.rx_mute_on_tx = false;
  a.local_radios.composite.push_back(comp);
  r.radios["client|mac:00:1c:2d:3e:4f:50"] = a;
  r.radios["client|addr:192.168.1.9"] = ProfileSettings{};
  r.profiles["Contest"] = a;
  r.active_key = "client|mac:00:1c:2d:3e:4f:50";
  r.active_profile_name = "Contest";
  store_profile_fields(a, r.global);
  return r;
}

// Success becomes "ok", so a document that is wrongly accepted shows up as a text mismatch instead
// of an access to an absent error.
std::string error_of(std::string_view text) {
  auto r = parse_root(text);
  return r ? "ok" : r.error().to_string();
}

}  // namespace

TEST(SettingsRoot, DefaultsAndNulls) {
  EXPECT_EQ(*parse_root("{}"), PersistedRoot::default_root());
  EXPECT_EQ(*parse_root(R"({"global": {}})"), PersistedRoot::default_root());
  EXPECT_EQ(parse_root(R"({"profiles": {"p": {}}})")->profiles.at("p"), ProfileSettings::default_settings());
  EXPECT_EQ(parse_root(R"({"active_key": null})")->active_key, std::nullopt);
  const std::string text = serialize(PersistedRoot::default_root());
  // Pins the key order and the two-space indent as well as the values.
  EXPECT_TRUE(text.starts_with("{\n  \"active_key\": null,\n  \"radios\": {},\n  \"global\": {\n")) << text;
  EXPECT_TRUE(text.ends_with("\n  \"profiles\": {},\n  \"active_profile_name\": null\n}"));
  ProfileSettings p = ProfileSettings::default_settings();
  EXPECT_EQ(p.proxy_audio_codec, ProxyAudioCodec::AdaptivePcm);
  EXPECT_TRUE(p.proxy_waterfall_enabled);
  EXPECT_EQ(p.proxy_spectrum_bins, 4096u);
  EXPECT_EQ(p.proxy_spectrum_rate_hz, 12u);
}

TEST(SettingsRoot, RefusedDocuments) {
  struct Case {
    const char* json;
    const char* error;
  };
  // For a bad value or key the column counts from 1 and lands on its last character: -1 fills
  // columns 44 and 45, so 45 is reported. 4294967296 is the first integer past the u32 range.
  const Case cases[] = {
      {R"({"profiles": {"p": {"proxy_audio_codec": "Mp3"}}})",
       "unknown variant `Mp3`, expected one of `Pcm`, `Ulaw`, `Opus32`, `Opus64`, `AdaptivePcm` at line 1 column 46"},
      {R"({"radios": {}, "radios": {}})", "duplicate field `radios` at line 1 column 23"},
      {R"({"profiles": {"p": {"proxy_spectrum_bins": -1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 45"},
      {R"({"profiles": {"p": {"proxy_spectrum_bins": 4294967296}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
      {R"({"radios": {"k": 5}})", "invalid type: integer `5`, expected struct Settings at line 1 column 18"},
      {R"({"global": []} x)", "trailing characters at line 1 column 16"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {R"({"global": {"hub_token": null}})", "invalid type: null, expected a string at line 1 column 29"},
      {R"({"global": {"keymap": null}})", "invalid type: null, expected struct Keymap at line 1 column 26"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

TEST(SettingsRoot, FullRootRoundTripAndLaterDuplicateWins) {
  const PersistedRoot r = full_root();
  const std::string text = serialize(r);
  auto back = parse_root(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
  EXPECT_NE(text.find("\"hub_token\": \"tok-123456\""), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  // Map entries differ from struct fields here: a repeated profile name keeps the last value,
  // while a repeated `radios` field is refused.
  auto dup = parse_root(R"({"profiles": {"p": {"proxy_url": "a"}, "p": {"proxy_url": "b"}}})");
  EXPECT_EQ(dup->profiles.at("p").proxy_url, "b");
  // Unknown keys are skipped at the root, in global and in a radio, whatever their value, and are
  // not written back.
  auto junk = parse_root(R"({"zzz": 1, "global": {"zzz": {"x": [1]}}, "radios": {"k": {"zzz": null}}})");
  ASSERT_TRUE(junk);
  EXPECT_EQ(serialize(*junk).find("zzz"), std::string::npos);
}

TEST(SettingsRoot, SyntaxErrorsDoNotQuoteTheFile) {
  // The stray x follows the token, so a message quoting the text just read would expose it.
  // Searching for a prefix also catches a partial quote.
  auto r = parse_root(R"({"global": {"hub_token": "tok-abcdef" x}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().find("tok-abc"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(r.error().pos.line, 1u);
}

TEST(SettingsRoot, DiagnosticTextWithholdsSecrets) {
  const std::string text = fmt::format("{}", full_root());
  EXPECT_EQ(text.find("tok-123456"), std::string::npos);
  EXPECT_EQ(text.find("radio-pw"), std::string::npos);
  // The masked label must appear, otherwise the two checks above would also pass if the field were
  // simply left out.
  EXPECT_NE(text.find("hub_token: ***"), std::string::npos);
}
