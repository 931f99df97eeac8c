// The JSON device action: how a browser, a recipe, a PID controller or the emergency-stop
// resume asks one device to act.
//
//   {"device_id": 3, "action": 4, "record": null, "command": {"commands": [1]}}
//
// A device model reads an action in two steps:
//   1. read_code(): the member "action" alone, as a non-negative integer, looked up by
//      name (so an action given as a JSON array is refused here); the family then
//      checks the code against the codes it accepts (accept_code()) and picks the
//      payload type for it;
//   2. to_action<T>(): the whole value as Action<T> with that payload type.
// Both steps fail with error::Error's InvalidAction, whose text shows the value (and,
// for step 2, the reader's error), so a refused action can be logged and answered
// as it came. A refused action changes nothing.
//
// Actions are plain values with no state: any thread, no locks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/action/error.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"

namespace common::action {

// One numbering for every device family; each family accepts a subset.
enum class Code : std::uint64_t {
  SetConfig = 0,       // SetConfigActionCommand (set_config.hpp)
  SetSimParams = 1,    // SetSimParamCommands (sim_params.hpp)
  UpdateRecord = 2,    // no payload: UpdateRecordCommand; the switch is `record`
  Start = 3,           // pump::start
  Stop = 4,            // pump::stop
  ChangeSpeed = 5,     // pump::change_speed
  SetPosition = 6,     // valve::{pinch,solenoid,rotary}::set_position
  Tare = 7,            // balance::tare, pressure::transducer::tare
  SetCalibration = 8,  // ph::set_calibration, masterflex::set_calibration, kestrane::calc_frequency
  Initialize = 9,      // tricontinent::initialize
  SetPlunger = 10,     // tricontinent::set_plunger
  Zero = 11,           // balance::tare (same payload as Tare)
  SetRoc = 65536,      // test_device::set_roc
};

constexpr std::uint64_t to_u64(Code c) noexcept { return static_cast<std::uint64_t>(c); }
// The code with that number, or none for a number no family knows.
std::optional<Code> code_from(std::uint64_t n) noexcept;

// The payload of code 2: nothing. JSON: null or an absent "command"; any other value
// is refused ("invalid type: map, expected unit").
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};
using UpdateRecordCommand = std::optional<Unit>;

// One device action with its payload T. JSON members in this order, which is also the
// array form ("struct Action with 4 elements"):
//   device_id  u8, required
//   action     u64 code, required; 3.0 and "3" are refused
//   record     true, false, null or absent (null and absent: no switch given)
//   command    T, required unless T is a std::optional (code 2)
// Other members are ignored. Written compactly with all four members in that order,
// "record" null when absent.
template <class T>
struct Action {
  std::uint8_t device_id = 0;
  std::uint64_t action = 0;
  std::optional<bool> record;
  T command{};

  Action() = default;
  Action(std::uint8_t id, Code code, T payload, std::optional<bool> rec = std::nullopt)
      : device_id(id), action(to_u64(code)), record(rec), command(std::move(payload)) {}

  // The JSON value of the action (members in order) and its compact text.
  kit::Value to_value() const { return kit::to_value(*this); }
  std::string to_json() const { return kit::to_json(*this); }

  friend bool operator==(const Action&, const Action&) = default;
  static constexpr auto kit_record() {
    return kit::record("Action", kit::field("device_id", &Action::device_id), kit::field("action", &Action::action),
                       kit::field("record", &Action::record), kit::field("command", &Action::command));
  }
};

// InvalidAction whose text is the debug rendering of the whole value (step 1).
error::Error invalid_action(const kit::Value& action);
// InvalidAction whose text is the debug rendering of the value, ", " and the debug
// rendering of the reader's error (step 2).
error::Error invalid_action(const kit::Value& action, const kit::Error& reason);

// Step 1: the member "action" of an object, as a non-negative integer. A value that is
// no object, a missing member, a negative number, a number with a fraction or an
// exponent, or any other JSON kind is InvalidAction.
std::expected<std::uint64_t, error::Error> read_code(const kit::Value& action);

// Step 1 with the family's list: the code when it is one of `accepted`, else
// InvalidAction with the value.
std::expected<Code, error::Error> accept_code(const kit::Value& action, std::initializer_list<Code> accepted);

// Step 2: the whole value as Action<T>. The value is only read; the caller keeps it for
// its messages. A member given twice is refused ("duplicate field"), as on every
// reading path of the kit.
template <class T>
std::expected<Action<T>, error::Error> to_action(const kit::Value& action) {
  Action<T> out;
  if (auto s = kit::read(action, out); !s) return std::unexpected(invalid_action(action, s.error()));
  return out;
}

}  // namespace common::action

template <>
struct kit::Codec<common::action::Unit> {
  static kit::Status read(const kit::Value& v, common::action::Unit&);
  static kit::Value write(const common::action::Unit&) { return kit::Value(); }
  static void debug(std::string& out, const common::action::Unit&) { out += "()"; }
};

template <>
struct kit::EnumTraits<common::action::Code> {
  using E = common::action::Code;
  static constexpr std::string_view name = "Code";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 13> entries{{{E::SetConfig, "SetConfig"},
                                                         {E::SetSimParams, "SetSimParams"},
                                                         {E::UpdateRecord, "UpdateRecord"},
                                                         {E::Start, "Start"},
                                                         {E::Stop, "Stop"},
                                                         {E::ChangeSpeed, "ChangeSpeed"},
                                                         {E::SetPosition, "SetPosition"},
                                                         {E::Tare, "Tare"},
                                                         {E::SetCalibration, "SetCalibration"},
                                                         {E::Initialize, "Initialize"},
                                                         {E::SetPlunger, "SetPlunger"},
                                                         {E::Zero, "Zero"},
                                                         {E::SetRoc, "SetRoc"}}};
};
