// A peristaltic pump's action as a value: the JSON action read once into the case of
// its code, so that it can be matched and shown in debug form. The pump model itself
// acts on the JSON directly; the TFF set-up reads its pump children's actions with
// these readers to build its own frames.
#pragma once

#include <expected>

#include "common/action/action.hpp"
#include "common/action/pump.hpp"
#include "common/action/set_config.hpp"
#include "common/action/types.hpp"
#include "kit/enum.hpp"
#include "kit/value.hpp"

namespace kt_devices::pump::peristaltic::action {

namespace act = common::action;

namespace set_config {
// By drive. Debug: "MasterFlex(Action { ... })".
struct SetConfig : kit::Enum<kit::Case<"Sim", act::Action<act::SimPeristalticSetConfig>>,
                             kit::Case<"MasterFlex", act::Action<act::MasterFlexSetConfig>>,
                             kit::Case<"Kestrane", act::Action<act::KestranePeristalticSetConfig>>> {
  using Enum::Enum;
};
}  // namespace set_config

namespace set_calibration {
// By drive: the MasterFlex calibration step, or the stepper drive's frequency request.
struct SetCalibration
    : kit::Enum<
          kit::Case<"MasterFlex", act::Action<act::types::pump::peristaltic::masterflex::set_calibration::ActionCommand>>,
          kit::Case<"Kestrane", act::Action<act::types::pump::peristaltic::kestrane::calc_frequency::ActionCommand>>> {
  using Enum::Enum;
};
}  // namespace set_calibration

// Debug: the variant around the read action, "Start(Action { device_id: 2, ... })".
struct Action : kit::Enum<kit::Case<"SetConfig", set_config::SetConfig>,
                          kit::Case<"UpdateRecord", act::Action<act::UpdateRecordCommand>>,
                          kit::Case<"Start", act::Action<act::pump::start::ActionCommand>>,
                          kit::Case<"Stop", act::Action<act::pump::stop::ActionCommand>>,
                          kit::Case<"ChangeSpeed", act::Action<act::pump::change_speed::ActionCommand>>,
                          kit::Case<"SetCalibration", set_calibration::SetCalibration>> {
  using Enum::Enum;

  // The action JSON alone: codes 2, 3, 4 and 5, each with its command list. Any other
  // code (set-config and calibration depend on the drive) and a missing or non-integer
  // "action" give InvalidAction with the JSON; a value that does not read as the
  // code's action gives InvalidAction with the JSON and the reader's error.
  static std::expected<Action, act::error::Error> try_from(const kit::Value& json);
};

}  // namespace kt_devices::pump::peristaltic::action
