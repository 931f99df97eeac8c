// Sensor payloads: balance, pressure transducer and controller, pH probe,
// optical-density status and the temperature probe's settings.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/record.hpp"
#include "kt_protocol/command/json.hpp"
#include "kt_protocol/command/list.hpp"

namespace kt_protocol::command {

namespace balance {
// Tare (code 257) or zero (code 259): a present entry of 1 asks that channel to act.
namespace tare {
struct Command {
  std::uint8_t tare = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("tare", &Command::tare)); }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace tare

// Code 6, status list. A channel without value or unit has no fresh reading.
// Unit codes: 0 g, 1 oz, 2 lb, 3 kg, 4 ct, 5 N; higher codes are refused by the
// balance model.
namespace status {
struct Command {
  std::optional<float> value;
  std::optional<std::uint8_t> unit;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("value", &Command::value), kit::field("unit", &Command::unit));
  }
};
using Commands = StatusList<Command>;

// The factor that turns a reading in `unit` into grams; none for a code above 5.
constexpr std::optional<float> grams_per_unit(std::uint8_t unit) noexcept {
  switch (unit) {
    case 0: return 1.0f;        // gram
    case 1: return 28.34952f;   // ounce
    case 2: return 453.59238f;  // pound
    case 3: return 1000.0f;     // kilogram
    case 4: return 0.2f;        // carat
    case 5: return 101.9716f;   // newton
    default: return std::nullopt;
  }
}
}  // namespace status
}  // namespace balance

namespace pressure {
namespace transducer {
// JSON only: the pressure transducer sends no tare frame.
namespace tare {
struct Command {
  std::uint8_t tare = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("tare", &Command::tare)); }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace tare

// Code 6, status list. Unit codes: 0 torr, 1 psi, 2 atm, 3 Pa, 4 bar.
namespace status {
struct Command {
  std::optional<float> value;
  std::optional<std::uint8_t> unit;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("value", &Command::value), kit::field("unit", &Command::unit));
  }
};
using Commands = StatusList<Command>;

// The factor that turns a reading in `unit` into torr; none for a code above 4.
constexpr std::optional<float> torr_per_unit(std::uint8_t unit) noexcept {
  switch (unit) {
    case 0: return 1.0f;          // torr
    case 1: return 51.71493f;     // psi
    case 2: return 760.0f;        // atmosphere
    case 3: return 0.007500617f;  // pascal
    case 4: return 750.0617f;     // bar
    default: return std::nullopt;
  }
}
}  // namespace status
}  // namespace transducer

// JSON only: the pressure controller's setpoint, one number per channel; no frame
// carries it (CommandsV::make gives its empty list).
namespace controller::set_setpoint {
struct Command {
  float setpoint = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("setpoint", &Command::setpoint)); }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace controller::set_setpoint
}  // namespace pressure

namespace ph {
// Code 256: the calibration value per probe.
namespace set_calibration {
struct Command {
  std::optional<float> value;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("value", &Command::value)); }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace set_calibration

// Code 6, status list: the pH reading per probe.
namespace status {
struct Command {
  std::optional<float> ph;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("ph", &Command::ph)); }
};
using Commands = StatusList<Command>;
}  // namespace status
}  // namespace ph

// Code 6, status list: per channel a reading the model does not use, the
// transmitted-light count and the 90-degree scattered-light count.
namespace optical_density::status {
struct Command {
  std::optional<float> reading;
  std::optional<float> transmitted;
  std::optional<float> ninety_deg;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("reading", &Command::reading),
                       kit::field("transmitted", &Command::transmitted),
                       kit::field("ninety_deg", &Command::ninety_deg));
  }
};
using Commands = StatusList<Command>;
}  // namespace optical_density::status

// JSON only: the temperature probe's per-channel settings. `icon` is a
// device::temperature::Icon code (0, 1 or 2), checked by the probe model.
namespace temperature::stat {
struct Command {
  std::optional<float> min_temp;
  std::optional<float> max_temp;
  std::optional<std::uint8_t> icon;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("min_temp", &Command::min_temp),
                       kit::field("max_temp", &Command::max_temp), kit::field("icon", &Command::icon));
  }
};
using Commands = CommandList<Command>;
}  // namespace temperature::stat

}  // namespace kt_protocol::command
