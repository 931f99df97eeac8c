/*
 * Builds the display text of a database error by visiting its variant and choosing a prefix at
 * compile time from the name of the case.
 */
#include "kt_entity/db_err.hpp"

namespace kt_entity {

std::string DbErr::to_string() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        // Tested first because a case without a payload has no value for the branches below to
        // read.
        if constexpr (!C::has_payload) {
          return std::string(C::name);
        } else if constexpr (C::name == "Conn") {
          return "Connection Error: " + c.value;
        } else if constexpr (C::name == "Exec") {
          return "Execution Error: " + c.value;
        } else if constexpr (C::name == "Query") {
          return "Query Error: " + c.value;
        } else if constexpr (C::name == "Type") {
          return "Type Error: " + c.value;
        } else if constexpr (C::name == "RecordNotFound") {
          return "RecordNotFound Error: " + c.value;
        } else {
          // Catches every remaining case with a payload, so a newly added one prints as a custom
          // error until it gets its own branch.
          return "Custom Error: " + c.value;
        }
      },
      as_variant());
}

}  // namespace kt_entity
