// A pinch valve's action as a value (see pump/peristaltic/action.hpp for why).
#pragma once

#include <expected>

#include "common/action/action.hpp"
#include "common/action/set_config.hpp"
#include "common/action/valve.hpp"
#include "kit/enum.hpp"
#include "kit/value.hpp"

namespace kt_devices::valve::pinch::action {

namespace act = common::action;

namespace set_config {
// Simulated, or the valve board of the instrument.
struct SetConfig : kit::Enum<kit::Case<"Sim", act::Action<act::GenericSetConfig>>,
                             kit::Case<"Kestrane", act::Action<act::GenericSetConfig>>> {
  using Enum::Enum;
};
}  // namespace set_config

struct Action : kit::Enum<kit::Case<"SetConfig", set_config::SetConfig>,
                          kit::Case<"UpdateRecord", act::Action<act::UpdateRecordCommand>>,
                          kit::Case<"SetPosition", act::Action<act::valve::pinch::set_position::ActionCommand>>> {
  using Enum::Enum;

  // The action JSON alone: 2 UpdateRecord, 6 SetPosition (one optional opening per
  // channel). Other codes, set-config included, and a missing or non-integer "action"
  // give InvalidAction with the JSON; a value that does not read gives InvalidAction
  // with the JSON and the reader's error.
  static std::expected<Action, act::error::Error> try_from(const kit::Value& json);
};

}  // namespace kt_devices::valve::pinch::action
