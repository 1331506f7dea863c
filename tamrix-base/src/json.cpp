/*
 * Reads JSON text into a tree of nodes that know their positions, words the reading errors, and
 * writes JSON text. parse() feeds the nlohmann SAX parser through an iterator that leaves the
 * address of the last character read in the builder. The builder turns the events into nodes and
 * keeps open containers on a stack until they close. The error functions join a message with a
 * place in the text. The Writer appends to one string and keeps a stack of levels that decides
 * commas, indentation and key paths, so its begin, key, value and end calls must nest properly.
 */
#include "tamrix/base/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "tamrix/base/float_text.hpp"
#include "tamrix/base/utf8.hpp"

namespace tamrix::json {

std::string Error::to_string() const {
  if (pos.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace {

// Forward iterator over the text that records the last character the tokenizer read, so
// every event can be given the position where it ended.
struct MarkIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** mark = nullptr;

  // Only a read moves the mark, an increment does not, so at the end of the text it stays on the
  // last character.
  reference operator*() const {
    *mark = p;
    return *p;
  }
  MarkIter& operator++() {
    ++p;
    return *this;
  }
  MarkIter operator++(int) {
    MarkIter old = *this;
    ++p;
    return old;
  }
  bool operator==(const MarkIter& o) const { return p == o.p; }
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The tokenizer quotes the token it stopped in ("; last read: '...'"), which can be part of a
// stored password or token; reading errors are logged, so that quote is left out. What the
// tokenizer expected instead is kept.
std::string without_token_text(std::string_view what) {
  // Example: "invalid literal; last read: 'ab'; expected ']'" becomes "invalid literal; expected
  // ']'".
  std::size_t at = what.find("; last read: '");
  if (at == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, at));
  static constexpr std::string_view kExpected[] = {
      "'[', '{', or a literal", "end of input", "string literal", "number literal", "true literal",
      "false literal", "null literal", "'['", "'{'", "']'", "'}'", "':'", "','", "<uninitialized>",
      "<parse error>", "unknown token"};
  // The quoted token may itself contain "; expected ", so the tail is not searched for it: only a
  // fixed text from the list that ends the message is put back.
  for (std::string_view e : kExpected) {
    std::string suffix = "; expected " + std::string(e);
    if (what.size() >= at + suffix.size() && what.ends_with(suffix)) {
      out += suffix;
      break;
    }
  }
  return out;
}

// Handler for the parser's events: each returns true to go on or false to stop. The text must
// outlive the builder, because positions are computed as offsets into it.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(std::string_view text, const ParseOptions& opt) : text_(text), opt_(opt) {}

  // Null until the first character is read, so it is still null after an empty text.
  const char* mark = nullptr;

  bool null() { return scalar(Node{.kind = Kind::Null}, false); }
  bool boolean(bool v) { return scalar(Node{.kind = Kind::Bool, .boolean = v}, false); }
  // Values from 0 up become UInt, so among parsed nodes Int means negative. The text "-0" arrives
  // here as 0 and becomes UInt too.
  bool number_integer(std::int64_t v) {
    if (v >= 0) return scalar(Node{.kind = Kind::UInt, .uint_value = static_cast<std::uint64_t>(v)}, true);
    return scalar(Node{.kind = Kind::Int, .int_value = v}, true);
  }
  bool number_unsigned(std::uint64_t v) { return scalar(Node{.kind = Kind::UInt, .uint_value = v}, true); }
  bool number_float(double v, const std::string& raw) {
    return scalar(Node{.kind = Kind::Float, .float_value = v, .text = raw}, true);
  }
  bool string(std::string& v) { return scalar(Node{.kind = Kind::String, .text = std::move(v)}, false); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool key(std::string& k) {
    // The key is stored before its value arrives; the value is then appended to `items`, so
    // keys[i] belongs to items[i]. The position is that of the key's closing quote.
    stack_.back().keys.push_back(Node::Key{std::move(k), here(false)});
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_) return false;
    // The tokenizer's text reads "[json.exception.parse_error.101] parse error at line 1,
    // column 2: syntax error while ..."; keep what follows the position.
    std::string_view what = ex.what();
    std::size_t col = what.find("column ");
    std::size_t colon = col == std::string_view::npos ? std::string_view::npos : what.find(": ", col);
    if (colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    } else if (std::size_t b = what.find("] "); b != std::string_view::npos) {
      what.remove_prefix(b + 2);
    }
    error_ = Error{without_token_text(what), here(false)};
    return false;
  }

  // A recorded error wins over the parser's result. A tree is handed out only after a successful
  // parse that produced a root, and it is moved out, so call this once.
  Result<Node, Error> finish(bool ok) {
    if (error_) return Err{std::move(*error_)};
    if (!ok || !root_) return Err{Error{"EOF while parsing a value", here(false)}};
    return std::move(*root_);
  }

 private:
  // Position of the last character consumed. A number is only known to have ended when the
  // tokenizer has read the character after it, which it has not consumed.
  Pos here(bool number) {
    if (mark == nullptr) return Pos{1, 0};
    std::size_t off = static_cast<std::size_t>(mark - text_.data());
    // In "[12,5]" the event for 12 comes with the mark on the comma at offset 3; stepping back
    // gives offset 2, column 3. For a bare "12" the mark is still on the digit 2 and stays.
    if (number && off > 0 && off < text_.size() && !is_number_char(text_[off])) --off;
    // Positions only move forward: scan from the last one.
    if (off < scan_off_) {
      scan_off_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scan_off_ < off; ++scan_off_) {
      if (text_[scan_off_] == '\n') {
        ++line_;
        line_start_ = scan_off_ + 1;
      }
    }
    return Pos{line_, static_cast<std::uint32_t>(off - line_start_ + 1)};
  }

  bool fail(std::string msg) {
    error_ = Error{std::move(msg), here(false)};
    return false;
  }

  // Where a scalar starts is not tracked: both positions are its last character.
  bool scalar(Node n, bool number) {
    n.end = here(number);
    n.begin = n.end;
    return add(std::move(n));
  }

  // A finished node goes to the innermost open container; with none open it is the whole document.
  bool add(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else {
      stack_.back().items.push_back(std::move(n));
    }
    return true;
  }

  bool open(Kind k) {
    // Counts the containers already open: with max_depth 2, "[[" is accepted and a third bracket
    // stops the parse at that bracket.
    if (stack_.size() >= opt_.max_depth) return fail("recursion limit exceeded");
    Node n;
    n.kind = k;
    n.begin = here(false);
    stack_.push_back(std::move(n));
    return true;
  }

  // The container must leave the stack before add() runs, or it would be appended to itself
  // instead of its parent.
  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    n.end = here(false);
    return add(std::move(n));
  }

  std::string_view text_;
  ParseOptions opt_;
  std::vector<Node> stack_;
  std::optional<Node> root_;
  std::optional<Error> error_;
  std::size_t scan_off_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Only the given quote is escaped, so a " inside single quotes stays bare. Bytes from 0x80 up pass
// through unchanged.
void append_rust_escaped(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch == quote) {
          out.push_back('\\');
          out.push_back(ch);
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back(quote);
}

}  // namespace

Result<Node, Error> parse(std::string_view text, const ParseOptions& options) {
  TreeBuilder builder(text, options);
  // Both iterators write to the builder's own mark, so the builder must stay where it is until the
  // parse ends.
  MarkIter first{text.data(), &builder.mark};
  MarkIter last{text.data() + text.size(), &builder.mark};
  bool ok = false;
  try {
    // The two flags make anything but white space after the document an error, and comments as
    // well.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // The SAX interface reports errors through parse_error; anything thrown (allocation) is
    // still a reading failure of this document, never an exception across the border.
    return Err{Error{e.what(), Pos{0, 0}}};
  }
  return builder.finish(ok);
}

// ---- error texts ----

void append_debug_quoted(std::string& out, std::string_view text, char quote) {
  append_rust_escaped(out, text, quote);
}

// A string is quoted in full, so text that must not reach a log needs its own wording, as the
// Secret codec does. Containers are named by kind only.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Kind::Int: return fmt::format("integer `{}`", n.int_value);
    case Kind::UInt: return fmt::format("integer `{}`", n.uint_value);
    case Kind::Float: return fmt::format("floating point `{}`", format_f64(n.float_value));
    case Kind::String: {
      std::string s = "string ";
      append_rust_escaped(s, n.text, '"');
      return s;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// A container is reported at its opening bracket, as its end may be far from the mistake; a scalar
// at its last character.
Pos error_pos(const Node& n) noexcept {
  return (n.kind == Kind::Array || n.kind == Kind::Object) ? n.begin : n.end;
}

Error invalid_type(const Node& n, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(n), expected), error_pos(n)};
}

Error invalid_value(const Node& n, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(n), expected), error_pos(n)};
}

Error invalid_length(std::size_t len, std::string_view expected, Pos pos) {
  return Error{fmt::format("invalid length {}, expected {}", len, expected), pos};
}

// The wording depends on the count: "`a`", "`a` or `b`", or "one of `a`, `b`, `c`" from three
// names on.
Error unknown_variant(std::string_view name, std::span<const std::string_view> names, Pos pos) {
  std::string list;
  if (names.empty()) {
    list = "there are no variants";
  } else if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return Error{fmt::format("unknown variant `{}`, expected {}", name, list), pos};
}

Error missing_field(std::string_view field, Pos pos) { return Error{fmt::format("missing field `{}`", field), pos}; }

Error duplicate_field(std::string_view field, Pos pos) {
  return Error{fmt::format("duplicate field `{}`", field), pos};
}

Error trailing_elements(Pos pos) { return Error{"trailing characters", pos}; }

Error expected_value(Pos pos) { return Error{"expected value", pos}; }

// ---- writing ----

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s) {
  // `s` must not be empty, since utf8_step reads its first byte. A sequence cut short also gives
  // 0, whatever length it reached.
  const Utf8Step step = utf8_step(s);
  return step.complete ? step.length : 0;
}

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD; none when the text is already well-formed.
std::optional<std::string> lossy_utf8(std::string_view text) {
  // The first pass only looks, so well-formed text is never copied.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = utf8_sequence(text.substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    std::size_t n = utf8_sequence(text.substr(i));
    if (n == 0) {
      // One replacement for each bad byte, not for each broken sequence: "a", 0xE2, 0x82, "b"
      // gives "a", two U+FFFD, "b".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

void Writer::quoted(std::string_view text) {
  // Keys and most values are plain printable ASCII: no escape and no check needed.
  bool plain = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out_.push_back('"');
    out_ += text;
    out_.push_back('"');
    return;
  }
  // A text that is not UTF-8 (a device name from the system, say) would make a document the
  // reader refuses; it is written with replacement characters instead.
  if (auto fixed = lossy_utf8(text)) {
    // Remembers which value was altered, for warn_sanitized() to report later.
    replaced_text_.push_back(current_path());
    append_quoted(out_, *fixed);
  } else {
    append_quoted(out_, text);
  }
}

// Two spaces for each open level, so the end functions pop their level first to align the closing
// bracket with its parent.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

// Writes what separates a value from the one before. After a key nothing is due, because key() has
// written the comma and the colon; at the top level nothing is either. What remains is an array
// element: the first gets no comma, later ones do.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::begin_object() {
  // Must come before the push: the comma belongs to the enclosing level, not to the new one.
  before_value();
  out_.push_back('{');
  stack_.push_back(Level{true, true, {}});
}

void Writer::key(std::string_view name) {
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  // Set before quoted() runs, so that a name that is not UTF-8 is reported under its own path.
  top.key.assign(name.data(), name.size());  // keeps the level's capacity from key to key
  if (style_ == Style::Pretty) newline_indent();
  quoted(name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // Read before the level is popped. An empty container stays on one line as {} even in the pretty
  // style.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Level{false, true, {}});
}

void Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

// JSON has no NaN or infinity, so these become null. Whole numbers keep a fraction or an exponent
// (1.0, 1e16) and so are read back as Float.
void Writer::f64(double v) {
  before_value();
  out_ += std::isfinite(v) ? format_f64(v) : std::string("null");
}

// Formatted as a float, not widened first: 0.1f gives 0.1 and not the longer digits of its double
// value.
void Writer::f32(float v) {
  before_value();
  out_ += std::isfinite(v) ? format_f32(v) : std::string("null");
}

void Writer::string(std::string_view v) {
  before_value();
  quoted(v);
}

// The text goes in as it stands, so it must be one complete JSON value; neither its syntax nor its
// UTF-8 is checked.
void Writer::raw_value(std::string_view json) {
  before_value();
  out_ += json;
}

// Arrays add nothing to the path: inside {"a":[{"b": the result is "a.b", with no index.
std::string Writer::current_path() const {
  std::string p;
  for (const Level& l : stack_) {
    if (!l.object || l.key.empty()) continue;
    if (!p.empty()) p.push_back('.');
    p += l.key;
  }
  return p;
}

}  // namespace tamrix::json
