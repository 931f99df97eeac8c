/*
 * Turns the error variants into display text; the outer Error visits whichever case it holds and
 * delegates to that case's to_string, while RecordableError passes on the JSON message.
 */
#include "kt_types/error.hpp"

namespace kt_types::error {

std::string RecordableError::to_string() const {
  if (const auto* json = get_if<kit::Case<"Json", kit::Error>>()) return json->value.message;
  return "Generic Recordable Error";
}

std::string SetupError::to_string() const {
  return is<kit::Case<"Activation">>() ? "Setup Activation Error" : "Generic Setup Error";
}

std::string Error::to_string() const {
  return std::visit([](const auto& c) -> std::string { return c.value.to_string(); }, as_variant());
}

}  // namespace kt_types::error
