// A pressure transducer's action as a value (see pump/peristaltic/action.hpp for why).
#pragma once

#include <expected>

#include "common/action/action.hpp"
#include "common/action/sensor.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "kit/enum.hpp"
#include "kit/value.hpp"

namespace kt_devices::pressure::transducer::action {

namespace act = common::action;

namespace set_config {
struct SetConfig : kit::Enum<kit::Case<"Sim", act::Action<act::GenericSetConfig>>,
                             kit::Case<"Scilog", act::Action<act::GenericSetConfig>>> {
  using Enum::Enum;
};
}  // namespace set_config

struct Action : kit::Enum<kit::Case<"SetConfig", set_config::SetConfig>,
                          kit::Case<"SetSimParams", act::Action<act::SetSimParamCommands>>,
                          kit::Case<"UpdateRecord", act::Action<act::UpdateRecordCommand>>,
                          kit::Case<"Tare", act::Action<act::pressure::transducer::tare::ActionCommand>>> {
  using Enum::Enum;

  // The action JSON alone: 1 SetSimParams, 2 UpdateRecord, 7 Tare; otherwise as the
  // balance's reader.
  static std::expected<Action, act::error::Error> try_from(const kit::Value& json);
};

}  // namespace kt_devices::pressure::transducer::action
