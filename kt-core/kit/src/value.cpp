#include "kit/value.hpp"

#include <algorithm>
#include <cmath>

#include "kit/serde.hpp"

namespace kit {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

void Value::set(std::string key, Value v) {
  if (!is_object()) v_ = kit::Object{};
  auto& o = as_object();
  std::erase_if(o, [&](const Member& m) { return m.first == key; });
  o.emplace_back(std::move(key), std::move(v));
}

void Value::normalize() {
  if (is_array()) {
    for (auto& item : as_array()) item.normalize();
  } else if (is_object()) {
    auto& o = as_object();
    // Keep the last member of each key, in the position of that last member. Sorting
    // the member indices by key (ties by position) finds, for each key, its last
    // member: n log n, where comparing every pair made large objects quadratic.
    std::vector<std::size_t> order(o.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const int c = o[a].first.compare(o[b].first);
      return c != 0 ? c < 0 : a < b;
    });
    std::vector<bool> keep(o.size(), true);
    bool repeated = false;
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
      if (o[order[i]].first == o[order[i + 1]].first) {
        keep[order[i]] = false;
        repeated = true;
      }
    }
    if (repeated) {
      kit::Object out;
      out.reserve(o.size());
      for (std::size_t i = 0; i < o.size(); ++i)
        if (keep[i]) out.push_back(std::move(o[i]));
      o = std::move(out);
    }
    for (auto& m : o) m.second.normalize();
  } else if (kind() == Kind::Float && !std::isfinite(as_float())) {
    // A generic JSON value has no NaN or infinity (a TOML document may hold them):
    // such a number reads as null, as the text form already writes it.
    *this = Value();
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.kind() != b.kind()) return false;
    if (a.kind() == Value::Kind::Float) return a.as_float() == b.as_float();
    if (a.kind() == Value::Kind::Int) return a.as_int() == b.as_int();
    return a.as_uint() == b.as_uint();
  }
  return a.v_ == b.v_;
}

namespace {

void escape_json(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void dump_to(std::string& out, const Value& v, bool sorted) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::UInt: out += std::to_string(v.as_uint()); return;
    case Value::Kind::Float: {
      const double d = v.as_float();
      if (!std::isfinite(d)) out += "null";  // JSON has no NaN or infinity
      else out += v.is_f32() ? format_f32(static_cast<float>(d)) : format_f64(d);
      return;
    }
    case Value::Kind::String: escape_json(out, v.as_string()); return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        dump_to(out, item, sorted);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      const auto& o = v.as_object();
      out += '{';
      if (!sorted) {
        bool first = true;
        for (const auto& [k, item] : o) {
          if (!first) out += ',';
          first = false;
          escape_json(out, k);
          out += ':';
          dump_to(out, item, sorted);
        }
      } else {
        // A generic value has one entry per key (the last one) and sorts keys bytewise.
        std::vector<const Member*> members;
        members.reserve(o.size());
        for (const auto& m : o) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->first < b->first; });
        bool first = true;
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
          if (!first) out += ',';
          first = false;
          escape_json(out, members[i]->first);
          out += ':';
          dump_to(out, members[i]->second, sorted);
        }
      }
      out += '}';
      return;
    }
  }
}

void debug_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "Null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Float:
      out += "Number(";
      dump_to(out, v, true);
      out += ')';
      return;
    case Value::Kind::String:
      out += "String(";
      debug_string(out, v.as_string());
      out += ')';
      return;
    case Value::Kind::Array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_value(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, item] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        debug_string(out, k);
        out += ": ";
        debug_value(out, item);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Value::dump() const {
  std::string out;
  dump_to(out, *this, true);
  return out;
}

std::string Value::dump_ordered() const {
  std::string out;
  dump_to(out, *this, false);
  return out;
}

std::string Value::debug() const {
  std::string out;
  debug_value(out, *this);
  return out;
}

std::string Value::unexpected() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(as_int()) + "`";
    case Kind::UInt: return "integer `" + std::to_string(as_uint()) + "`";
    case Kind::Float: return "floating point `" + format_f64(as_float()) + "`";
    case Kind::String: {
      std::string out = "string ";
      debug_string(out, as_string());
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return {};
}

}  // namespace kit
