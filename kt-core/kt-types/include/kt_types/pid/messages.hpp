// Creation data of PID controllers: what sets or changes one controller's settings and
// its gain schedule. Every field is optional; absent or null leaves a setting as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace kt_types::pid {

// A closed range [lower, upper]; JSON an array of exactly two numbers.
struct Bounds {
  double lower = 0;
  double upper = 0;
  bool contains(double x) const { return lower <= x && x <= upper; }  // false for NaN
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// Output bounds, each optional; JSON an array of exactly two elements, number or null.
struct OutputLimits {
  std::optional<double> lower;
  std::optional<double> upper;
  friend bool operator==(const OutputLimits&, const OutputLimits&) = default;
};

// (value, clear) for one limit: a value sets it, clear true removes it (and wins over
// a value beside it); [null, false] and [null, null] change nothing. JSON [value, clear].
struct SettableOption {
  std::optional<double> value;
  std::optional<bool> clear;
  friend bool operator==(const SettableOption&, const SettableOption&) = default;
  // Applies this to `limit`.
  void apply(std::optional<double>& limit) const {
    if (value) limit = value;
    if (clear.value_or(false)) limit.reset();
  }
};

}  // namespace kt_types::pid

namespace kt_types::pid::messages {

// One schedule entry's data: its condition ranges and tuning.
struct CreateControllerData {
  std::optional<Bounds> process, error, control;
  std::optional<double> bias, kp, ki, kd, linearity, beta, setpoint_range;
  std::optional<SettableOption> p_limit, i_limit, d_limit, delta_limit, integral_valid, dead_zone;

  friend bool operator==(const CreateControllerData&, const CreateControllerData&) = default;
  static constexpr auto kit_record() {
    using C = CreateControllerData;
    return kit::record("CreateControllerData", kit::field("process", &C::process), kit::field("error", &C::error),
                       kit::field("control", &C::control), kit::field("bias", &C::bias), kit::field("kp", &C::kp),
                       kit::field("ki", &C::ki), kit::field("kd", &C::kd), kit::field("linearity", &C::linearity),
                       kit::field("beta", &C::beta), kit::field("setpoint_range", &C::setpoint_range),
                       kit::field("p_limit", &C::p_limit), kit::field("i_limit", &C::i_limit),
                       kit::field("d_limit", &C::d_limit), kit::field("delta_limit", &C::delta_limit),
                       kit::field("integral_valid", &C::integral_valid), kit::field("dead_zone", &C::dead_zone));
  }
};

// A controller's settings data.
struct CreatePidData {
  std::optional<bool> enabled;
  std::optional<double> setpoint;
  std::optional<std::uint32_t> update_interval_ms;
  std::optional<std::vector<std::optional<CreateControllerData>>> schedule;
  std::optional<OutputLimits> output_limits;
  std::optional<double> integral_term;

  friend bool operator==(const CreatePidData&, const CreatePidData&) = default;
  static constexpr auto kit_record() {
    using P = CreatePidData;
    return kit::record("CreatePidData", kit::field("enabled", &P::enabled), kit::field("setpoint", &P::setpoint),
                       kit::field("update_interval_ms", &P::update_interval_ms),
                       kit::field("schedule", &P::schedule), kit::field("output_limits", &P::output_limits),
                       kit::field("integral_term", &P::integral_term));
  }
};

}  // namespace kt_types::pid::messages

// Two-element array forms (serde tuples): too few or too many elements, or another
// JSON type, are refused.
template <>
struct kit::Codec<kt_types::pid::Bounds> {
  static Status read(const Value& v, kt_types::pid::Bounds& out);
  static Value write(const kt_types::pid::Bounds& b);
  static void debug(std::string& out, const kt_types::pid::Bounds& b);
};
template <>
struct kit::Codec<kt_types::pid::OutputLimits> {
  static Status read(const Value& v, kt_types::pid::OutputLimits& out);
  static Value write(const kt_types::pid::OutputLimits& b);
  static void debug(std::string& out, const kt_types::pid::OutputLimits& b);
};
template <>
struct kit::Codec<kt_types::pid::SettableOption> {
  static Status read(const Value& v, kt_types::pid::SettableOption& out);
  static Value write(const kt_types::pid::SettableOption& b);
  static void debug(std::string& out, const kt_types::pid::SettableOption& b);
};

namespace kt_types::pid::messages {

// The device channel a new controller reads or drives.
struct CreateAccessorData {
  std::uint8_t kind = 0;   // accessor kind code
  std::uint8_t units = 0;  // unit code
  std::uint8_t device_id = 0;
  std::uint32_t index = 0;  // channel

  friend bool operator==(const CreateAccessorData&, const CreateAccessorData&) = default;
  static constexpr auto kit_record() {
    using A = CreateAccessorData;
    return kit::record("CreateAccessorData", kit::field("kind", &A::kind), kit::field("units", &A::units),
                       kit::field("device_id", &A::device_id), kit::field("index", &A::index));
  }
};

// One controller to create: "input", "output" and "pid" required; a missing or null
// "name" names it "pid_controller_<id>".
struct ControllerCreateMessage {
  std::optional<std::string> name;
  CreateAccessorData input;
  CreateAccessorData output;
  CreatePidData pid;

  friend bool operator==(const ControllerCreateMessage&, const ControllerCreateMessage&) = default;
  static constexpr auto kit_record() {
    using M = ControllerCreateMessage;
    return kit::record("ControllerCreateMessage", kit::field("name", &M::name), kit::field("input", &M::input),
                       kit::field("output", &M::output), kit::field("pid", &M::pid));
  }
};

struct CreatePidControllersMessage {
  std::vector<ControllerCreateMessage> controllers;
  friend bool operator==(const CreatePidControllersMessage&, const CreatePidControllersMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("CreatePidControllersMessage",
                       kit::field("controllers", &CreatePidControllersMessage::controllers));
  }
};

// New settings for the controller under `id`.
struct ControllerUpdateMessage {
  std::uint16_t id = 0;
  CreatePidData pid;
  friend bool operator==(const ControllerUpdateMessage&, const ControllerUpdateMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("ControllerUpdateMessage", kit::field("id", &ControllerUpdateMessage::id),
                       kit::field("pid", &ControllerUpdateMessage::pid));
  }
};

struct UpdatePidControllersMessage {
  std::vector<ControllerUpdateMessage> controllers;
  friend bool operator==(const UpdatePidControllersMessage&, const UpdatePidControllersMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("UpdatePidControllersMessage",
                       kit::field("controllers", &UpdatePidControllersMessage::controllers));
  }
};

// `all` true removes every controller; otherwise the listed ids.
struct DeleteControllersMessage {
  std::optional<std::vector<std::uint16_t>> ids;
  std::optional<bool> all;
  friend bool operator==(const DeleteControllersMessage&, const DeleteControllersMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeleteControllersMessage", kit::field("ids", &DeleteControllersMessage::ids),
                       kit::field("all", &DeleteControllersMessage::all));
  }
};

// The reply to a delete: {"ids": [...]} or {"ids": null}.
struct DeletedControllersMessage {
  std::optional<std::vector<std::uint16_t>> ids;
  friend bool operator==(const DeletedControllersMessage&, const DeletedControllersMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeletedControllersMessage", kit::field("ids", &DeletedControllersMessage::ids));
  }
};

}  // namespace kt_types::pid::messages
