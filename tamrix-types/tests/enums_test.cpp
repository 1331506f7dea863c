/*
 * Checks how enums and the DSP profile convert between codes, names, user-facing labels and JSON.
 * The JSON tests are tables: read_error gives "ok" for accepted input or the exact message with
 * its position, and read_ok supplies the parsed value. Enum variants are read from a bare string
 * or from an object with one key and a null payload; some profile variants carry a filter_taps
 * count instead.
 */
#include <gtest/gtest.h>

#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "test_util.hpp"

using namespace tamrix::types;
using tamrix::types::fixtures::read_error;
using tamrix::types::fixtures::read_ok;
namespace json = tamrix::json;

TEST(Enums, CodesNamesAndLabels) {
  EXPECT_EQ(code(Mode::WFM), 13);
  EXPECT_EQ(code(NrMode::OmLsa), 8);
  EXPECT_EQ(code(PaddleMemory::ReleaseSampled), 1);
  EXPECT_EQ(variant_count<PaddleMemory>(), 2u);
  // Two variants use codes 0 and 1, so 2 is the first code that must give no value.
  EXPECT_FALSE(from_code<PaddleMemory>(2));
  EXPECT_EQ(from_code<Mode>(9), Mode::DIGU);
  EXPECT_EQ(variant_count<Mode>(), 14u);
  EXPECT_EQ(variant_count<FilterPreset>(), 12u);
  EXPECT_EQ(name(FilterPreset::Var2), "Var2");
  // Name lookup is case-sensitive, and a miss gives an empty optional.
  EXPECT_EQ(from_name<Mode>("usb"), std::nullopt);
  EXPECT_EQ(from_name<Mode>("USB"), Mode::USB);

  // Display text and JSON name are separate: rewording Time-domain leaves stored JSON readable,
  // while renaming Legacy in JSON would not.
  EXPECT_EQ(display_text(CompressorMode::Legacy), "Time-domain");
  EXPECT_EQ(json::to_json(CompressorMode::Legacy), "\"Legacy\"");
  EXPECT_EQ(display_text(SpectralPreset::MidEmphasis), "Mid emphasis");
  EXPECT_EQ(display_text(NrMode::Nr1), "Nr1");  // chooser labels are not the display text
  EXPECT_EQ(label(NrMode::Nr1), "NR1 (spectral)");
  EXPECT_EQ(label(WaterfallPalette::BlueOrange), "Blue-Orange (universal)");
  EXPECT_EQ(label(KeyerMode::SinglePaddle), "Single Paddle");
  EXPECT_EQ(kKeyerModeChooserOrder[0], KeyerMode::IambicA);
  EXPECT_EQ(kKeyerModeChooserOrder[2], KeyerMode::Straight);
  EXPECT_EQ(label(PaddleMemory::Latched), "Latched (standard Mode B)");
  EXPECT_EQ(label(AgcMode::Medium), "Medium");
  EXPECT_EQ(DspProfile::lite_q15(7).label(), "Lite Q15 - Embedded/Fixed");
  EXPECT_EQ(fmt::format("{}", Deemphasis::Us75), "Us75");

  // The enumerator's numeric value is the length itself, as the cast below shows, while code() is
  // a small index: S4096 has code 2. The two must not be swapped.
  EXPECT_EQ(length(FilterSize::S16384), 16384u);
  EXPECT_EQ(code(FilterSize::S4096), 2);
  EXPECT_EQ(read_ok<FilterSize>("\"S16384\""), FilterSize::S16384);
  EXPECT_EQ(static_cast<std::uint16_t>(read_ok<FilterSize>("\"S16384\"")), 16384);
  EXPECT_EQ(json::to_json(FilterSize::S16384), "\"S16384\"");
}

TEST(Enums, JsonForms) {
  struct Case {
    const char* json;
    const char* expect;
  };
  // Columns count from 1. In the last row column 19 is the closing quote of LSB, so a second key
  // is refused once its name has been read.
  const Case modes[] = {
      {R"("USB")", "ok"},
      {R"({"USB": null})", "ok"},
      {R"("usb")",
       "unknown variant `usb`, expected one of `LSB`, `USB`, `DSB`, `CWL`, `CWU`, `FM`, `AM`, `SAM`, `DIGL`, `DIGU`, "
       "`DRM`, `SPEC`, `TUNE`, `WFM` at line 1 column 5"},
      {R"(1)", "expected value at line 1 column 1"},
      {R"(["USB"])", "expected value at line 1 column 1"},
      {R"({"USB": 1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"USB": null, "LSB": null})", "expected value at line 1 column 19"},
  };
  for (const Case& c : modes) EXPECT_EQ(read_error<Mode>(c.json), c.expect) << c.json;
  EXPECT_EQ(read_ok<WaterfallPalette>(R"({"Classic":null})"), WaterfallPalette::Classic);
  EXPECT_EQ(read_error<WaterfallPalette>(R"({"Classic":0})"),
            "invalid type: integer `0`, expected unit at line 1 column 12");
  // With just two variants the message joins them with "or" and drops the "one of" wording.
  EXPECT_EQ(read_error<PaddleMemory>(R"("Off")"),
            "unknown variant `Off`, expected `Latched` or `ReleaseSampled` at line 1 column 5");
}

TEST(DspProfileJson, AcceptedAndRefusedForms) {
  struct Case {
    const char* json;
    const char* expect;  // "ok" or the error
    // Compared only in rows that expect ok; failing rows leave it default-constructed.
    DspProfile value;
  };
  // A payload may be an array holding the count or an object, where unknown fields are skipped but
  // a repeated filter_taps is an error. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds, so the count must be read as unsigned.
  const Case cases[] = {
      {R"("Full")", "ok", DspProfile::full()},
      {R"({"Full": null})", "ok", DspProfile::full()},
      {R"("LiteUsdx")", "ok", DspProfile::lite_usdx()},
      {R"({"LiteQ15": [511]})", "ok", DspProfile::lite_q15(511)},
      {R"({"LiteQ15": {"filter_taps": 511, "other": [1, 2]}})", "ok", DspProfile::lite_q15(511)},
      {R"({"LiteF32": {"filter_taps": 9223372036854775808}})", "ok", DspProfile::lite_f32(9223372036854775808ull)},
      {R"({"LiteQ15": {}})", "missing field `filter_taps` at line 1 column 14", {}},
      {R"({"LiteQ15": []})", "invalid length 0, expected struct variant DspProfile::LiteQ15 with 1 element at line 1 column 14", {}},
      {R"({"LiteF32": {"filter_taps": 1, "filter_taps": 2}})", "duplicate field `filter_taps` at line 1 column 44", {}},
      {R"({"LiteF32": {"filter_taps": -4}})", "invalid value: integer `-4`, expected u64 at line 1 column 30", {}},
      {R"({"LiteF32": {"filter_taps": 4.5}})", "invalid type: floating point `4.5`, expected u64 at line 1 column 31", {}},
      {R"("LiteF32")", "invalid type: unit variant, expected struct variant at line 1 column 9", {}},
      {R"({"LiteF32": 5})", "invalid type: integer `5`, expected struct variant DspProfile::LiteF32 at line 1 column 13", {}},
      {R"({"LiteF32": null})", "invalid type: null, expected struct variant DspProfile::LiteF32 at line 1 column 16", {}},
      {R"("Lite")",
       "unknown variant `Lite`, expected one of `Full`, `LiteF32`, `LiteQ15`, `LiteUsdx` at line 1 column 6", {}},
      {R"({"Full": 0})", "invalid type: integer `0`, expected unit at line 1 column 10", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error<DspProfile>(c.json), c.expect) << c.json;
    if (std::string_view(c.expect) == "ok") {
      EXPECT_EQ(read_ok<DspProfile>(c.json), c.value) << c.json;
    }
  }
}

TEST(DspProfileJson, WritesAndPrints) {
  EXPECT_EQ(json::to_json(DspProfile::lite_f32(511), json::Writer::Style::Compact), R"({"LiteF32":{"filter_taps":511}})");
  // Without a style argument the writer indents by two spaces per level.
  EXPECT_EQ(json::to_json(DspProfile::lite_q15(64)), "{\n  \"LiteQ15\": {\n    \"filter_taps\": 64\n  }\n}");
  EXPECT_EQ(json::to_json(DspProfile::full()), "\"Full\"");
  EXPECT_EQ(fmt::format("{}", DspProfile::lite_f32(511)), "LiteF32 { filter_taps: 511 }");
  EXPECT_EQ(fmt::format("{}", DspProfile::lite_usdx()), "LiteUsdx");
  EXPECT_EQ(DspProfile::lite_q15(3).filter_taps(), 3u);
  // A profile without a payload gives an empty optional, not a count of zero.
  EXPECT_EQ(DspProfile::full().filter_taps(), std::nullopt);
}
