#pragma once
// JSON documents: a strict reader that keeps every member (duplicates included) with its
// position, a writer (pretty with two spaces, or compact) and the error texts shared by every
// record reader. The per-record field tables live in json_record.hpp.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/base/result.hpp"

namespace tamrix::json {

// Line from 1; column counts the characters consumed on that line (0 before the first).
struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
};

struct Error {
  std::string message;
  Pos pos;

  // "message at line L column C".
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

// One parsed value. Objects keep their members in document order, duplicates included, so
// the record readers can refuse a repeated key instead of silently keeping one of them.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Kind::Int (always negative; non-negative integers are UInt)
  std::uint64_t uint_value = 0;  // Kind::UInt
  double float_value = 0.0;      // Kind::Float
  std::string text;              // Kind::String: the value; Kind::Float: the number as written
  Pos begin;                     // first character of the value
  Pos end;                       // last character of the value
  std::vector<Node> items;       // array elements, or object member values
  struct Key {
    std::string name;
    Pos end;  // closing quote of the key
  };
  std::vector<Key> keys;  // object member names, parallel to `items`

  bool is_object() const noexcept { return kind == Kind::Object; }
  bool is_array() const noexcept { return kind == Kind::Array; }
  bool is_null() const noexcept { return kind == Kind::Null; }
  bool is_string() const noexcept { return kind == Kind::String; }
};

struct ParseOptions {
  // Nesting depth of arrays and objects beyond which reading fails.
  std::size_t max_depth = 128;
};

// Parses one complete JSON text (surrounding whitespace allowed, nothing else after it).
Result<Node, Error> parse(std::string_view text, const ParseOptions& options = {});

// ---- error texts (the wording every record reader uses) ----

// How a node is named in type errors: "null", "boolean `true`", "integer `5`",
// "floating point `7000000.0`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);
// "invalid type: <describe>, expected <expected>" at the node's position.
Error invalid_type(const Node& node, std::string_view expected);
// "invalid value: <describe>, expected <expected>".
Error invalid_value(const Node& node, std::string_view expected);
// "invalid length <len>, expected <expected>".
Error invalid_length(std::size_t len, std::string_view expected, Pos pos);
// "unknown variant `name`, expected one of `A`, `B`, ..." (or "`A` or `B`", or "`A`").
Error unknown_variant(std::string_view name, std::span<const std::string_view> names, Pos pos);
Error missing_field(std::string_view field, Pos pos);
Error duplicate_field(std::string_view field, Pos pos);
// A sequence with more elements than its type holds.
Error trailing_elements(Pos pos);
// A value that is not valid at this place at all (for example a number where an enumeration
// name belongs): "expected value".
Error expected_value(Pos pos);
// The position where a type error about this node is reported: containers at their opening
// character, scalars at their last.
Pos error_pos(const Node& node) noexcept;

// ---- writing ----

class Writer {
 public:
  enum class Style : std::uint8_t { Pretty, Compact };
  // What a record's non-finite float becomes: its default (files, which must read back) or
  // null (the remote link, whose peer expects null).
  enum class NonFinite : std::uint8_t { Replace, Null };
  explicit Writer(Style style = Style::Pretty, NonFinite non_finite = NonFinite::Replace)
      : style_(style), non_finite_(non_finite) {}
  NonFinite non_finite() const noexcept { return non_finite_; }

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  // Shortest text that reads back to the same value; callers keep non-finite values out
  // (a non-finite value written here becomes null).
  void f64(double v);
  void f32(float v);
  void string(std::string_view v);
  // Inserts an already formatted JSON value.
  void raw_value(std::string_view json);

  // Writers of records note each non-finite float they replaced, by key path.
  void note_sanitized(std::string what) { sanitized_.push_back(std::move(what)); }
  const std::vector<std::string>& sanitized() const noexcept { return sanitized_; }
  // Key paths of texts that were not UTF-8 and were written with U+FFFD in their place.
  const std::vector<std::string>& replaced_text() const noexcept { return replaced_text_; }
  // The key most recently written at each open object level ("a.b.c").
  std::string current_path() const;

  // Room for a document of about this many bytes, so a writer grows its text once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const noexcept { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void quoted(std::string_view text);

  struct Level {
    bool object = false;
    bool empty = true;
    std::string key;
  };
  Style style_;
  NonFinite non_finite_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::vector<std::string> sanitized_;
  std::vector<std::string> replaced_text_;
};

// Text in quotes with quote, backslash and control characters escaped (\n, \t, \0, \u{1b}),
// as diagnostic text shows it.
void append_debug_quoted(std::string& out, std::string_view text, char quote = '"');

// JSON string literal with the escapes a JSON writer uses (\" \\ \b \f \n \r \t, \u00XX).
void append_quoted(std::string& out, std::string_view text);

}  // namespace tamrix::json
