// The TFF system board's own payloads. The board drives six children in a fixed
// order: three peristaltic pumps (feed, buffer, permeate), a three-channel
// pressure transducer, a three-channel balance and a one-channel pinch valve.
// Each payload covers all children; parts without a count are always full size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kit/record.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "kt_protocol/command/types/common.hpp"
#include "kt_protocol/command/types/pump.hpp"
#include "kt_protocol/text.hpp"

namespace kt_protocol::command::types::systems::tff {

inline constexpr std::size_t kPumps = 3;
inline constexpr std::size_t kBalanceChannels = 3;
inline constexpr std::size_t kPressureChannels = 3;

// Code 1, both ways.
namespace set_config {
// The settings of one pump of the system.
struct PumpSetConfig {
  std::optional<Text<32>> name;
  std::optional<command::pump::peristaltic::stat::Command> stat;
  std::optional<pump::peristaltic::masterflex::scaling::Command> config;

  // The one-channel MasterFlex set_config that the pump child applies.
  pump::peristaltic::masterflex::set_config::Commands to_masterflex() const;

  friend bool operator==(const PumpSetConfig&, const PumpSetConfig&) = default;
  static constexpr auto kit_record() {
    return kit::record("PumpSetConfig", kit::field("name", &PumpSetConfig::name),
                       kit::field("stat", &PumpSetConfig::stat), kit::field("config", &PumpSetConfig::config));
  }
};

struct Commands {
  std::array<std::optional<PumpSetConfig>, kPumps> pumps{};
  std::optional<common::set_config::Commands> pressure;
  std::optional<common::set_config::Commands> balance;
  std::optional<common::set_config::Commands> pinch_valve;

  // All six parts absent.
  static Commands make() { return {}; }

  friend bool operator==(const Commands&, const Commands&) = default;
  static constexpr auto kit_record() {
    return kit::record("Commands", kit::field("pumps", &Commands::pumps), kit::field("pressure", &Commands::pressure),
                       kit::field("balance", &Commands::balance), kit::field("pinch_valve", &Commands::pinch_valve));
  }
};
}  // namespace set_config

// Code 256, system to board.
namespace action {
inline constexpr std::uint8_t kRun = 0;   // run with the start command that follows
inline constexpr std::uint8_t kStop = 1;  // stop the pump

struct PumpAction {
  std::uint8_t kind = kRun;
  std::optional<command::pump::start::Command> start;

  friend bool operator==(const PumpAction&, const PumpAction&) = default;
  static constexpr auto kit_record() {
    return kit::record("PumpAction", kit::field("kind", &PumpAction::kind), kit::field("start", &PumpAction::start));
  }
};

struct PinchValveAction {
  bool set = true;  // always sent as true
  std::optional<float> position;

  friend bool operator==(const PinchValveAction&, const PinchValveAction&) = default;
  static constexpr auto kit_record() {
    return kit::record("PinchValveAction", kit::field("set", &PinchValveAction::set),
                       kit::field("position", &PinchValveAction::position));
  }
};

struct Commands {
  std::array<std::optional<PumpAction>, kPumps> pumps{};
  // Per balance channel: absent, false (tare) or true (zero).
  std::array<std::optional<bool>, kBalanceChannels> balance{};
  // Same form; the system always sends them absent.
  std::array<std::optional<bool>, kPressureChannels> pressure{};
  std::optional<PinchValveAction> pinch_valve;

  friend bool operator==(const Commands&, const Commands&) = default;
  static constexpr auto kit_record() {
    return kit::record("Commands", kit::field("pumps", &Commands::pumps), kit::field("balance", &Commands::balance),
                       kit::field("pressure", &Commands::pressure),
                       kit::field("pinch_valve", &Commands::pinch_valve));
  }
};
}  // namespace action

// Code 6, board to system.
namespace status {
struct Commands {
  std::array<command::pump::status::Command, kPumps> pumps{};  // 13 bytes each, no presence bytes
  std::array<std::optional<command::balance::status::Command>, kBalanceChannels> balance{};
  std::array<std::optional<command::pressure::transducer::status::Command>, kPressureChannels> pressure{};
  std::optional<float> pinch_valve;

  friend bool operator==(const Commands&, const Commands&) = default;
  static constexpr auto kit_record() {
    return kit::record("Commands", kit::field("pumps", &Commands::pumps), kit::field("balance", &Commands::balance),
                       kit::field("pressure", &Commands::pressure),
                       kit::field("pinch_valve", &Commands::pinch_valve));
  }
};
}  // namespace status

}  // namespace kt_protocol::command::types::systems::tff
