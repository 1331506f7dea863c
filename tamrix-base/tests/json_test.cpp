/*
 * Checks JSON parsing into a value tree, reading and writing records through their field specs,
 * and the diagnostic text form. Two sample records, one nested in the other, supply fields of
 * different type, presence and default. Many expected errors are compared as whole strings, so
 * their wording, line and column are fixed here too. Where writing has to replace a value, a log
 * capture holds the warnings so that the test can count them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tamrix/base/json.hpp"
#include "tamrix/base/json_record.hpp"
#include "tamrix/base/log.hpp"

namespace tj = tamrix::json;

namespace {

enum class Colour : std::uint8_t { Red, Green, Blue };
// Only the parameter's type matters, as it selects this overload. The names stand in the
// enumerators' order, and the two must change together.
const tj::EnumSpec& json_enum_spec(Colour) {
  static constexpr std::string_view names[] = {"Red", "Green", "Blue"};
  static const tj::EnumSpec spec{"Colour", names};
  return spec;
}

struct Inner {
  std::uint8_t a = 0;
  float f = 0;
  static const tj::RecordSpec& json_record();
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::uint64_t id = 0;
  Colour colour = Colour::Red;
  std::optional<std::int32_t> opt;
  std::string name;
  Inner inner;
  double level = 0.5;
  std::optional<Inner> stamp;
  std::string shown_only;
  static const tj::RecordSpec& json_record();
  friend bool operator==(const Outer&, const Outer&) = default;
};

Outer outer_defaults() {
  Outer o;
  // Unlike the 0.5 in the struct, so a result of 0.25 proves that the value came from here.
  o.level = 0.25;
  o.name = "dflt";
  return o;
}

const tj::RecordSpec& Inner::json_record() {
  static const tj::FieldSpec fields[] = {tj::field<&Inner::a>("a"), tj::field<&Inner::f>("f")};
  static const tj::RecordSpec spec{"Inner", "struct Inner", fields};
  return spec;
}

// The order of the fields is also the order of writing and of the elements in the array form.
// shown_only has no place in either and appears in the diagnostic text alone.
const tj::RecordSpec& Outer::json_record() {
  static const tj::FieldSpec fields[] = {
      tj::field<&Outer::id>("id"),
      tj::field<&Outer::colour>("colour"),
      tj::field<&Outer::opt>("opt", tj::Presence::Optional),
      tj::field<&Outer::name>("name", tj::Presence::Defaulted),
      tj::field<&Outer::inner>("inner"),
      tj::field<&Outer::level>("level", tj::Presence::Defaulted),
      tj::field<&Outer::stamp>("stamp", tj::Presence::OmitIfNone),
      tj::field<&Outer::shown_only>("shown_only", tj::Presence::DebugOnly),
  };
  // outer_defaults() serves absent Defaulted fields and numbers that cannot be written. Inner
  // names no such function, so its f falls back to 0.
  static const tj::RecordSpec spec{"Outer", "struct Outer", fields, &tj::defaults_of<Outer, outer_defaults>};
  return spec;
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = tj::from_json<T>(text);
  if (r) return "(read fine)";
  return r.error().to_string();
}

}  // namespace

TEST(JsonParse, PositionsOfSyntaxAndDepthErrors) {
  auto r = tj::parse("{\n  \"a\": tru }");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().pos.line, 2u);
  EXPECT_NE(r.error().message.find("invalid literal"), std::string::npos) << r.error().message;

  // The limit is 128 nested arrays: the bracket at column 129 is the first one refused.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  auto d = tj::parse(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "recursion limit exceeded at line 1 column 129");
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(tj::parse(ok));

  EXPECT_FALSE(tj::parse("{} x"));
  EXPECT_FALSE(tj::parse("\"\xff\""));  // not UTF-8
  EXPECT_FALSE(tj::parse(""));
}

TEST(JsonParse, KeepsDuplicateKeysAndNumberKinds) {
  auto r = tj::parse(R"({"a": 1, "a": -2, "b": 2.5, "c": 18446744073709551615})");
  ASSERT_TRUE(r);
  // Repeated keys both stay in the tree, and items run parallel to keys.
  ASSERT_EQ(r->keys.size(), 4u);
  // The kind follows the spelling: a plain number gives UInt, a minus sign Int, a fraction Float.
  EXPECT_EQ(r->items[0].kind, tj::Kind::UInt);
  EXPECT_EQ(r->items[1].kind, tj::Kind::Int);
  EXPECT_EQ(r->items[2].kind, tj::Kind::Float);
  EXPECT_EQ(r->items[2].text, "2.5");
  EXPECT_EQ(r->items[3].uint_value, std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonRecord, ReadingErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Columns count from 1 and point to where the problem shows: the closing quote of a repeated key
  // (14), the last digit of a wrong number (16 for 7000000.0, which starts at 8), the closing
  // brace for a missing field. When several fields are missing, the first in declared order is
  // named, so {"id": 1} reports colour.
  const Case cases[] = {
      {R"({"id": 1, "id": 2})", "duplicate field `id` at line 1 column 14"},
      {R"({"inner": {"a": 1, "f": 1}})", "missing field `id` at line 1 column 27"},
      {R"({"id": 1})", "missing field `colour` at line 1 column 9"},
      {R"({"id": 7000000.0})", "invalid type: floating point `7000000.0`, expected u64 at line 1 column 16"},
      {R"({"id": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"id": 1, "colour": "red"})",
       "unknown variant `red`, expected one of `Red`, `Green`, `Blue` at line 1 column 25"},
      {R"({"id": 1, "colour": {"Red": 0}})", "invalid type: integer `0`, expected unit at line 1 column 29"},
      {R"({"id": 1, "colour": 2})", "expected value at line 1 column 21"},
      {R"({"id": 1, "colour": "Red", "inner": {"a": 256, "f": 0}})",
       "invalid value: integer `256`, expected u8 at line 1 column 45"},
      {R"({"id": 1, "colour": "Red", "inner": [1]})",
       "invalid length 1, expected struct Inner with 2 elements at line 1 column 39"},
      {R"({"id": 1, "colour": "Red", "inner": [1, 2, 3]})", "trailing characters at line 1 column 44"},
      {R"({"id": 1, "colour": "Red", "inner": "x"})",
       "invalid type: string \"x\", expected struct Inner at line 1 column 39"},
      {R"({"id": "1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"id": 1, "colour": "Red", "name": null})", "invalid type: null, expected a string at line 1 column 39"},
      {R"([1, "Red"])", "invalid length 2, expected struct Outer with 7 elements at line 1 column 10"},
  };
  // The array form of Outer has 7 elements because shown_only, the eighth field, is not read. Too
  // few elements are reported at the closing bracket, too many at the first extra one, such as the
  // 3 at column 44.
  for (const Case& c : cases) EXPECT_EQ(read_error<Outer>(c.json), c.error) << c.json;
}

// Unknown keys are skipped whatever they hold, and key order does not matter. An enum may also be
// written as an object with its name as the key and null as the value.
TEST(JsonRecord, AbsentKeysUnknownKeysAndArrayForm) {
  auto r = tj::from_json<Outer>(R"({"zzz": [1, {"x": 2}], "colour": {"Blue": null}, "id": 3,
                                    "inner": {"f": 2, "a": 4, "other": 1}, "shown_only": "no"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, 3u);
  EXPECT_EQ(r->colour, Colour::Blue);
  EXPECT_FALSE(r->opt);
  EXPECT_EQ(r->name, "dflt");       // from the record's defaults
  EXPECT_EQ(r->level, 0.25);        // from the record's defaults
  EXPECT_EQ(r->inner.f, 2.0f);      // floats accept integers
  EXPECT_EQ(r->shown_only, "");     // never read

  // Elements go by position to id, colour, opt, name, inner and level, with inner as a nested
  // array. Only the trailing stamp is left out, and it stays empty.
  auto a = tj::from_json<Outer>(R"([9, "Green", null, "n", [1, 0.5], 2])");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->id, 9u);
  EXPECT_EQ(a->inner, (Inner{1, 0.5f}));
  EXPECT_EQ(a->level, 2.0);
  EXPECT_FALSE(a->stamp);
}

TEST(JsonRecord, WritesPrettyInDeclaredOrderAndReadsBack) {
  Outer o;
  o.id = 5;
  o.colour = Colour::Green;
  o.name = "a\"b\n";
  // As a double, 0.7f is about 0.699999988, so the text 0.7 below shows that floats are written at
  // their own precision.
  o.inner = {3, 0.7f};
  o.level = 1e20;
  std::string text = tj::to_json(o);
  // An empty opt is written as null, while an empty stamp, being OmitIfNone, gets no line.
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": 5,\n"
            "  \"colour\": \"Green\",\n"
            "  \"opt\": null,\n"
            "  \"name\": \"a\\\"b\\n\",\n"
            "  \"inner\": {\n"
            "    \"a\": 3,\n"
            "    \"f\": 0.7\n"
            "  },\n"
            "  \"level\": 1e20\n"
            "}");
  auto back = tj::from_json<Outer>(text);
  ASSERT_TRUE(back);
  // Equality includes shown_only, which is not written; it holds here because that field was left
  // empty.
  EXPECT_EQ(*back, o);

  o.stamp = Inner{1, 2};
  EXPECT_EQ(tj::to_json(o, tj::Writer::Style::Compact),
            R"({"id":5,"colour":"Green","opt":null,"name":"a\"b\n","inner":{"a":3,"f":0.7},"level":1e20,)"
            R"("stamp":{"a":1,"f":2.0}})");
  EXPECT_EQ(tj::to_json(std::vector<int>{}), "[]");
}

TEST(JsonRecord, NonFiniteFloatsAreWrittenAsTheirDefaultWithOneWarning) {
  tamrix::log::CaptureSink cap("warn");
  Outer o;
  o.level = std::numeric_limits<double>::quiet_NaN();
  o.inner.f = std::numeric_limits<float>::infinity();
  std::string text = tj::to_json(o, tj::Writer::Style::Compact, "test::json");
  // JSON has no form for NaN or infinity. level takes 0.25 from outer_defaults(), not the struct's
  // 0.5, and inner.f takes 0.
  EXPECT_NE(text.find("\"level\":0.25"), std::string::npos) << text;
  EXPECT_NE(text.find("\"f\":0.0"), std::string::npos) << text;
  EXPECT_TRUE(tj::from_json<Outer>(text));
  auto entries = cap.entries();
  // Two replaced values share one warning, which names each by its path from the outer record.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "test::json");
  EXPECT_NE(entries[0].message.find("inner.f"), std::string::npos) << entries[0].message;
  EXPECT_NE(entries[0].message.find("level"), std::string::npos);
}

TEST(JsonRecord, DiagnosticText) {
  Outer o;
  o.id = 7;
  o.opt = -3;
  o.name = "x\ty";
  o.inner = {1, 14074000.0f};
  o.shown_only = "s";
  // This form also shows what the JSON text leaves out: the empty stamp, as None, and shown_only.
  EXPECT_EQ(tj::debug_text(o),
            "Outer { id: 7, colour: Red, opt: Some(-3), name: \"x\\ty\", inner: Inner { a: 1, f: 14074000.0 }, "
            "level: 0.5, stamp: None, shown_only: \"s\" }");
  EXPECT_EQ(tj::debug_text(std::vector<Inner>{{1, 0.5f}}, true),
            "[\n"
            "    Inner {\n"
            "        a: 1,\n"
            "        f: 0.5,\n"
            "    },\n"
            "]");
  EXPECT_EQ(tj::debug_text(std::optional<char32_t>{U'z'}), "Some('z')");
  EXPECT_EQ(tj::debug_text(tamrix::Secret("hunter2")), "***");
}

TEST(JsonRecord, CharactersAndArrays) {
  // Two UTF-8 bytes but one character, so it is accepted, while "zz" holds two characters and is
  // not.
  EXPECT_EQ(*tj::from_json<char32_t>("\"\xc3\xa9\""), U'\u00e9');
  EXPECT_EQ(read_error<char32_t>(R"("zz")"), "invalid value: string \"zz\", expected a character at line 1 column 4");
  using A3 = std::array<int, 3>;
  EXPECT_EQ(read_error<A3>("[1, 2]"), "invalid length 2, expected an array of length 3 at line 1 column 6");
  EXPECT_EQ(read_error<A3>("[1, 2, 3, 4]"), "trailing characters at line 1 column 11");
}

TEST(JsonRecord, ReadingErrorsNeverQuoteAStoredSecret) {
  // A syntax error inside a text: the tokenizer's own message would quote the text read so far.
  auto r = tj::parse("{\"token\": \"s3cr3t\x01rest\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("control character U+0001"), std::string::npos) << r.error().message;
  // What the tokenizer expected instead stays in the message.
  auto t = tj::parse("{\"a\": 1} s3cr3t");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "syntax error while parsing value - invalid literal; expected end of input at line 1 column 10");
  // A secret of the wrong type is named by its kind only.
  EXPECT_EQ(read_error<tamrix::Secret>("123456"), "invalid type: integer, expected a string at line 1 column 6");
  EXPECT_EQ(read_error<tamrix::Secret>("[1]"), "invalid type: sequence, expected a string at line 1 column 1");
}

TEST(JsonRecord, TextThatIsNotUtf8IsWrittenSoItReadsBack) {
  struct Case {
    const char* text;
    const char* written;
  };
  // In these cases each invalid byte becomes one U+FFFD (EF BF BD): two for the overlong pair,
  // three for the surrogate, two for the cut-off sequence. The literal with \xff is split before b
  // because b is a hex digit and would extend the escape.
  const Case cases[] = {
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                        // overlong '/'
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},     // a surrogate
      {"x\xe2\x82", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},                       // cut short
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xbb", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xbb\""},  // kept
  };
  for (const Case& c : cases) {
    std::string written = tj::to_json(std::string(c.text));
    EXPECT_EQ(written, c.written);
    EXPECT_TRUE(tj::parse(written)) << written;
  }
  tamrix::log::CaptureSink cap("warn");
  Outer o;
  o.name = "hw:\xff";
  std::string text = tj::to_json(o, tj::Writer::Style::Compact, "test::json");
  // Checks that the text can be read, not that it equals the original, since the byte FF in name
  // was replaced.
  EXPECT_TRUE(tj::from_json<Outer>(text));
  auto entries = cap.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].message.find("name"), std::string::npos) << entries[0].message;
}

// An f32 field takes what rounds into its range, the largest float's own text included, and
// refuses a finite number beyond it instead of reading it as infinity.
TEST(JsonRecord, F32BeyondItsRangeIsAnInvalidValue) {
  // The largest float is about 3.4028235e38, so 3.5e38 lies beyond it. The column is that of the
  // number's last character: 6, or 7 with the minus sign.
  EXPECT_EQ(read_error<float>("3.5e38"), "invalid value: floating point `3.5e38`, expected f32 at line 1 column 6");
  EXPECT_EQ(read_error<float>("-3.5e38"), "invalid value: floating point `-3.5e38`, expected f32 at line 1 column 7");
  EXPECT_EQ(read_error<Outer>(R"({"id": 1, "colour": "Red", "inner": {"a": 1, "f": 3.5e38}})"),
            "invalid value: floating point `3.5e38`, expected f32 at line 1 column 56");
  constexpr float kMax = std::numeric_limits<float>::max();
  EXPECT_EQ(*tj::from_json<float>(tj::to_json(kMax, tj::Writer::Style::Compact, "test::json")), kMax);
  EXPECT_EQ(*tj::from_json<float>("-3.4028235e38"), -kMax);
  EXPECT_EQ(*tj::from_json<float>("1e-50"), 0.0f);  // below the range is a zero, as for any f32
  // The limit belongs to the type being read: a double takes the same text unchanged.
  EXPECT_EQ(*tj::from_json<double>("3.5e38"), 3.5e38);
}
