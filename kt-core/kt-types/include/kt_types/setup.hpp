// One user's lab: the eight shared lists of a setup. The record is built once and never
// changes: clearing a setup empties the lists in place, so every holder of a handle
// sees the same, current lists. The record has no lock; each list locks itself.
#pragma once

#include "kt_param/params.hpp"
#include "kt_types/connection.hpp"
#include "kt_types/container.hpp"
#include "kt_types/device/list.hpp"
#include "kt_types/pid.hpp"
#include "kt_types/recipe.hpp"

namespace kt_types::setup {

struct Setup {
  connection::ConnectionList connections;
  container::ContainerList containers;
  device::DeviceList devices;
  recipe::UserRecipe recipe;                       // fresh
  kt_param::ParamsList params;                     // live user parameters
  kt_param::StoredParamsList stored_user_params;
  kt_param::StoredDeviceParamsList stored_device_params;
  pid::PidControllerList pid;
};

}  // namespace kt_types::setup
