/*
 * Moves records between C++ objects and JSON by tables: a RecordSpec lists the fields, and each
 * field brings the functions that read, write, print or reset it. read_record() takes a parsed
 * node as an object matched by key or as an array matched by place; write_record() drives a Writer
 * and debug_record() a DebugWriter over the same tables. Enumerations and tagged values go through
 * read_tag(), which finds the name and leaves the payload to its caller. The scalar readers below
 * check kind and range, and errors carry the position of the node at fault. A failed read can
 * leave a record partly filled.
 */
#include "tamrix/base/json_record.hpp"

#include <fmt/format.h>

#include "tamrix/base/float_text.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::json {

// ---- diagnostic text ----

void DebugWriter::indent() { out_.append(4 * stack_.size(), ' '); }

// The opening bracket is written by the first item, not by the begin functions, so close() can
// still print an empty container differently. A struct comes out as "P { x: 1, y: 2 }", or with
// one field to a line and four spaces a level.
void DebugWriter::item(const char* open_compact, const char* open_multi) {
  Level& top = stack_.back();
  if (multi_) {
    out_ += top.count == 0 ? open_multi : ",\n";
    indent();
  } else {
    out_ += top.count == 0 ? open_compact : ", ";
  }
  ++top.count;
}

// Popping first puts the closing bracket at the parent's indentation. Without items nothing was
// opened, so only `empty` is written: a struct without fields is just its name, a list is []. The
// multi-line form ends its last item with a comma too.
void DebugWriter::close(const char* close_compact, const char* close_multi, const char* empty) {
  std::size_t count = stack_.back().count;
  stack_.pop_back();
  if (count == 0) {
    out_ += empty;
  } else if (multi_) {
    out_ += ",\n";
    indent();
    out_ += close_multi;
  } else {
    out_ += close_compact;
  }
}

void DebugWriter::begin_struct(std::string_view name) {
  out_ += name;
  stack_.push_back(Level{Open::Struct});
}

void DebugWriter::field(std::string_view name) {
  item(" { ", " {\n");
  out_ += name;
  out_ += ": ";
}

void DebugWriter::end_struct() { close(" }", "}", ""); }

void DebugWriter::begin_tuple(std::string_view name) {
  out_ += name;
  stack_.push_back(Level{Open::Tuple});
}

void DebugWriter::tuple_item() { item("(", "(\n"); }

void DebugWriter::end_tuple() { close(")", ")", ""); }

void DebugWriter::begin_list() { stack_.push_back(Level{Open::List}); }

void DebugWriter::list_item() { item("[", "[\n"); }

void DebugWriter::end_list() { close("]", "]", "[]"); }

void DebugWriter::begin_map() { stack_.push_back(Level{Open::Map}); }

void DebugWriter::map_key(std::string_view key) {
  item("{", "{\n");
  append_debug_quoted(out_, key, '"');
  out_ += ": ";
}

void DebugWriter::end_map() { close("}", "}", "{}"); }

// ---- records ----

namespace {

// The length of the array form: debug-only fields have no place in it.
std::size_t persisted_count(const RecordSpec& spec) {
  std::size_t n = 0;
  for (const FieldSpec& f : spec.fields)
    if (f.presence != Presence::DebugOnly) ++n;
  return n;
}

// Optional and omittable fields get a null pointer even if the record has defaults, so an absent
// one is not filled from them.
void set_absent(const FieldSpec& f, void* rec, const void* defaults) {
  if (f.presence == Presence::Optional || f.presence == Presence::OmitIfNone) {
    f.set_absent(rec, nullptr);
  } else {
    f.set_absent(rec, defaults);
  }
}

Result<void, Error> read_object(const RecordSpec& spec, const Node& node, void* rec) {
  const std::size_t n = spec.fields.size();
  // Records here have at most a few hundred fields: a flag per field is enough.
  std::vector<bool> seen(n, false);
  // Documents mostly list the keys in table order: the search starts after the last match.
  std::size_t next = 0;
  for (std::size_t m = 0; m < node.keys.size(); ++m) {
    const Node::Key& key = node.keys[m];
    std::size_t idx = n;
    for (std::size_t k = 0; k < n; ++k) {
      // Wraps round the table: with 3 fields and next = 2 the order tried is 2, 0, 1.
      const std::size_t i = next + k < n ? next + k : next + k - n;
      // A key that names a debug-only field counts as unknown, so a document cannot set it.
      if (spec.fields[i].presence != Presence::DebugOnly && spec.fields[i].name == key.name) {
        idx = i;
        next = i + 1 == n ? 0 : i + 1;
        break;
      }
    }
    if (idx == n) continue;  // unknown keys are skipped with their values
    // Reported at the second key, before its value is read.
    if (seen[idx]) return Err{duplicate_field(key.name, key.end)};
    seen[idx] = true;
    TAMRIX_TRY(spec.fields[idx].read(node.items[m], rec));
  }
  // Null when the record has no defaults; fields are filled in only after every key was read, so a
  // bad value is reported ahead of a missing field.
  const void* defaults = spec.defaults ? spec.defaults() : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const FieldSpec& f = spec.fields[i];
    if (seen[i]) continue;
    switch (f.presence) {
      // The missing key has no place of its own, so the end of the object stands in. The first one
      // in table order is named.
      case Presence::Required: return Err{missing_field(f.name, node.end)};
      case Presence::Optional:
      case Presence::OmitIfNone:
      case Presence::ReadOnly:
      case Presence::Defaulted: set_absent(f, rec, defaults); break;
      case Presence::DebugOnly: f.set_absent(rec, defaults); break;
    }
  }
  return {};
}

// Elements are matched to the fields in table order, skipping debug-only ones. Reordering or
// inserting fields therefore changes the meaning of documents in array form.
Result<void, Error> read_array(const RecordSpec& spec, const Node& node, void* rec) {
  const std::size_t want = persisted_count(spec);
  const void* defaults = spec.defaults ? spec.defaults() : nullptr;
  std::size_t pos = 0;
  for (const FieldSpec& f : spec.fields) {
    if (f.presence == Presence::DebugOnly) {
      f.set_absent(rec, defaults);
      continue;
    }
    if (pos < node.items.size()) {
      TAMRIX_TRY(f.read(node.items[pos], rec));
    } else if (f.presence == Presence::Defaulted || f.presence == Presence::OmitIfNone ||
               f.presence == Presence::ReadOnly) {
      set_absent(f, rec, defaults);
    } else {
      // Optional fields land here along with required ones: an array must hold a place for them,
      // though the object form lets an Optional key be absent.
      return Err{invalid_length(node.items.size(),
                                fmt::format("{} with {} element{}", spec.expecting, want, want == 1 ? "" : "s"),
                                node.end)};
    }
    ++pos;
  }
  // Checked last, so errors in the elements that do belong to the record come first.
  if (node.items.size() > want) return Err{trailing_elements(node.items[want].begin)};
  return {};
}

}  // namespace

Result<void, Error> read_record(const RecordSpec& spec, const Node& node, void* rec) {
  if (node.is_object()) return read_object(spec, node, rec);
  if (node.is_array()) return read_array(spec, node, rec);
  return Err{invalid_type(node, spec.expecting)};
}

void write_record(const RecordSpec& spec, Writer& w, const void* rec, const void* fallback) {
  // A fallback from the caller goes before the record's own defaults; it is handed to each field's
  // writer beside the value.
  if (fallback == nullptr && spec.defaults) fallback = spec.defaults();
  w.begin_object();
  for (const FieldSpec& f : spec.fields) {
    // Read-only fields are accepted on reading but not written back.
    if (f.presence == Presence::DebugOnly || f.presence == Presence::ReadOnly) continue;
    if (f.presence == Presence::OmitIfNone && f.is_none(rec)) continue;
    w.key(f.name);
    f.write(w, rec, fallback);
  }
  w.end_object();
}

void debug_record(const RecordSpec& spec, DebugWriter& d, const void* rec) {
  d.begin_struct(spec.name);
  // Unlike write_record(), this leaves out no field, debug-only and read-only ones included.
  for (const FieldSpec& f : spec.fields) {
    d.field(f.name);
    f.debug(d, rec);
  }
  d.end_struct();
}

// ---- enumerations and tags ----

std::optional<std::size_t> enum_index(const EnumSpec& spec, std::uint64_t value) {
  // Without a value table the value is the index into `names`. With one, the two lists run in
  // parallel: values {10, 20} and value 20 give index 1.
  if (spec.values.empty()) {
    if (value < spec.names.size()) return static_cast<std::size_t>(value);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < spec.values.size(); ++i)
    if (spec.values[i] == value) return i;
  return std::nullopt;
}

// For display only: an unlisted value gives "?" rather than an error.
std::string_view enum_name(const EnumSpec& spec, std::uint64_t value) {
  auto i = enum_index(spec, value);
  return i ? spec.names[*i] : std::string_view("?");
}

// Accepts "Name" or {"Name": payload}. Only the first key of an object is looked at, so the caller
// must refuse a second one once it has read the payload, as read_enum_index() does.
Result<Tag, Error> read_tag(std::string_view, std::span<const std::string_view> names, const Node& n) {
  const std::string* name = nullptr;
  Tag t;
  if (n.is_string()) {
    name = &n.text;
    t.pos = n.end;
  } else if (n.is_object()) {
    if (n.keys.empty()) return Err{expected_value(n.end)};
    name = &n.keys[0].name;
    t.pos = n.keys[0].end;
    // Points into the node, so the tag must not outlive the tree. It stays null for the plain
    // string form.
    t.payload = &n.items[0];
  } else {
    return Err{expected_value(n.begin)};
  }
  std::size_t i = 0;
  while (i < names.size() && names[i] != *name) ++i;
  if (i == names.size()) return Err{unknown_variant(*name, names, t.pos)};
  t.index = i;
  // The payload is read before a second key is noticed, so its errors come first.
  return t;
}

Result<void, Error> expect_unit_payload(const Tag& t) {
  // {"Name": null} means the same as "Name".
  if (t.payload != nullptr && !t.payload->is_null()) return Err{invalid_type(*t.payload, "unit")};
  return {};
}

Error unit_given_for(Shape shape, Pos pos) {
  return Error{fmt::format("invalid type: unit variant, expected {}",
                           shape == Shape::Newtype ? "newtype variant" : "struct variant"),
               pos};
}

Result<std::size_t, Error> read_enum_index(const EnumSpec& spec, const Node& n) {
  auto tag = read_tag(spec.type_name, spec.names, n);
  if (!tag) return Err{std::move(tag).error()};
  TAMRIX_TRY(expect_unit_payload(*tag));
  // Last on purpose: for {"A": 1, "B": null} the error is about the payload 1, not about the
  // second key.
  if (n.is_object() && n.keys.size() > 1) return Err{expected_value(n.keys[1].end)};
  return tag->index;
}

// ---- scalars ----

namespace detail {

// A wrong kind and a number out of range give different errors: 1.5 is an invalid type, 300 with a
// max of 255 an invalid value. `out` is untouched on failure.
Result<void, Error> read_unsigned(const Node& n, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  if (n.kind == Kind::UInt) {
    if (n.uint_value > max) return Err{invalid_value(n, expected)};
    out = n.uint_value;
    return {};
  }
  if (n.kind == Kind::Int) {
    if (n.int_value < 0) return Err{invalid_value(n, expected)};
    out = static_cast<std::uint64_t>(n.int_value);
    return {};
  }
  return Err{invalid_type(n, expected)};
}

Result<void, Error> read_signed(const Node& n, std::int64_t min, std::int64_t max, std::string_view expected,
                                std::int64_t& out) {
  // The parser stores numbers from 0 up as UInt, so a signed field meets both kinds. `max` must
  // not be negative, or the cast would turn it into a huge limit.
  if (n.kind == Kind::UInt) {
    if (n.uint_value > static_cast<std::uint64_t>(max)) return Err{invalid_value(n, expected)};
    out = static_cast<std::int64_t>(n.uint_value);
    return {};
  }
  if (n.kind == Kind::Int) {
    if (n.int_value < min || n.int_value > max) return Err{invalid_value(n, expected)};
    out = n.int_value;
    return {};
  }
  return Err{invalid_type(n, expected)};
}

Result<void, Error> read_float(const Node& n, std::string_view expected, double& out) {
  switch (n.kind) {
    case Kind::Float: out = n.float_value; return {};
    // Integers are accepted for a float field; above 2^53 they may round, so 9007199254740993
    // becomes 9007199254740992.
    case Kind::UInt: out = static_cast<double>(n.uint_value); return {};
    case Kind::Int: out = static_cast<double>(n.int_value); return {};
    default: return Err{invalid_type(n, expected)};
  }
}

std::string debug_f64(double v) { return format_f64(v); }
std::string debug_f32(float v) { return format_f32(v); }

}  // namespace detail

Result<void, Error> Codec<bool>::read(const Node& n, bool& out) {
  if (n.kind != Kind::Bool) return Err{invalid_type(n, "a boolean")};
  out = n.boolean;
  return {};
}

Result<void, Error> Codec<std::string>::read(const Node& n, std::string& out) {
  if (!n.is_string()) return Err{invalid_type(n, "a string")};
  out = n.text;
  return {};
}

void Codec<std::string>::debug(DebugWriter& d, const std::string& v) {
  std::string s;
  append_debug_quoted(s, v, '"');
  d.raw(s);
}

Result<void, Error> Codec<Secret>::read(const Node& n, Secret& out) {
  // Reading errors are logged: name only the kind of a wrong value, never the value.
  if (!n.is_string()) {
    // Indexed by the value of Kind, so the names must keep the order of that enumeration; both
    // integer kinds read the same.
    static constexpr std::string_view kKinds[] = {"null",          "boolean", "integer", "integer",
                                                  "floating point", "string",  "sequence", "map"};
    return Err{Error{fmt::format("invalid type: {}, expected a string", kKinds[static_cast<std::size_t>(n.kind)]),
                     error_pos(n)}};
  }
  out = Secret(n.text);
  return {};
}

namespace {

// Decodes the text if it holds exactly one UTF-8 character (the reader has validated UTF-8).
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[0]);
  // The first byte tells the length; any other text size means more than one character, so a
  // letter followed by a combining mark is refused.
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (s.size() != len) return std::nullopt;
  if (len == 1) return static_cast<char32_t>(b0);
  // The shift keeps just the payload bits of the first byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4
  // bytes. For 0xC3 0xA9 that is 3, then 3 << 6 | 0x29 = U+00E9.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

}  // namespace

// The inverse of single_char(); expects a valid Unicode character. U+20AC takes the three-byte
// branch and gives 0xE2 0x82 0xAC.
std::string utf8_encode(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

Result<void, Error> Codec<char32_t>::read(const Node& n, char32_t& out) {
  if (!n.is_string()) return Err{invalid_type(n, "a character")};
  auto c = single_char(n.text);
  // An empty string or one of several characters has the right type but a wrong value.
  if (!c) return Err{invalid_value(n, "a character")};
  out = *c;
  return {};
}

void Codec<char32_t>::write(Writer& w, const char32_t& v, const char32_t*) { w.string(utf8_encode(v)); }

void Codec<char32_t>::debug(DebugWriter& d, const char32_t& v) {
  std::string s;
  append_debug_quoted(s, utf8_encode(v), '\'');
  d.raw(s);
}

// Call it after the document is written, when the writer's lists are complete. Each list gets a
// warning of its own, and an empty one gets none.
void warn_sanitized(const Writer& w, std::string_view what, std::string_view log_target) {
  if (!w.sanitized().empty()) {
    TAMRIX_WARN(log_target, "Writing {}: replaced non-finite numbers by their defaults: {}", what,
                fmt::join(w.sanitized(), ", "));
  }
  if (!w.replaced_text().empty()) {
    TAMRIX_WARN(log_target, "Writing {}: replaced bytes that are not UTF-8 by U+FFFD in: {}", what,
                fmt::join(w.replaced_text(), ", "));
  }
}

// An index is attached without a dot: the steps a, 2, b give "a[2].b".
std::string FloatWalk::path() const {
  std::string p;
  for (const Step& s : steps_) {
    if (s.is_index) {
      p += fmt::format("[{}]", s.index);
      continue;
    }
    if (!p.empty()) p.push_back('.');
    p += s.field;
  }
  return p;
}

bool walk_record_floats(const RecordSpec& spec, FloatWalk& w, void* rec) {
  for (const FieldSpec& f : spec.fields) {
    w.enter(f.name);
    // A field without a float visitor is passed to unknown(), which decides whether the walk goes
    // on; the field is already entered, so path() names it.
    const bool going = f.floats ? f.floats(w, rec) : w.unknown();
    // Left before the result is checked, so that the path stays balanced when the walk stops
    // early.
    w.leave();
    if (!going) return false;
  }
  return true;
}

}  // namespace tamrix::json
