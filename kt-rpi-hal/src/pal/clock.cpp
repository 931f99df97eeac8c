/*
 * Turns the wall clock into unsigned milliseconds, giving 0 for times before 1970.
 */
#include "rpi_hal/pal/clock.hpp"

#include <atomic>

#include "kit/log.hpp"

namespace rpi_hal::pal {
namespace {
std::atomic<bool> before_epoch{false};
}  // namespace

std::uint64_t now_ms(const kit::time::Clock& clock) {
  const kit::time::Millis ms = clock.now_ms();
  if (ms >= 0) {
    before_epoch.store(false, std::memory_order_relaxed);
    return static_cast<std::uint64_t>(ms);
  }
  // exchange() returns the old flag, so a run of negative times logs once, and again only after a
  // valid one.
  if (!before_epoch.exchange(true, std::memory_order_relaxed))
    kit::log::error("rpi_hal::pal", "the system clock is before 1970 ({} ms); PAL times count from 0", ms);
  return 0;
}

}  // namespace rpi_hal::pal
