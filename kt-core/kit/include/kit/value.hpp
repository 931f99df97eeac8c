// A generic data value: the common tree that JSON text and TOML documents are read
// into before a record is built from them, and that writers build before text.
//
// Objects keep their members in source order and keep repeated keys, so the record
// reader can refuse a repeated field ("duplicate field `k`"), which a map-based tree
// would have silently collapsed. Numbers keep their source kind (negative integer,
// non-negative integer, float) so that type errors read like serde's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kit {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t n) {
    if (n >= 0) v_ = static_cast<std::uint64_t>(n); else v_ = n;
  }
  Value(std::uint64_t n) : v_(n) {}
  Value(int n) : Value(static_cast<std::int64_t>(n)) {}
  Value(unsigned n) : Value(static_cast<std::uint64_t>(n)) {}
  // A 64-bit float; see f32() for single precision.
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(kit::Array a) : v_(std::move(a)) {}
  Value(kit::Object o) : v_(std::move(o)) {}

  // A float that came from a 32-bit value: written as the shortest text that
  // round-trips at 32 bits (0.1f is "0.1", not "0.10000000149011612").
  static Value f32(float f) {
    Value v(static_cast<double>(f));
    v.f32_ = true;
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float; }
  bool is_f32() const { return f32_; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const kit::Array& as_array() const { return std::get<kit::Array>(v_); }
  kit::Array& as_array() { return std::get<kit::Array>(v_); }
  const kit::Object& as_object() const { return std::get<kit::Object>(v_); }
  kit::Object& as_object() { return std::get<kit::Object>(v_); }

  // Object lookup: the last member with that key (JSON's last-wins), or nullptr.
  const Value* find(std::string_view key) const;
  // Sets a member of an object, replacing every earlier member with that key.
  void set(std::string key, Value v);

  // Collapses repeated keys (the last wins) and turns NaN and infinity into null, at
  // every level: the form of a generic JSON value, which has one entry per key and
  // finite numbers only.
  void normalize();

  // Text forms. dump() is compact JSON with object keys sorted as text, as a generic
  // JSON value prints; dump_ordered() keeps member order (a record written directly).
  std::string dump() const;
  std::string dump_ordered() const;
  // The dump_ordered() text of the value normalize() would make, without making it.
  std::string dump_normalized() const;
  // dump()'s text appended to `out`.
  void dump_to(std::string& out) const;
  // serde_json's debug form: Null, Bool(true), Number(1.5), String("x"), Array [..], Object {..}.
  std::string debug() const;

  // Structural equality (object members compared in order; f32 flag ignored).
  friend bool operator==(const Value& a, const Value& b);

  // How serde names a value in "invalid type: ..., expected ...": `integer \`5\``,
  // `string "x"`, `map`, `sequence`, `null`, `boolean \`true\``, `floating point \`1.5\``.
  std::string unexpected() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, kit::Array,
               kit::Object>
      v_;
  bool f32_ = false;
};

// The pieces of JSON text the writers append: a string quoted and escaped (", \\ and
// control characters; everything else, UTF-8 included, as it is) and an integer.
void append_json_string(std::string& out, std::string_view s);
void append_integer(std::string& out, std::int64_t n);
void append_integer(std::string& out, std::uint64_t n);

}  // namespace kit
