#pragma once
// Declarative JSON and diagnostic-text forms of records, enumerations and tagged unions.
//
// A record is described once by a table of fields (name, member, presence rule); reading
// (object or positional-array form), writing (keys in declared order) and the diagnostic text
// ("Name { a: 1, b: Some(2) }") all come from that table. Reading is strict: a repeated key,
// the first missing required key, an unknown enumeration name and every wrong type fail with
// a fixed text and the position in the document. Writing replaces a non-finite float by the
// field's default (noted on the writer) so a written file always reads back.
//
// A type takes part by providing one of:
//   record:      static const json::RecordSpec& json_record();   (member function)
//   enumeration: const json::EnumSpec& json_enum_spec(E);          (found by ADL)
//   tagged union of alternatives: json::TaggedVariant<...> (see below)
// or by specialising json::Codec<T>.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tamrix/base/enum_spec.hpp"
#include "tamrix/base/json.hpp"
#include "tamrix/base/secret.hpp"

namespace tamrix::json {

// ---- diagnostic text ----

// Builds the structural text: records "Name { a: 1, b: 2 }", one-value variants "Name(v)",
// lists "[1, 2]"; the multi-line form puts each field or element on its own line, indented by
// four spaces per level and followed by a comma.
class DebugWriter {
 public:
  explicit DebugWriter(bool multi_line = false) : multi_(multi_line) {}

  void begin_struct(std::string_view name);
  void field(std::string_view name);
  void end_struct();
  void begin_tuple(std::string_view name);
  void tuple_item();
  void end_tuple();
  void begin_list();
  void list_item();
  void end_list();
  // Maps: {"key": value, ...}.
  void begin_map();
  void map_key(std::string_view key);
  void end_map();
  void raw(std::string_view text) { out_ += text; }

  std::string take() { return std::move(out_); }

 private:
  enum class Open : std::uint8_t { Struct, Tuple, List, Map };
  void item(const char* open_compact, const char* open_multi);
  void close(const char* close_compact, const char* close_multi, const char* empty);
  void indent();
  struct Level {
    Open kind;
    std::size_t count = 0;
  };
  bool multi_;
  std::string out_;
  std::vector<Level> stack_;
};

template <class T>
struct Codec;  // read / write / debug of one type; specialised below and by the types

template <class T>
concept Encodable = requires { sizeof(Codec<T>); };

class FloatWalk;
template <class T>
struct Floats;  // the floating-point values inside a T (see "floating-point values" below)

template <class T>
concept FloatWalkable = requires(FloatWalk& w, T& v) {
  { Floats<T>::walk(w, v) } -> std::same_as<bool>;
};

// ---- records ----

enum class Presence : std::uint8_t {
  Required,    // absent key: "missing field"
  Optional,    // absent key in the object form reads as none (array form: required)
  Defaulted,   // absent key (or short array) takes the value of the record's defaults
  OmitIfNone,  // left out when none (an empty list, a record with nothing set), absent reads
               // as none (object and array form)
  ReadOnly,    // read like Defaulted but never written (older file layouts)
  DebugOnly,   // not read nor written; shown in the diagnostic text only
};

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
  Result<void, Error> (*read)(const Node&, void* rec) = nullptr;
  void (*write)(Writer&, const void* rec, const void* fallback_rec) = nullptr;
  void (*debug)(DebugWriter&, const void* rec) = nullptr;
  bool (*is_none)(const void* rec) = nullptr;
  // Gives the field its absent value: none for optionals, else the value in `defaults`.
  void (*set_absent)(void* rec, const void* defaults) = nullptr;
  // Walks the field's floating-point values; null for a type with its own codec and no walk.
  bool (*floats)(FloatWalk&, void* rec) = nullptr;
  // `into` takes the field of `changed` when it differs from that of `base`; null for a type
  // without ==.
  void (*keep_changed)(void* into, const void* changed, const void* base) = nullptr;
};

struct RecordSpec {
  std::string_view name;       // in the diagnostic text
  std::string_view expecting;  // in errors: "struct RxState", "struct variant DspProfile::LiteF32"
  std::span<const FieldSpec> fields;
  // The values absent keys take (Defaulted fields); also the fallback for non-finite floats.
  const void* (*defaults)() = nullptr;
};

Result<void, Error> read_record(const RecordSpec& spec, const Node& node, void* rec);
void write_record(const RecordSpec& spec, Writer& w, const void* rec, const void* fallback);
void debug_record(const RecordSpec& spec, DebugWriter& d, const void* rec);

namespace detail {
template <class M>
struct member_traits;
template <class R, class F>
struct member_traits<F R::*> {
  using record = R;
  using type = F;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
// "None" for a field that is left out when none: unset, empty, or equal to its
// default-constructed value.
template <class F>
bool is_none_value(const F& v) {
  if constexpr (is_optional<F>::value) {
    return !v.has_value();
  } else if constexpr (is_vector<F>::value) {
    return v.empty();
  } else if constexpr (std::equality_comparable<F> && std::is_default_constructible_v<F>) {
    return v == F{};
  } else {
    return false;
  }
}
}  // namespace detail

// One row of a record's field table: field<&RxState::frequency>("frequency"). R is the record
// the table describes; it may be a record derived from the member's class (a field inherited
// from a shared base).
template <auto M, class R = typename detail::member_traits<decltype(M)>::record>
constexpr FieldSpec field(std::string_view name, Presence presence = Presence::Required) {
  using F = typename detail::member_traits<decltype(M)>::type;
  static_assert(std::is_base_of_v<typename detail::member_traits<decltype(M)>::record, R>);
  FieldSpec f;
  f.name = name;
  f.presence = presence;
  f.read = +[](const Node& n, void* rec) -> Result<void, Error> {
    return Codec<F>::read(n, static_cast<R*>(rec)->*M);
  };
  f.write = +[](Writer& w, const void* rec, const void* fb) {
    Codec<F>::write(w, static_cast<const R*>(rec)->*M, fb ? &(static_cast<const R*>(fb)->*M) : nullptr);
  };
  f.debug = +[](DebugWriter& d, const void* rec) { Codec<F>::debug(d, static_cast<const R*>(rec)->*M); };
  f.is_none = +[](const void* rec) { return detail::is_none_value(static_cast<const R*>(rec)->*M); };
  f.set_absent = +[](void* rec, const void* defaults) {
    if (defaults != nullptr) {
      static_cast<R*>(rec)->*M = static_cast<const R*>(defaults)->*M;
    } else if constexpr (std::is_default_constructible_v<F>) {
      static_cast<R*>(rec)->*M = F{};
    }
  };
  if constexpr (FloatWalkable<F>) {
    f.floats = +[](FloatWalk& w, void* rec) { return Floats<F>::walk(w, static_cast<R*>(rec)->*M); };
  }
  if constexpr (std::equality_comparable<F>) {
    f.keep_changed = +[](void* into, const void* changed, const void* base) {
      const F& c = static_cast<const R*>(changed)->*M;
      if (!(c == static_cast<const R*>(base)->*M)) static_cast<R*>(into)->*M = c;
    };
  }
  return f;
}

template <class T>
concept Record = requires { { T::json_record() } -> std::same_as<const RecordSpec&>; };

// `into` takes every field in which `changed` differs from `base` (fields of a type without ==
// excepted): a change made against `base` laid over a newer record.
template <Record T>
void keep_changed_fields(T& into, const T& changed, const T& base) {
  for (const FieldSpec& f : T::json_record().fields)
    if (f.keep_changed) f.keep_changed(&into, &changed, &base);
}

template <Record T>
struct Codec<T> {
  static Result<void, Error> read(const Node& n, T& out) { return read_record(T::json_record(), n, &out); }
  static void write(Writer& w, const T& v, const T* fb) { write_record(T::json_record(), w, &v, fb); }
  static void debug(DebugWriter& d, const T& v) { debug_record(T::json_record(), d, &v); }
};

// Keeps the defaults instance of a record for RecordSpec::defaults.
template <class T, T (*Make)()>
const void* defaults_of() {
  static const T instance = Make();
  return &instance;
}

// ---- enumerations without data (their name tables: enum_spec.hpp) ----

// Reads the string form or the {"Name": null} form; gives the variant's position.
Result<std::size_t, Error> read_enum_index(const EnumSpec& spec, const Node& n);

template <Enumeration E>
struct Codec<E> {
  static Result<void, Error> read(const Node& n, E& out) {
    const EnumSpec& s = json_enum_spec(E{});
    auto idx = read_enum_index(s, n);
    if (!idx) return Err{std::move(idx).error()};
    out = static_cast<E>(s.values.empty() ? *idx : s.values[*idx]);
    return {};
  }
  static void write(Writer& w, const E& v, const E*) { w.string(name_of(v)); }
  static void debug(DebugWriter& d, const E& v) { d.raw(name_of(v)); }
};

// ---- tagged unions (externally tagged: "Name" or {"Name": payload}) ----

enum class Shape : std::uint8_t { Unit, Newtype, Struct };

// The tag of a tagged value: the variant position and its payload (null for the string form).
struct Tag {
  std::size_t index = 0;
  const Node* payload = nullptr;
  Pos pos;
};
Result<Tag, Error> read_tag(std::string_view type_name, std::span<const std::string_view> names, const Node& n);
// Checks a unit variant's payload: absent or null.
Result<void, Error> expect_unit_payload(const Tag& t);
// Error for a variant with data given by its bare name.
Error unit_given_for(Shape shape, Pos pos);

// Alternatives of a TaggedVariant declare `static constexpr std::string_view kName` and
// `static constexpr Shape kShape`; a Newtype alternative holds its value in `value`, a Struct
// alternative is a Record whose spec names the variant.
template <class... Alts>
struct TaggedVariant : std::variant<Alts...> {
  using std::variant<Alts...>::variant;
  using Base = std::variant<Alts...>;
  static constexpr std::array<std::string_view, sizeof...(Alts)> kNames{Alts::kName...};

  const Base& base() const noexcept { return *this; }
  Base& base() noexcept { return *this; }
  std::size_t code() const noexcept { return this->index(); }
  std::string_view name() const noexcept { return kNames[this->index()]; }
};

template <class A>
struct AltCodec {
  static Result<void, Error> read(const Tag& t, A& out) {
    if constexpr (A::kShape == Shape::Unit) {
      (void)out;
      return expect_unit_payload(t);
    } else {
      if (t.payload == nullptr) return Err{unit_given_for(A::kShape, t.pos)};
      if constexpr (A::kShape == Shape::Newtype) {
        return Codec<decltype(out.value)>::read(*t.payload, out.value);
      } else {
        return Codec<A>::read(*t.payload, out);
      }
    }
  }
  static void write(Writer& w, const A& v) {
    if constexpr (A::kShape == Shape::Unit) {
      (void)v;
      w.string(A::kName);
    } else {
      w.begin_object();
      w.key(A::kName);
      if constexpr (A::kShape == Shape::Newtype) {
        Codec<decltype(v.value)>::write(w, v.value, nullptr);
      } else {
        Codec<A>::write(w, v, nullptr);
      }
      w.end_object();
    }
  }
  static void debug(DebugWriter& d, const A& v) {
    if constexpr (A::kShape == Shape::Unit) {
      (void)v;
      d.raw(A::kName);
    } else if constexpr (A::kShape == Shape::Newtype) {
      d.begin_tuple(A::kName);
      d.tuple_item();
      Codec<decltype(v.value)>::debug(d, v.value);
      d.end_tuple();
    } else {
      Codec<A>::debug(d, v);
    }
  }
};

template <class T>
concept Tagged = requires { typename T::Base; T::kNames; T::kTypeName; } && std::derived_from<T, typename T::Base>;

// The externally tagged form of a TaggedVariant. A type with many alternatives can declare its
// own Codec specialisation and define it with this one in a single source file, so that its
// includers do not instantiate a visit over every alternative.
template <Tagged T>
struct TaggedCodec {
  static Result<void, Error> read(const Node& n, T& out) {
    auto tag = read_tag(T::kTypeName, T::kNames, n);
    if (!tag) return Err{std::move(tag).error()};
    TAMRIX_TRY(read_at(*tag, out, std::make_index_sequence<std::variant_size_v<typename T::Base>>{}));
    if (n.is_object() && n.keys.size() > 1) return Err{expected_value(n.keys[1].end)};
    return {};
  }
  static void write(Writer& w, const T& v, const T*) {
    std::visit([&](const auto& a) { AltCodec<std::decay_t<decltype(a)>>::write(w, a); }, v.base());
  }
  static void debug(DebugWriter& d, const T& v) {
    std::visit([&](const auto& a) { AltCodec<std::decay_t<decltype(a)>>::debug(d, a); }, v.base());
  }

 private:
  template <std::size_t I>
  static Result<void, Error> read_one(const Tag& tag, T& o) {
    std::variant_alternative_t<I, typename T::Base> alt{};
    auto r = AltCodec<decltype(alt)>::read(tag, alt);
    if (!r) return r;
    o = T(std::move(alt));
    return {};
  }
  template <std::size_t... I>
  static Result<void, Error> read_at(const Tag& t, T& out, std::index_sequence<I...>) {
    using Fn = Result<void, Error> (*)(const Tag&, T&);
    static constexpr Fn table[] = {&read_one<I>...};
    return table[t.index](t, out);
  }
};

template <Tagged T>
struct Codec<T> : TaggedCodec<T> {};

// ---- scalars ----

template <>
struct Codec<bool> {
  static Result<void, Error> read(const Node& n, bool& out);
  static void write(Writer& w, const bool& v, const bool*) { w.boolean(v); }
  static void debug(DebugWriter& d, const bool& v) { d.raw(v ? "true" : "false"); }
};

namespace detail {
Result<void, Error> read_unsigned(const Node& n, std::uint64_t max, std::string_view expected, std::uint64_t& out);
Result<void, Error> read_signed(const Node& n, std::int64_t min, std::int64_t max, std::string_view expected,
                                std::int64_t& out);
Result<void, Error> read_float(const Node& n, std::string_view expected, double& out);
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}
// Replaces a non-finite value by the fallback (or 0) and notes the key on the writer; a
// writer that writes such values as null keeps them.
template <class F>
F sanitize(Writer& w, F v, const F* fb) {
  if (std::isfinite(v) || w.non_finite() == Writer::NonFinite::Null) return v;
  w.note_sanitized(w.current_path());
  return (fb && std::isfinite(*fb)) ? *fb : F{0};
}
std::string debug_f64(double v);
std::string debug_f32(float v);
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, char32_t>)
struct Codec<T> {
  static Result<void, Error> read(const Node& n, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      auto r = detail::read_signed(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::int_name<T>(), v);
      if (r) out = static_cast<T>(v);
      return r;
    } else {
      std::uint64_t v = 0;
      auto r = detail::read_unsigned(n, std::numeric_limits<T>::max(), detail::int_name<T>(), v);
      if (r) out = static_cast<T>(v);
      return r;
    }
  }
  static void write(Writer& w, const T& v, const T*) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static void debug(DebugWriter& d, const T& v) { d.raw(fmt::format("{}", v)); }
};

template <>
struct Codec<double> {
  static Result<void, Error> read(const Node& n, double& out) { return detail::read_float(n, "f64", out); }
  static void write(Writer& w, const double& v, const double* fb) { w.f64(detail::sanitize(w, v, fb)); }
  static void debug(DebugWriter& d, const double& v) { d.raw(detail::debug_f64(v)); }
};

template <>
struct Codec<float> {
  static Result<void, Error> read(const Node& n, float& out) {
    double v = 0;
    auto r = detail::read_float(n, "f32", v);
    if (!r) return r;
    // A finite number that rounds beyond the f32 range would become infinite without a word.
    const float f = static_cast<float>(v);
    if (std::isinf(f) && std::isfinite(v)) return Err{invalid_value(n, "f32")};
    out = f;
    return r;
  }
  static void write(Writer& w, const float& v, const float* fb) { w.f32(detail::sanitize(w, v, fb)); }
  static void debug(DebugWriter& d, const float& v) { d.raw(detail::debug_f32(v)); }
};

template <>
struct Codec<std::string> {
  static Result<void, Error> read(const Node& n, std::string& out);
  static void write(Writer& w, const std::string& v, const std::string*) { w.string(v); }
  static void debug(DebugWriter& d, const std::string& v);
};

// A secret is stored in the clear (the file is private to its owner) but always shown masked.
template <>
struct Codec<Secret> {
  static Result<void, Error> read(const Node& n, Secret& out);
  static void write(Writer& w, const Secret& v, const Secret*) { w.string(v.expose()); }
  static void debug(DebugWriter& d, const Secret&) { d.raw(Secret::kMask); }
};

// One Unicode character, stored as a one-character string.
template <>
struct Codec<char32_t> {
  static Result<void, Error> read(const Node& n, char32_t& out);
  static void write(Writer& w, const char32_t& v, const char32_t*);
  static void debug(DebugWriter& d, const char32_t& v);
};
std::string utf8_encode(char32_t c);

// ---- containers ----

template <class T>
struct Codec<std::optional<T>> {
  static Result<void, Error> read(const Node& n, std::optional<T>& out) {
    if (n.is_null()) {
      out.reset();
      return {};
    }
    T v{};
    auto r = Codec<T>::read(n, v);
    if (r) out = std::move(v);
    return r;
  }
  static void write(Writer& w, const std::optional<T>& v, const std::optional<T>* fb) {
    if (!v) {
      w.null();
      return;
    }
    if constexpr (std::is_floating_point_v<T>) {
      // An optional number has a form for "no value": a non-finite one reads back unset.
      if (!std::isfinite(*v)) {
        w.note_sanitized(w.current_path());
        w.null();
        return;
      }
    }
    Codec<T>::write(w, *v, (fb && fb->has_value()) ? &**fb : nullptr);
  }
  static void debug(DebugWriter& d, const std::optional<T>& v) {
    if (!v) {
      d.raw("None");
      return;
    }
    d.begin_tuple("Some");
    d.tuple_item();
    Codec<T>::debug(d, *v);
    d.end_tuple();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<void, Error> read(const Node& n, std::vector<T>& out) {
    if (!n.is_array()) return Err{invalid_type(n, "a sequence")};
    std::vector<T> v(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) TAMRIX_TRY(Codec<T>::read(n.items[i], v[i]));
    out = std::move(v);
    return {};
  }
  static void write(Writer& w, const std::vector<T>& v, const std::vector<T>* fb) {
    w.begin_array();
    for (std::size_t i = 0; i < v.size(); ++i) Codec<T>::write(w, v[i], (fb && i < fb->size()) ? &(*fb)[i] : nullptr);
    w.end_array();
  }
  static void debug(DebugWriter& d, const std::vector<T>& v) {
    d.begin_list();
    for (const T& e : v) {
      d.list_item();
      Codec<T>::debug(d, e);
    }
    d.end_list();
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Result<void, Error> read(const Node& n, std::array<T, N>& out) {
    static const std::string expected = fmt::format("an array of length {}", N);
    if (!n.is_array()) return Err{invalid_type(n, expected)};
    if (n.items.size() < N) return Err{invalid_length(n.items.size(), expected, n.end)};
    if (n.items.size() > N) return Err{trailing_elements(n.items[N].begin)};
    std::array<T, N> v{};
    for (std::size_t i = 0; i < N; ++i) TAMRIX_TRY(Codec<T>::read(n.items[i], v[i]));
    out = std::move(v);
    return {};
  }
  static void write(Writer& w, const std::array<T, N>& v, const std::array<T, N>* fb) {
    w.begin_array();
    for (std::size_t i = 0; i < N; ++i) Codec<T>::write(w, v[i], fb ? &(*fb)[i] : nullptr);
    w.end_array();
  }
  static void debug(DebugWriter& d, const std::array<T, N>& v) {
    d.begin_list();
    for (const T& e : v) {
      d.list_item();
      Codec<T>::debug(d, e);
    }
    d.end_list();
  }
};

// Maps from text keys to values: a JSON object. A key given twice keeps the later value.
template <class M>
struct TextKeyMapCodec {
  using T = typename M::mapped_type;
  static Result<void, Error> read(const Node& n, M& out) {
    if (!n.is_object()) return Err{invalid_type(n, "a map")};
    M m;
    for (std::size_t i = 0; i < n.keys.size(); ++i) {
      T v{};
      TAMRIX_TRY(Codec<T>::read(n.items[i], v));
      m.insert_or_assign(n.keys[i].name, std::move(v));
    }
    out = std::move(m);
    return {};
  }
  static void write(Writer& w, const M& m, const M*) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<T>::write(w, v, nullptr);
    }
    w.end_object();
  }
  static void debug(DebugWriter& d, const M& m) {
    d.begin_map();
    for (const auto& [k, v] : m) {
      d.map_key(k);
      Codec<T>::debug(d, v);
    }
    d.end_map();
  }
};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : TextKeyMapCodec<std::unordered_map<std::string, T>> {};
template <class T>
struct Codec<std::map<std::string, T>> : TextKeyMapCodec<std::map<std::string, T>> {};

// ---- floating-point values ----

// Visits every floating-point value inside a value through the tables its JSON form comes
// from (records by their field tables, tagged unions by the alternative they hold), so that a
// check over them cannot miss a field a record gains. The walk never writes unless the visitor
// does, or unless it fills: then an empty optional or list gets one value-initialised element
// on the way, so that every field the value can hold is reached.
class FloatWalk {
 public:
  explicit FloatWalk(bool fill = false) noexcept : fill_(fill) {}
  FloatWalk(const FloatWalk&) = delete;
  FloatWalk& operator=(const FloatWalk&) = delete;
  virtual ~FloatWalk() = default;

  // Each value in turn; false ends the walk.
  virtual bool on(double& v) = 0;
  virtual bool on(float& v) = 0;
  // A field of a type that has its own codec and no walk; false ends the walk.
  virtual bool unknown() { return true; }

  bool fill() const noexcept { return fill_; }
  // Where the walk is: "state.nr_knee_db", "samples[3]"; empty at the value itself.
  std::string path() const;
  void enter(std::string_view field) { steps_.push_back({field, 0, false}); }
  void enter_index(std::size_t i) { steps_.push_back({{}, i, true}); }
  void leave() noexcept { steps_.pop_back(); }

 private:
  struct Step {
    std::string_view field;
    std::size_t index;
    bool is_index;
  };
  bool fill_;
  std::vector<Step> steps_;
};

// The walk of a record: every field in table order.
bool walk_record_floats(const RecordSpec& spec, FloatWalk& w, void* rec);

template <class T>
bool walk_floats(FloatWalk& w, T& v) {
  return Floats<T>::walk(w, v);
}

template <std::floating_point T>
struct Floats<T> {
  static bool walk(FloatWalk& w, T& v) { return w.on(v); }
};

template <class T>
  requires(std::is_integral_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Secret>)
struct Floats<T> {
  static bool walk(FloatWalk&, T&) { return true; }
};

template <Record T>
struct Floats<T> {
  static bool walk(FloatWalk& w, T& v) { return walk_record_floats(T::json_record(), w, &v); }
};

template <FloatWalkable T>
struct Floats<std::optional<T>> {
  static bool walk(FloatWalk& w, std::optional<T>& v) {
    if (!v && w.fill()) v.emplace();
    return !v || Floats<T>::walk(w, *v);
  }
};

namespace detail {
template <class T, class Range>
bool walk_elements(FloatWalk& w, Range& r) {
  std::size_t i = 0;
  for (T& e : r) {
    w.enter_index(i++);
    const bool going = Floats<T>::walk(w, e);
    w.leave();
    if (!going) return false;
  }
  return true;
}
}  // namespace detail

template <FloatWalkable T>
struct Floats<std::vector<T>> {
  static bool walk(FloatWalk& w, std::vector<T>& v) {
    if (v.empty() && w.fill()) v.resize(1);
    return detail::walk_elements<T>(w, v);
  }
};

template <FloatWalkable T, std::size_t N>
struct Floats<std::array<T, N>> {
  static bool walk(FloatWalk& w, std::array<T, N>& v) { return detail::walk_elements<T>(w, v); }
};

template <class M>
struct TextKeyMapFloats {
  static bool walk(FloatWalk& w, M& m) {
    for (auto& [k, v] : m) {
      w.enter(k);
      const bool going = Floats<typename M::mapped_type>::walk(w, v);
      w.leave();
      if (!going) return false;
    }
    return true;
  }
};
template <FloatWalkable T>
struct Floats<std::map<std::string, T>> : TextKeyMapFloats<std::map<std::string, T>> {};
template <FloatWalkable T>
struct Floats<std::unordered_map<std::string, T>> : TextKeyMapFloats<std::unordered_map<std::string, T>> {};

// One alternative of a tagged union; a nested union's alternative is a step of the path, as in
// its JSON form.
template <class A>
bool walk_alternative_floats(FloatWalk& w, A& a, bool name_step) {
  if constexpr (A::kShape == Shape::Unit) {
    (void)w;
    (void)a;
    (void)name_step;
    return true;
  } else {
    if (name_step) w.enter(A::kName);
    bool going = true;
    if constexpr (A::kShape == Shape::Newtype) {
      going = Floats<decltype(a.value)>::walk(w, a.value);
    } else {
      going = Floats<A>::walk(w, a);
    }
    if (name_step) w.leave();
    return going;
  }
}

// Tagged unions read and written by the generic codec; a union with a codec of its own (the
// command set) declares its walk beside it.
template <Tagged T>
  requires std::is_base_of_v<TaggedCodec<T>, Codec<T>>
struct Floats<T> {
  static bool walk(FloatWalk& w, T& v) {
    return std::visit([&](auto& a) { return walk_alternative_floats(w, a, true); }, v.base());
  }
};

// ---- whole documents ----

// Reads a value from an already parsed node.
template <Encodable T>
Result<void, Error> read(const Node& n, T& out) {
  return Codec<T>::read(n, out);
}

// Parses `text` and reads one T from it; T starts from its default construction.
template <Encodable T>
Result<T, Error> from_json(std::string_view text) {
  auto node = parse(text);
  if (!node) return Err{std::move(node).error()};
  T v{};
  auto r = Codec<T>::read(*node, v);
  if (!r) return Err{std::move(r).error()};
  return v;
}

// Logs the one warning about replaced non-finite values of a write, if any.
void warn_sanitized(const Writer& w, std::string_view what, std::string_view log_target);

// Writes a value. Non-finite floats are replaced (see above) and reported in one warning on
// `log_target`.
template <Encodable T>
std::string to_json(const T& v, Writer::Style style = Writer::Style::Pretty,
                    std::string_view log_target = "tamrix_base::json") {
  Writer w(style);
  Codec<T>::write(w, v, nullptr);
  warn_sanitized(w, "value", log_target);
  return w.take();
}

// The diagnostic text of a value (multi_line: one field per line).
template <Encodable T>
std::string debug_text(const T& v, bool multi_line = false) {
  DebugWriter d(multi_line);
  Codec<T>::debug(d, v);
  return d.take();
}

// fmt support: "{}" prints the diagnostic text, "{:#}" its multi-line form.
template <class T>
struct DebugFormatter {
  bool multi_line = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      multi_line = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    std::string s = debug_text(v, multi_line);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

}  // namespace tamrix::json

// Lets fmt print a type in its diagnostic text form.
#define TAMRIX_DEBUG_FORMATTER(...) \
  template <>                       \
  struct fmt::formatter<__VA_ARGS__> : ::tamrix::json::DebugFormatter<__VA_ARGS__> {}
