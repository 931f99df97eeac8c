// The PAL's time: wall-clock milliseconds since the Unix epoch as an unsigned count,
// read from the injectable clock. A clock set before 1970 reads as 0 (readings then
// look stale and nothing is scheduled twice); it is logged once when it happens, and
// once more each time it happens again after the clock recovered.
#pragma once

#include <cstdint>

#include "kit/time.hpp"

namespace rpi_hal::pal {

std::uint64_t now_ms(const kit::time::Clock& clock = kit::time::clock());

}  // namespace rpi_hal::pal
