// The error of the data-access layer: connecting, running a statement, decoding a row,
// and the not-found and custom texts that the data layer puts into it.
#pragma once

#include <string>

#include "kit/enum.hpp"
#include "kit/serde.hpp"

namespace kt_entity {

// Display texts: "Connection Error: {}", "Execution Error: {}", "Query Error: {}",
// "Type Error: {}", "RecordNotFound Error: {}", "RecordNotUpdated", "Custom Error: {}".
// The debug text is the case name with its text: Custom("no user found").
struct DbErr : kit::Enum<kit::Case<"Conn", std::string>,            // opening the database
                         kit::Case<"Exec", std::string>,            // a statement that writes
                         kit::Case<"Query", std::string>,           // a statement that reads
                         kit::Case<"Type", std::string>,            // a row that cannot be decoded
                         kit::Case<"RecordNotFound", std::string>,  // a row the operation needs
                         kit::Case<"RecordNotUpdated">,             // an UPDATE that matched no row
                         kit::Case<"Custom", std::string>> {
  using Enum::Enum;
  std::string to_string() const;

  static DbErr conn(std::string m) { return kit::Case<"Conn", std::string>{std::move(m)}; }
  static DbErr exec(std::string m) { return kit::Case<"Exec", std::string>{std::move(m)}; }
  static DbErr query(std::string m) { return kit::Case<"Query", std::string>{std::move(m)}; }
  static DbErr type(std::string m) { return kit::Case<"Type", std::string>{std::move(m)}; }
  static DbErr not_found(std::string m) { return kit::Case<"RecordNotFound", std::string>{std::move(m)}; }
  static DbErr not_updated() { return kit::Case<"RecordNotUpdated">{}; }
  static DbErr custom(std::string m) { return kit::Case<"Custom", std::string>{std::move(m)}; }
  friend bool operator==(const DbErr& a, const DbErr& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace kt_entity
