// The URL query reader of the web payloads, driven by a record's field list. Include only
// from the .cpp of a payload module, which wraps it in a plain function per record.
//
// Form-urlencoded pairs ('+' is a space, %XX a byte, empty pairs skipped): unknown keys
// are skipped, a repeated key is "duplicate field `k`", a missing required one "missing
// field `k`". A text member takes the value as it stands (an empty value is ""); an
// unsigned integer member takes plain decimal digits: "cannot parse integer from empty
// string", "invalid digit found in string" (a sign, a point, a letter), "number too large
// to fit in target type", then "invalid value: integer `n`, expected u8" for its width.
// An optional member is the same when present.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/serde.hpp"
#include "kt_app_lib/web/query.hpp"

namespace kt_app_lib::web::query::detail {

struct Pair {
  std::string key;
  std::string value;
};
std::vector<Pair> pairs(std::string_view query);
std::expected<std::uint64_t, std::string> parse_digits(std::string_view text);

template <class U>
std::expected<void, std::string> read_value(const std::string& text, U& out) {
  if constexpr (std::is_same_v<U, std::string>) {
    out = text;
    return {};
  } else {
    static_assert(std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>,
                  "query members are texts or unsigned integers");
    auto n = parse_digits(text);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > std::numeric_limits<U>::max())
      return std::unexpected(kit::invalid_value_unsigned(*n, kit::detail::int_name<U>()).message);
    out = static_cast<U>(*n);
    return {};
  }
}

template <kit::Described T>
std::expected<T, QueryError> read(std::string_view query) {
  T out{};
  std::array<bool, kit::record_of<T>.size> seen{};
  for (const auto& [key, value] : pairs(query)) {
    std::optional<std::string> error;
    kit::for_each_field<T>([&](const auto& f, auto index) {
      if (f.name != key) return;
      if (seen[index]) {
        error = kit::duplicate_field(f.name).message;
        return;
      }
      seen[index] = true;
      using F = typename std::remove_cvref_t<decltype(f)>::value_type;
      if constexpr (kit::detail::is_optional<F>::value) {
        typename F::value_type inner{};
        if (auto s = read_value(value, inner); !s) error = std::move(s.error());
        else f.get(out) = std::move(inner);
      } else {
        if (auto s = read_value(value, f.get(out)); !s) error = std::move(s.error());
      }
    });
    if (error) return std::unexpected(QueryError{std::move(*error)});
  }
  std::optional<std::string> missing;
  kit::all_fields<T>([&](const auto& f, auto index) {
    if (seen[index] || kit::detail::field_optional(f)) return true;
    missing = kit::missing_field(f.name).message;
    return false;
  });
  if (missing) return std::unexpected(QueryError{std::move(*missing)});
  return out;
}

}  // namespace kt_app_lib::web::query::detail
