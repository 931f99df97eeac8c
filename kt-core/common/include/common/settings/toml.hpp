// A TOML writer for generic documents (kit::Value objects), in the written form of
// settings.toml:
//
// - members keep their order, except that inside each table the plain values come
//   before the sub-tables and arrays of tables (TOML needs that);
// - a table holding plain values gets a [dotted.path] header; a table holding only
//   tables gets none; a table holding nothing keeps its header;
// - an array whose elements are all tables is an array of tables ([[path]]); any other
//   array, and tables inside such arrays, are written inline;
// - a null member of a table is left out (TOML has no null and every reader of ours
//   treats absent and null alike); a null inside an array cannot be written and fails.
//
// toml++ is not used here because its writer sorts keys.
#pragma once

#include <expected>
#include <string>

#include "kit/serde.hpp"
#include "kit/value.hpp"

namespace common::toml {

// The TOML writer's error (the common error carries its text as TomlSer).
struct SerError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const SerError&, const SerError&) = default;
};

// `document` must be an object. Integers above the largest TOML integer and nulls
// inside arrays fail.
std::expected<std::string, SerError> to_string(const kit::Value& document);

}  // namespace common::toml

template <>
struct kit::Codec<common::toml::SerError> {
  static void debug(std::string& out, const common::toml::SerError& e) { kit::debug_string(out, e.message); }
};
