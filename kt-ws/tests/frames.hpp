// Test helper: the two parts of a server frame ["name","payload json"].
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/serde.hpp"

namespace kt_ws::test {

struct Frame {
  std::string name;
  std::string payload;
};

inline std::optional<Frame> parse_frame(std::string_view text) {
  auto v = kit::parse_json(text);
  if (!v || !v->is_array() || v->as_array().size() != 2) return std::nullopt;
  const auto& a = v->as_array();
  if (!a[0].is_string() || !a[1].is_string()) return std::nullopt;
  return Frame{a[0].as_string(), a[1].as_string()};
}

}  // namespace kt_ws::test
