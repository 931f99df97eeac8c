// What every entity record is made of: the value kinds of the columns, the name of a
// column that a query may sort by, and the JSON text of records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/time.hpp"
#include "kit/time_serde.hpp"
#include "kit/value.hpp"

namespace kt_entity {

// A UTC date-time with nanosecond resolution. Stored as RFC 3339 text ending in
// "+00:00", written in JSON ending in "Z" (the fraction only when not zero).
using DateTime = kit::time::Instant;
// A JSON document held parsed; stored as its compact text.
using Json = kit::Value;

// A column that a list may sort by. Only the constants of the entity headers exist, so
// a sort column can never come from request text.
struct Column {
  std::string_view name;
  friend constexpr bool operator==(Column, Column) = default;
};

}  // namespace kt_entity
