// AppState's part in calendar time: setting the wall clock, the time-server policy and
// its bookkeeping.
#include <mutex>
#include <shared_mutex>

#include "kit/log.hpp"
#include "kt_app_lib/state.hpp"

namespace kt_app_lib {

namespace {

constexpr std::string_view kClockTarget = "kt_app_lib::state::app::datetime";

}  // namespace

std::expected<void, error::Error> AppStateInner::update_system_time(Datetime dt) const {
  if (!settings_.deployment.rpi) return {};
  const auto text = dt.as_string();
  if (!text) return std::unexpected(error::Error::generic("Invalid datetime."));
  // The text holds digits, '-', ':', '+' and one space; it travels as one argument, and
  // the trailing Z makes `date` read it as UTC.
  kt_util::CommandRequest request({"/usr/bin/sudo", "date", "-s", *text + "Z"});
  request.timeout = std::chrono::seconds(30);
  auto ran = commands_->run(request);
  if (!ran) {
    const auto& e = ran.error();
    return std::unexpected(error::Error(e.code ? common::io::Error::from(e.code)
                                               : common::io::Error::custom(common::io::ErrorKind::Other, e.to_string())));
  }
  if (!ran->success()) {
    auto said = ran->stderr_first_line();
    kit::log::warn(kClockTarget, "date refused {}: {}", *text, said);
    return std::unexpected(error::Error::generic("The clock could not be set: " +
                                                 (said.empty() ? "date failed" : said)));
  }
  return {};
}

bool AppStateInner::should_ping_time_server(MonotonicInstant now) const {
  std::shared_lock lock(time_sync_mutex_);
  return time_sync_.sync_due(now, settings_.time_sync_interval());
}

std::expected<void, error::Error> AppStateInner::record_time_sync_update(Datetime dt, MonotonicInstant now) {
  if (auto set = update_system_time(std::move(dt)); !set) return set;
  std::unique_lock lock(time_sync_mutex_);
  time_sync_.last_try.reset();
  time_sync_.last_update = now;
  return {};
}

void AppStateInner::record_time_sync_try(MonotonicInstant now) {
  std::unique_lock lock(time_sync_mutex_);
  time_sync_.last_try = now;
}

state::app::datetime::TimeSyncState AppStateInner::time_sync() const {
  std::shared_lock lock(time_sync_mutex_);
  return time_sync_;
}

}  // namespace kt_app_lib
