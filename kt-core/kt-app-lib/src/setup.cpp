/*
 * Offers the operations that fill and empty one shared setup object: devices, containers,
 * connections, parameters and the recipe. The methods are const because they leave the pointer
 * alone and work through the lists inside the setup. A simulated device is turned into an ordinary
 * add message and then takes the same path as other devices. SetupSmall picks three of the lists
 * for JSON output.
 */
#include "kt_app_lib/setup.hpp"

#include <utility>

#include "kt_containers/containers.hpp"
#include "kt_devices/create.hpp"

namespace kt_app_lib::setup {

Setup::Setup() : inner_(std::make_shared<const kt_types::setup::Setup>()) {}

std::expected<std::uint8_t, common::error::Error> Setup::add_device(
    const kt_events::events::AddDeviceMessage& message) const {
  return kt_devices::add_device(inner_->devices, message);
}

std::expected<std::uint8_t, common::error::Error> Setup::add_sim_device(std::string_view kind,
                                                                        common::user::UserId user,
                                                                        bool record_by_default) const {
  kt_events::events::AddDeviceMessage message;
  message.user_id = user;
  message.mapping = common::device::kinds::DeviceMapping::from_name(kind, 1, 0);
  message.interface = common::interface::Interface::Sim;
  message.defaults.record = record_by_default;
  return add_device(message);
}

// The container is built from its kind first, so an unknown kind ends in invalid_type before the
// list is touched.
std::expected<kt_types::container::ContainerId, kt_types::container::error::Error> Setup::add_container(
    std::string_view kind, std::optional<kt_types::container::ContainerId> id, std::optional<std::string> name) const {
  auto container = kt_containers::create_container(kind);
  if (!container) return std::unexpected(kt_types::container::error::Error::invalid_type());
  return inner_->containers.add_container(id, std::move(name), std::move(*container));
}

std::expected<void, kt_types::connection::error::Error> Setup::add_connection(const kit::Value& json) const {
  return inner_->connections.generate_connection(json);
}

// Connections, containers and the stored parameters are left alone, unlike in clear.
void Setup::reset_recipe() const {
  inner_->recipe.reset();
  inner_->params.clear();
  inner_->devices.clear_cached_state();
}

// The all flag wins over the key list. Without it, a missing or empty list clears nothing.
void Setup::clear_stored_user_params(bool all, const std::optional<std::vector<std::string>>& params) const {
  if (all) {
    inner_->stored_user_params.clear();
    return;
  }
  if (!params) return;
  for (const auto& key : *params) inner_->stored_user_params.clear_by_key(key);
}

// The recipe is not reset here; that is the part of reset_recipe.
void Setup::clear() const {
  inner_->connections.clear();
  inner_->containers.clear();
  inner_->devices.clear();
  inner_->params.clear();
  inner_->stored_user_params.clear();
  inner_->stored_device_params.clear();
}

SetupSmall::SetupSmall(Setup setup)
    : connections(setup.connections()), containers(setup.containers()), devices(setup.devices()) {}

kit::Value SetupSmall::to_value() const {
  return kit::Value(kit::Object{{"connections", connections.to_value()},
                                {"containers", containers.to_value()},
                                {"devices", devices.to_value()}});
}

}  // namespace kt_app_lib::setup
