// The application library's setup: one shared handle to a user's lab record
// (kt_types::setup::Setup), with the operations that build and reset it, and its
// reduced JSON form SetupSmall (what a recipe process gets for "get_setup" and what a
// saved model stores as its setup).
//
// One setup exists per user id for the life of the process. It has no lock of its own:
// every operation works on the lists, each under the list's own lock in turn, so
// `clear` and `reset_recipe` are not atomic across lists.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/device/user.hpp"
#include "common/error.hpp"
#include "kit/value.hpp"
#include "kt_events/events.hpp"
#include "kt_types/setup.hpp"

namespace kt_app_lib::setup {

class SetupSmall;

class Setup {
 public:
  // Eight empty lists; the recipe fresh.
  Setup();

  kt_types::connection::ConnectionList connections() const { return inner_->connections; }
  kt_types::container::ContainerList containers() const { return inner_->containers; }
  kt_types::device::DeviceList devices() const { return inner_->devices; }
  kt_types::recipe::UserRecipe recipe() const { return inner_->recipe; }
  kt_param::ParamsList params() const { return inner_->params; }
  kt_param::StoredParamsList stored_user_params() const { return inner_->stored_user_params; }
  kt_param::StoredDeviceParamsList stored_device_params() const { return inner_->stored_device_params; }
  kt_types::pid::PidControllerList pid() const { return inner_->pid; }

  // Creates the device of the message's kind ("Invalid Type" when it has no model),
  // adds it (the requested id or the first free one) and then its children. Gives the id.
  std::expected<std::uint8_t, common::error::Error> add_device(const kt_events::events::AddDeviceMessage& message) const;
  // A simulated device of a kind name: one channel, variant 0, no name, no requested id.
  std::expected<std::uint8_t, common::error::Error> add_sim_device(std::string_view kind, common::user::UserId user,
                                                                   bool record_by_default) const;
  // A container of a kind name ("Invalid Container Type" for an unknown one) under the
  // given id or the lowest free one.
  std::expected<kt_types::container::ContainerId, kt_types::container::error::Error> add_container(
      std::string_view kind, std::optional<kt_types::container::ContainerId> id,
      std::optional<std::string> name) const;
  // Rebuilds one stored connection into the list.
  std::expected<void, kt_types::connection::error::Error> add_connection(const kit::Value& json) const;

  // Before a new run: the recipe's prompt and input, the live user parameters, and the
  // devices' cached emergency-stop state are cleared, in that order.
  void reset_recipe() const;
  // `all`: every stored user parameter; else each listed key; neither: nothing.
  void clear_stored_user_params(bool all, const std::optional<std::vector<std::string>>& params) const;
  // Empties connections, containers, devices (no hooks, no events), live user
  // parameters, stored user and device parameters. PID controllers and the recipe stay.
  void clear() const;

  const kt_types::setup::Setup& record() const { return *inner_; }
  friend bool operator==(const Setup& a, const Setup& b) { return a.inner_ == b.inner_; }

 private:
  std::shared_ptr<const kt_types::setup::Setup> inner_;
};

// The connections, containers and devices of a setup (the lists are shared, not
// copied). JSON {"connections", "containers", "devices"} in this order.
class SetupSmall {
 public:
  explicit SetupSmall(Setup setup);
  kit::Value to_value() const;
  std::string to_json() const { return to_value().dump_ordered(); }

  kt_types::connection::ConnectionList connections;
  kt_types::container::ContainerList containers;
  kt_types::device::DeviceList devices;
};

}  // namespace kt_app_lib::setup
