/*
 * Limits failed checks per address within a time window. admit() books a failure before the check
 * runs and succeeded() takes it back, so parallel attempts cannot pass the limit together. The
 * mutex guards the map, and make_room() relies on its caller holding it.
 */
#include "kt_app_lib/web/request/failed_checks.hpp"

#include "kit/time.hpp"

namespace kt_app_lib::web::request {

// A capacity of at least 1 lets the loop in make_room() stop once the map is empty.
FailedChecks::FailedChecks(std::size_t limit, std::int64_t window_ms, std::size_t capacity)
    : limit_(limit), window_ms_(window_ms), capacity_(capacity == 0 ? 1 : capacity) {}

// A clock set back before the start also ends the window, so an address is not held longer than
// intended.
bool FailedChecks::over(const Window& w, std::int64_t now) const {
  return now < w.start_ms || now - w.start_ms >= window_ms_;
}

void FailedChecks::make_room(std::int64_t now) {
  std::erase_if(windows_, [&](const auto& entry) { return over(entry.second, now); });
  while (windows_.size() >= capacity_) {
    auto oldest = windows_.begin();
    for (auto it = windows_.begin(); it != windows_.end(); ++it)
      if (it->second.start_ms < oldest->second.start_ms) oldest = it;
    windows_.erase(oldest);
  }
}

bool FailedChecks::admit(std::string_view address) {
  const std::int64_t now = kit::time::now_ms();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(address);
  if (it != windows_.end() && over(it->second, now)) {
    windows_.erase(it);
    it = windows_.end();
  }
  if (it == windows_.end()) {
    if (windows_.size() >= capacity_) make_room(now);
    it = windows_.emplace(std::string(address), Window{now, 0}).first;
  }
  // A refused attempt is not counted and does not extend the window.
  if (it->second.failures >= limit_) return false;
  if (it->second.failures == 0) it->second.start_ms = now;  // the window opens with its first failure
  ++it->second.failures;
  return true;
}

void FailedChecks::succeeded(std::string_view address) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(address); it != windows_.end() && it->second.failures > 0) --it->second.failures;
}

std::size_t FailedChecks::size() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

}  // namespace kt_app_lib::web::request
