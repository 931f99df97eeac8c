/*
 * Turns action JSON into a typed balance action in two steps: the code is checked against the four
 * accepted here, then the matching case reads the whole JSON. An error from the first step is
 * returned before any payload is read.
 */
#include "kt_devices/balance/action.hpp"

#include "../read_action.hpp"

namespace kt_devices::balance::action {

std::expected<Action, act::error::Error> Action::try_from(const kit::Value& json) {
  using act::Code;
  auto code = act::accept_code(json, {Code::SetSimParams, Code::UpdateRecord, Code::Tare, Code::Zero});
  if (!code) return std::unexpected(std::move(code.error()));
  switch (*code) {
    case Code::SetSimParams: return detail::read_case<Action, "SetSimParams", act::SetSimParamCommands>(json);
    case Code::UpdateRecord: return detail::read_case<Action, "UpdateRecord", act::UpdateRecordCommand>(json);
    case Code::Tare: return detail::read_case<Action, "Tare", act::balance::tare::ActionCommand>(json);
    // Only Zero can arrive here, as accept_code has let through just the listed codes. It reads
    // the same command type as Tare.
    default: return detail::read_case<Action, "Zero", act::balance::tare::ActionCommand>(json);
  }
}

}  // namespace kt_devices::balance::action
