// Deployment secrets: the initial passwords of the reserved accounts "admin" and "guest"
// and the registration code of a new application-settings row. None is built into the
// program; they come from the environment (a .env file works):
//
//   KT_ADMIN_PASSWORD, KT_GUEST_PASSWORD   the reserved accounts' passwords
//   KT_REGISTRATION_CODE                   the code a new settings row starts with
//
// A password that is unset or empty is generated (20 characters from the random-string
// alphabet) and written to `<local>/reserved_passwords` (mode 0600, one "name=password"
// line per account), so the operator can read it there. No secret is ever logged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kt_app_lib/error.hpp"

namespace kt_app_lib::db {

inline constexpr std::string_view kAdminPasswordEnv = "KT_ADMIN_PASSWORD";
inline constexpr std::string_view kGuestPasswordEnv = "KT_GUEST_PASSWORD";
inline constexpr std::string_view kRegistrationCodeEnv = "KT_REGISTRATION_CODE";
inline constexpr std::string_view kPasswordFileName = "reserved_passwords";
inline constexpr std::size_t kGeneratedPasswordLength = 20;

class Secrets {
 public:
  // `local_dir`: the application's local/ directory.
  explicit Secrets(std::filesystem::path local_dir) : file_(std::move(local_dir) / kPasswordFileName) {}

  // The password for "admin" or "guest": the environment's value, or a new random one
  // written to the password file first (StdIO error when it cannot be written, so a
  // password nobody can read is never set).
  std::expected<std::string, error::Error> reserved_password(std::string_view username) const;

  const std::filesystem::path& password_file() const { return file_; }

  // KT_REGISTRATION_CODE when set and not empty, else 8 random lower-case letters.
  static std::string default_registration_code();

 private:
  std::filesystem::path file_;
};

}  // namespace kt_app_lib::db
