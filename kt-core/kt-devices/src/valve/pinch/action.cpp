/*
 * Reads a pinch valve action from JSON by its code: UpdateRecord and SetPosition are parsed into
 * their own cases, and other codes, set-config among them, come back as an error.
 */
#include "kt_devices/valve/pinch/action.hpp"

#include "../../read_action.hpp"

namespace kt_devices::valve::pinch::action {

std::expected<Action, act::error::Error> Action::try_from(const kit::Value& json) {
  using act::Code;
  auto code = act::accept_code(json, {Code::UpdateRecord, Code::SetPosition});
  if (!code) return std::unexpected(std::move(code.error()));
  if (*code == Code::UpdateRecord) return detail::read_case<Action, "UpdateRecord", act::UpdateRecordCommand>(json);
  return detail::read_case<Action, "SetPosition", act::valve::pinch::set_position::ActionCommand>(json);
}

}  // namespace kt_devices::valve::pinch::action
