/*
 * Turns a JSON request into a typed peristaltic pump action: accept_code first narrows the code to
 * the four listed, then the switch has read_case parse the command type that belongs to it.
 */
#include "kt_devices/pump/peristaltic/action.hpp"

#include "../../read_action.hpp"

namespace kt_devices::pump::peristaltic::action {

std::expected<Action, act::error::Error> Action::try_from(const kit::Value& json) {
  using act::Code;
  auto code = act::accept_code(json, {Code::UpdateRecord, Code::Start, Code::Stop, Code::ChangeSpeed});
  if (!code) return std::unexpected(std::move(code.error()));
  switch (*code) {
    case Code::UpdateRecord: return detail::read_case<Action, "UpdateRecord", act::UpdateRecordCommand>(json);
    case Code::Start: return detail::read_case<Action, "Start", act::pump::start::ActionCommand>(json);
    case Code::Stop: return detail::read_case<Action, "Stop", act::pump::stop::ActionCommand>(json);
    // ChangeSpeed is the fallback, so a code added to the list above needs its own case or it
    // would be read as a speed change.
    default: return detail::read_case<Action, "ChangeSpeed", act::pump::change_speed::ActionCommand>(json);
  }
}

}  // namespace kt_devices::pump::peristaltic::action
