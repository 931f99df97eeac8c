/*
 * Ties the per-user lists, the settings, the event bus and the command runners together into the
 * application state. Most methods look up a user's list, change it and then stamp the user's
 * session with the time of the change. The live stream text gathers one user's setup and that
 * stamp into a single JSON object. Startup and shutdown meet here too: waiters can block until the
 * start duties are over, and shutdown stops each user's recipe.
 */
#include "kt_app_lib/state.hpp"

#include "kit/log.hpp"
#include "kit/time.hpp"
#include "kt_devices/create.hpp"
#include "kt_util/posix_command_runner.hpp"

namespace kt_app_lib {

// The JSON punctuation is written by hand around the parts, so a part added here needs its own
// leading comma. If the pid part fails, the text built so far is dropped and the error is
// returned.
std::expected<std::string, kit::Error> UserAppState::to_live_stream() const {
  // A generic value's text (keys sorted) for each part, in the payload's own key order.
  // The device list, by far the largest part, is written straight from its records into
  // a buffer sized for it up front.
  constexpr std::size_t kBytesPerDevice = 256;
  const auto devices = setup_.devices();
  std::string out;
  // With 10 devices this reserves 1024 + 10 * 256 = 3584 bytes. It is an estimate, not a limit:
  // the string still grows when the parts need more.
  out.reserve(1024 + kBytesPerDevice * devices.len());
  out += R"({"devices":)";
  devices.dump_live_to(out);
  out += R"(,"recipe":)";
  setup_.recipe().to_live().dump_to(out);
  out += R"(,"user_params":)";
  setup_.params().to_live().dump_to(out);
  auto pid = setup_.pid().to_live();
  if (!pid) return std::unexpected(std::move(pid.error()));
  out += R"(,"pid":)";
  pid->dump_to(out);
  out += R"(,"session_timestamp":)";
  if (const auto stamp = session_.session_timestamp()) kit::append_integer(out, std::uint64_t{*stamp});
  else out += "null";
  out += '}';
  return out;
}

// The settings argument is moved from first, so the command runner reads the rpi flag from the
// member settings_, which must stay declared before commands_.
AppStateInner::AppStateInner(common::system::SystemSettings settings, std::size_t bus_capacity)
    : settings_(std::move(settings)),
      bus_(kt_events::events::GlobalChannels(bus_capacity).tx),
      commands_(std::make_shared<kt_util::PosixCommandRunner>(settings_.deployment.rpi)),
      packages_(std::make_shared<kt_util::PosixCommandRunner>(true)) {}

void AppStateInner::assign_build_info(BuildInfo info) {
  std::lock_guard lock(status_mutex_);
  status_.build_info = std::move(info);
}

std::optional<BuildInfo> AppStateInner::build_info() const {
  std::lock_guard lock(status_mutex_);
  return status_.build_info;
}

// The optional is tested, not its value, so an explicit 0 is stored as 0 and a missing value means
// the current time.
void AppStateInner::timestamp_session(const UserId& user, std::optional<std::uint64_t> ms) {
  const auto now = ms ? *ms : static_cast<std::uint64_t>(kit::time::now_ms());
  auto s = session(user);
  s.set_session_timestamp(now);
}

std::optional<std::uint64_t> AppStateInner::get_session_timestamp(const UserId& user) {
  return session(user).session_timestamp();
}

void AppStateInner::clear_setup(const UserId& user) {
  setup(user).clear();
  timestamp_session(user);
}

// The lifecycle step runs while the device is still in the list. A failure in either step is
// logged and does not stop the next one, so the session is stamped in any case.
void AppStateInner::delete_device(const UserId& user, std::uint8_t device_id) {
  if (auto r = get_device_list(user).before_delete_device(device_id, kt_devices::lifecycle()); !r)
    kit::log::error("kt_app_lib::state::devices", "{}", kit::debug(r.error()));
  if (auto r = get_device_list(user).delete_device(device_id); !r)
    kit::log::error("kt_app_lib::state::devices", "{}", kit::debug(r.error()));
  timestamp_session(user);
}

void AppStateInner::delete_connection(const UserId& user, std::uint32_t connection_id) {
  // Removing an id that is not in the list succeeds: there is nothing to log.
  get_connection_list(user).delete_connection(connection_id);
  timestamp_session(user);
}

void AppStateInner::delete_container(const UserId& user, std::uint32_t container_id) {
  get_container_list(user).delete_container(container_id);
  timestamp_session(user);
}

std::expected<std::uint8_t, error::Error> AppStateInner::add_temp_device(const UserId& user,
                                                                         std::optional<std::uint8_t> requested) {
  auto id = get_device_list(user).add_temp_device(user, requested);
  if (!id) return std::unexpected(error::Error(std::move(id.error())));
  return *id;
}

std::expected<void, error::Error> AppStateInner::disable_pid_controllers(const UserId& user) {
  get_pid_controller_list(user).disable_all();
  return {};
}

// Builds one pair of messages per configured device. The first device that fails ends the call
// with its error and no messages are returned; a configuration without devices gives an empty
// list.
std::expected<std::vector<std::pair<rpi_hal::interface::messages::CreateDeviceMessage, kt_events::events::AddDeviceMessage>>,
              error::Error>
AppStateInner::create_pal_device_messages() {
  std::vector<std::pair<rpi_hal::interface::messages::CreateDeviceMessage, kt_events::events::AddDeviceMessage>> out;
  const auto pal = settings_.pal();
  if (!pal.devices) return out;
  const bool record = settings_.default_record();
  for (const auto& [periph, device] : *pal.devices) {
    // Conversion and mapping come before the id is reserved, so a device that fails either of them
    // takes no id.
    auto create = common::system::PalDeviceData{periph, device}.try_into();
    if (!create) return std::unexpected(error::Error(std::move(create.error())));
    auto mapping = common::device::kinds::DeviceMapping::from_create_device(*create);
    if (!mapping) return std::unexpected(error::Error(std::move(mapping.error())));
    auto id = add_temp_device(UserId::lab(), std::nullopt);
    if (!id) return std::unexpected(std::move(id.error()));
    create->device_id = *id;  // the hub's device and the lab's share the reserved id
    kt_events::events::AddDeviceMessage add{UserId::lab(), *id, *mapping, device.name,
                                            common::interface::Interface::Pal, {record}, std::nullopt, std::nullopt};
    out.emplace_back(std::move(*create), std::move(add));
  }
  return out;
}

void AppStateInner::shutdown() {
  // The run lock is taken and released user by user, so a long start for one user delays the users
  // after it.
  for (const auto& [id, user] : this->user()) {
    std::lock_guard lock(user.run_control());  // a start under way records its child first
    user.setup().recipe().kill_recipe();
  }
}

void AppStateInner::start_duties_over() {
  {
    // The flag changes under the mutex the waiter uses; otherwise a waiter could test it, miss the
    // notification and sleep on until its limit.
    std::lock_guard lock(start_duties_mutex_);
    start_duties_over_ = true;
  }
  start_duties_changed_.notify_all();
}

bool AppStateInner::wait_for_start_duties(std::chrono::milliseconds limit) const {
  std::unique_lock lock(start_duties_mutex_);
  // The predicate covers spurious wake-ups and a call that comes after the duties have ended,
  // which returns true at once. False means the limit passed first.
  return start_duties_changed_.wait_for(lock, limit, [this] { return start_duties_over_; });
}

std::uint32_t AppStateInner::clear_stored_device_recordables(
    const UserId& user, const kt_events::request::messages::ClearDeviceRecordablesMessage& m) {
  const auto buffers = user_recordables(user).recordables();
  if (m.all.value_or(false)) return buffers.delete_by_device_ids(std::nullopt);
  // A missing list must stop here: passed on, it would be the same nullopt that the line above
  // uses to delete for all devices.
  if (!m.ids) return 0;
  return buffers.delete_by_device_ids(m.ids);
}

std::uint32_t AppStateInner::clear_stored_user_recordables(const UserId& user, bool all,
                                                           const std::optional<std::vector<std::string>>& params) {
  // As with the device recordables, the all flag wins, and a request that names nothing deletes
  // nothing and reports 0.
  const auto buffers = user_recordables(user).recordables();
  if (all) return buffers.clear_user();
  if (!params) return 0;
  return buffers.delete_by_user_params(*params);
}

AppState new_app_state(common::system::SystemSettings settings, std::size_t bus_capacity) {
  return std::make_shared<AppStateInner>(std::move(settings), bus_capacity);
}

AppState new_app_state(std::size_t bus_capacity) {
  return new_app_state(common::system::SystemSettings::read(), bus_capacity);
}

}  // namespace kt_app_lib
