#include "kit/value.hpp"

#include <algorithm>
#include <array>
#include <charconv>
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

namespace {

// Which members of `o` a generic value keeps: the last member of each key, in the
// position of that last member. Empty when no key repeats. Sorting the member indices by
// key (ties by position) finds, for each key, its last member: n log n, where comparing
// every pair made large objects quadratic.
std::vector<bool> last_of_each_key(const Object& o) {
  if (o.size() < 2) return {};
  std::vector<std::size_t> order(o.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = o[a].first.compare(o[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<bool> keep;
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    if (o[order[i]].first != o[order[i + 1]].first) continue;
    if (keep.empty()) keep.assign(o.size(), true);
    keep[order[i]] = false;
  }
  return keep;
}

}  // namespace

void Value::normalize() {
  if (is_array()) {
    for (auto& item : as_array()) item.normalize();
  } else if (is_object()) {
    auto& o = as_object();
    if (const auto keep = last_of_each_key(o); !keep.empty()) {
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
// The bytes a JSON string escapes: control characters, '"' and '\\'.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();
}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  // Runs of characters that need no escape go out in one append.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_integer(std::string& out, std::int64_t n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_integer(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

namespace {

// How objects are written: keys sorted (dump), members as they are (dump_ordered), or
// the members normalize() would keep, as they are (dump_normalized).
enum class Order : std::uint8_t { Sorted, AsIs, Generic };

void write_value(std::string& out, const Value& v, Order order);

// A generic object's members: one per key (the last one), keys in byte order.
void dump_sorted_members(std::string& out, const Object& o) {
  // Most objects written this way are small and already in order (records written in
  // key order, maps): check before sorting, and sort small ones without the heap.
  bool ordered = true;
  for (std::size_t i = 1; i < o.size() && ordered; ++i) ordered = o[i - 1].first < o[i].first;
  auto write = [&](const Member* const* members, std::size_t n) {
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && members[i + 1]->first == members[i]->first) continue;
      if (!first) out += ',';
      first = false;
      append_json_string(out, members[i]->first);
      out += ':';
      write_value(out, members[i]->second, Order::Sorted);
    }
  };
  if (ordered) {
    bool first = true;
    for (const auto& [k, item] : o) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, k);
      out += ':';
      write_value(out, item, Order::Sorted);
    }
    return;
  }
  auto by_key = [](const Member* a, const Member* b) { return a->first < b->first; };
  constexpr std::size_t kSmall = 32;
  if (o.size() <= kSmall) {
    std::array<const Member*, kSmall> members;
    for (std::size_t i = 0; i < o.size(); ++i) members[i] = &o[i];
    std::stable_sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(o.size()), by_key);
    write(members.data(), o.size());
    return;
  }
  std::vector<const Member*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(), by_key);
  write(members.data(), members.size());
}

void write_value(std::string& out, const Value& v, Order order) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: append_integer(out, v.as_int()); return;
    case Value::Kind::UInt: append_integer(out, v.as_uint()); return;
    case Value::Kind::Float:
      // JSON has no NaN or infinity: they are written null.
      if (v.is_f32()) append_f32(out, static_cast<float>(v.as_float()));
      else append_f64(out, v.as_float());
      return;
    case Value::Kind::String: append_json_string(out, v.as_string()); return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, item, order);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      if (order == Order::Sorted) {
        dump_sorted_members(out, v.as_object());
      } else {
        const auto& o = v.as_object();
        const auto keep = order == Order::Generic ? last_of_each_key(o) : std::vector<bool>();
        bool first = true;
        for (std::size_t i = 0; i < o.size(); ++i) {
          if (!keep.empty() && !keep[i]) continue;
          if (!first) out += ',';
          first = false;
          append_json_string(out, o[i].first);
          out += ':';
          write_value(out, o[i].second, order);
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
      write_value(out, v, Order::Sorted);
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
  write_value(out, *this, Order::Sorted);
  return out;
}

void Value::dump_to(std::string& out) const { write_value(out, *this, Order::Sorted); }

std::string Value::dump_ordered() const {
  std::string out;
  write_value(out, *this, Order::AsIs);
  return out;
}

std::string Value::dump_normalized() const {
  std::string out;
  write_value(out, *this, Order::Generic);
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
