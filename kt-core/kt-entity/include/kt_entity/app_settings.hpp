// Table `app_settings`: the one row (id 1) of run-time application settings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.hpp"
#include "kit/record.hpp"
#include "kt_entity/active.hpp"

namespace kt_entity::app_settings {

inline constexpr std::string_view kTable = "app_settings";
inline constexpr std::int32_t kRowId = 1;

struct Model {
  std::int32_t id = 0;
  std::optional<std::string> registration_code;
  std::optional<bool> cycle_registration_code;
  std::optional<std::int32_t> password_expiration_days;
  std::optional<std::int32_t> allowed_failed_login_attempts;
  std::optional<std::int32_t> failed_login_lockout_min;
  std::optional<std::int32_t> log_file_purge_days;
  std::optional<std::string> time_sync_address;

  // The row stored when none exists: id 1, the given registration code, no cycling,
  // yearly password expiry, a 5-minute lockout after 5 failed logins, log events aged
  // after 30 days, no time server.
  static Model new_cfr21(std::string registration_code);

  friend bool operator==(const Model&, const Model&) = default;
  static constexpr auto kit_record() {
    // Read from a settings form, the key `id` is unknown: the row's key is always 1.
    return kit::record("Model", kit::field("id", &Model::id, kit::kNoRead),
                       kit::field("registration_code", &Model::registration_code),
                       kit::field("cycle_registration_code", &Model::cycle_registration_code),
                       kit::field("password_expiration_days", &Model::password_expiration_days),
                       kit::field("allowed_failed_login_attempts", &Model::allowed_failed_login_attempts),
                       kit::field("failed_login_lockout_min", &Model::failed_login_lockout_min),
                       kit::field("log_file_purge_days", &Model::log_file_purge_days),
                       kit::field("time_sync_address", &Model::time_sync_address));
  }
};

using ActiveModel = kt_entity::ActiveModel<Model>;

// The record as the settings form carries it (no id: it comes out 0).
std::expected<Model, kit::Error> from_json(std::string_view text);

}  // namespace kt_entity::app_settings
