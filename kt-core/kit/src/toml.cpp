// TOML documents to kit::Value, so that settings are read by the same strict reader
// as JSON. TOML has no repeated keys (the parser refuses them), no null and no
// unsigned integers; dates and times become their TOML text.
#include <toml++/toml.h>

#include <sstream>

#include "kit/serde.hpp"

namespace kit {
namespace {

constexpr std::size_t kMaxDepth = 128;

std::expected<Value, Error> convert(const toml::node& node, std::size_t depth) {
  if (depth > kMaxDepth) return std::unexpected(Error("recursion limit exceeded"));
  if (auto t = node.as_table()) {
    Object o;
    o.reserve(t->size());
    for (const auto& [key, child] : *t) {
      auto v = convert(child, depth + 1);
      if (!v) return v;
      o.emplace_back(std::string(key.str()), std::move(*v));
    }
    return Value(std::move(o));
  }
  if (auto a = node.as_array()) {
    Array out;
    out.reserve(a->size());
    for (const auto& child : *a) {
      auto v = convert(child, depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  if (auto s = node.as_string()) return Value(s->get());
  if (auto i = node.as_integer()) return Value(static_cast<std::int64_t>(i->get()));
  if (auto f = node.as_floating_point()) return Value(f->get());
  if (auto b = node.as_boolean()) return Value(b->get());
  std::ostringstream text;  // date, time or date-time
  node.visit([&](const auto& n) { text << n; });
  return Value(text.str());
}

}  // namespace

std::expected<Value, Error> parse_toml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return convert(table, 0);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(Error(std::string(e.description()) + " at line " + std::to_string(where.line) +
                                 " column " + std::to_string(where.column)));
  }
}

}  // namespace kit
