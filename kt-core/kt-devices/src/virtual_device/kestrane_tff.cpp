/*
 * Turns an action aimed at one child of the TFF set-up into a frame for the set-up itself.
 * handle_action finds the child from its offset to the parent id, reads the JSON into that child's
 * action type, and hands it to the matching namespace below, which fills its own part of a shared
 * payload. Settings travel as tff::set_config::Commands and the rest as tff::action::Commands,
 * with the other children's parts left as constructed. The set-up is read and not changed, and
 * actions it has no form for are refused with the text of what was read.
 */
#include "kt_devices/virtual_device/kestrane_tff.hpp"

#include <string>
#include <utility>

#include "kt_devices/frames.hpp"
#include "kt_devices/virtual_device.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/systems/tff.hpp"

namespace kt_devices::virtual_device::types::kestrane_tff::action {

namespace act = common::action;
namespace codes = kt_protocol::command::codes;
namespace tff = kt_protocol::command::types::systems::tff;
using common::error::Error;

namespace {

// The one frame of a child's action, to the set-up itself.
template <class Payload>
dev::Result<dev::ActionResponse> to_setup(const VirtualDevice& setup, std::uint16_t code, const Payload& payload) {
  // The target is the parent's id, not the child's: the payload slot tells which child is meant.
  auto m = frames::message_for(setup.base(), setup.base().device_id, code, payload);
  if (!m) return std::unexpected(std::move(m.error()));
  return dev::ActionResponse(std::move(*m));
}

Error refused(std::string text) { return Error(act::error::Error::invalid_action(std::move(text))); }

// Refused with the debug form of what was read.
template <class T>
Error refused_as(const T& value) {
  return refused(kit::debug(value));
}

// Channel 1 of a per-channel list: its first entry, when there is one and it is set.
template <class List>
auto first(const List& list) -> typename List::value_type {
  // An empty list and an unset first entry look the same to the caller.
  if (list.empty()) return std::nullopt;
  return list[0];
}

// Wraps in two layers: the parsed Action<Payload> becomes the Name case of Enum, and that becomes
// the OuterName case of Outer. The handlers below unwrap by the same names, so a name changed in
// one place must change in the other.
template <class Enum, kit::CaseName Name, class Payload, class Outer, kit::CaseName OuterName>
dev::Result<Outer> read_wrapped(const kit::Value& json) {
  auto a = act::to_action<Payload>(json);
  if (!a) return std::unexpected(Error(std::move(a.error())));
  return Outer(kit::Case<OuterName, Enum>{Enum(kit::Case<Name, act::Action<Payload>>{std::move(*a)})});
}

template <class Action>
dev::Result<Action> read_other(const kit::Value& json) {
  auto a = Action::try_from(json);
  if (!a) return std::unexpected(Error(std::move(a.error())));
  return std::move(*a);
}

// The set-config of every child is code 0; the children's own readers leave it to the
// set-up, which knows the form its children take.
template <class Action, class SetConfig, kit::CaseName Variant, class Payload>
dev::Result<Action> read_child(const kit::Value& json, std::uint64_t code) {
  // Without this branch a pinch valve set-config would fail, since that child's try_from accepts
  // just UpdateRecord and SetPosition.
  if (code == act::to_u64(act::Code::SetConfig))
    return read_wrapped<SetConfig, Variant, Payload, Action, "SetConfig">(json);
  return read_other<Action>(json);
}

}  // namespace

dev::Result<dev::ActionResponse> handle_action(const VirtualDevice& setup, const kit::Value& action,
                                               std::uint8_t child_id) {
  const auto whole = [&] { return refused(action.dump()); };
  auto code = act::read_code(action);
  if (!code) return std::unexpected(whole());
  const std::uint8_t parent = setup.base().device_id;
  // Ids at or below the parent give 0, which the switch refuses, and the comparison keeps the
  // subtraction from wrapping. With parent 10, child 12 gives 2, the second pump, and child 17
  // gives 7, which is refused as well.
  const unsigned k = child_id > parent ? unsigned{child_id} - parent : 0u;
  switch (k) {
    case 1:
    case 2:
    case 3: {
      namespace pa = kt_devices::pump::peristaltic::action;
      // The result needs a starting value; both branches replace it.
      dev::Result<pa::Action> a = std::unexpected(whole());
      // A calibration is read here in its MasterFlex form so that the pump handler can refuse it
      // with its contents in the text.
      if (*code == act::to_u64(act::Code::SetCalibration)) {
        a = read_wrapped<pa::set_calibration::SetCalibration, "MasterFlex",
                         act::types::pump::peristaltic::masterflex::set_calibration::ActionCommand, pa::Action,
                         "SetCalibration">(action);
      } else {
        a = read_child<pa::Action, pa::set_config::SetConfig, "MasterFlex", act::MasterFlexSetConfig>(action, *code);
      }
      if (!a) return std::unexpected(std::move(a.error()));
      return pump::handle_action(setup, static_cast<std::uint8_t>(k), *a);
    }
    case 4: {
      namespace pt = kt_devices::pressure::transducer::action;
      // The transducer handler ignores the action, so this read is where a malformed one is still
      // caught.
      auto a = read_child<pt::Action, pt::set_config::SetConfig, "Scilog", act::GenericSetConfig>(action, *code);
      if (!a) return std::unexpected(std::move(a.error()));
      return pressure_transducer::handle_action(setup, *a);
    }
    case 5: {
      namespace ba = kt_devices::balance::action;
      auto a = read_child<ba::Action, ba::set_config::SetConfig, "Ohaus", act::GenericSetConfig>(action, *code);
      if (!a) return std::unexpected(std::move(a.error()));
      return balance::handle_action(setup, *a);
    }
    case 6: {
      namespace pv = kt_devices::valve::pinch::action;
      auto a = read_child<pv::Action, pv::set_config::SetConfig, "Kestrane", act::GenericSetConfig>(action, *code);
      if (!a) return std::unexpected(std::move(a.error()));
      return pinch_valve::handle_action(setup, *a);
    }
    default: return std::unexpected(whole());
  }
}

// ---- pumps ------------------------------------------------------------------------------

namespace pump {

dev::Result<dev::ActionResponse> handle_action(const VirtualDevice& setup, std::uint8_t k,
                                               const kt_devices::pump::peristaltic::action::Action& action) {
  namespace pa = kt_devices::pump::peristaltic::action;
  // k is 1 to 3 from the caller's switch, so the slot is 0 to 2. A k of 0 would wrap to a huge
  // index, which at() rejects by throwing.
  const std::size_t slot = k - 1u;
  // Fills one pump slot and sends the payload; the other pumps' slots stay as constructed.
  const auto run = [&](tff::action::PumpAction pump) {
    tff::action::Commands payload;
    payload.pumps.at(slot) = std::move(pump);
    return to_setup(setup, codes::kAction, payload);
  };

  if (const auto* c = action.get_if<kit::Case<"SetConfig", pa::set_config::SetConfig>>()) {
    const auto* mf = c->value.get_if<kit::Case<"MasterFlex", act::Action<act::MasterFlexSetConfig>>>();
    if (mf == nullptr)
      return std::unexpected(refused("Invalid MasterFlex pump " + std::to_string(k) + " set_config command " +
                                     kit::debug(c->value)));
    const auto& command = mf->value.command;
    tff::set_config::Commands payload = tff::set_config::Commands::make();
    // Each pump of the set-up has one channel, so the first entry of the stat and config lists is
    // what it takes.
    payload.pumps.at(slot) = tff::set_config::PumpSetConfig{command.base.name, first(command.stat),
                                                            first(command.config)};
    return to_setup(setup, codes::kSetConfig, payload);
  }
  // A start without a first entry still sends kRun, with no start command beside it.
  if (const auto* c = action.get_if<kit::Case<"Start", act::Action<act::pump::start::ActionCommand>>>())
    return run({tff::action::kRun, first(c->value.command.to_commands())});
  if (const auto* c = action.get_if<kit::Case<"Stop", act::Action<act::pump::stop::ActionCommand>>>()) {
    const auto stop = first(c->value.command.to_commands());
    // Nothing is sent unless the entry is set and its stop field is 1; the caller gets an empty
    // response, not an error.
    if (!stop || stop->stop != 1) return dev::ActionResponse{};
    return run({tff::action::kStop, std::nullopt});
  }
  if (const auto* c = action.get_if<kit::Case<"ChangeSpeed", act::Action<act::pump::change_speed::ActionCommand>>>()) {
    const auto speed = first(c->value.command.to_commands());
    if (!speed) return dev::ActionResponse{};
    // A speed change goes out as a run command carrying the new rate and its units, with the
    // trailing optional fields unset.
    return run({tff::action::kRun,
                kt_protocol::command::pump::start::Command{0, 0, speed->rate_units, speed->rate, std::nullopt,
                                                           std::nullopt}});
  }
  if (const auto* c = action.get_if<kit::Case<"SetCalibration", pa::set_calibration::SetCalibration>>())
    return std::unexpected(refused("Invalid MasterFlex pump " + std::to_string(k) + " set_calibration command " +
                                   kit::debug(c->value)));
  return std::unexpected(refused_as(action));  // UpdateRecord
}

}  // namespace pump

// ---- pressure transducer, balance, pinch valve -------------------------------------------

namespace pressure_transducer {

dev::Result<dev::ActionResponse> handle_action(const VirtualDevice&,
                                               const kt_devices::pressure::transducer::action::Action&) {
  // Any action that could be read is accepted without sending or changing anything.
  return dev::ActionResponse{};
}

}  // namespace pressure_transducer

namespace balance {

dev::Result<dev::ActionResponse> handle_action(const VirtualDevice& setup,
                                               const kt_devices::balance::action::Action& action) {
  namespace ba = kt_devices::balance::action;
  if (const auto* c = action.get_if<kit::Case<"SetConfig", ba::set_config::SetConfig>>()) {
    const auto* ohaus = c->value.get_if<kit::Case<"Ohaus", act::Action<act::GenericSetConfig>>>();
    if (ohaus == nullptr)
      return std::unexpected(refused("Invalid Ohaus set_config command " + kit::debug(c->value)));
    tff::set_config::Commands payload = tff::set_config::Commands::make();
    payload.balance = act::types::common::set_config::to_commands(ohaus->value.command);
    return to_setup(setup, codes::kSetConfig, payload);
  }
  using Tare = act::Action<act::balance::tare::ActionCommand>;
  // Tare and Zero share one payload type, so the flag is all that remembers which case matched.
  // The pointer refers into action and is not kept past this call.
  const Tare* tare = nullptr;
  bool zero = false;
  if (const auto* c = action.get_if<kit::Case<"Tare", Tare>>()) {
    tare = &c->value;
  } else if (const auto* z = action.get_if<kit::Case<"Zero", Tare>>()) {
    tare = &z->value;
    zero = true;
  }
  if (tare == nullptr) return std::unexpected(refused_as(action));  // SetSimParams, UpdateRecord
  const auto list = tare->command.to_commands();
  tff::action::Commands payload;
  // A slot gets false for tare and true for zero, and is left as constructed where nothing is
  // asked. Zero with entries 1, unset, 1 puts true in slots 0 and 2 and skips slot 1; entries past
  // the payload's slots are ignored.
  for (std::size_t i = 0; i < payload.balance.size() && i < list.size(); ++i)
    if (list[i] && list[i]->tare == 1) payload.balance[i] = zero;
  // The frame goes out even when no slot was filled.
  return to_setup(setup, codes::kAction, payload);
}

}  // namespace balance

namespace pinch_valve {

dev::Result<dev::ActionResponse> handle_action(const VirtualDevice& setup,
                                               const kt_devices::valve::pinch::action::Action& action) {
  namespace pv = kt_devices::valve::pinch::action;
  if (const auto* c = action.get_if<kit::Case<"SetConfig", pv::set_config::SetConfig>>()) {
    const auto* board = c->value.get_if<kit::Case<"Kestrane", act::Action<act::GenericSetConfig>>>();
    if (board == nullptr)
      return std::unexpected(refused("Invalid pinch valve set_config command " + kit::debug(c->value)));
    tff::set_config::Commands payload = tff::set_config::Commands::make();
    payload.pinch_valve = act::types::common::set_config::to_commands(board->value.command);
    return to_setup(setup, codes::kSetConfig, payload);
  }
  if (const auto* c = action.get_if<kit::Case<"SetPosition", act::Action<act::valve::pinch::set_position::ActionCommand>>>()) {
    // The valve has one channel, so one position is enough. If it is missing, the frame is still
    // sent, without a position.
    const auto position = first(c->value.command.to_commands());
    tff::action::Commands payload;
    payload.pinch_valve = tff::action::PinchValveAction{true, position ? std::optional<float>(position->position)
                                                                       : std::nullopt};
    return to_setup(setup, codes::kAction, payload);
  }
  return std::unexpected(refused_as(action));  // UpdateRecord
}

}  // namespace pinch_valve

}  // namespace kt_devices::virtual_device::types::kestrane_tff::action
