#include "kit/serde.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kit {

std::string Error::with_path() const {
  if (path.empty()) return message;
  return message + " for key `" + path + "`";
}

namespace {
std::string position_suffix(std::uint32_t line, std::uint32_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}
}  // namespace

Error Error::at(std::string_view what, std::uint32_t line, std::uint32_t column) {
  Error e(std::string(what) + position_suffix(line, column));
  e.line = line;
  e.column = column;
  return e;
}

std::string_view Error::text() const {
  std::string_view what = message;
  if (line != 0) {
    const std::string suffix = position_suffix(line, column);
    if (what.ends_with(suffix)) what.remove_suffix(suffix.size());
  }
  return what;
}

std::string Error::debug() const {
  std::string out = "Error(";
  debug_string(out, text());
  out += ", line: " + std::to_string(line) + ", column: " + std::to_string(column) + ")";
  return out;
}

// ---- error builders -------------------------------------------------------------------

// serde_json reads a scalar whole before it judges its type, but an array or object
// only up to its opening bracket.
Error invalid_type(const Value& got, std::string_view expected) {
  Error e("invalid type: " + got.unexpected() + ", expected " + std::string(expected));
  e.place.node = &got;
  e.place.edge = got.is_array() || got.is_object() ? Error::Place::Edge::Before : Error::Place::Edge::After;
  return e;
}

Error invalid_value_integer(std::int64_t got, std::string_view expected) {
  return Error("invalid value: integer `" + std::to_string(got) + "`, expected " + std::string(expected));
}

Error invalid_value_unsigned(std::uint64_t got, std::string_view expected) {
  return Error("invalid value: integer `" + std::to_string(got) + "`, expected " + std::string(expected));
}

Error invalid_length(std::size_t got, std::string_view expected) {
  return Error("invalid length " + std::to_string(got) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }

Error duplicate_field(std::string_view name) {
  return Error("duplicate field `" + std::string(name) + "`");
}

Error unknown_variant(std::string_view got, const std::string_view* names, std::size_t count) {
  std::string m = "unknown variant `" + std::string(got) + "`, ";
  if (count == 0) return Error(m + "there are no variants");
  m += "expected ";
  auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (count == 1) {
    m += quoted(names[0]);
  } else if (count == 2) {
    m += quoted(names[0]) + " or " + quoted(names[1]);
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) m += ", ";
      m += quoted(names[i]);
    }
  }
  return Error(std::move(m));
}

Error invalid_repr(std::int64_t got, const std::int64_t* allowed, std::size_t count) {
  std::string m = "invalid value: " + std::to_string(got) + ", expected ";
  if (count == 1) {
    m += std::to_string(allowed[0]);
  } else if (count == 2) {
    m += std::to_string(allowed[0]) + " or " + std::to_string(allowed[1]);
  } else {
    m += "one of: ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) m += ", ";
      m += std::to_string(allowed[i]);
    }
  }
  Error e(std::move(m));
  e.place.by_container = true;  // serde_repr judges the number once it is read
  return e;
}

Error custom(std::string message) { return Error(std::move(message)); }

// ---- floats -----------------------------------------------------------------------------

namespace {

// The shortest round-trip digits of |x|, at most 17 and without trailing zeros.
struct Digits {
  char text[32];
  int length = 0;
  int kk = 0;  // x = 0.d1d2d3... * 10^kk, i.e. 10^(kk-1) <= x < 10^kk
  std::string_view view() const { return {text, static_cast<std::size_t>(length)}; }
  std::string_view from(int i) const { return view().substr(static_cast<std::size_t>(i)); }
  std::string_view to(int i) const { return view().substr(0, static_cast<std::size_t>(i)); }
};

template <class F>
Digits shortest_digits(F x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e))
    if (c != '.') d.text[d.length++] = c;
  // The exponent: a sign and decimal digits ("e+05", "e-7").
  int exp = 0;
  for (char c : s.substr(e + 2)) exp = exp * 10 + (c - '0');
  if (s[e + 1] == '-') exp = -exp;
  while (d.length > 1 && d.text[d.length - 1] == '0') --d.length;
  d.kk = exp + 1;
  return d;
}

void append_int(std::string& out, int n) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// The layout serde_json (through ryu) gives the shortest digits, appended to `out`.
template <class F>
void ryu_append(std::string& out, F x, int max_decimal_exp, int min_fraction_exp) {
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  if (std::signbit(x)) out += '-';
  const Digits digits = shortest_digits(std::fabs(x));
  const int length = digits.length;
  const int kk = digits.kk;
  const int k = kk - length;
  if (0 <= k && kk <= max_decimal_exp) {
    out += digits.view();
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_decimal_exp) {
    out += digits.to(kk);
    out += '.';
    out += digits.from(kk);
  } else if (min_fraction_exp < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits.view();
  } else {
    out += digits.text[0];
    if (length > 1) {
      out += '.';
      out += digits.from(1);
    }
    out += 'e';
    append_int(out, kk - 1);
  }
}

// Whether |x| lies exactly halfway between `d` and the next number of as many digits:
// its exact decimal expansion is d's digits, a 5, and nothing after.
bool exact_tie(const Digits& d, double a) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, d.length);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string expect(1, d.text[0]);
  expect += '.';
  expect += d.from(1);
  expect += "5e";
  if (!s.starts_with(expect)) return false;
  // A binary float's expansion ends within 767 significant digits.
  char full[800];
  res = std::to_chars(full, full + sizeof full, a, std::chars_format::scientific, 780);
  if (res.ec != std::errc()) return false;
  std::string_view f(full, static_cast<std::size_t>(res.ptr - full));
  const auto e = f.find('e');
  if (f.substr(e) != s.substr(s.find('e'))) return false;
  const std::string_view rest = f.substr(expect.size() - 1, e - (expect.size() - 1));
  return rest.find_first_not_of('0') == std::string_view::npos;
}

// Rust's `{:?}` for floats: decimal for 1e-4 <= |x| < 1e16 (at least one fraction
// digit), exponential otherwise. Its shortest digits round a tie up where the
// shortest-digit writer of the JSON text rounds it to even (1070198.25f32 is
// 1070198.3 here, 1070198.2 there); the digit above is as short and still reads back,
// the upper neighbour never being nearer than the lower one.
template <class F>
std::string rust_debug(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  std::string out = std::signbit(x) ? "-" : "";
  const F a = std::fabs(x);
  Digits digits = shortest_digits(a);
  // A tie leaves an even last digit, so rounding up never carries.
  if (exact_tie(digits, static_cast<double>(a))) ++digits.text[digits.length - 1];
  const int length = digits.length;
  const int kk = digits.kk;
  if (a < F(1e-4) || a >= F(1e16)) {
    out += digits.text[0];
    if (length > 1) {
      out += '.';
      out += digits.from(1);
    }
    out += 'e';
    append_int(out, kk - 1);
  } else if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits.view();
  } else if (kk >= length) {
    out += digits.view();
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out += digits.to(kk);
    out += '.';
    out += digits.from(kk);
  }
  return out;
}

}  // namespace

void append_f32(std::string& out, float f) {
  if (!std::isfinite(f)) out += "null";
  else ryu_append(out, f, 13, -6);
}

void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) out += "null";
  else ryu_append(out, d, 16, -5);
}

std::string format_f32(float f) {
  std::string out;
  append_f32(out, f);
  return out;
}

std::string format_f64(double d) {
  std::string out;
  append_f64(out, d);
  return out;
}

std::string debug_f32(float f) { return rust_debug(f); }
std::string debug_f64(double d) { return rust_debug(d); }

Status Codec<float>::read(const Value& v, float& out) {
  switch (v.kind()) {
    case Value::Kind::Float: out = static_cast<float>(v.as_float()); return {};
    case Value::Kind::Int: out = static_cast<float>(v.as_int()); return {};
    case Value::Kind::UInt: out = static_cast<float>(v.as_uint()); return {};
    default: return std::unexpected(invalid_type(v, "f32"));
  }
}

Status Codec<double>::read(const Value& v, double& out) {
  switch (v.kind()) {
    case Value::Kind::Float: out = v.as_float(); return {};
    case Value::Kind::Int: out = static_cast<double>(v.as_int()); return {};
    case Value::Kind::UInt: out = static_cast<double>(v.as_uint()); return {};
    default: return std::unexpected(invalid_type(v, "f64"));
  }
}

// ---- debug text -------------------------------------------------------------------------

namespace {

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodePointRange (&table)[N], std::uint32_t cp) {
  const auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                                   [](std::uint32_t c, const CodePointRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

// The code point of the well-formed UTF-8 sequence at s[i] and its length, or a length
// of 0 when the bytes there are not one.
struct Decoded {
  std::uint32_t cp = 0;
  std::size_t length = 0;
};

Decoded decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = byte(0);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return {};
  }
  if (i + n > s.size()) return {};
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

void append_unicode_escape(std::string& out, std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

// Rust's escape_debug of a str: besides the named escapes, a character that extends a
// grapheme or is not printable (general categories Cc Cf Cs Co Cn Zl Zp Zs, the space
// apart) is written \u{hex}. Text that is not UTF-8, which a Rust string cannot hold,
// shows each stray byte as \xHH, as Rust shows the bytes of an OS string.
void debug_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes that go out as they are
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    const char* named = nullptr;
    switch (c) {
      case '"': named = "\\\""; break;
      case '\\': named = "\\\\"; break;
      case '\n': named = "\\n"; break;
      case '\r': named = "\\r"; break;
      case '\t': named = "\\t"; break;
      case '\0': named = "\\0"; break;
      default: break;
    }
    if (named != nullptr || c < 0x80) {
      flush();
      if (named != nullptr) out += named;
      else append_unicode_escape(out, c);  // the other C0 controls and DEL
      run = ++i;
      continue;
    }
    const Decoded d = decode_utf8(s, i);
    if (d.length == 0) {
      flush();
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
      run = ++i;
      continue;
    }
    if ((d.cp >= 0x300 && in_ranges(kGraphemeExtend, d.cp)) || in_ranges(kNotPrintable, d.cp)) {
      flush();
      append_unicode_escape(out, d.cp);
      i += d.length;
      run = i;
      continue;
    }
    i += d.length;
  }
  flush();
  out += '"';
}

}  // namespace kit
