/*
 * Pins how a set of radio configurations and its entries are written to JSON and read back.
 * Literal JSON goes through read_ok, which throws on a read error and so fails the test, or
 * through read_error, which returns the error text or "ok". Where written text is compared whole,
 * key order, omitted fields and number forms are fixed too. sample_set feeds both the golden file
 * test and the password test, so a change to it needs the same change in the golden file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tamrix/types/radio_set.hpp"
#include "test_util.hpp"

using namespace tamrix::types;
using tamrix::types::fixtures::read_error;
using tamrix::types::fixtures::read_ok;
namespace json = tamrix::json;

namespace {

// Puts at least one entry in each of the four lists. No entry sets an id, although the composite's
// roles name "shack-705" and "rtl-1", so the round trip also shows that reading does not require a
// role to match an entry.
RadioSet sample_set() {
  RadioSet s;
  TraditionalConfig ic;
  ic.name = "Shack 705";
  ic.port = "/dev/ttyUSB0";
  ic.radio = "ic705";
  ic.tx_audio_gain_db = 3.0;
  ic.cw_key_line = "rts";
  ic.rx_only_bands = {{0, 1800000}};
  s.traditional.push_back(ic);
  TraditionalConfig net;
  net.host = "10.0.0.5";
  net.username = "op";
  // RadioSetDiagnostic searches the output for this same text, so the two must be changed
  // together.
  net.password = tamrix::Secret("pa55-word");
  net.pre_connect = "/usr/local/bin/amp-on --band $BAND";
  s.traditional.push_back(net);
  RtlConfig rtl;
  rtl.device_index = 1;
  rtl.ppm = -5;
  s.rtl.push_back(rtl);
  Flex1500Config flex;
  flex.rx_antenna = "xvrx";
  s.flex1500.push_back(flex);
  CompositeConfig comp;
  comp.name = "Split station";
  comp.roles.tx = "shack-705";
  comp.roles.rx_audio = "rtl-1";
  comp.roles.spectrum = "rtl-1";
  comp.tracking.spectrum_follows = SpectrumFollow::Fixed;
  comp.tracking.rx_offset_hz = -125000000;
  comp.tx_sequencing.pre_tx_delay_ms = 30;
  s.composite.push_back(comp);
  return s;
}

}  // namespace

TEST(RadioSetJson, GoldenFileWithAComposite) {
  const RadioSet s = sample_set();
  const std::string text = json::to_json(s);
  // Binary mode keeps the bytes as stored, since the comparison below is exact.
  std::FILE* f = std::fopen(TAMRIX_TEST_DATA "/radio_set.json", "rb");
  ASSERT_NE(f, nullptr);
  std::string golden;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) golden.append(buf, n);
  std::fclose(f);
  // Drops one final newline, which an editor may add and to_json does not write. A second one
  // would still fail the comparison.
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(text, golden);
  EXPECT_EQ(read_ok<RadioSet>(text), s);
}

TEST(RadioSetJson, EmptyAndUnsetForms) {
  EXPECT_EQ(json::to_json(RadioSet{}), "{}");
  EXPECT_EQ(read_ok<RadioSet>(R"({"rtl": []})"), RadioSet{});
  EXPECT_EQ(json::to_json(TraditionalConfig{}), "{}");
  EXPECT_EQ(json::to_json(Flex1500Config{}), "{}");
  // The default range is written out although it is the default, because an absent key and an
  // empty list mean different things: absent reads as 0 to 5000000000, and [] stays empty. The
  // upper edge does not fit in 32 bits.
  EXPECT_EQ(json::to_json(RtlConfig{}, json::Writer::Style::Compact), R"({"rx_only_bands":[[0,5000000000]]})");
  EXPECT_EQ(read_ok<RtlConfig>("{}").rx_only_bands, default_rx_only_bands());
  RtlConfig none = read_ok<RtlConfig>(R"({"rx_only_bands": []})");
  EXPECT_TRUE(none.rx_only_bands.empty());
  EXPECT_EQ(json::to_json(none, json::Writer::Style::Compact), R"({"rx_only_bands":[]})");
  // "roles" is written even when nothing in it is set, while tracking and tx_sequencing are left
  // out at their defaults.
  EXPECT_EQ(json::to_json(CompositeConfig{}, json::Writer::Style::Compact), R"({"roles":{}})");
  EXPECT_EQ(read_ok<CompositeConfig>(R"({"roles": {}, "tx_sequencing": {}})"), CompositeConfig{});

  // Four rules in one entry: null leaves an optional unset, an empty string counts as set, an
  // integer is accepted for a floating-point field (3 is written back as 3.0), and an unknown key
  // is skipped with its whole value.
  TraditionalConfig t = read_ok<TraditionalConfig>(R"({"name": null, "port": "", "tx_audio_gain_db": 3, "zz": [1]})");
  EXPECT_FALSE(t.name);
  EXPECT_EQ(t.port, "");
  EXPECT_EQ(json::to_json(t, json::Writer::Style::Compact), R"({"port":"","tx_audio_gain_db":3.0})");
  // An array fills the fields in declared order, here id and then name; fields past its end keep
  // their defaults.
  TraditionalConfig arr = read_ok<TraditionalConfig>(R"([null, "Rig"])");
  EXPECT_FALSE(arr.id);
  EXPECT_EQ(arr.name, "Rig");
  EXPECT_EQ(read_ok<RtlConfig>(R"({"ppm": -5})").ppm, -5);
  EXPECT_EQ(read_ok<CompositeTracking>(R"({"rx_cal_ppm": 2})").rx_cal_ppm, 2.0);
  // Reading keeps a range whose edges are reversed; it does not sort or refuse it.
  EXPECT_EQ(read_ok<Flex1500Config>(R"({"rx_only_bands": [[9, 1]]})").rx_only_bands, (RangeList{{9, 1}}));
}

TEST(RadioSetJson, PositionalAndPrettyForms) {
  // A short positional RTL-SDR entry gets the default range like an absent key; an explicit
  // empty list stays empty and is still written.
  RadioSet s = read_ok<RadioSet>(R"({"rtl": [[null, "Roof"], {"rx_only_bands": []}], "composite": [[]]})");
  // Stops the test here if the size is wrong, because the next lines index the list.
  ASSERT_EQ(s.rtl.size(), 2u);
  EXPECT_EQ(s.rtl[0].name, "Roof");
  EXPECT_EQ(s.rtl[0].rx_only_bands, default_rx_only_bands());
  EXPECT_TRUE(s.rtl[1].rx_only_bands.empty());
  ASSERT_EQ(s.composite.size(), 1u);
  EXPECT_EQ(s.composite[0], CompositeConfig{});
  // An entry with nothing set still makes its list non-empty, so "traditional" appears below with
  // one {}, while the empty flex1500 list gets no key.
  s.traditional.emplace_back();
  EXPECT_EQ(json::to_json(s),
            "{\n"
            "  \"traditional\": [\n"
            "    {}\n"
            "  ],\n"
            "  \"rtl\": [\n"
            "    {\n"
            "      \"name\": \"Roof\",\n"
            "      \"rx_only_bands\": [\n"
            "        [\n"
            "          0,\n"
            "          5000000000\n"
            "        ]\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"rx_only_bands\": []\n"
            "    }\n"
            "  ],\n"
            "  \"composite\": [\n"
            "    {\n"
            "      \"roles\": {}\n"
            "    }\n"
            "  ]\n"
            "}");

  // One changed field is enough for "tracking" to be written, and only that field appears inside
  // it.
  CompositeConfig c;
  c.tracking.spectrum_follows = SpectrumFollow::Fixed;
  EXPECT_EQ(json::to_json(c, json::Writer::Style::Compact), R"({"roles":{},"tracking":{"spectrum_follows":"fixed"}})");
  // Hook texts are kept byte for byte, shell characters and surrounding blanks included.
  TraditionalConfig t = read_ok<TraditionalConfig>(R"({"pre_connect": " amp on; rm -rf $HOME ", "post_disconnect": ""})");
  EXPECT_EQ(t.pre_connect, " amp on; rm -rf $HOME ");
  EXPECT_EQ(t.post_disconnect, "");
  EXPECT_EQ(read_ok<TraditionalConfig>(json::to_json(t)), t);
}

// JSON has no NaN, so the gain becomes null, and null reads back as unset. The value is therefore
// lost after one trip, and the second write omits the key.
TEST(RadioSetJson, NonFiniteGainsAreWrittenNullAndReadBackUnset) {
  TraditionalConfig t;
  t.rx_audio_gain_db = std::numeric_limits<double>::quiet_NaN();
  std::string text = json::to_json(t, json::Writer::Style::Compact);
  EXPECT_EQ(text, R"({"rx_audio_gain_db":null})");
  TraditionalConfig back = read_ok<TraditionalConfig>(text);
  EXPECT_FALSE(back.rx_audio_gain_db);
  EXPECT_EQ(json::to_json(back), "{}");
}

TEST(RadioSetJson, RefusedValues) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Integers are strict: 9600.0 is refused although it is whole, 70000 exceeds the u16 maximum of
  // 65535, and 9223372036854775808 is one above the i64 maximum. Null is refused for lists and
  // nested records, unlike for optionals. A fixed-size pair fails with a length error when short
  // and with "trailing characters" when long.
  const Case cases[] = {
      {R"({"traditional": [{"baud": 9600.0}]})", "invalid type: floating point `9600.0`, expected u32"},
      {R"({"traditional": [{"control_port": 70000}]})", "invalid value: integer `70000`, expected u16"},
      {R"({"rtl": [{"device_index": -1}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"rtl": [{"bias_tee": "yes"}]})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"traditional": [{"port": "a", "port": "b"}]})", "duplicate field `port`"},
      {R"({"traditional": null})", "invalid type: null, expected a sequence"},
      {R"({"rtl": [{"rx_only_bands": null}]})", "invalid type: null, expected a sequence"},
      {R"({"rtl": [{"rx_only_bands": [[1, 2, 3]]}]})", "trailing characters"},
      {R"({"rtl": [{"rx_only_bands": [[1]]}]})", "invalid length 1, expected an array of length 2"},
      {R"({"composite": [{"tracking": {"spectrum_follows": "RX"}}]})",
       "unknown variant `RX`, expected one of `rx`, `tx`, `fixed`"},
      {R"({"composite": [{"tracking": {"rx_offset_hz": 1.5}}]})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"composite": [{"tracking": {"rx_offset_hz": 9223372036854775808}}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"composite": [{"tx_sequencing": null}]})", "invalid type: null, expected struct TxSequencing"},
      {R"({"composite": [{"roles": null}]})", "invalid type: null, expected struct CompositeRoles"},
      {R"({"traditional": [5]})", "invalid type: integer `5`, expected struct TraditionalConfig"},
      {R"([[], [], [], [], []])", "trailing characters"},
  };
  // Only the start of each message is compared, as the position follows it. A text that reads
  // without error gives "ok" and fails here.
  for (const Case& c : cases) {
    std::string e = read_error<RadioSet>(c.json);
    EXPECT_EQ(e.substr(0, std::string_view(c.error).size()), c.error) << c.json << " -> " << e;
    EXPECT_NE(e.find(" at line 1 column "), std::string::npos) << e;
  }
  // Null is fine for the optional enum, while "RX" above fails because variant names are
  // case-sensitive.
  EXPECT_EQ(read_ok<CompositeTracking>(R"({"spectrum_follows": null})").spectrum_follows, std::nullopt);
}

// Puts bad input at or around the password: a wrong type, an object key, a bad escape, a stray
// second string, a repeated key and the positional form. Errors elsewhere do quote the offending
// string.
TEST(RadioSetJson, ReadErrorsNeverQuoteAPassword) {
  const char* cases[] = {
      R"({"traditional": [{"password": ["hunter2"]}]})",
      R"({"traditional": [{"password": {"hunter2": 1}}]})",
      R"({"traditional": [{"password": "hunter2\q"}]})",
      R"({"traditional": [{"password": "hunter2" "x"}]})",
      R"({"traditional": [{"password": "hunter2", "password": "hunter2"}]})",
      R"({"traditional": [[null, null, null, null, null, null, null, null, null, null, null, null, null, null,
          null, null, null, null, null, null, 7]]})",
  };
  for (const char* c : cases) {
    std::string e = read_error<RadioSet>(c);
    // Without this check a text that read cleanly would pass the search below for nothing.
    EXPECT_NE(e, "ok") << c;
    EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
  }
}

TEST(RadioSetDiagnostic, PasswordIsMasked) {
  std::string text = fmt::format("{}", sample_set());
  EXPECT_EQ(text.find("pa55-word"), std::string::npos);
  // The mask still tells that a password is set, without its text.
  EXPECT_NE(text.find("password: Some(***)"), std::string::npos) << text;
  EXPECT_NE(json::to_json(sample_set()).find("pa55-word"), std::string::npos);  // the private file keeps it
}
