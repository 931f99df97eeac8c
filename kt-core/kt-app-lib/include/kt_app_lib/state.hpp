// The one shared application state. Created once by the process entry and shared by
// reference counting: every thread and worker holds a copy of the handle.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/system/settings.hpp"
#include "kt_events/events.hpp"

namespace kt_app_lib {

// The build information kept in the system status.
struct BuildInfo {
  std::string version;
  std::string git_version;
  static constexpr auto kit_record() {
    return kit::record("BuildInfo", kit::field("version", &BuildInfo::version),
                       kit::field("git_version", &BuildInfo::git_version));
  }
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// What the host side reports about itself; guarded by its own lock.
struct SystemStatus {
  std::optional<BuildInfo> build_info;
};

class AppStateInner {
 public:
  AppStateInner(common::system::SystemSettings settings, std::size_t bus_capacity);

  // Read-only after start.
  const common::system::SystemSettings& settings() const { return settings_; }

  // A copy of the bus handle: the sender and a freshly subscribed receiver, which sees
  // only events sent from now on.
  kt_events::events::GlobalChannels channels() const { return kt_events::events::GlobalChannels::subscribe(bus_); }

  void assign_build_info(BuildInfo info);
  std::optional<BuildInfo> build_info() const;

 private:
  const common::system::SystemSettings settings_;
  // Only the sending end: a receiver that nobody reads would keep the last 4096 events
  // (each up to a 4 KiB frame) alive for the life of the process.
  const kt_events::events::Sender bus_;
  mutable std::mutex status_mutex_;
  SystemStatus status_;
};

using AppState = std::shared_ptr<AppStateInner>;

// Reads the settings itself (the plain read: defaults when the file is missing or
// invalid) and creates the bus with `bus_capacity`.
AppState new_app_state(std::size_t bus_capacity);
// The same with the settings given (tests).
AppState new_app_state(common::system::SystemSettings settings, std::size_t bus_capacity);

inline void assign_build_info(const AppState& state, BuildInfo info) { state->assign_build_info(std::move(info)); }

}  // namespace kt_app_lib
