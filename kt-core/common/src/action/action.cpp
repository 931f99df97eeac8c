/*
 * Turns the number under an action's "action" key into a Code and builds the errors for actions
 * that are refused. accept_code gets the raw number from read_code, then matches it against the
 * caller's list. Both failures carry the debug text of the whole action, so the error shows what
 * was received.
 */
#include "common/action/action.hpp"

#include <algorithm>

namespace common::action {

std::optional<Code> code_from(std::uint64_t n) noexcept {
  for (const auto& entry : kit::EnumTraits<Code>::entries)
    if (to_u64(entry.value) == n) return entry.value;
  return std::nullopt;
}

error::Error invalid_action(const kit::Value& action) { return error::Error::invalid_action(action.debug()); }

error::Error invalid_action(const kit::Value& action, const kit::Error& reason) {
  std::string text = action.debug();
  text += ", ";
  kit::debug_to(text, reason);
  return error::Error::invalid_action(std::move(text));
}

std::expected<std::uint64_t, error::Error> read_code(const kit::Value& action) {
  const kit::Value* code = action.is_object() ? action.find("action") : nullptr;
  // An action that is not an object, a missing key and a code of a kind other than UInt all end in
  // the same error.
  if (code == nullptr || code->kind() != kit::Value::Kind::UInt) return std::unexpected(invalid_action(action));
  return code->as_uint();
}

std::expected<Code, error::Error> accept_code(const kit::Value& action, std::initializer_list<Code> accepted) {
  auto n = read_code(action);
  if (!n) return std::unexpected(std::move(n.error()));
  const auto it = std::find_if(accepted.begin(), accepted.end(), [&](Code c) { return to_u64(c) == *n; });
  // A number that belongs to a Code outside the list is refused just like an unknown number.
  if (it == accepted.end()) return std::unexpected(invalid_action(action));
  return *it;
}

}  // namespace common::action

kit::Status kit::Codec<common::action::Unit>::read(const kit::Value& v, common::action::Unit&) {
  if (!v.is_null()) return std::unexpected(kit::invalid_type(v, "unit"));
  return {};
}
