// Small readers and writers for test expectations: a JSON text as a Value (a text that
// does not parse fails the test and gives null), bytes as spaced upper-case hex, and a
// case's name in words as a name of a parameterised test.
#pragma once

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kit/serde.hpp"
#include "kit/value.hpp"

namespace kit::testing {

inline kit::Value json(std::string_view text) {
  auto v = kit::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : kit::Value();
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view digits = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The letters and digits of `words` ("Landlock, root" gives "Landlockroot").
inline std::string case_name(std::string_view words) {
  std::string name;
  for (const char ch : words)
    if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
  return name;
}

// Names each case of a parameterised test by its `name` member.
struct ByCaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return case_name(info.param.name);
  }
};

}  // namespace kit::testing
