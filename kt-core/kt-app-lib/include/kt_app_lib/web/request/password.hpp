// The rules a new password must meet, and the message the browser shows when it does not.
//
// Characters are Unicode scalar values; the ASCII control characters are not counted and
// belong to no class. Classes are ASCII only: digits, upper- and lower-case letters and
// the 32 punctuation characters. The rules are checked in order and the first that fails
// is the answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/enum.hpp"

namespace kt_app_lib::web::request::password {

inline constexpr std::size_t kMinLength = 8;
inline constexpr std::size_t kMaxLength = 32;

struct PasswordError : kit::Enum<kit::Case<"TooShort", std::size_t>,  //
                                 kit::Case<"TooLong", std::size_t>,   //
                                 kit::Case<"MissingDigit">,           //
                                 kit::Case<"MissingUppercase">,       //
                                 kit::Case<"MissingLowercase">,       //
                                 kit::Case<"MissingSymbol">,          //
                                 kit::Case<"ContainsWhitespace">,     //
                                 kit::Case<"Mismatch">,               //
                                 kit::Case<"SameAsPrevious">> {
  using Enum::Enum;
  static PasswordError same_as_previous() { return kit::Case<"SameAsPrevious">{}; }
  // The rule's sentence followed by the help block that lists every rule.
  std::string to_error_string() const;
};

// None when the password is acceptable and the confirmation equals it byte for byte.
std::optional<PasswordError> is_acceptable_password(std::string_view password, std::string_view confirmation);

}  // namespace kt_app_lib::web::request::password
