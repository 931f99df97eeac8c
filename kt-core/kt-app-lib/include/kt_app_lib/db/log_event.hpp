// The audit log's events: what users did and what the system did by itself. An event
// becomes one `log_event` row: kind 0 (user) or 1 (system), the display text of its
// kind, its detail, the time the row was built and, for a user event, the account.
//
// Events are written directly (log(), awaited by the caller) or queued as one job per
// event (HandlerResponse::queue_log_events) and written by the job worker.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_entity/log_event.hpp"

namespace kt_app_lib::db {
class Connection;
}

namespace kt_app_lib::db::log_event {

enum class UserLogEventType : std::uint8_t {
  CreateAccount,
  ChangedPassword,
  PasswordUpdateRequested,
  PasswordUpdateGranted,
  PasswordUpdateRevoked,
  Login,
  FailedLoginAttempt,
  AllowedLoginAttemptsExceeded,
  Logout,
  ChangedRole,
  AccountLocked,
  ChangedSystemDatetime,
  ShutdownSystem,
  PermissionsModified,
  ModifiedPermissions,
  UploadedLibrary,
  DeletedLibraries,
  CreatedSetup,
  ModifiedSetup,
  DeleteSetup,
  UploadedSetup,
  CreatedRecipe,
  ModifiedRecipe,
  DeleteRecipe,
  UploadedRecipe,
  QueuedRecipe,
  StartedRecipe,
  ResumedRecipe,
  PausedRecipe,
  EstoppedRecipe,
  KilledRecipe,
  DownloadedRecipeLogs,
  DeletedRecipeLogs,
  PurgedSystemLogs,
  UpdatedApplication,  // serialised "UpdatedAppliation", as stored jobs and peers spell it
};

enum class SystemLogEventType : std::uint8_t { RecipeCompleted, RecipeFailed, TimeSyncedFromServer, DiskReserveReached };

// The display text, which the `event` column stores ("create account").
std::string_view text(UserLogEventType kind);
std::string_view text(SystemLogEventType kind);

}  // namespace kt_app_lib::db::log_event

template <>
struct kit::EnumTraits<kt_app_lib::db::log_event::UserLogEventType> {
  using E = kt_app_lib::db::log_event::UserLogEventType;
  static constexpr std::string_view name = "UserLogEventType";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 35> entries{{
      {E::CreateAccount, "CreateAccount"},
      {E::ChangedPassword, "ChangedPassword"},
      {E::PasswordUpdateRequested, "PasswordUpdateRequested"},
      {E::PasswordUpdateGranted, "PasswordUpdateGranted"},
      {E::PasswordUpdateRevoked, "PasswordUpdateRevoked"},
      {E::Login, "Login"},
      {E::FailedLoginAttempt, "FailedLoginAttempt"},
      {E::AllowedLoginAttemptsExceeded, "AllowedLoginAttemptsExceeded"},
      {E::Logout, "Logout"},
      {E::ChangedRole, "ChangedRole"},
      {E::AccountLocked, "AccountLocked"},
      {E::ChangedSystemDatetime, "ChangedSystemDatetime"},
      {E::ShutdownSystem, "ShutdownSystem"},
      {E::PermissionsModified, "PermissionsModified"},
      {E::ModifiedPermissions, "ModifiedPermissions"},
      {E::UploadedLibrary, "UploadedLibrary"},
      {E::DeletedLibraries, "DeletedLibraries"},
      {E::CreatedSetup, "CreatedSetup"},
      {E::ModifiedSetup, "ModifiedSetup"},
      {E::DeleteSetup, "DeleteSetup"},
      {E::UploadedSetup, "UploadedSetup"},
      {E::CreatedRecipe, "CreatedRecipe"},
      {E::ModifiedRecipe, "ModifiedRecipe"},
      {E::DeleteRecipe, "DeleteRecipe"},
      {E::UploadedRecipe, "UploadedRecipe"},
      {E::QueuedRecipe, "QueuedRecipe"},
      {E::StartedRecipe, "StartedRecipe"},
      {E::ResumedRecipe, "ResumedRecipe"},
      {E::PausedRecipe, "PausedRecipe"},
      {E::EstoppedRecipe, "EstoppedRecipe"},
      {E::KilledRecipe, "KilledRecipe"},
      {E::DownloadedRecipeLogs, "DownloadedRecipeLogs"},
      {E::DeletedRecipeLogs, "DeletedRecipeLogs"},
      {E::PurgedSystemLogs, "PurgedSystemLogs"},
      {E::UpdatedApplication, "UpdatedAppliation"},
  }};
};

template <>
struct kit::EnumTraits<kt_app_lib::db::log_event::SystemLogEventType> {
  using E = kt_app_lib::db::log_event::SystemLogEventType;
  static constexpr std::string_view name = "SystemLogEventType";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 4> entries{{
      {E::RecipeCompleted, "RecipeCompleted"},
      {E::RecipeFailed, "RecipeFailed"},
      {E::TimeSyncedFromServer, "TimeSyncedFromServer"},
      {E::DiskReserveReached, "DiskReserveReached"},
  }};
};

namespace kt_app_lib::db::log_event {

namespace user {
struct UserLogEvent {
  std::int32_t user_id = 0;
  UserLogEventType kind = UserLogEventType::CreateAccount;
  std::optional<std::string> detail;

  // The row to insert: kind 0, the kind's text, the detail, now (or `at`), the account.
  kt_entity::log_event::ActiveModel to_model() const;
  kt_entity::log_event::ActiveModel to_model(kt_entity::DateTime at) const;
  // Inserts the row at once; the stored row.
  std::expected<kt_entity::log_event::Model, error::Error> log(Connection& conn) const;

  friend bool operator==(const UserLogEvent&, const UserLogEvent&) = default;
  static constexpr auto kit_record() {
    return kit::record("UserLogEvent", kit::field("user_id", &UserLogEvent::user_id),
                       kit::field("kind", &UserLogEvent::kind), kit::field("detail", &UserLogEvent::detail));
  }
};
}  // namespace user

namespace system {
struct SystemLogEvent {
  SystemLogEventType kind = SystemLogEventType::RecipeCompleted;
  std::optional<std::string> detail;

  kt_entity::log_event::ActiveModel to_model() const;
  kt_entity::log_event::ActiveModel to_model(kt_entity::DateTime at) const;
  std::expected<kt_entity::log_event::Model, error::Error> log(Connection& conn) const;

  friend bool operator==(const SystemLogEvent&, const SystemLogEvent&) = default;
  static constexpr auto kit_record() {
    return kit::record("SystemLogEvent", kit::field("kind", &SystemLogEvent::kind),
                       kit::field("detail", &SystemLogEvent::detail));
  }
};
}  // namespace system

using user::UserLogEvent;
using system::SystemLogEvent;

// A user or a system event. JSON form {"User": {...}} or {"System": {...}}: the payload
// of the job that writes it.
class LogEvent {
 public:
  LogEvent(UserLogEvent e) : v_(std::move(e)) {}
  LogEvent(SystemLogEvent e) : v_(std::move(e)) {}

  std::expected<kt_entity::log_event::Model, error::Error> log(Connection& conn) const;
  // The same with the row stamped `at` (the time the event was queued).
  std::expected<kt_entity::log_event::Model, error::Error> log(Connection& conn, kt_entity::DateTime at) const;

  std::string to_json() const;
  static std::expected<LogEvent, kit::Error> from_json(std::string_view text);

  const UserLogEvent* as_user() const { return std::get_if<UserLogEvent>(&v_); }
  const SystemLogEvent* as_system() const { return std::get_if<SystemLogEvent>(&v_); }
  friend bool operator==(const LogEvent&, const LogEvent&) = default;

 private:
  std::variant<UserLogEvent, SystemLogEvent> v_;
};

}  // namespace kt_app_lib::db::log_event
