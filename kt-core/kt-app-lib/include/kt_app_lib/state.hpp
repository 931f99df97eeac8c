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
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/device/user.hpp"
#include "common/fs/update_upload.hpp"
#include "common/system/settings.hpp"
#include "rpi_hal/interface/messages.hpp"
#include "kit/error.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/session.hpp"
#include "kt_app_lib/setup.hpp"
#include "kt_app_lib/state/datetime.hpp"
#include "kt_app_lib/state/downloads.hpp"
#include "kt_app_lib/state/recordables.hpp"
#include "kt_events/events.hpp"
#include "kt_events/request.hpp"
#include "kt_util/command_runner.hpp"
#include "kt_util/network/adapter_info.hpp"

namespace kt_entity {
class ActivatableModel;
}
namespace kt_app_lib::handlers {
struct HandlerResponse;
}
namespace kt_app_lib::web::setup {
struct DeviceLinks;
}
namespace kt_app_lib::web::upload {
class Spool;
}
namespace kt_app_lib::state::mock {
enum class MockLabSetup : std::uint8_t;
}

namespace kt_app_lib {

namespace db {
class Connection;
}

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
  // Serialises the run control of this user's recipe (state/recipe.cpp): taken first,
  // before any other lock, and held across a whole run-control step.
  std::mutex& run_control() const { return *run_control_; }

  // The live payload {"devices", "recipe", "user_params", "pid", "session_timestamp"}
  // as compact text; each part built under its own list's lock in turn.
  std::expected<std::string, kit::Error> to_live_stream() const;

  friend bool operator==(const UserAppState&, const UserAppState&) = default;

 private:
  session::KtSession session_;
  setup::Setup setup_;
  std::shared_ptr<std::mutex> run_control_ = std::make_shared<std::mutex>();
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
  // Waits for an update unpacking under way (state/host.cpp).
  ~AppStateInner();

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

  // ---- host services (state/host.cpp) ----
  // The runner of the Python package installer: enabled in every deployment (recipes
  // need their packages off the instrument too).
  kt_util::CommandRunner& package_runner() const { return *packages_; }
  void use_package_runner(std::shared_ptr<kt_util::CommandRunner> runner) { packages_ = std::move(runner); }

  // The status as the system page shows it: {"application_update", "build_info"}, each
  // read under its own lock in turn (not one snapshot).
  kit::Value status_json() const;
  std::optional<common::fs::app::AppUpdateStatus> application_update() const;

  // Application update upload. While a package is being unpacked, starting an upload
  // (chunk 1) or appending to it is refused with Generic; otherwise chunks that arrive
  // side by side are appended one after another, in the order they get the staging lock.
  void clear_application_update();
  // Chunk 1: an upload whose declared size (the form's `size`) the staging limits refuse
  // is refused before anything is touched; else the progress is cleared and the staging
  // folder emptied.
  std::expected<void, error::Error> begin_application_update_upload(std::int64_t declared_size);
  // Appends within the staging limits (common::fs::app::append_to_app_update_archive).
  std::expected<void, error::Error> append_application_update_chunk(std::string_view bytes);
  // The same for a chunk spooled in pieces: its pieces go in one after another under one
  // hold of the staging lock, so a chunk sent beside it never lands between them.
  std::expected<void, error::Error> append_application_update_chunk(web::upload::Spool& chunk);
  // Puts other staging limits in place (tests).
  void use_update_staging_limits(const common::fs::app::StagingLimits& limits);
  // Checks and unpacks the staged package. The progress is published step by step,
  // each step under a short write lock, so the system page never waits for the
  // unpacking. On failure the staging folder is removed and the record ends with
  // "Error: <kind>" and the kind. Blocks for the whole unpacking.
  std::expected<void, common::update::AppUpdateError> extract_application_update(
      std::uint64_t max_unpacked_bytes = common::fs::app::kDefaultMaxUnpackedBytes);
  // The last chunk's unpacking, on a thread of the state's own: returns at once, and the
  // outcome shows only in the progress. Unpackings run one after another; the state's
  // end waits for the one under way.
  void start_application_update_extraction();

  // Wi-Fi on "wlan1" and the host's adapters; with `deployment.rpi` false they succeed
  // at once with empty results and run nothing. Failures are Generic with the debug
  // text of the cause. Block while the host programs run.
  std::vector<std::string> get_available_wifi_networks() const;
  std::expected<void, error::Error> connect_to_wifi_network(const std::string& essid, const std::string& passkey) const;
  std::expected<std::map<std::string, kt_util::network::AdapterInfo>, error::Error> get_network_interface_data() const;

  // The system page: {app_settings, datetime, network_interfaces, status,
  // system_settings} as a generic value (keys sorted when written). The settings row is
  // read (made with its defaults when missing) over `conn`; its registration code is
  // null unless `is_admin`; the secret key is masked.
  std::expected<kit::Value, error::Error> to_system_json_data(db::Connection& conn, bool is_admin) const;

  // Reboot and power-off ("/usr/bin/sudo reboot now", "... shutdown now"), only with
  // `deployment.rpi`; a command that cannot run or exits with failure is an error.
  std::expected<void, error::Error> restart_system() const;
  std::expected<void, error::Error> shutdown_system() const;

  // Python packages through the interpreter of `python_path` ("-m pip ..."), through
  // "/usr/bin/sudo" with `deployment.rpi`. A package file name that is not one plain
  // name is refused with ResponseError InvalidRequestContent before anything is touched.
  std::expected<void, error::Error> begin_python_package_upload(std::string_view file_name) const;
  std::expected<void, error::Error> append_python_package_chunk(std::string_view file_name,
                                                                std::string_view bytes) const;
  // The installed file's path; Common Custom "Python path not set." or
  // "Failed to install Python package <name>: <installer's error output>".
  std::expected<std::filesystem::path, error::Error> install_python_package_from_whl(std::string_view file_name) const;
  // (name, version) in the installer's order.
  std::expected<std::vector<std::pair<std::string, std::string>>, error::Error> get_installed_python_packages() const;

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
  // The background worker's start duties (the reserved accounts, the emptied
  // `recordable` table) are over, done or failed: said once by the worker.
  void start_duties_over();
  // Waits for start_duties_over() at most `limit`; whether it came. The process start
  // waits here before its servers accept, so no request finds the accounts missing.
  bool wait_for_start_duties(std::chrono::milliseconds limit) const;
  // A CSV file as the answer to the user's pending input: its rows become the input's
  // value, and the recipe process continues when the input asked for that. A file that
  // does not read is the Csv error and changes nothing; without a pending input nothing
  // is stored. Defined in state/recipe_input.cpp.
  std::expected<void, error::Error> set_recipe_csv_input(const UserId& user, std::span<const std::uint8_t> bytes);

  // ---- recipe run control (state/recipe.cpp) ----
  // Each step holds the user's run-control lock from its first action to its last, so
  // two steps for one user never interleave: never two children for one user, and no
  // child started but left unrecorded. Audit events only for a numbered `app_user_id`,
  // and only when the recorded process was found (queueing excepted).
  //
  // Kills the recorded process, stores `code` when given, and starts the stored code as
  // the user's recipe child, recording its id with the status "queued" (the killed run
  // keeps its own audit event). No stored code: nothing starts. Fails only
  // when the command, the output files or the start fail (the kill and the stored code
  // stay, the events are dropped). Blocks while the child is started.
  std::expected<handlers::HandlerResponse, error::Error> queue_recipe(const std::optional<UserId>& app_user_id,
                                                                      const UserId& user,
                                                                      std::optional<std::string> code);
  // Kill signal and "killed" (with a recorded process), then the setup's reset_recipe.
  handlers::HandlerResponse kill_recipe(const std::optional<UserId>& app_user_id, const UserId& user);
  handlers::HandlerResponse pause_recipe(const std::optional<UserId>& app_user_id, const UserId& user);
  handlers::HandlerResponse estop_recipe(const std::optional<UserId>& app_user_id, const UserId& user);
  // `previous` names the status resumed from in the audit detail.
  handlers::HandlerResponse resume_recipe(const std::optional<UserId>& app_user_id, const UserId& user,
                                          std::optional<kt_types::recipe::RecipeStatus> previous);
  void set_recipe_code(const UserId& user, std::optional<std::string> code);
  void set_recipe_name(const UserId& user, std::optional<std::string> name);
  void set_recipe_pid(const UserId& user, std::uint32_t pid);
  // A recipe process announces its id (one seen inside the recorded process's PID
  // namespace is taken as this program numbers that process). Accepted only for the recorded process (still
  // the one recorded) or a process for which `owns_connection` holds (the process at
  // the client end of the registering connection); anything else is refused with a
  // Generic error and changes nothing. Then, with `force_kill_on_queue`, a different or
  // missing recorded process is killed; the id is recorded and the setup reset.
  std::expected<void, error::Error> register_recipe_process(const UserId& user, std::uint32_t pid,
                                                            const std::function<bool(std::uint32_t)>& owns_connection);

  // ---- saved models (state/models.cpp) ----
  // The sandbox, the setup, a recipe's code and name, and for the lab with a mapping
  // (model device id -> lab device id) the re-keyed drawing and connections. Never fails.
  void activate_model(const UserId& user, const kt_entity::ActivatableModel& model,
                      const std::optional<std::map<std::uint8_t, std::uint8_t>>& mapping);
  // The stored drawing (none when it is not a drawing), with the session stamped.
  void load_sandbox_data(const UserId& user, const std::optional<kit::Value>& sandbox);
  // Rebuilds the setup from a stored setup object; `simulated` users get its devices,
  // the lab keeps its own and gets only the containers and connections.
  void load_setup(const UserId& user, const std::optional<kit::Value>& setup, bool simulated);
  // Links between the lab's devices and the model's; none when the lab has no state.
  std::optional<web::setup::DeviceLinks> guess_device_links(const kt_entity::ActivatableModel& model) const;

  // ---- mock lab (state/mock.cpp) ----
  // Clears the lab's setup and announces every device of the set, last first; the bus
  // error when nothing listens (the devices announced before it stay).
  std::expected<void, error::Error> load_mock_lab_devices(state::mock::MockLabSetup set);

  // ---- prepared downloads (state/downloads.hpp) ----
  // `account`: the account that asked for the link (its keys are bounded on their own).
  void save_download_data(web::users::models::UserModel kind,
                          const web::users::models::DownloadUsersModelsRequestQuery& query, std::int32_t account) {
    downloads_.save(kind, query, account);
  }
  std::optional<state::downloads::DownloadData> get_download_data(const kt_util::uuid::Uuid& key) {
    return downloads_.take(key);
  }
  // The same, the key left unspent (the HEAD of a download).
  std::optional<state::downloads::DownloadData> peek_download_data(const kt_util::uuid::Uuid& key) const {
    return downloads_.peek(key);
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
  // extract_application_update without counting it (the caller has).
  std::expected<void, common::update::AppUpdateError> run_application_update_extraction(
      std::uint64_t max_unpacked_bytes = common::fs::app::kDefaultMaxUnpackedBytes);

  const common::system::SystemSettings settings_;
  // Only the sending end: a receiver that nobody reads would keep the last 4096 events
  // (each up to a 4 KiB frame) alive for the life of the process.
  const kt_events::events::Sender bus_;
  mutable std::mutex status_mutex_;
  SystemStatus status_;
  mutable std::shared_mutex time_sync_mutex_;
  state::app::datetime::TimeSyncState time_sync_;
  std::shared_ptr<kt_util::CommandRunner> commands_;
  // Host services (state/host.cpp): the update progress behind its own lock; the
  // staging lock, held for one chunk's append (or chunk 1's clearing) and guarding the
  // count of unpackings started and not ended, and the limits; and the lock that runs
  // unpackings one at a time.
  mutable std::shared_mutex application_update_mutex_;
  std::optional<common::fs::app::AppUpdateStatus> application_update_;
  std::mutex update_upload_mutex_;
  std::uint32_t update_extractions_ = 0;
  common::fs::app::StagingLimits update_limits_;
  std::mutex update_extract_mutex_;
  std::shared_ptr<kt_util::CommandRunner> packages_;
  UserMap<UserAppState> users_;
  UserMap<UserRecordableState> recordables_;
  state::downloads::DownloadStatus downloads_;
  mutable std::mutex start_duties_mutex_;
  mutable std::condition_variable start_duties_changed_;
  bool start_duties_over_ = false;
  mutable std::once_flag cookie_key_once_;
  mutable std::array<std::uint8_t, 64> cookie_key_{};
  // The thread of the last unpacking started; it uses the members above, so it is
  // joined before they go (the destructor).
  std::mutex extraction_mutex_;
  std::thread extraction_;
};

using AppState = std::shared_ptr<AppStateInner>;

// Reads the settings itself (the plain read: defaults when the file is missing or
// invalid) and creates the bus with `bus_capacity`.
AppState new_app_state(std::size_t bus_capacity);
// The same with the settings given (tests).
AppState new_app_state(common::system::SystemSettings settings, std::size_t bus_capacity);

inline void assign_build_info(const AppState& state, BuildInfo info) { state->assign_build_info(std::move(info)); }

}  // namespace kt_app_lib
