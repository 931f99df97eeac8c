#include "kt_app_lib/state.hpp"

namespace kt_app_lib {

AppStateInner::AppStateInner(common::system::SystemSettings settings, std::size_t bus_capacity)
    : settings_(std::move(settings)), bus_(kt_events::events::GlobalChannels(bus_capacity).tx) {}

void AppStateInner::assign_build_info(BuildInfo info) {
  std::lock_guard lock(status_mutex_);
  status_.build_info = std::move(info);
}

std::optional<BuildInfo> AppStateInner::build_info() const {
  std::lock_guard lock(status_mutex_);
  return status_.build_info;
}

AppState new_app_state(common::system::SystemSettings settings, std::size_t bus_capacity) {
  return std::make_shared<AppStateInner>(std::move(settings), bus_capacity);
}

AppState new_app_state(std::size_t bus_capacity) {
  return new_app_state(common::system::SystemSettings::read(), bus_capacity);
}

}  // namespace kt_app_lib
