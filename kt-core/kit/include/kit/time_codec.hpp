// The JSON form of a UTC instant: RFC 3339 text with the "Z" suffix and a fraction of a
// second only when it is not zero ("2026-12-17T02:12:18Z", "2026-12-17T02:12:18.5Z" is
// written "2026-12-17T02:12:18.500Z"). Reading takes any RFC 3339 text and normalises it
// to UTC.
#pragma once

#include "kit/serde.hpp"
#include "kit/time.hpp"

template <>
struct kit::Codec<kit::time::Instant> {
  static Status read(const Value& v, kit::time::Instant& out) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a formatted date and time string"));
    auto parsed = kit::time::parse_rfc3339(v.as_string());
    if (!parsed) return std::unexpected(custom(std::move(parsed.error())));
    out = *parsed;
    return {};
  }
  static Value write(const kit::time::Instant& t) {
    return Value(kit::time::format_rfc3339_auto(t, kit::time::Offset::Z));
  }
  static void debug(std::string& out, const kit::time::Instant& t) {
    out += kit::time::format_rfc3339_auto(t, kit::time::Offset::Z);
  }
};
