// The strict reader, the writers and the debug text of declared types.
//
// Reading rules (the same for JSON text, TOML documents and generic values):
// - a record (kit::Described) is an object whose keys may come in any order; unknown
//   keys are skipped; a repeated known key fails with "duplicate field `k`"; after the
//   object, the first absent required field in declaration order fails with
//   "missing field `k`"; an absent or null std::optional member is unset; a kDefault
//   field that is absent keeps its value-initialised default;
// - a record may also be an array of its members in declaration order: an array that
//   ends early gives the kDefault members their default, and the first other missing
//   member at place n fails with "invalid length n, expected struct Name with N
//   elements" (an optional member is not defaulted there); too many fail with
//   "invalid length n, expected fewer elements in array";
// - integers are checked for width and sign ("invalid value: integer `300`, expected u8"),
//   a float where an integer is wanted is a type error; f32 members are narrowed from
//   the 64-bit reading;
// - unit enumerations are read by name ("unknown variant `x`, expected one of `a`, `b`"),
//   also as the map {"name": null}, or by integer ("invalid value: 7, expected one of:
//   0, 1, 2"), per EnumTraits;
// - a fixed-size array reads its elements in order before it judges the length;
// - read from JSON text (from_json), an error about the data carries the line and
//   column where serde_json's reader of text would have met it, and the few errors
//   that reader words otherwise take its words ("trailing characters" for an element
//   too many); read from a value, errors have no position.
//
// Writing: to_value() builds a generic value whose records keep declaration order;
// to_json() writes that order directly; Value::dump() of a generic value sorts keys;
// dump_to() appends the text Value::dump() would give, straight from the typed value.
//
// Other types plug in by specialising kit::Codec<T> with
//   static std::expected<void, Error> read(const Value&, T&);
//   static Value write(const T&);
//   static void debug(std::string& out, const T&);
// and, where their text is written often, with
//   static void dump(std::string& out, const T&);   // write(v).dump(), appended
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <iterator>
#include <type_traits>
#include <vector>

#include "kit/enum.hpp"
#include "kit/error.hpp"
#include "kit/record.hpp"
#include "kit/value.hpp"

namespace kit {

using Status = std::expected<void, Error>;

template <class T, class Enable = void>
struct Codec;  // specialised below and by users

// ---- error builders (serde's texts) -----------------------------------------------

Error invalid_type(const Value& got, std::string_view expected);
Error invalid_value_integer(std::int64_t got, std::string_view expected);
Error invalid_value_unsigned(std::uint64_t got, std::string_view expected);
Error invalid_length(std::size_t got, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
Error unknown_variant(std::string_view got, const std::string_view* names, std::size_t count);
// serde_repr: "invalid value: 7, expected 0" / "0 or 1" / "one of: 0, 1, 2".
Error invalid_repr(std::int64_t got, const std::int64_t* allowed, std::size_t count);
Error custom(std::string message);

// ---- float text ---------------------------------------------------------------------

// Shortest text that reads back to the same value at its own width, in the form
// serde_json prints: 0.1 -> "0.1", 1.0 -> "1.0", 1e-7 -> "1e-7", 1.5e16 -> "1.5e16".
std::string format_f32(float f);
std::string format_f64(double d);
// The same appended to `out`; a value that is not finite is written null.
void append_f32(std::string& out, float f);
void append_f64(std::string& out, double d);
// Rust's `{:?}` of a float: "1.0", "0.1", "1e-7", "1e16", "NaN", "inf", "-inf".
std::string debug_f32(float f);
std::string debug_f64(double d);

// ---- debug text ---------------------------------------------------------------------

// Rust `{:?}` of a string: quoted, with \" \\ \n \r \t \0 escapes, and \u{..} for a
// character that is not printable or extends a grapheme (Unicode 17.0, as rustc 1.95).
void debug_string(std::string& out, std::string_view s);

template <class T>
void debug_to(std::string& out, const T& value) {
  Codec<T>::debug(out, value);
}
template <class T>
std::string debug(const T& value) {
  std::string out;
  debug_to(out, value);
  return out;
}

// ---- entry points -------------------------------------------------------------------

// JSON syntax errors read as serde_json's, with its " at line L column C" suffix.
std::expected<Value, Error> parse_json(std::string_view text);

// The most values (scalars, arrays and objects; an object's keys are not counted) that a
// document from outside may hold. Each value takes a Value (48 bytes on a 64-bit build,
// 40 on the Pi's) however short its text, so without a cap a body of tiny elements
// ("[0,0,0,...]") costs some 25 times its size as a tree. Saved models (64 KiB bodies)
// stay far below it.
inline constexpr std::size_t kMaxInputValues = std::size_t{1} << 17;
// parse_json() that refuses a document of more than `max_values` values with
// "more than N values at line L column C" (the place of the first value over the cap),
// before it has built more of the tree than the cap.
std::expected<Value, Error> parse_json(std::string_view text, std::size_t max_values);

std::expected<Value, Error> parse_toml(std::string_view text);

namespace detail {
// The number at the start of a map key that stands for an integer, and how many of
// the key's bytes it took, as serde_json reads such a key: a JSON number inside the
// quotes ("01" and " 1" are refused, "x" is "expected key to be a number in quotes").
// An error is placed in the key (Edge::InKey).
struct NumberKey {
  Value number;
  std::size_t length = 0;
};
std::expected<NumberKey, Error> read_number_key(std::string_view key);
// The error of a key whose number does not fill it ("1x"), placed where the closing
// quote was wanted.
Error unclosed_number_key(std::size_t length);
// Places `e` `offset` bytes after the opening quote of a key that stands for a number
// (the object and member are named by the map's reader).
inline void place_in_key(Error& e, std::size_t offset) {
  e.place = {};
  e.place.edge = Error::Place::Edge::InKey;
  e.place.offset = static_cast<std::uint32_t>(offset);
}

// A data error met while reading `root`, the tree of `text`, given the line and column
// of its place in the text and the " at line L column C" suffix, as serde_json reports
// an error it meets while reading text. An error with no place in `root` keeps line 0.
Error place_in_text(Error e, const Value& root, std::string_view text);
}  // namespace detail

template <class T>
Status read(const Value& v, T& out) {
  return Codec<T>::read(v, out);
}
// Errors read from a value have no position (line 0, column 0), as serde_json's.
template <class T>
std::expected<T, Error> from_value(const Value& v) {
  T out{};
  if (auto s = Codec<T>::read(v, out); !s) {
    s.error().place = {};
    return std::unexpected(std::move(s.error()));
  }
  return out;
}
// Text to T as serde_json's from_str reads it: syntax errors and errors about the data
// carry the line and column where its reader would have met them. Text from outside
// passes `max_values` (see parse_json).
template <class T>
std::expected<T, Error> from_json(std::string_view text,
                                  std::size_t max_values = std::numeric_limits<std::size_t>::max()) {
  auto v = parse_json(text, max_values);
  if (!v) return std::unexpected(std::move(v.error()));
  T out{};
  if (auto s = Codec<T>::read(*v, out); !s) return std::unexpected(detail::place_in_text(std::move(s.error()), *v, text));
  return out;
}
// TOML errors carry the dotted key path in Error::path.
template <class T>
std::expected<T, Error> from_toml(std::string_view text) {
  auto v = parse_toml(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return from_value<T>(*v);
}

template <class T>
Value to_value(const T& value) {
  return Codec<T>::write(value);
}
// A record written directly: its members in declaration order, compact.
template <class T>
std::string to_json(const T& value) {
  return Codec<T>::write(value).dump_ordered();
}

namespace detail {
template <class T>
concept DirectDump = requires(std::string& out, const T& v) { Codec<T>::dump(out, v); };
}  // namespace detail

// Appends to_value(value).dump(): the generic value's text, object keys in byte order
// at every level. Types whose Codec has dump() are written without building the value.
template <class T>
void dump_to(std::string& out, const T& value) {
  if constexpr (detail::DirectDump<T>) Codec<T>::dump(out, value);
  else Codec<T>::write(value).dump_to(out);
}

// ---- codecs -------------------------------------------------------------------------

namespace detail {
// Errors carry the dotted path of the offending key, built as they travel outward.
inline void prefix_path(Error& e, std::string_view key) {
  if (e.path.empty()) e.path = std::string(key);
  else e.path = std::string(key) + "." + e.path;
}
}  // namespace detail

// A failed read of `item`, a member or element of a container (an array when
// `in_array`): an error without a place yet is placed just after `item`, where
// serde_json's reader of the item would have reported it, or, when raised by a check
// after the item was read, where the container's reader stands then.
inline void place_within(Error& e, const Value& item, bool in_array) {
  using Place = Error::Place;
  if (e.place.node != nullptr || e.line != 0) return;
  e.place.node = &item;
  e.place.edge = Place::Edge::After;
  if (e.place.by_container) e.place.then = in_array ? Place::Then::LeaveArray : Place::Then::LeaveObject;
  e.place.by_container = false;
}
// The error of an element past the length a reader takes: from a value "invalid
// length n, expected fewer elements in array", from text "trailing characters" there.
inline Error extra_element(std::size_t length, const Value& element) {
  Error e = invalid_length(length, "fewer elements in array");
  e.place.node = &element;
  e.place.edge = Error::Place::Edge::FirstByte;
  e.place.text_message = "trailing characters";
  return e;
}

template <>
struct Codec<bool> {
  static Status read(const Value& v, bool& out) {
    if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
  }
  static Value write(bool b) { return Value(b); }
  static void dump(std::string& out, bool b) { out += b ? "true" : "false"; }
  static void debug(std::string& out, bool b) { out += b ? "true" : "false"; }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<T>) return sizeof(T) == 8 ? "u64" : "u32";  // size_t
  else return sizeof(T) == 8 ? "i64" : "i32";
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view name = detail::int_name<T>();
  static Status read(const Value& v, T& out) {
    switch (v.kind()) {
      case Value::Kind::UInt: {
        const std::uint64_t n = v.as_uint();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value_unsigned(n, name));
        out = static_cast<T>(n);
        return {};
      }
      case Value::Kind::Int: {
        const std::int64_t n = v.as_int();  // always negative
        if constexpr (std::is_unsigned_v<T>) {
          return std::unexpected(invalid_value_integer(n, name));
        } else {
          if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
            return std::unexpected(invalid_value_integer(n, name));
          out = static_cast<T>(n);
          return {};
        }
      }
      default:
        return std::unexpected(invalid_type(v, name));
    }
  }
  static Value write(T n) {
    if constexpr (std::is_unsigned_v<T>) return Value(static_cast<std::uint64_t>(n));
    else return Value(static_cast<std::int64_t>(n));
  }
  static void dump(std::string& out, T n) {
    if constexpr (std::is_unsigned_v<T>) append_integer(out, static_cast<std::uint64_t>(n));
    else append_integer(out, static_cast<std::int64_t>(n));
  }
  static void debug(std::string& out, T n) { out += std::to_string(n); }
};

template <>
struct Codec<float> {
  static Status read(const Value& v, float& out);
  // A generic value has no NaN or infinity: they become null, as in the text.
  static Value write(float f) { return std::isfinite(f) ? Value::f32(f) : Value(); }
  static void dump(std::string& out, float f) { append_f32(out, f); }
  static void debug(std::string& out, float f) { out += debug_f32(f); }
};
template <>
struct Codec<double> {
  static Status read(const Value& v, double& out);
  static Value write(double d) { return std::isfinite(d) ? Value(d) : Value(); }
  static void dump(std::string& out, double d) { append_f64(out, d); }
  static void debug(std::string& out, double d) { out += debug_f64(d); }
};

template <>
struct Codec<std::string> {
  static Status read(const Value& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    out = v.as_string();
    return {};
  }
  static Value write(const std::string& s) { return Value(s); }
  static void dump(std::string& out, const std::string& s) { append_json_string(out, s); }
  static void debug(std::string& out, const std::string& s) { debug_string(out, s); }
};

// A raw JSON value kept as it came (repeated keys collapsed, the last one wins).
template <>
struct Codec<Value> {
  static Status read(const Value& v, Value& out) {
    out = v;
    out.normalize();
    return {};
  }
  static Value write(const Value& v) { return v; }
  static void dump(std::string& out, const Value& v) { v.dump_to(out); }
  static void debug(std::string& out, const Value& v) { out += v.debug(); }
};

// Any JSON value kept as its compact text instead of a tree: for a value the program
// keeps and hands on but never looks into (a browser's drawing), which as a tree costs
// some 25 times its text. Read, it is the value as Codec<Value> reads it (repeated keys
// collapsed, the last wins), held as dump_ordered() writes that; written, its text is
// read back into that same value, so every writer gives the text a Value would.
class JsonText {
 public:
  JsonText() = default;  // null
  // The generic form of `v`, as its text.
  static JsonText of(const Value& v) {
    JsonText t;
    t.text_ = v.dump_normalized();
    t.text_.shrink_to_fit();  // the text grew by doubling: it is kept
    return t;
  }
  const std::string& text() const { return text_; }
  // The value again (a text this type made always reads).
  Value value() const {
    auto v = parse_json(text_);
    return v ? std::move(*v) : Value();
  }
  friend bool operator==(const JsonText&, const JsonText&) = default;

 private:
  std::string text_ = "null";
};

template <>
struct Codec<JsonText> {
  static Status read(const Value& v, JsonText& out) {
    out = JsonText::of(v);
    return {};
  }
  static Value write(const JsonText& t) { return t.value(); }
  static void debug(std::string& out, const JsonText& t) { out += t.value().debug(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto s = Codec<T>::read(v, inner); !s) return s;
    out = std::move(inner);
    return {};
  }
  static Value write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Value(); }
  static void dump(std::string& out, const std::optional<T>& o) {
    if (o) kit::dump_to(out, *o);
    else out += "null";
  }
  static void debug(std::string& out, const std::optional<T>& o) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::debug(out, *o);
    out += ')';
  }
};

template <class T>
struct Codec<std::shared_ptr<T>> {  // shared immutable payloads; never null once read
  static Status read(const Value& v, std::shared_ptr<T>& out) {
    auto inner = std::make_shared<T>();
    if (auto s = Codec<T>::read(v, *inner); !s) return s;
    out = std::move(inner);
    return {};
  }
  static Value write(const std::shared_ptr<T>& p) { return p ? Codec<T>::write(*p) : Value(); }
  static void dump(std::string& out, const std::shared_ptr<T>& p) {
    if (p) kit::dump_to(out, *p);
    else out += "null";
  }
  static void debug(std::string& out, const std::shared_ptr<T>& p) {
    if (p) Codec<T>::debug(out, *p);
    else out += "None";
  }
};

namespace detail {
template <class Items>
void dump_items(std::string& out, const Items& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    kit::dump_to(out, item);
  }
  out += ']';
}
}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
  static Status read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    const auto& a = v.as_array();
    out.clear();
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      T item{};
      if (auto s = Codec<T>::read(a[i], item); !s) {
        place_within(s.error(), a[i], true);
        detail::prefix_path(s.error(), std::to_string(i));
        return s;
      }
      out.push_back(std::move(item));
    }
    return {};
  }
  static Value write(const std::vector<T>& items) {
    Array a;
    a.reserve(items.size());
    for (const auto& item : items) a.push_back(Codec<T>::write(item));
    return Value(std::move(a));
  }
  static void dump(std::string& out, const std::vector<T>& items) { detail::dump_items(out, items); }
  static void debug(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::debug(out, items[i]);
    }
    out += ']';
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Status read(const Value& v, std::array<T, N>& out) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "an array of length " + std::to_string(N)));
    // Elements are read in order before the length is judged, as a sequence is visited.
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (i == a.size()) return std::unexpected(invalid_length(i, "an array of length " + std::to_string(N)));
      if (auto s = Codec<T>::read(a[i], out[i]); !s) {
        place_within(s.error(), a[i], true);
        return s;
      }
    }
    if (a.size() > N) return std::unexpected(extra_element(a.size(), a[N]));
    return {};
  }
  static Value write(const std::array<T, N>& items) {
    Array a;
    a.reserve(N);
    for (const auto& item : items) a.push_back(Codec<T>::write(item));
    return Value(std::move(a));
  }
  static void dump(std::string& out, const std::array<T, N>& items) { detail::dump_items(out, items); }
  static void debug(std::string& out, const std::array<T, N>& items) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      Codec<T>::debug(out, items[i]);
    }
    out += ']';
  }
};

// Maps with text keys (sorted, like a BTreeMap); a repeated key keeps the last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read(const Value& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    out.clear();
    for (const auto& [key, item] : v.as_object()) {
      T value{};
      if (auto s = Codec<T>::read(item, value); !s) {
        place_within(s.error(), item, false);
        detail::prefix_path(s.error(), key);
        return s;
      }
      out.insert_or_assign(key, std::move(value));
    }
    return {};
  }
  static Value write(const std::map<std::string, T>& m) {
    Object o;
    o.reserve(m.size());
    for (const auto& [key, item] : m) o.emplace_back(key, Codec<T>::write(item));
    return Value(std::move(o));
  }
  // The map's order is the byte order of its keys, the order dump() writes.
  static void dump(std::string& out, const std::map<std::string, T>& m) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : m) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
      out += ':';
      kit::dump_to(out, item);
    }
    out += '}';
  }
  static void debug(std::string& out, const std::map<std::string, T>& m) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : m) {
      if (!first) out += ", ";
      first = false;
      debug_string(out, key);
      out += ": ";
      Codec<T>::debug(out, item);
    }
    out += '}';
  }
};

// A map with integer keys (any range of key and value pairs, in key order) as a JSON
// object whose keys are the decimal numbers, and its debug text "{1: ..., 2: ...}".
template <class Map>
Value write_integer_keyed(const Map& m) {
  using Item = std::remove_cvref_t<decltype(std::begin(m)->second)>;
  Object o;
  o.reserve(std::size(m));
  for (const auto& [key, item] : m) o.emplace_back(std::to_string(key), Codec<Item>::write(item));
  return Value(std::move(o));
}
template <class Map>
void debug_integer_keyed(std::string& out, const Map& m) {
  using Item = std::remove_cvref_t<decltype(std::begin(m)->second)>;
  out += '{';
  bool first = true;
  for (const auto& [key, item] : m) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(key);
    out += ": ";
    Codec<Item>::debug(out, item);
  }
  out += '}';
}

// Maps with integer keys, written as JSON objects whose keys are the decimal numbers
// (as serde_json writes them) and read back from such keys.
template <class K, class T>
  requires std::is_integral_v<K> && (!std::is_same_v<K, bool>)
struct Codec<std::map<K, T>> {
  static Status read(const Value& v, std::map<K, T>& out) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    out.clear();
    const Object& members = v.as_object();
    for (std::size_t m = 0; m < members.size(); ++m) {
      const auto& [text, item] = members[m];
      auto key = parse_key(text);
      if (!key) {
        key.error().place.node = &v;
        key.error().place.member = static_cast<std::uint32_t>(m);
        return std::unexpected(std::move(key.error()));
      }
      T value{};
      if (auto s = Codec<T>::read(item, value); !s) {
        place_within(s.error(), item, false);
        detail::prefix_path(s.error(), text);
        return s;
      }
      out.insert_or_assign(*key, std::move(value));
    }
    return {};
  }
  static Value write(const std::map<K, T>& m) { return write_integer_keyed(m); }
  static void debug(std::string& out, const std::map<K, T>& m) { debug_integer_keyed(out, m); }

 private:
  // The number is judged as a K before the rest of the key.
  static std::expected<K, Error> parse_key(const std::string& text) {
    auto parsed = detail::read_number_key(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    K key{};
    if (auto s = Codec<K>::read(parsed->number, key); !s) {
      detail::place_in_key(s.error(), parsed->length);
      return std::unexpected(std::move(s.error()));
    }
    if (parsed->length != text.size()) return std::unexpected(detail::unclosed_number_key(parsed->length));
    return key;
  }
};

// ---- unit enumerations --------------------------------------------------------------

template <DescribedEnum E>
struct Codec<E> {
  using Traits = EnumTraits<E>;
  using Repr = std::underlying_type_t<E>;

  static Status read(const Value& v, E& out) {
    if constexpr (Traits::form == EnumForm::Integer) {
      Repr n{};
      if (auto s = Codec<Repr>::read(v, n); !s) return s;
      if (auto e = enum_from_integer<E>(static_cast<std::int64_t>(n))) {
        out = *e;
        return {};
      }
      std::array<std::int64_t, Traits::entries.size()> allowed{};
      for (std::size_t i = 0; i < allowed.size(); ++i)
        allowed[i] = static_cast<std::int64_t>(Traits::entries[i].value);
      return std::unexpected(invalid_repr(static_cast<std::int64_t>(n), allowed.data(), allowed.size()));
    } else {
      // A unit variant is a string, or a map of one key whose value is null
      // ({"Name": null}); the name is judged before the value. serde_json's reader of
      // text takes a map's first member as the variant and then wants the map's end, so
      // a map of another size fails there (the text_message of its error), and a value
      // of another type fails where that reader finds no name.
      using Place = Error::Place;
      if (v.is_string()) return read_variant(v.as_string(), nullptr, v, out);
      if (!v.is_object()) {
        Error error = invalid_type(v, "string or map");
        error.place.edge = Place::Edge::FirstByte;
        error.place.text_message = "expected value";
        return std::unexpected(std::move(error));
      }
      const Object& members = v.as_object();
      if (members.size() == 1) return read_variant(members[0].first, &members[0].second, v, out);
      Error error("invalid value: map, expected map with a single key");
      if (members.empty()) {
        error.place = {.node = &v, .text_message = "expected value"};
      } else if (auto first = read_variant(members[0].first, &members[0].second, v, out); !first) {
        error.place = std::move(first.error().place);
        error.place.text_message = std::move(first.error().message);
      } else {
        error.place = {.node = &members[0].second, .then = Place::Then::LeaveObject, .text_message = "expected value"};
      }
      return std::unexpected(std::move(error));
    }
  }
  // A variant by name, with the value of its map form when it has one.
  static Status read_variant(std::string_view name, const Value* payload, const Value& v, E& out) {
    auto e = enum_from_name<E>(name);
    if (!e) {
      std::array<std::string_view, Traits::entries.size()> names{};
      for (std::size_t i = 0; i < names.size(); ++i) names[i] = Traits::entries[i].name;
      Error error = unknown_variant(name, names.data(), names.size());
      if (payload != nullptr) {  // the name is the map's key
        error.place.node = &v;
        error.place.edge = Error::Place::Edge::AfterKey;
      }
      return std::unexpected(std::move(error));
    }
    if (payload != nullptr && !payload->is_null()) return std::unexpected(invalid_type(*payload, "unit"));
    out = *e;
    return {};
  }
  static Value write(E e) {
    if constexpr (Traits::form == EnumForm::Integer) return Codec<Repr>::write(static_cast<Repr>(e));
    else return Value(enum_name(e));
  }
  static void dump(std::string& out, E e) {
    if constexpr (Traits::form == EnumForm::Integer) Codec<Repr>::dump(out, static_cast<Repr>(e));
    else append_json_string(out, enum_name(e));
  }
  // The Rust debug form is the variant's identifier; EnumTraits may give it as
  // `debug_names` when the text names differ from the identifiers.
  static void debug(std::string& out, E e) {
    if constexpr (requires { Traits::debug_names; }) {
      for (std::size_t i = 0; i < Traits::entries.size(); ++i)
        if (Traits::entries[i].value == e) out += Traits::debug_names[i];
    } else {
      out += enum_name(e);
    }
  }
};

// ---- records --------------------------------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class F>
constexpr bool field_optional(const F& f) {
  return is_optional<typename F::value_type>::value || (f.flags & kDefault) != 0;
}

}  // namespace detail

template <Described T>
struct Codec<T> {
  static constexpr auto& rec = record_of<T>;
  static constexpr std::size_t N = rec.size;

  static Status read(const Value& v, T& out) {
    if (v.is_object()) return read_object(v, out);
    if (v.is_array()) return read_array(v.as_array(), out);
    return std::unexpected(invalid_type(v, expecting()));
  }

  static std::string expecting() { return "struct " + std::string(rec.name); }

  static Status read_object(const Value& v, T& out) {
    std::array<bool, N> seen{};
    const Object& members = v.as_object();
    for (std::size_t m = 0; m < members.size(); ++m) {
      const auto& [key, item] = members[m];
      Status status{};
      bool known = false;
      for_each_field<T>([&](const auto& f, auto index) {
        if (known || (f.flags & kNoRead) || f.name != key) return;
        known = true;
        if (seen[index]) {
          status = std::unexpected(duplicate_field(f.name));
          // Found once the key is read; the object's reader then takes the white space.
          Error::Place& place = status.error().place;
          place.node = &v;
          place.member = static_cast<std::uint32_t>(m);
          place.edge = Error::Place::Edge::AfterKey;
          place.then = Error::Place::Then::LeaveObject;
          return;
        }
        seen[index] = true;
        status = Codec<typename std::remove_cvref_t<decltype(f)>::value_type>::read(item, f.get(out));
        if (!status) {
          place_within(status.error(), item, false);
          detail::prefix_path(status.error(), f.name);
        }
      });
      if (!status) return status;
    }
    Status status{};
    all_fields<T>([&](const auto& f, auto index) {
      if (seen[index]) return true;
      if (detail::field_optional(f) || (f.flags & kNoRead)) {
        f.get(out) = typename std::remove_cvref_t<decltype(f)>::value_type{};
        return true;
      }
      status = std::unexpected(missing_field(f.name));
      return false;
    });
    return status;
  }

  static Status read_array(const Array& items, T& out) {
    Status status{};
    std::size_t pos = 0;  // kNoRead fields take no element
    std::size_t readable = 0;
    for_each_field<T>([&](const auto& f, auto) { readable += (f.flags & kNoRead) ? 0 : 1; });
    all_fields<T>([&](const auto& f, auto) {
      if (f.flags & kNoRead) {
        f.get(out) = typename std::remove_cvref_t<decltype(f)>::value_type{};
        return true;
      }
      // An array that ends early leaves the kDefault members value-initialised; the
      // first other member it lacks is the error, counted by its place.
      const std::size_t index = pos++;
      if (index >= items.size() && (f.flags & kDefault)) {
        f.get(out) = typename std::remove_cvref_t<decltype(f)>::value_type{};
        return true;
      }
      if (index >= items.size()) {
        status = std::unexpected(
            invalid_length(index, "struct " + std::string(rec.name) + " with " + std::to_string(readable) +
                                      (readable == 1 ? " element" : " elements")));
        return false;
      }
      status = Codec<typename std::remove_cvref_t<decltype(f)>::value_type>::read(items[index], f.get(out));
      if (!status) {
        place_within(status.error(), items[index], true);
        detail::prefix_path(status.error(), f.name);
      }
      return bool(status);
    });
    if (status && items.size() > readable) return std::unexpected(extra_element(items.size(), items[readable]));
    return status;
  }

  static Value write(const T& value) {
    Object o;
    o.reserve(N);
    for_each_field<T>([&](const auto& f, auto) {
      using F = typename std::remove_cvref_t<decltype(f)>::value_type;
      if constexpr (detail::is_optional<F>::value)
        if ((f.flags & kSkipNone) && !f.get(value)) return;
      o.emplace_back(std::string(f.name), Codec<F>::write(f.get(value)));
    });
    return Value(std::move(o));
  }

  // write(value).dump() without the value: the same members in the byte order of
  // their keys.
  static void dump(std::string& out, const T& value) {
    bool first = true;
    for_each_field_by_name<T>([&](const auto& f) {
      using F = typename std::remove_cvref_t<decltype(f)>::value_type;
      if constexpr (detail::is_optional<F>::value)
        if ((f.flags & kSkipNone) && !f.get(value)) return;
      out += first ? std::string_view("{\"") : std::string_view(",\"");
      first = false;
      out += f.name;  // never needs escaping (checked with the key order)
      out += std::string_view("\":");
      kit::dump_to(out, f.get(value));
    });
    out += first ? std::string_view("{}") : std::string_view("}");
  }

  static void debug(std::string& out, const T& value) {
    out += rec.name;
    if constexpr (N == 0) return;
    out += " { ";
    for_each_field<T>([&](const auto& f, auto index) {
      if (index) out += ", ";
      out += f.debug_label();
      out += ": ";
      using F = typename std::remove_cvref_t<decltype(f)>::value_type;
      Codec<F>::debug(out, f.get(value));
    });
    out += " }";
  }
};

// The reader's own error, as a payload of error enums.
template <>
struct Codec<Error> {
  static void debug(std::string& out, const Error& e) { out += e.debug(); }
};

// ---- enumerations with payloads: debug text -----------------------------------------

template <KitEnum E>
void debug_enum(std::string& out, const E& e) {
  std::visit(
      [&](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        out += C::name;
        if constexpr (C::has_payload) {
          out += '(';
          debug_to(out, c.value);
          out += ')';
        }
      },
      e.as_variant());
}

// Error enums get their debug text for free; their reading and writing, where they
// have any, is their own specialisation.
template <KitEnum E>
  requires(!Described<E>)
struct Codec<E> {
  static void debug(std::string& out, const E& e) { debug_enum(out, e); }
};

// Display text of any type with a to_string() member, for log lines.
template <class T>
concept HasToString = requires(const T& t) {
  { t.to_string() } -> std::convertible_to<std::string>;
};

}  // namespace kit
