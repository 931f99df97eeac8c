// The lab model's domain error: what containers, connections, recordables and setups
// raise, with the texts that reach a browser.
#pragma once

#include <string>

#include "common/error.hpp"
#include "kit/enum.hpp"
#include "kit/error.hpp"
#include "kit/serde.hpp"
#include "kt_types/connection.hpp"
#include "kt_types/container.hpp"

namespace kt_types::error {

// Json: the JSON error's own text; Generic: "Generic Recordable Error" (its text is
// kept for logs, not shown).
struct RecordableError : kit::Enum<kit::Case<"Json", kit::Error>, kit::Case<"Generic", std::string>> {
  using Enum::Enum;
  std::string to_string() const;
  static RecordableError generic(std::string text) { return kit::Case<"Generic", std::string>{std::move(text)}; }
};

// "Setup Activation Error"; Generic: "Generic Setup Error" (its text is not shown).
struct SetupError : kit::Enum<kit::Case<"Activation">, kit::Case<"Generic", std::string>> {
  using Enum::Enum;
  std::string to_string() const;
  static SetupError activation() { return kit::Case<"Activation">{}; }
  static SetupError generic(std::string text) { return kit::Case<"Generic", std::string>{std::move(text)}; }
};

// Each case displays its inner error's text.
struct Error : kit::Enum<kit::Case<"Connection", connection::error::Error>,
                         kit::Case<"Container", container::error::Error>,
                         kit::Case<"Common", common::error::Error>,
                         kit::Case<"Mode", common::mode::error::Error>,
                         kit::Case<"Recordable", RecordableError>,
                         kit::Case<"Setup", SetupError>,
                         kit::Case<"User", common::user::error::Error>> {
  using Enum::Enum;
  std::string to_string() const;
};

}  // namespace kt_types::error
