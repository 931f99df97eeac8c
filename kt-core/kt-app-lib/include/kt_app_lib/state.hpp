// The one shared application state. Created once by the process entry and shared by
// reference counting: every thread and worker holds a copy of the handle.
//
// Per user id (the lab, or a user working in simulation) it keeps a UserAppState (the
// session record and the setup) and a UserRecordableState (the two recordable buffers),
// each created on first use and never removed.
//
// Lock order: a map's lock is held only to look up or insert an entry and copy its
// handle out; it is released before any list, session or buffer lock is taken, and no
// operation takes a map lock while holding one of those. Each list, the session and each
// buffer lock themselves; no operation here holds two of those locks at once (the
// recordables query alone holds both buffers' read locks, the device buffer first).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/device/user.hpp"
#include "common/system/settings.hpp"
#include "rpi_hal/interface/messages.hpp"
#include "kit/error.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/session.hpp"
#include "kt_app_lib/setup.hpp"
#include "kt_app_lib/state/datetime.hpp"
#include "kt_app_lib/state/downloads.hpp"
#include "kt_app_lib/state/recordables.hpp"
#include "kt_events/events.hpp"
#include "kt_events/request.hpp"
#include "kt_util/command_runner.hpp"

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

using common::user::UserId;
using state::app::datetime::Datetime;
using state::app::datetime::MonotonicInstant;

// One user's state: the session record and the setup, both shared handles.
class UserAppState {
 public:
  const session::KtSession& session() const { return session_; }
  const setup::Setup& setup() const { return setup_; }

  // The live payload {"devices", "recipe", "user_params", "pid", "session_timestamp"}
  // as compact text; each part built under its own list's lock in turn.
  std::expected<std::string, kit::Error> to_live_stream() const;

  friend bool operator==(const UserAppState&, const UserAppState&) = default;

 private:
  session::KtSession session_;
  setup::Setup setup_;
};

using state::recordables::UserRecordableState;

// A map from user id to a shared handle, behind one read-write lock that is held only to
// find, insert or copy.
template <class V>
class UserMap {
 public:
  // The user's entry, inserted first when absent (the first insert wins a race).
  V get_or_create(const UserId& user) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = map_.find(user); it != map_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    return map_.try_emplace(user).first->second;
  }
  std::optional<V> find(const UserId& user) const {
    std::shared_lock lock(mutex_);
    if (auto it = map_.find(user); it != map_.end()) return it->second;
    return std::nullopt;
  }
  std::vector<std::pair<UserId, V>> snapshot() const {
    std::shared_lock lock(mutex_);
    return std::vector<std::pair<UserId, V>>(map_.begin(), map_.end());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<UserId, V> map_;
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

  // The 64-byte session-cookie key shared by the HTTP and WebSocket servers: the
  // configured secret key's first 64 bytes, or, when that is unset or shorter (logged
  // once as a warning), the key kept in local/session_key, made there on first use (a
  // random key for this run only when that file cannot be kept). The key itself is
  // never logged. Defined
  // beside the cookie session (server/cookie_session.cpp). Thread-safe.
  const std::array<std::uint8_t, 64>& cookie_key() const;

  // The runner of host programs: the real one, enabled only with `deployment.rpi`.
  kt_util::CommandRunner& command_runner() const { return *commands_; }
  // Puts another runner in place (tests); call before any worker starts.
  void use_command_runner(std::shared_ptr<kt_util::CommandRunner> runner) { commands_ = std::move(runner); }

  // ---- date, time and time-server synchronisation (state/clock.cpp) ----
  // Sets the host's wall clock to `dt` (UTC) with `sudo date`, only with
  // `deployment.rpi`; elsewhere succeeds without doing anything. Fails with Generic
  // "Invalid datetime." when `dt` is not a real moment, with StdIO when `date` cannot be
  // run, and with Generic when it refuses the time. Blocks until `date` has ended.
  std::expected<void, error::Error> update_system_time(Datetime dt) const;
  // True when the clock has not been set from the time server since start, or when that
  // was longer ago than `time_sync_interval_min`.
  bool should_ping_time_server(MonotonicInstant now = std::chrono::steady_clock::now()) const;
  // update_system_time, and on success: the sync is recorded at `now` and the failed try
  // cleared. On failure the bookkeeping stays as it was.
  std::expected<void, error::Error> record_time_sync_update(Datetime dt,
                                                            MonotonicInstant now = std::chrono::steady_clock::now());
  void record_time_sync_try(MonotonicInstant now = std::chrono::steady_clock::now());
  state::app::datetime::TimeSyncState time_sync() const;
  // The bookkeeping as the worker's debug lines print it.
  std::string time_sync_debug() const { return time_sync().debug_locked(); }

  // ---- per-user state (each creates the user's state on first use) ----
  // A snapshot of the users: the handles are live, users created later are not in it.
  std::vector<std::pair<UserId, UserAppState>> user() const { return users_.snapshot(); }
  UserAppState user_state(const UserId& user) { return users_.get_or_create(user); }
  session::KtSession session(const UserId& user) { return user_state(user).session(); }
  setup::Setup setup(const UserId& user) { return user_state(user).setup(); }
  kt_types::device::DeviceList get_device_list(const UserId& user) { return setup(user).devices(); }
  kt_types::connection::ConnectionList get_connection_list(const UserId& user) { return setup(user).connections(); }
  kt_types::container::ContainerList get_container_list(const UserId& user) { return setup(user).containers(); }
  kt_types::pid::PidControllerList get_pid_controller_list(const UserId& user) { return setup(user).pid(); }
  kt_param::ParamsList get_user_params(const UserId& user) { return setup(user).params(); }
  kt_param::StoredParamsList get_stored_user_params(const UserId& user) { return setup(user).stored_user_params(); }
  kt_param::StoredDeviceParamsList get_stored_device_params(const UserId& user) {
    return setup(user).stored_device_params();
  }

  void create_user_state(const UserId& user) { users_.get_or_create(user); }
  void create_recordable_state(const UserId& user) { recordables_.get_or_create(user); }

  // Stamps the session with `ms`, or the current UTC time.
  void timestamp_session(const UserId& user, std::optional<std::uint64_t> ms = std::nullopt);
  std::optional<std::uint64_t> get_session_timestamp(const UserId& user);

  // Each stamps the session afterwards, also when the change failed (failures are
  // logged, not returned).
  void clear_setup(const UserId& user);
  void delete_device(const UserId& user, std::uint8_t device_id);
  void delete_connection(const UserId& user, std::uint32_t connection_id);
  void delete_container(const UserId& user, std::uint32_t container_id);

  // A placeholder under the requested id (1..254, free) or the first free id.
  std::expected<std::uint8_t, error::Error> add_temp_device(const UserId& user, std::optional<std::uint8_t> requested);
  std::expected<void, error::Error> disable_pid_controllers(const UserId& user);
  // The lab's Pi peripheral devices from the settings' `pal.devices`, each paired with
  // the message that adds it under a lab device id reserved here (a placeholder). The
  // first entry that cannot be converted, mapped or given an id ends it with its error;
  // the ids reserved before it stay reserved.
  std::expected<std::vector<std::pair<rpi_hal::interface::messages::CreateDeviceMessage, kt_events::events::AddDeviceMessage>>,
                error::Error>
  create_pal_device_messages();
  // Kills every user's recipe process (at the end of the process).
  void shutdown();

  // ---- prepared downloads (state/downloads.hpp) ----
  void save_download_data(web::users::models::UserModel kind,
                          const web::users::models::DownloadUsersModelsRequestQuery& query) {
    downloads_.save(kind, query);
  }
  std::optional<state::downloads::DownloadData> get_download_data(const kt_util::uuid::Uuid& key) {
    return downloads_.take(key);
  }

  // ---- recordable buffers ----
  std::vector<std::pair<UserId, UserRecordableState>> recordables() const { return recordables_.snapshot(); }
  UserRecordableState user_recordables(const UserId& user) { return recordables_.get_or_create(user); }
  // `all`: every device row; else the listed devices' rows; no list: nothing.
  std::uint32_t clear_stored_device_recordables(const UserId& user,
                                                const kt_events::request::messages::ClearDeviceRecordablesMessage& m);
  // `all`: every user row; else the rows of the listed names; no list: nothing.
  std::uint32_t clear_stored_user_recordables(const UserId& user, bool all,
                                              const std::optional<std::vector<std::string>>& params);

 private:
  const common::system::SystemSettings settings_;
  // Only the sending end: a receiver that nobody reads would keep the last 4096 events
  // (each up to a 4 KiB frame) alive for the life of the process.
  const kt_events::events::Sender bus_;
  mutable std::mutex status_mutex_;
  SystemStatus status_;
  mutable std::shared_mutex time_sync_mutex_;
  state::app::datetime::TimeSyncState time_sync_;
  std::shared_ptr<kt_util::CommandRunner> commands_;
  UserMap<UserAppState> users_;
  UserMap<UserRecordableState> recordables_;
  state::downloads::DownloadStatus downloads_;
  mutable std::once_flag cookie_key_once_;
  mutable std::array<std::uint8_t, 64> cookie_key_{};
};

using AppState = std::shared_ptr<AppStateInner>;

// Reads the settings itself (the plain read: defaults when the file is missing or
// invalid) and creates the bus with `bus_capacity`.
AppState new_app_state(std::size_t bus_capacity);
// The same with the settings given (tests).
AppState new_app_state(common::system::SystemSettings settings, std::size_t bus_capacity);

inline void assign_build_info(const AppState& state, BuildInfo info) { state->assign_build_info(std::move(info)); }

}  // namespace kt_app_lib
