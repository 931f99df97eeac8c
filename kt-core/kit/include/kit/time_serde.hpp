// The JSON form of a UTC instant: RFC 3339 text ending in "Z", with the fraction of a
// second only when it is not zero (3, 6 or 9 digits, the fewest that hold it exactly).
// Reading takes any RFC 3339 offset and converts to UTC.
#pragma once

#include "kit/serde.hpp"
#include "kit/time.hpp"

namespace kit {

template <>
struct Codec<time::Instant> {
  static Status read(const Value& v, time::Instant& out) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a date-time string"));
    auto parsed = time::parse_rfc3339(v.as_string());
    if (!parsed) return std::unexpected(custom(std::move(parsed.error())));
    out = *parsed;
    return {};
  }
  static Value write(const time::Instant& t) { return Value(time::format_rfc3339_auto(t, time::Offset::Z)); }
  static void debug(std::string& out, const time::Instant& t) { out += time::format_rfc3339_auto(t, time::Offset::Z); }
};

}  // namespace kit
