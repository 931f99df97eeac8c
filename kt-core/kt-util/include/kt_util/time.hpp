// The current time in UTC, read from the process clock of kit::time (tests replace it
// with kit::time::set_clock).
#pragma once

#include <cstdint>

#include "kit/time.hpp"

namespace kt_util::time {

// Milliseconds since 1970-01-01T00:00:00Z; the sub-millisecond part is dropped, so two
// calls within one millisecond give the same value.
std::int64_t timestamp_utc_millis();

// The current UTC instant. With the system clock it carries the full resolution of the
// host clock (to the nanosecond); with a replaced clock it is that clock's millisecond.
kit::time::Instant now();

}  // namespace kt_util::time
