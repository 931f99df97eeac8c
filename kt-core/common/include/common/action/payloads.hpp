// Every action payload type, with its readers and writers compiled once in this library
// (src/action/payloads.cpp). The record codecs behind to_action<T>() and the JSON and
// debug writers are deep templates: a file that includes this header links to the
// library's copy instead of compiling its own, which used to dominate the build.
// A payload type added to a family goes into COMMON_ACTION_PAYLOADS too.
#pragma once

#include <expected>
#include <string>

#include "common/action/action.hpp"
#include "common/action/optical_density.hpp"
#include "common/action/pump.hpp"
#include "common/action/sensor.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "common/action/types.hpp"
#include "common/action/valve.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"

// X(T) once per payload type, each type once (two names of one type would be
// instantiated twice).
#define COMMON_ACTION_PAYLOADS(X)                                              \
  X(::common::action::UpdateRecordCommand)                                     \
  X(::common::action::SetSimParamCommands)                                     \
  X(::common::action::GenericSetConfig)                                        \
  X(::common::action::TemperatureSetConfig)                                    \
  X(::common::action::SimSyringeSetConfig)                                     \
  X(::common::action::TriContinentSetConfig)                                   \
  X(::common::action::SimPeristalticSetConfig)                                 \
  X(::common::action::MasterFlexSetConfig)                                     \
  X(::common::action::KestranePeristalticSetConfig)                            \
  X(::common::action::SimOpticalDensitySetConfig)                              \
  X(::common::action::types::optical_density::kestrane::set_config::ActionCommand) \
  X(::common::action::pump::start::ActionCommand)                              \
  X(::common::action::pump::stop::ActionCommand)                               \
  X(::common::action::pump::change_speed::ActionCommand)                       \
  X(::common::action::valve::pinch::set_position::ActionCommand)               \
  X(::common::action::valve::solenoid::set_position::ActionCommand)            \
  X(::common::action::valve::rotary::set_position::ActionCommand)              \
  X(::common::action::balance::tare::ActionCommand)                            \
  X(::common::action::pressure::transducer::tare::ActionCommand)               \
  X(::common::action::ph::set_calibration::ActionCommand)                      \
  X(::common::action::types::pump::syringe::tricontinent::set_plunger::ActionCommand) \
  X(::common::action::types::pump::syringe::tricontinent::initialize::ActionCommand) \
  X(::common::action::types::pump::peristaltic::masterflex::set_calibration::ActionCommand) \
  X(::common::action::types::pump::peristaltic::kestrane::calc_frequency::ActionCommand) \
  X(::common::action::types::test_device::set_roc::ActionCommand)

// The entry points compiled in the library, per payload type T: reading the action,
// writing it (value and text), and T's own value, reader and debug text.
#define COMMON_ACTION_INSTANCES(PREFIX, T)                                                          \
  PREFIX template std::expected<::common::action::Action<T>, ::common::action::error::Error>        \
  common::action::to_action<T>(const ::kit::Value&);                                                \
  PREFIX template ::kit::Value kit::to_value<::common::action::Action<T>>(const ::common::action::Action<T>&); \
  PREFIX template std::string kit::to_json<::common::action::Action<T>>(const ::common::action::Action<T>&); \
  PREFIX template ::kit::Value kit::to_value<T>(const T&);                                          \
  PREFIX template ::kit::Status kit::read<T>(const ::kit::Value&, T&);                              \
  PREFIX template std::string kit::debug<T>(const T&);

#define COMMON_ACTION_EXTERN(T) COMMON_ACTION_INSTANCES(extern, T)
COMMON_ACTION_PAYLOADS(COMMON_ACTION_EXTERN)
#undef COMMON_ACTION_EXTERN
