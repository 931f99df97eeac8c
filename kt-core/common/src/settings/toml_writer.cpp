/*
 * Turns a value tree into TOML text in one recursive walk that appends to a single string. Each
 * table first writes the values that fit on `key = value` lines, then its nested tables and arrays
 * of tables, with the path from the root carried along for their headers. Null members are
 * dropped, while a null inside an array or an integer too large for TOML ends the walk with an
 * error and discards the partial text.
 */
#include "common/settings/toml.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "kit/serde.hpp"

namespace common::toml {
namespace {

using kit::Value;

bool is_table(const Value& v) { return v.is_object(); }

// An empty array does not count: it has no element to put under a [[header]], so it is written as
// `key = []`. One element that is not a table sends the whole array inline.
bool is_array_of_tables(const Value& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  for (const auto& item : v.as_array())
    if (!item.is_object()) return false;
  return true;
}

// A value written after `key =` on the table's own lines.
bool is_plain(const Value& v) { return !v.is_null() && !is_table(v) && !is_array_of_tables(v); }

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare below 0x20 and pass through
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_key(std::string& out, std::string_view key) {
  // A key such as `a.b` must be quoted, or its dot would read as a step into table `a`; an empty
  // key has no bare form.
  const bool bare = !key.empty() && key.find_first_not_of(
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
                                        std::string_view::npos;
  if (bare) out += key;
  else append_quoted(out, key);
}

void append_path(std::string& out, const std::vector<std::string>& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    append_key(out, path[i]);
  }
}

std::expected<void, SerError> append_float(std::string& out, const Value& v) {
  const double d = v.as_float();
  if (std::isnan(d)) {
    out += "nan";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    // kit's shortest form ("0.1", "1.0", "1e-7") is valid TOML float text.
    out += v.is_f32() ? kit::format_f32(static_cast<float>(d)) : kit::format_f64(d);
  }
  return {};
}

std::expected<void, SerError> append_inline(std::string& out, const Value& v);

std::expected<void, SerError> append_inline_table(std::string& out, const kit::Object& members) {
  bool first = true;
  out += '{';
  for (const auto& [key, item] : members) {
    // Skipped before the separator is chosen, so a null first member leaves no stray comma.
    if (item.is_null()) continue;
    out += first ? " " : ", ";
    first = false;
    append_key(out, key);
    out += " = ";
    if (auto s = append_inline(out, item); !s) return s;
  }
  out += first ? "}" : " }";
  return {};
}

std::expected<void, SerError> append_inline(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return std::unexpected(SerError{"unsupported value type: null inside an array"});
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return {};
    case Value::Kind::Int: out += std::to_string(v.as_int()); return {};
    case Value::Kind::UInt:
      // TOML integers are signed 64-bit: 9223372036854775807 is still written, one more is an
      // error.
      if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(SerError{"integer " + std::to_string(v.as_uint()) + " out of range for TOML"});
      out += std::to_string(v.as_uint());
      return {};
    case Value::Kind::Float: return append_float(out, v);
    case Value::Kind::String: append_quoted(out, v.as_string()); return {};
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        if (auto s = append_inline(out, item); !s) return s;
      }
      out += ']';
      return {};
    }
    case Value::Kind::Object: return append_inline_table(out, v.as_object());
  }
  return {};
}

class Writer {
 public:
  std::expected<std::string, SerError> run(const kit::Object& root) {
    std::vector<std::string> path;
    if (auto s = table(root, path, Header::None); !s) return std::unexpected(s.error());
    return std::move(out_);
  }

 private:
  enum class Header { None, Table, ArrayElement };

  void header(const std::vector<std::string>& path, bool array_element) {
    if (!out_.empty()) out_ += '\n';
    out_ += array_element ? "[[" : "[";
    append_path(out_, path);
    out_ += array_element ? "]]\n" : "]\n";
  }

  // For {a: {b: {c: 1}}} the call for `a` finds a member but no plain value and writes no header;
  // the call for `b` writes [a.b] and then `c = 1`.
  std::expected<void, SerError> table(const kit::Object& members, std::vector<std::string>& path, Header kind) {
    bool has_plain = false;
    bool has_any = false;
    for (const auto& [key, item] : members) {
      if (item.is_null()) continue;
      has_any = true;
      has_plain = has_plain || is_plain(item);
    }
    // An array element always needs its [[header]]; a table only when it holds values
    // of its own or nothing at all (so an empty section survives a round trip).
    if (kind == Header::ArrayElement) header(path, true);
    else if (kind == Header::Table && (has_plain || !has_any)) header(path, false);

    // Values go before nested tables: a `key = value` line below a header belongs to that header's
    // table, so the reverse order would move them.
    for (const auto& [key, item] : members) {
      if (!is_plain(item)) continue;
      append_key(out_, key);
      out_ += " = ";
      if (auto s = append_inline(out_, item); !s) return s;
      out_ += '\n';
    }
    for (const auto& [key, item] : members) {
      if (item.is_null() || is_plain(item)) continue;
      path.push_back(key);
      if (is_table(item)) {
        if (auto s = table(item.as_object(), path, Header::Table); !s) return s;
      } else {
        // The path is the same for each element, so two elements give two [[path]] headers, and
        // tables nested in an element attach to the latest one.
        for (const auto& element : item.as_array())
          if (auto s = table(element.as_object(), path, Header::ArrayElement); !s) return s;
      }
      path.pop_back();
    }
    return {};
  }

  std::string out_;
};

}  // namespace

std::expected<std::string, SerError> to_string(const kit::Value& document) {
  if (!document.is_object()) return std::unexpected(SerError{"a TOML document must be a table"});
  return Writer{}.run(document.as_object());
}

}  // namespace common::toml
