// Table `user`: one account. The full record has no JSON writer, so a password hash
// never reaches a reply; lists and account information use ModelSmall.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/record.hpp"
#include "kt_entity/active.hpp"
#include "kt_entity/types.hpp"

namespace kt_entity::user {

// Models an account in two shapes over the same table: Model with every field, and ModelSmall for
// output, which has no member for the password hash. Each shape lists its own fields, and those
// lists decide which columns row::select_list names and row::read requires. A new column meant for
// both shapes therefore goes into both structs and both field lists, and ModelSmall::from has to
// carry it across.
inline constexpr std::string_view kTable = "user";
inline constexpr std::uint8_t kRoleStandard = 1;
inline constexpr std::uint8_t kRoleAdmin = 2;

struct Model {
  std::int32_t id = 0;
  std::optional<DateTime> created_at;
  // NULL, false and true are three states. A stored 0 gives an optional that holds false, which
  // still counts as true when the optional itself is tested, so the contained value must be
  // checked.
  std::optional<bool> locked;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> password_hash;
  std::optional<DateTime> password_last_updated;
  std::optional<bool> password_update_requested;
  std::optional<bool> password_update_granted;
  std::optional<std::int32_t> failed_login_count;
  std::optional<DateTime> failed_login_lockout_start;
  // The codec accepts 0 to 255, so a stored 256 fails the row, while 3 reads normally and matches
  // neither role constant.
  std::optional<std::uint8_t> role;

  // An empty optional never equals a plain value, so an account with a NULL role is not an admin;
  // role 2 gives true and role 1 false.
  bool is_admin() const { return role == kRoleAdmin; }

  friend bool operator==(const Model&, const Model&) = default;
  static constexpr auto kit_record() {
    // The hash is part of this list, so select_list<Model> fetches it and anything that walks the
    // fields sees it.
    return kit::record("Model", kit::field("id", &Model::id), kit::field("created_at", &Model::created_at),
                       kit::field("locked", &Model::locked), kit::field("username", &Model::username),
                       kit::field("email", &Model::email), kit::field("password_hash", &Model::password_hash),
                       kit::field("password_last_updated", &Model::password_last_updated),
                       kit::field("password_update_requested", &Model::password_update_requested),
                       kit::field("password_update_granted", &Model::password_update_granted),
                       kit::field("failed_login_count", &Model::failed_login_count),
                       kit::field("failed_login_lockout_start", &Model::failed_login_lockout_start),
                       kit::field("role", &Model::role));
  }
};

using ActiveModel = kt_entity::ActiveModel<Model>;

// Every column but password_hash: the list of accounts never fetches the hash.
struct ModelSmall {
  std::int32_t id = 0;
  std::optional<DateTime> created_at;
  std::optional<bool> locked;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<DateTime> password_last_updated;
  std::optional<bool> password_update_requested;
  std::optional<bool> password_update_granted;
  std::optional<std::int32_t> failed_login_count;
  std::optional<DateTime> failed_login_lockout_start;
  std::optional<std::uint8_t> role;

  static ModelSmall from(const Model& m);

  friend bool operator==(const ModelSmall&, const ModelSmall&) = default;
  static constexpr auto kit_record() {
    // Adding password_hash to this list would make select_list<ModelSmall> fetch it.
    return kit::record("ModelSmall", kit::field("id", &ModelSmall::id),
                       kit::field("created_at", &ModelSmall::created_at), kit::field("locked", &ModelSmall::locked),
                       kit::field("username", &ModelSmall::username), kit::field("email", &ModelSmall::email),
                       kit::field("password_last_updated", &ModelSmall::password_last_updated),
                       kit::field("password_update_requested", &ModelSmall::password_update_requested),
                       kit::field("password_update_granted", &ModelSmall::password_update_granted),
                       kit::field("failed_login_count", &ModelSmall::failed_login_count),
                       kit::field("failed_login_lockout_start", &ModelSmall::failed_login_lockout_start),
                       kit::field("role", &ModelSmall::role));
  }
};

// The reserved accounts "admin" and "guest": exact, case-sensitive, untrimmed.
bool is_reserved_username(std::string_view name);

// The text must match the column name exactly, as it does in the field lists above.
inline constexpr Column kUsername{"username"};
inline constexpr Column kRole{"role"};

std::string to_json(const ModelSmall& m);

}  // namespace kt_entity::user
