// A balance's action as a value (see pump/peristaltic/action.hpp for why).
#pragma once

#include <expected>

#include "common/action/action.hpp"
#include "common/action/sensor.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "kit/enum.hpp"
#include "kit/value.hpp"

namespace kt_devices::balance::action {

namespace act = common::action;

namespace set_config {
struct SetConfig : kit::Enum<kit::Case<"Sim", act::Action<act::GenericSetConfig>>,
                             kit::Case<"Ohaus", act::Action<act::GenericSetConfig>>> {
  using Enum::Enum;
};
}  // namespace set_config

struct Action : kit::Enum<kit::Case<"SetConfig", set_config::SetConfig>,
                          kit::Case<"SetSimParams", act::Action<act::SetSimParamCommands>>,
                          kit::Case<"UpdateRecord", act::Action<act::UpdateRecordCommand>>,
                          kit::Case<"Tare", act::Action<act::balance::tare::ActionCommand>>,
                          kit::Case<"Zero", act::Action<act::balance::tare::ActionCommand>>> {
  using Enum::Enum;

  // The action JSON alone: 1 SetSimParams, 2 UpdateRecord, 7 Tare, 11 Zero. Other
  // codes, 0 included, and a missing or non-integer "action" give InvalidAction with
  // the JSON; a value that does not read gives InvalidAction with the JSON and the
  // reader's error.
  static std::expected<Action, act::error::Error> try_from(const kit::Value& json);
};

}  // namespace kt_devices::balance::action
