/*
 * Reads a JSON action for the pressure transducer into a typed variant, checking the code first
 * and then the payload that belongs to it.
 */
#include "kt_devices/pressure/action.hpp"

#include "../read_action.hpp"

namespace kt_devices::pressure::transducer::action {

std::expected<Action, act::error::Error> Action::try_from(const kit::Value& json) {
  using act::Code;
  auto code = act::accept_code(json, {Code::SetSimParams, Code::UpdateRecord, Code::Tare});
  if (!code) return std::unexpected(std::move(code.error()));
  switch (*code) {
    case Code::SetSimParams: return detail::read_case<Action, "SetSimParams", act::SetSimParamCommands>(json);
    case Code::UpdateRecord: return detail::read_case<Action, "UpdateRecord", act::UpdateRecordCommand>(json);
    // Only three codes pass accept_code, so this is Tare. A code added to that list needs its own
    // case, or it would be read as a tare.
    default: return detail::read_case<Action, "Tare", act::pressure::transducer::tare::ActionCommand>(json);
  }
}

}  // namespace kt_devices::pressure::transducer::action
