#include "kt_util/time.hpp"

#include <chrono>

namespace kt_util::time {

std::int64_t timestamp_utc_millis() { return kit::time::now_ms(); }

kit::time::Instant now() {
  // kit's clock speaks milliseconds; read the host clock directly for the finer
  // resolution, unless a test has put its own clock in place.
  if (dynamic_cast<const kit::time::SystemClock*>(&kit::time::clock()) == nullptr)
    return kit::time::Instant::from_ms(kit::time::now_ms());
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  if (seconds > since_epoch) seconds -= std::chrono::seconds(1);  // floor before 1970
  kit::time::Instant instant;
  instant.seconds = seconds.count();
  instant.nanos = static_cast<std::uint32_t>((since_epoch - seconds).count());
  return instant;
}

}  // namespace kt_util::time
