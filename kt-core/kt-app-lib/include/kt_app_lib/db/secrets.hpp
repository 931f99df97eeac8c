// Deployment secrets: the initial passwords of the reserved accounts "admin" and "guest"
// and the registration code of a new application-settings row. None is built into the
// program; they come from the environment (a .env file works):
//
//   KT_ADMIN_PASSWORD, KT_GUEST_PASSWORD   the reserved accounts' passwords
//   KT_REGISTRATION_CODE                   the code a new settings row starts with
//
// A password that is unset or empty is generated (20 characters from the random-string
// alphabet) and written to `<local>/reserved_passwords` (mode 0600, one "name=password"
// line per account), so the operator can read it there.
//
// The session cookie key, when `deployment.secret_key` does not give one, is generated
// once into `<local>/session_key` (mode 0600, 128 hexadecimal digits) and read from
// there at every later start, so a restart keeps everyone logged in. No secret is ever
// logged.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kt_app_lib/error.hpp"

namespace kt_app_lib::db {

inline constexpr std::string_view kAdminPasswordEnv = "KT_ADMIN_PASSWORD";
inline constexpr std::string_view kGuestPasswordEnv = "KT_GUEST_PASSWORD";
inline constexpr std::string_view kRegistrationCodeEnv = "KT_REGISTRATION_CODE";
inline constexpr std::string_view kPasswordFileName = "reserved_passwords";
inline constexpr std::string_view kSessionKeyFileName = "session_key";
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

  using SessionKey = std::array<std::uint8_t, 64>;
  // The key kept in the session key file, or, when there is none or it does not hold a
  // key, one from `generate` written there first. StdIO error when the file cannot be
  // read or written (the caller then has no key that survives a restart).
  std::expected<SessionKey, error::Error> session_key(const std::function<SessionKey()>& generate) const;
  std::filesystem::path session_key_file() const { return file_.parent_path() / kSessionKeyFileName; }

  // KT_REGISTRATION_CODE when set and not empty, else 8 random lower-case letters.
  static std::string default_registration_code();

 private:
  std::filesystem::path file_;
};

}  // namespace kt_app_lib::db
