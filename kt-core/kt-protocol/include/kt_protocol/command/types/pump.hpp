// Payloads of the pump interfaces: the MasterFlex analogue interface, the
// Kestrane stepper-motor peristaltic pump and the TriContinent syringe pump.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/command/json.hpp"
#include "kt_protocol/command/list.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/postcard.hpp"
#include "kt_protocol/text.hpp"

namespace kt_protocol::command::types::pump {

// ---- MasterFlex analogue interface ------------------------------------------------

namespace peristaltic::masterflex {

// The two points of the output scaling (converter value to mL/min) and of the
// input scaling, per channel, inside set_config.
namespace scaling {
struct Command {
  std::optional<Text<16>> masterflex_sn;
  std::optional<float> tx_adc_write_value_low;
  std::optional<float> tx_adc_ml_min_value_low;
  std::optional<float> tx_adc_write_value_high;
  std::optional<float> tx_adc_ml_min_value_high;
  std::optional<float> rx_adc_read_value_low;
  std::optional<float> rx_adc_ml_min_value_low;
  std::optional<float> rx_adc_read_value_high;
  std::optional<float> rx_adc_ml_min_value_high;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("masterflex_sn", &Command::masterflex_sn),
                       kit::field("tx_adc_write_value_low", &Command::tx_adc_write_value_low),
                       kit::field("tx_adc_ml_min_value_low", &Command::tx_adc_ml_min_value_low),
                       kit::field("tx_adc_write_value_high", &Command::tx_adc_write_value_high),
                       kit::field("tx_adc_ml_min_value_high", &Command::tx_adc_ml_min_value_high),
                       kit::field("rx_adc_read_value_low", &Command::rx_adc_read_value_low),
                       kit::field("rx_adc_ml_min_value_low", &Command::rx_adc_ml_min_value_low),
                       kit::field("rx_adc_read_value_high", &Command::rx_adc_read_value_high),
                       kit::field("rx_adc_ml_min_value_high", &Command::rx_adc_ml_min_value_high));
  }
};
using Commands = CommandList<Command>;
}  // namespace scaling

// Code 1, both ways.
namespace set_config {
struct Commands {
  std::optional<Text<32>> name;
  command::pump::peristaltic::stat::Commands stat;
  scaling::Commands config;

  friend bool operator==(const Commands&, const Commands&) = default;
  static constexpr auto kit_record() {
    return kit::record("Commands", kit::field("name", &Commands::name), kit::field("stat", &Commands::stat),
                       kit::field("config", &Commands::config));
  }
};
}  // namespace set_config

// One calibration step of the analogue scaling (code 260): which point, which
// step of the procedure, and the measured flow. Its fields have names in JSON:
// an entry of the list is {"point", "step", "ml_min"} ("ml_min" may be left out)
// or the array of the three.
namespace set_calibration {
struct Command {
  std::uint8_t point = 0;
  std::uint8_t step = 0;
  std::optional<float> ml_min;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("point", &Command::point), kit::field("step", &Command::step),
                       kit::field("ml_min", &Command::ml_min));
  }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command, Command>;
}  // namespace set_calibration

}  // namespace peristaltic::masterflex

// ---- Kestrane stepper-motor peristaltic pump -----------------------------------

namespace peristaltic::kestrane {

namespace scaling {
struct Command {
  std::optional<float> rev_per_ml;
  std::optional<float> steps_per_rev;
  std::optional<float> frequency_scaling;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("rev_per_ml", &Command::rev_per_ml),
                       kit::field("steps_per_rev", &Command::steps_per_rev),
                       kit::field("frequency_scaling", &Command::frequency_scaling));
  }
};
using Commands = CommandList<Command>;
}  // namespace scaling

namespace set_config {
struct Commands {
  std::optional<Text<32>> name;
  command::pump::peristaltic::stat::Commands stat;
  scaling::Commands config;

  friend bool operator==(const Commands&, const Commands&) = default;
  static constexpr auto kit_record() {
    return kit::record("Commands", kit::field("name", &Commands::name), kit::field("stat", &Commands::stat),
                       kit::field("config", &Commands::config));
  }
};
}  // namespace set_config

// Code 259, sent by the pump's set_calibration action; never cut to the channel count.
namespace calc_frequency {
struct Command {
  std::uint8_t value = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("value", &Command::value)); }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace calc_frequency

// Code 6, status list.
namespace status {
struct Command {
  float rev_per_min = 0;
  std::int32_t steps = 0;  // signed step count of the current run
  std::uint8_t status = 0; // peristaltic Status code

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("rev_per_min", &Command::rev_per_min),
                       kit::field("steps", &Command::steps), kit::field("status", &Command::status));
  }
};
using Commands = StatusList<Command>;
}  // namespace status

}  // namespace peristaltic::kestrane

// ---- TriContinent syringe pump ----------------------------------------------------

namespace syringe::tricontinent {

namespace config {
struct Command {
  std::optional<std::uint8_t> pump_series;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("pump_series", &Command::pump_series));
  }
};
using Commands = CommandList<Command>;
}  // namespace config

namespace set_config {
struct Commands {
  std::optional<Text<32>> name;
  command::pump::syringe::stat::Commands stat;
  config::Commands config;

  friend bool operator==(const Commands&, const Commands&) = default;
  static constexpr auto kit_record() {
    return kit::record("Commands", kit::field("name", &Commands::name), kit::field("stat", &Commands::stat),
                       kit::field("config", &Commands::config));
  }
};
}  // namespace set_config

// Code 260: the plunger byte, passed through as the action gives it.
namespace set_plunger {
struct Command {
  std::uint8_t value = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("value", &Command::value)); }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace set_plunger

// Code 261: sixteen optional flags. On the wire not a list but one u16 varint:
// flag i sets bit 15 - i when present and true. Absent and false are the same
// on the wire, so a decoded word gives true for each set bit and absent for
// each clear one.
namespace initialize {
struct Commands {
  std::array<std::optional<bool>, 16> flags{};

  friend bool operator==(const Commands&, const Commands&) = default;
};
}  // namespace initialize

std::uint16_t encode_optional_initialize(const initialize::Commands& commands) noexcept;
initialize::Commands decode_optional_initialize(std::uint16_t word) noexcept;

// Code 6, status list, one entry per syringe.
namespace status {
struct Command {
  // bits 0-3 valve position, 4-5 plunger mode, 6-7 syringe Status code, 8 booted,
  // 9-13 the pump's error code, 14 initialized.
  std::uint16_t state = 0;
  float ul_min = 0;   // flow, uL/min
  float ul_done = 0;  // infused while infusing, withdrawn while withdrawing
  std::uint32_t steps = 0;  // plunger position in motor steps

  std::uint8_t valve_position() const noexcept { return state & 0x0F; }
  std::uint8_t plunger_mode() const noexcept { return (state >> 4) & 0x03; }
  std::uint8_t status() const noexcept { return (state >> 6) & 0x03; }
  bool booted() const noexcept { return (state >> 8) & 0x01; }
  std::uint8_t c_series_error() const noexcept { return (state >> 9) & 0x1F; }
  bool initialized() const noexcept { return (state >> 14) & 0x01; }

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("state", &Command::state), kit::field("ul_min", &Command::ul_min),
                       kit::field("ul_done", &Command::ul_done), kit::field("steps", &Command::steps));
  }
};
using Commands = StatusList<Command>;
}  // namespace status

}  // namespace syringe::tricontinent

}  // namespace kt_protocol::command::types::pump

namespace kt_protocol::postcard {

template <>
struct Binary<command::types::pump::syringe::tricontinent::initialize::Commands> {
  using T = command::types::pump::syringe::tricontinent::initialize::Commands;
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, const T& v) {
    write_varint(w, command::types::pump::syringe::tricontinent::encode_optional_initialize(v));
  }
  static Status decode(Reader& r, T& v) {
    std::uint16_t word = 0;
    if (auto s = read_varint(r, word); !s) return s;
    v = command::types::pump::syringe::tricontinent::decode_optional_initialize(word);
    return {};
  }
};

}  // namespace kt_protocol::postcard

// JSON: an array of exactly sixteen booleans or nulls; debug "Commands([...])".
template <>
struct kit::Codec<kt_protocol::command::types::pump::syringe::tricontinent::initialize::Commands> {
  using T = kt_protocol::command::types::pump::syringe::tricontinent::initialize::Commands;
  using Inner = std::array<std::optional<bool>, 16>;
  static kit::Status read(const kit::Value& v, T& out) { return kit::Codec<Inner>::read(v, out.flags); }
  static kit::Value write(const T& c) { return kit::Codec<Inner>::write(c.flags); }
  static void debug(std::string& out, const T& c) {
    out += "Commands(";
    kit::Codec<Inner>::debug(out, c.flags);
    out += ')';
  }
};
