// Payloads common to every pump: start, stop, change_speed, the analogue pump
// status, and the settings lists of peristaltic and syringe pumps.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/record.hpp"
#include "kt_protocol/command/json.hpp"
#include "kt_protocol/command/list.hpp"
#include "kt_protocol/text.hpp"

namespace kt_protocol::command::pump {

// One channel of a start (code 256); the pumps send the list back.
namespace start {
struct Command {
  std::uint8_t mode = 0;        // device::pump::Mode code: 0 continuous, 1 finite
  std::uint8_t status = 0;      // peristaltic or syringe Status code: direction to take
  std::uint8_t rate_units = 0;  // the pump family's rate unit code
  float rate = 0;
  std::optional<float> finite_value;
  std::optional<std::uint8_t> finite_units;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("mode", &Command::mode), kit::field("status", &Command::status),
                       kit::field("rate_units", &Command::rate_units), kit::field("rate", &Command::rate),
                       kit::field("finite_value", &Command::finite_value),
                       kit::field("finite_units", &Command::finite_units));
  }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace start

// One channel of a stop (code 257): a present entry of 1 stops that channel.
namespace stop {
struct Command {
  std::uint8_t stop = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("stop", &Command::stop)); }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace stop

// One channel of a change of speed (code 258).
namespace change_speed {
struct Command {
  std::uint8_t rate_units = 0;
  float rate = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("rate_units", &Command::rate_units), kit::field("rate", &Command::rate));
  }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace change_speed

// Status of one analogue pump channel (code 6, status list, 13 bytes an entry).
namespace status {
struct Command {
  double ml_done = 0;        // mL delivered in the current run
  float ml_min = 0;          // current flow, mL/min
  std::uint8_t status = 0;   // peristaltic Status code

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("ml_done", &Command::ml_done), kit::field("ml_min", &Command::ml_min),
                       kit::field("status", &Command::status));
  }
};
using Commands = StatusList<Command>;
}  // namespace status

// Peristaltic pump settings, one entry per channel inside a set_config.
namespace peristaltic::stat {
struct Command {
  std::optional<float> tubing_length_mm;
  std::optional<float> tubing_id_mm;
  std::optional<float> max_ml_min;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("tubing_length_mm", &Command::tubing_length_mm),
                       kit::field("tubing_id_mm", &Command::tubing_id_mm),
                       kit::field("max_ml_min", &Command::max_ml_min));
  }
};
using Commands = CommandList<Command>;
}  // namespace peristaltic::stat

// Syringe pump settings, one entry per channel inside a set_config.
namespace syringe::stat {
struct Command {
  std::optional<float> syringe_length_mm;
  std::optional<float> syringe_diam_mm;
  std::optional<Text<32>> syringe_material;
  std::optional<float> syringe_volume_ul;
  std::optional<std::uint8_t> valve_configuration;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("syringe_length_mm", &Command::syringe_length_mm),
                       kit::field("syringe_diam_mm", &Command::syringe_diam_mm),
                       kit::field("syringe_material", &Command::syringe_material),
                       kit::field("syringe_volume_ul", &Command::syringe_volume_ul),
                       kit::field("valve_configuration", &Command::valve_configuration));
  }
};
using Commands = CommandList<Command>;
}  // namespace syringe::stat

}  // namespace kt_protocol::command::pump
