// The payload of code 0 (SetConfig): new identity data, static data and configuration of
// a device, generic over the family's static data S and configuration C.
//
// JSON: {"base": {...}, "stat": S, "config": C}, members read by name, others ignored;
// "base" always required, "stat" and "config" required unless their type is a
// std::optional (then null or absent gives none). Also the array form [base, stat,
// config] ("struct SetConfigActionCommand with 3 elements").
#pragma once

#include <cstdint>
#include <optional>

#include "common/device/interface.hpp"
#include "common/device/kinds.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "kt_protocol/command/types/common.hpp"
#include "kt_protocol/command/types/pump.hpp"
#include "kt_protocol/text.hpp"

namespace common::action {

// The identity changes of a configuration action, all optional: {"name", "size",
// "interface"} or [name, size, interface] ("struct DeviceBaseData with 3 elements").
// A name over 32 bytes is refused ("... expected a string no more than 32 bytes long").
struct DeviceBaseData {
  std::optional<kt_protocol::Text<32>> name;  // the new display name
  std::optional<::common::device::kinds::ChannelCount> size;  // the new channel count (at most 255)
  std::optional<::common::interface::Interface> interface;  // the interface it is meant for (0 to 5)

  friend bool operator==(const DeviceBaseData&, const DeviceBaseData&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeviceBaseData", kit::field("name", &DeviceBaseData::name),
                       kit::field("size", &DeviceBaseData::size),
                       kit::field("interface", &DeviceBaseData::interface));
  }
};

template <class S, class C>
struct SetConfigActionCommand {
  DeviceBaseData base;
  S stat{};
  C config{};

  friend bool operator==(const SetConfigActionCommand&, const SetConfigActionCommand&) = default;
  static constexpr auto kit_record() {
    return kit::record("SetConfigActionCommand", kit::field("base", &SetConfigActionCommand::base),
                       kit::field("stat", &SetConfigActionCommand::stat),
                       kit::field("config", &SetConfigActionCommand::config));
  }
};

// Any JSON value, stored unchanged; null or absent gives none.
using OptionalValue = std::optional<kit::Value>;

namespace proto = kt_protocol::command;

// The code 0 payload of each family and configuration.
// Mass-flow meter, valves, pressure transducer, balance, pH probe, the TFF set-up's
// pressure, balance and pinch members.
using GenericSetConfig = SetConfigActionCommand<OptionalValue, OptionalValue>;
using TemperatureSetConfig = SetConfigActionCommand<std::optional<proto::temperature::stat::Commands>, OptionalValue>;
using SimSyringeSetConfig = SetConfigActionCommand<std::optional<proto::pump::syringe::stat::Commands>, OptionalValue>;
using TriContinentSetConfig = SetConfigActionCommand<proto::pump::syringe::stat::Commands,
                                                     proto::types::pump::syringe::tricontinent::config::Commands>;
using SimPeristalticSetConfig =
    SetConfigActionCommand<std::optional<proto::pump::peristaltic::stat::Commands>, OptionalValue>;
// Also the pump members of the TFF set-up.
using MasterFlexSetConfig = SetConfigActionCommand<proto::pump::peristaltic::stat::Commands,
                                                   proto::types::pump::peristaltic::masterflex::scaling::Commands>;
using KestranePeristalticSetConfig =
    SetConfigActionCommand<proto::pump::peristaltic::stat::Commands,
                           proto::types::pump::peristaltic::kestrane::scaling::Commands>;
// Simulated optical-density probe: `stat` is itself a generic payload and required.
using SimOpticalDensitySetConfig = SetConfigActionCommand<GenericSetConfig, OptionalValue>;
// The Kestrane optical-density probe's payload is in optical_density.hpp.

// The protocol set_config of a real drive, code 1: the name, the static data and the
// configuration carried over as they are.
proto::types::pump::peristaltic::masterflex::set_config::Commands to_set_config(const MasterFlexSetConfig& c);
proto::types::pump::peristaltic::kestrane::set_config::Commands to_set_config(const KestranePeristalticSetConfig& c);
proto::types::pump::syringe::tricontinent::set_config::Commands to_set_config(const TriContinentSetConfig& c);

}  // namespace common::action

namespace common::action::types::common::set_config {

// The generic protocol set_config (real pinch valves, pH probes, balances, pressure
// transducers, code 1): the name from `base` and nothing else.
::kt_protocol::command::types::common::set_config::Commands to_commands(const ::common::action::GenericSetConfig& c);

}  // namespace common::action::types::common::set_config
