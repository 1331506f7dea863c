/*
 * Checks reading and writing of the settings record, and its way into the view state and back. The
 * record tests cover missing keys, key order, the older band layout, error texts and non-finite
 * numbers. The view tests apply records to a state, take snapshots of it and press the band and
 * VFO operations. Many expectations combine both halves, since loading a record does not limit its
 * values and applying it does.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/viewmodel/settings.hpp"
#include "tamrix/viewmodel/view_state.hpp"

using namespace tamrix::viewmodel;
namespace json = tamrix::json;

namespace {
// Throws on a failed read, so the test reports the parser's message instead of using an empty
// result.
Settings read_ok(std::string_view text) {
  auto r = json::from_json<Settings>(text);
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}
// Returns "ok" for a successful read, which no expected error text equals.
std::string read_error(std::string_view text) {
  auto r = json::from_json<Settings>(text);
  return r ? "ok" : r.error().to_string();
}
}  // namespace

TEST(SettingsRecord, EmptyObjectGivesTheDocumentedExceptions) {
  Settings s = read_ok("{}");
  // The five changes below repeat those in absent_values by hand, so a change to either one shows
  // up here.
  Settings expected = Settings::default_settings();
  expected.filter.reset();
  expected.leveler_enabled = false;
  expected.compressor_enabled = false;
  expected.tune_power = 128;
  expected.vfo_b_frequency = 0;
  EXPECT_EQ(s, expected);
  EXPECT_EQ(s.keyer_config, KeyerConfig::default_config());
  EXPECT_EQ(s.cw_reader_config, (CwReaderConfig{false, 8, 50, 0.4f}));
}

TEST(SettingsRecord, WritesEightyFiveKeysAndReadsBack) {
  Settings d = Settings::default_settings();
  d.band_memories_v2["40m"] = BandMemory{7074000, 7074000, false, Mode::USB};
  d.band_memories_v2["20m"] = BandMemory{14074000, 14074000, true, Mode::USB};
  // Fills both older fields, to show that the writer leaves them out even when they hold data.
  d.band_memories[3] = BandMemory{1, 2, false, Mode::LSB};  // never written
  d.current_band_index = 3;
  std::string text = json::to_json(d);
  auto node = json::parse(text);
  ASSERT_TRUE(node);
  ASSERT_EQ(node->keys.size(), 85u);
  EXPECT_EQ(node->keys.front().name, "custom_ip");
  // In the key order band_memories and current_band_index stand between this key and
  // audio_output_device. As neither is written, the two are neighbours at 73 and 74.
  EXPECT_EQ(node->keys[73].name, "current_band_id");
  EXPECT_EQ(node->keys[74].name, "audio_output_device");
  EXPECT_EQ(node->keys[78].name, "rigctl_listen_address");
  EXPECT_EQ(node->keys.back().name, "spectrum_swipe_slow_gain");
  // The closing quote in the search text keeps band_memories_v2 from matching.
  EXPECT_EQ(text.find("band_memories\""), std::string::npos);
  EXPECT_EQ(text.find("current_band_index"), std::string::npos);
  Settings back = read_ok(text);
  // The older fields were not written, so they must be emptied before the records can be equal.
  d.band_memories.clear();
  d.current_band_index.reset();
  EXPECT_EQ(back, d);
}

TEST(SettingsRecord, DefaultRecordMatchesTheStoredForm) {
  // The fixture holds the 85 keys of the key table in order with their table defaults.
  std::FILE* f = std::fopen(TAMRIX_TEST_DATA "/settings_default.json", "rb");
  ASSERT_NE(f, nullptr);
  std::string golden;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) golden.append(buf, n);
  std::fclose(f);
  // The writer ends without a newline, so one at the end of the fixture is dropped before the
  // exact comparison.
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(json::to_json(Settings::default_settings()), golden);
  // Holds only because the fixture has every written key; a missing tune_power, for instance,
  // would read as 128.
  EXPECT_EQ(read_ok(golden), Settings::default_settings());
}

TEST(SettingsRecord, OlderLayoutIsMigratedWhenApplied) {
  std::string text = R"({"frequency": 14074000, "mode": "USB", "current_band_index": 3, "band_memories": {)";
  // Writes positions 0 to 13, each with a trailing comma, so the repeated "5" below can close the
  // object. The result is 14 distinct positions from 15 entries.
  for (int i = 0; i <= 13; ++i) text += fmt::format(R"("{}": {{"vfo_a_freq": {}, "mode": "LSB"}},)", i, 1000 + i);
  // A memory may also be an array, with its values in the order VFO A, VFO B, split, mode.
  text += R"("5": [2005, 7, true, "USB"]}})";  // an index given twice keeps the later value
  const Settings s = read_ok(text);
  ASSERT_EQ(s.band_memories.size(), 14u);
  EXPECT_TRUE(s.band_memories_v2.empty());
  EXPECT_EQ(json::to_json(s).find("band_memories\""), std::string::npos);

  ViewState v;
  std::string custom;
  apply_settings_to_state(s, v, custom);
  const BandTable table = BandTable::default_table();
  ASSERT_EQ(table.bands.size(), 13u);
  ASSERT_EQ(v.band_memories_v2.size(), 13u);  // index 13 has no default band
  for (std::size_t i = 0; i < 13; ++i) {
    const BandMemory& m = v.band_memories_v2.at(table.bands[i].id);
    // Position 5 shows the later array entry, 2005 and 7. The others show 1000 plus the position,
    // with VFO B at 0 because the key was absent.
    EXPECT_EQ(m.vfo_a_freq, i == 5 ? 2005u : 1000u + i) << table.bands[i].id;
    EXPECT_EQ(m.vfo_b_freq, i == 5 ? 7u : 0u);
  }
  EXPECT_EQ(table.bands.front().id, "160m");
  EXPECT_EQ(table.bands.back().id, "70cm");
  // Position 3 of the default table, taken from current_band_index since no band was named.
  EXPECT_EQ(v.current_band_id, "40m");
  EXPECT_EQ(v.band_frequency_mark, 14074000u);

  // A band id given twice keeps the later memory.
  const Settings twice = read_ok(
      R"({"band_memories_v2": {"20m": {"vfo_a_freq": 1, "mode": "USB"}, "20m": {"vfo_a_freq": 2, "mode": "LSB"}}})");
  ASSERT_EQ(twice.band_memories_v2.size(), 1u);
  EXPECT_EQ(twice.band_memories_v2.at("20m"), (BandMemory{2, 0, false, Mode::LSB}));

  // A named current band wins over the older index.
  Settings named = read_ok(R"({"current_band_id": "20m", "current_band_index": 3})");
  // Uses the same v, which still holds "40m" from the first call, so the new name has to replace
  // it.
  apply_settings_to_state(named, v, custom);
  EXPECT_EQ(v.current_band_id, "20m");
}

TEST(SettingsRecord, ReadingRules) {
  // Columns count from 1 and point at the last character read: here the closing quote of the
  // second key, below the last letter of null and the last digit of 256.
  EXPECT_EQ(read_error(R"({"frequency": 1, "frequency": 2})"), "duplicate field `frequency` at line 1 column 28");
  EXPECT_EQ(read_error(R"({"frequency": null})"), "invalid type: null, expected u64 at line 1 column 18");
  EXPECT_EQ(read_error(R"({"tx_drive": 256})"), "invalid value: integer `256`, expected u8 at line 1 column 16");
  // Compares only the start of the message, leaving its position open.
  EXPECT_EQ(read_error(R"({"frequency": 7074000.5})").substr(0, 55),
            "invalid type: floating point `7074000.5`, expected u64 ");
  // An integer is accepted for a floating-point field, while the reverse is refused above.
  EXPECT_EQ(read_ok(R"({"volume": 1})").volume, 1.0);
  EXPECT_EQ(read_ok(R"({"filter": null})").filter, std::nullopt);
  // Unknown keys are skipped together with their nested values, so a file from a newer program
  // still loads.
  EXPECT_EQ(read_ok(R"({"newer_key": {"a": [1, 2]}})"), read_ok("{}"));
  EXPECT_EQ(read_ok(R"({"dsp_profile": {"LiteQ15": {"filter_taps": 63}}})").dsp_profile, DspProfile::lite_q15(63));
  // This is 2 to the power 63, one more than a signed 64-bit integer holds, so the value must be
  // read as unsigned.
  EXPECT_EQ(read_ok(R"({"dsp_profile": {"LiteF32": {"filter_taps": 9223372036854775808}}})").dsp_profile.filter_taps(),
            9223372036854775808ull);  // kept as read; the processors check it
  // Reading keeps 12; the limit of 7 comes later, in apply_settings_to_state.
  EXPECT_EQ(read_ok(R"({"tune_step_idx": 12})").tune_step_idx, 12u);
  // A record may be an array, matched to fields in stored order: custom_ip first, then frequency.
  EXPECT_EQ(read_ok(R"(["10.0.0.1", 14074000])").frequency, 14074000u);
  // Fields past the end of a short array get the same values as absent keys, hence 128.
  EXPECT_EQ(read_ok(R"(["10.0.0.1", 14074000])").tune_power, 128);
  std::string many = "[";
  // One empty string for custom_ip and then 86 nulls. The first null falls on frequency, which
  // does not accept it.
  for (int i = 0; i < 87; ++i) many += i ? ",null" : "\"\"";
  many += "]";
  EXPECT_NE(read_error(many), "ok");
  EXPECT_EQ(read_error("[\"\"," + std::string("7074000.0]")).substr(0, 42), "invalid type: floating point `7074000.0`, ");
}

TEST(SettingsRecord, NonFiniteValuesAreSavedAsTheirDefault) {
  tamrix::log::CaptureSink cap("warn");
  Settings s;
  // Three non-finite values, two at the top level and one inside a nested record, to cover both
  // depths.
  s.volume = std::numeric_limits<double>::infinity();
  s.nr_strength = std::numeric_limits<float>::quiet_NaN();
  s.keyer_config.sidetone_volume = std::numeric_limits<float>::quiet_NaN();
  std::string text = json::to_json(s, json::Writer::Style::Pretty, "tamrix_gui::settings");
  Settings back = read_ok(text);
  EXPECT_EQ(back.volume, 0.5);
  EXPECT_EQ(back.nr_strength, 1.0f);
  EXPECT_EQ(back.keyer_config.sidetone_volume, 0.7f);
  // All three values share one warning, and the nested one appears in it by its dotted path.
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_NE(cap.entries()[0].message.find("keyer_config.sidetone_volume"), std::string::npos);
}

TEST(ViewStateDerivations, DefaultsAndSnapshot) {
  const ViewState v = ViewState::default_state();
  EXPECT_EQ(settings_from_view(v), Settings::default_settings());

  Settings snap = snapshot_settings(v, AppSettingsFields{});
  // The default view has no memories; this one comes from the snapshot storing the current
  // frequency under the band that covers it.
  ASSERT_EQ(snap.band_memories_v2.size(), 1u);
  EXPECT_EQ(snap.band_memories_v2.at("40m"), (BandMemory{7074000, 7074000, false, Mode::CWU}));
  EXPECT_EQ(snap.current_band_id, "40m");
  EXPECT_TRUE(v.band_memories_v2.empty());

  ViewState outside = v;
  // No band covers 12 MHz, so the snapshot keeps "30m" and does not overwrite that band's memory
  // with the out-of-band frequency.
  outside.frequency = 12000000;
  outside.current_band_id = "30m";
  outside.band_memories_v2["30m"] = BandMemory{10136000, 0, false, Mode::USB};
  // The port is raw text here, and its leading plus is accepted.
  AppSettingsFields app{"192.168.1.9", "USB Audio", std::nullopt, true, "+4533"};
  Settings s2 = snapshot_settings(outside, app);
  EXPECT_EQ(s2.current_band_id, "30m");
  EXPECT_EQ(s2.band_memories_v2, outside.band_memories_v2);
  EXPECT_EQ(s2.custom_ip, "192.168.1.9");
  EXPECT_EQ(s2.audio_output_device, "USB Audio");
  EXPECT_EQ(s2.rigctl_port, 4533);
  EXPECT_TRUE(s2.rigctl_enabled);
}

TEST(ViewStateDerivations, RigctlPortText) {
  // One reading for saving and for starting the server.
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // 4533 differs from the fallback 4532, so it proves the text was really read. 65535 and 65536
  // mark the upper limit, and the 20-digit number overflows the parser's integer.
  const Case cases[] = {
      {"4533", 4533}, {"+4532", 4532}, {" 4532 ", 4532}, {"\t4533", 4533}, {"65535", 65535}, {"1", 1},
      {"", std::nullopt}, {"+", std::nullopt}, {"0", std::nullopt}, {"-1", std::nullopt}, {"70000", std::nullopt},
      {"65536", std::nullopt}, {"45a2", std::nullopt}, {"++1", std::nullopt}, {"+-1", std::nullopt},
      {"4 532", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_rigctl_port_text(c.text), c.port) << '"' << c.text << '"';
    EXPECT_EQ(parse_rigctl_port(c.text), c.port.value_or(4532)) << '"' << c.text << '"';
  }
}

TEST(ViewStateDerivations, ApplyClampsConformsAndMigrates) {
  ViewState v;
  std::string custom;
  apply_settings_to_state(Settings::default_settings(), v, custom);
  // The default edges do not suit the default CWU mode, so they become -400 to 400 and the preset
  // is cleared. With USB, further down, the same edges fit and F5 stays.
  EXPECT_EQ(v.filter_low, -400);
  EXPECT_EQ(v.filter_high, 400);
  EXPECT_EQ(v.tx_filter_low, -400);
  EXPECT_EQ(v.tx_filter_high, 400);
  EXPECT_EQ(v.filter, std::nullopt);
  EXPECT_EQ(v.band_frequency_mark, 7074000u);

  Settings s = Settings::default_settings();
  s.mode = Mode::USB;
  s.tune_step_idx = 12;
  s.cw_rise_time_ms = 0;
  s.superhet_strength = 3.0f;
  s.spectrum_swipe_slow_gain = 5.0;
  s.custom_ip = "10.1.1.1";
  s.frequency = 14074000;
  s.cw_reader_config = CwReaderConfig{true, 20, 30, 0.9f};
  // Fourteen memories for thirteen default bands, so the last has nowhere to go.
  for (std::uint64_t i = 0; i <= 13; ++i) s.band_memories[i] = BandMemory{1000 + i, 0, false, Mode::LSB};
  s.current_band_index = 3;
  apply_settings_to_state(s, v, custom);
  EXPECT_EQ(v.tune_step_idx, 7u);
  EXPECT_EQ(v.cw_rise_time_ms, 1u);
  EXPECT_EQ(v.superhet_strength, 1.0f);
  EXPECT_EQ(v.spectrum_swipe_slow_gain, 0.2);
  EXPECT_EQ(v.filter, FilterPreset::F5);  // USB edges fit
  EXPECT_EQ(custom, "10.1.1.1");
  EXPECT_TRUE(v.cw_reader_enabled);
  EXPECT_EQ(v.band_frequency_mark, 14074000u);
  ASSERT_EQ(v.band_memories_v2.size(), 13u);  // position 13 dropped
  EXPECT_EQ(v.band_memories_v2.at("160m").vfo_a_freq, 1000u);
  // Position 12 is the last default band, so its memory is 1000 + 12.
  EXPECT_EQ(v.band_memories_v2.at("70cm").vfo_a_freq, 1012u);
  EXPECT_EQ(v.current_band_id, "40m");

  s.cw_rise_time_ms = 40;
  s.band_memories_v2["20m"] = BandMemory{14000000, 0, false, Mode::USB};
  s.current_band_index = 99;
  // Applied to the same view, which still holds 13 converted memories and "40m". The newer map
  // replaces them all, and index 99 with no name clears the current band.
  apply_settings_to_state(s, v, custom);
  EXPECT_EQ(v.cw_rise_time_ms, 15u);
  EXPECT_EQ(v.band_memories_v2.size(), 1u);  // the older map is ignored
  EXPECT_EQ(v.current_band_id, std::nullopt);
}

TEST(ViewStateDerivations, ApplyThenSnapshotRoundTrip) {
  Settings s = Settings::default_settings();
  // USB suits the default filter edges, so applying changes none of them and the records can be
  // compared whole.
  s.mode = Mode::USB;
  s.frequency = 14074000;
  s.vfo_b_frequency = 14075000;
  s.custom_ip = "10.0.0.9";
  s.audio_input_device = "Mic";
  s.rigctl_port = 4600;
  s.rigctl_listen_address = "0.0.0.0";
  s.band_memories_v2["40m"] = BandMemory{7100000, 7100000, false, Mode::LSB};
  s.keyer_config.speed_wpm = 28;
  // Only the flag may differ from the defaults here, because a snapshot writes the reader's other
  // values as constants.
  s.cw_reader_config.enabled = true;
  ViewState v;
  std::string custom;
  apply_settings_to_state(s, v, custom);
  AppSettingsFields app = app_fields_of(s);
  // The address takes the path a real load would, through the output argument, rather than
  // straight from s.
  app.custom_ip = custom;
  Settings back = snapshot_settings(v, app);
  Settings expected = s;
  // The snapshot adds the current frequencies as the 20 m memory, beside the 40 m one that was
  // loaded.
  expected.band_memories_v2["20m"] = BandMemory{14074000, 14075000, false, Mode::USB};
  expected.current_band_id = "20m";
  EXPECT_EQ(back, expected);
}

TEST(ViewStateOperations, BandButtonsAndVfos) {
  ViewState v;
  v.current_band_id = "40m";
  v.frequency = 7030000;
  v.mode = Mode::CWU;
  v.rit_enabled = true;
  v.rit_offset_hz = 120;
  BandSelection sel = select_band(v, "20m");  // no memory yet: the band's defaults
  EXPECT_TRUE(sel.found);
  EXPECT_TRUE(sel.mode_changed);
  EXPECT_EQ(v.frequency, 14074000u);
  EXPECT_EQ(v.vfo_b_frequency, 14074000u);
  EXPECT_FALSE(v.split);
  EXPECT_EQ(v.mode, Mode::USB);
  EXPECT_FALSE(v.rit_enabled);
  EXPECT_EQ(v.rit_offset_hz, 0);
  EXPECT_EQ(v.current_band_id, "20m");
  EXPECT_EQ(v.band_frequency_mark, 14074000u);
  // Leaving the band stored its frequency and mode. VFO B was not set in this test, so 7074000 is
  // the view's initial value.
  EXPECT_EQ(v.band_memories_v2.at("40m"), (BandMemory{7030000, 7074000, false, Mode::CWU}));
  sel = select_band(v, "40m");  // back to the stored memory
  EXPECT_EQ(v.frequency, 7030000u);
  EXPECT_EQ(v.mode, Mode::CWU);
  // An unknown id returns before anything is changed, so the band stays "40m".
  EXPECT_FALSE(select_band(v, "11m").found);
  EXPECT_EQ(v.current_band_id, "40m");

  v.vfo_b_frequency = 1;
  EXPECT_EQ(vfo_swap(v), RadioCommand(cmd::VfoSwap{}));
  // The swap left 1 in VFO A and 7030000 in VFO B, so equalizing with A active must bring B to 1.
  EXPECT_EQ(v.frequency, 1u);
  EXPECT_EQ(vfo_equalize(v), RadioCommand(cmd::VfoEqualize{}));
  EXPECT_EQ(v.vfo_b_frequency, 1u);
  v.vfo_b_frequency = 2;
  v.vfo_b_active = true;  // the radio copies the active VFO into the other one
  EXPECT_EQ(vfo_equalize(v), RadioCommand(cmd::VfoEqualize{}));
  EXPECT_EQ(v.frequency, 2u);
  EXPECT_EQ(v.vfo_b_frequency, 2u);
  // The command carries the new split value, not the one before the toggle.
  EXPECT_EQ(toggle_split(v), RadioCommand(cmd::ToggleSplit{true}));
}

namespace tamrix::viewmodel {
namespace {

TEST(ViewStateDerivations, ApplyLimitsEachValue) {
  // A case changes one aspect of a default record and tests the view after applying it. Plain
  // function pointers suffice because the lambdas capture nothing.
  struct Case {
    const char* what;
    void (*set)(Settings&);
    bool (*check)(const ViewState&);
  };
  const Case cases[] = {
      {"step 9 -> 7", [](Settings& s) { s.tune_step_idx = 9; }, [](const ViewState& v) { return v.tune_step_idx == 7; }},
      {"rise 0 -> 1", [](Settings& s) { s.cw_rise_time_ms = 0; }, [](const ViewState& v) { return v.cw_rise_time_ms == 1; }},
      {"rise 40 -> 15", [](Settings& s) { s.cw_rise_time_ms = 40; }, [](const ViewState& v) { return v.cw_rise_time_ms == 15; }},
      {"superhet -1 -> 0", [](Settings& s) { s.superhet_strength = -1.0f; },
       [](const ViewState& v) { return v.superhet_strength == 0.0f; }},
      {"swipe 1.0 -> 0.2", [](Settings& s) { s.spectrum_swipe_slow_gain = 1.0; },
       [](const ViewState& v) { return v.spectrum_swipe_slow_gain == 0.2; }},
      {"swipe 0.0 -> 0.005", [](Settings& s) { s.spectrum_swipe_slow_gain = 0.0; },
       [](const ViewState& v) { return v.spectrum_swipe_slow_gain == 0.005; }},
      {"USB with LSB edges", [](Settings& s) {
         // Lower sideband edges under USB are replaced by 150 to 2850, and the preset is cleared
         // with them.
         s.mode = Mode::USB;
         s.filter_low = -2850;
         s.filter_high = -150;
       },
       [](const ViewState& v) { return v.filter_low == 150 && v.filter_high == 2850 && !v.filter; }},
      {"LSB transmit edges only", [](Settings& s) {
         // The receive edges already suit LSB, so F5 stays. The transmit edges become -2850 to
         // -150, not the mirror image -2900 to -100, and changing them does not touch the preset.
         s.mode = Mode::LSB;
         s.filter_low = -2400;
         s.filter_high = -300;
         s.tx_filter_low = 100;
         s.tx_filter_high = 2900;
       },
       [](const ViewState& v) {
         return v.filter_low == -2400 && v.tx_filter_low == -2850 && v.tx_filter_high == -150 && v.filter == FilterPreset::F5;
       }},
  };
  for (const Case& c : cases) {
    Settings s = Settings::default_settings();
    c.set(s);
    // A new view for each case, so no limited value carries over to the next.
    ViewState v;
    std::string custom;
    apply_settings_to_state(s, v, custom);
    EXPECT_TRUE(c.check(v)) << c.what;
  }
}

}  // namespace
}  // namespace tamrix::viewmodel
