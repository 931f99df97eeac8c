/*
 * Reads and writes the account table and the rows that belong to it: audit events, permissions,
 * settings and pending password resets. The functions that touch the database return
 * std::expected, so an SQL error travels to the caller as a value. A change to an account loads
 * the row, turns it into an ActiveModel, sets fields and stores it; audit events are written or
 * queued only after that store has succeeded. Steps that must see one consistent state share a
 * transaction, Begin::Immediate for writers and Begin::Deferred for the paged reads. on_start
 * makes the reserved accounts and empties the recordable table.
 */
#include "kt_app_lib/db/user.hpp"

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kt_app_lib/db/log_event.hpp"
#include "kt_app_lib/db/timestamp.hpp"
#include "kt_app_lib/db/transaction.hpp"
#include "kt_entity/recordable.hpp"
#include "kt_util/password.hpp"
#include "lists.hpp"
#include "sql.hpp"
#include "../log_targets.hpp"

namespace kt_app_lib::db {
namespace {
}

// Neither step returns its failure: each is logged and start-up goes on. The second step runs even
// when the first one failed.
void on_start(Connection& conn, const Secrets& secrets) {
  if (auto made = user::maybe_create_reserved_users(conn, secrets)) {
    kit::log::info(kTarget, "Found or created reserved users");
  } else {
    // The database's own error when it is one, as the other start-up lines show it.
    const auto* orm = made.error().get_if<kit::Case<"Orm", kt_entity::DbErr>>();
    kit::log::error(kTarget, "Error creating reserved users: {}", orm ? kit::debug(orm->value) : made.error().debug());
  }
  // There is no WHERE clause, so all recorded values go, whichever user they belong to.
  auto deleted = sql::execute(conn, "DELETE FROM " + sql::quote(kt_entity::recordable::kTable));
  if (deleted) kit::log::info(kTarget, "Deleted {} recordables", *deleted);
  else kit::log::error(kTarget, "Error deleting recordables: {}", kit::debug(deleted.error()));
}

// The sort key is echoed as the query sent it, not as the column that p was resolved to. Without a
// query it is nullopt.
web::pagination::PaginationResponsePayload block(const Params& p, const Query& q, std::int32_t total) {
  return web::pagination::PaginationResponsePayload::from_params(p, q ? q->sort_key : std::nullopt, total, total);
}

}  // namespace kt_app_lib::db

namespace kt_app_lib::db::user {
namespace {

using LogRow = kt_entity::log_event::Model;
using Small = kt_entity::user::ModelSmall;
using M = kt_entity::user::Model;
// Table names cannot be bound as ? parameters, so they are quoted once here and spliced into the
// SQL text. Values are bound.
const std::string kUser = sql::quote(kt_entity::user::kTable);
// Holds at most one row per account: "id" is the account's id and "browser" is who asked. The
// upsert in ask_password_reset needs "id" to be unique.
const std::string kResetRequest = sql::quote("password_reset_request");
// The detail of the audit row of a reset request made void by a second browser.
constexpr std::string_view kResetContested =
    "password reset request contested: another browser asked for it while it waited; the request is void";

// Common starting point of the three generate functions: unlocked, no email, no failed logins, no
// reset pending. The id is left to them, and both time columns stay empty until insert_account
// fills them.
ActiveModel template_model(std::optional<std::string> username, std::optional<std::string> hash, std::uint8_t role) {
  ActiveModel am;
  am.set(&M::created_at, std::optional<kt_entity::DateTime>());
  am.set(&M::locked, std::optional<bool>(false));
  am.set(&M::username, std::move(username));
  am.set(&M::email, std::optional<std::string>());
  am.set(&M::password_hash, std::move(hash));
  am.set(&M::password_last_updated, std::optional<kt_entity::DateTime>());
  am.set(&M::password_update_requested, std::optional<bool>(false));
  am.set(&M::password_update_granted, std::optional<bool>(false));
  am.set(&M::failed_login_count, std::optional<std::int32_t>(0));
  am.set(&M::failed_login_lockout_start, std::optional<kt_entity::DateTime>());
  am.set(&M::role, std::optional<std::uint8_t>(role));
  return am;
}

// Audit events are handed over only after the change is stored. A queue that refuses
// them cannot undo the stored change, so that is logged, not reported as a failure.
void queue_after_write(handlers::HandlerResponse& events, const web::request::AppData& app) {
  if (auto queued = events.queue_log_events(web::request::queue_handle(app)); !queued)
    kit::log::error(kTarget, "Audit events of an account change not queued: {}", queued.error().debug());
}

}  // namespace

// The result has three states: an error when the query failed, an empty optional when no account
// has this id, else the row. Callers must test both found and *found before they use the row.
std::expected<std::optional<M>, DbErr> get_user_by_id_from_db(Connection& conn, std::int32_t id) {
  return sql::query_one<M>(conn, "SELECT * FROM " + kUser + " WHERE \"id\" = ? LIMIT 1", id);
}

// Same three states as the look-up by id. The name is bound as a value, so quotes in it are plain
// data, and it is copied to a std::string for the binding.
std::expected<std::optional<M>, DbErr> get_user_by_name_from_db(Connection& conn, std::string_view username) {
  return sql::query_one<M>(conn, "SELECT * FROM " + kUser + " WHERE \"username\" = ? LIMIT 1",
                           std::string(username));
}

// Not ready to store as it is: the username is an empty string and the password hash is NULL.
// create_new_user replaces both. No id is chosen here, unlike the fixed 1 and 2 of the reserved
// accounts.
ActiveModel generate_default_user_model() {
  auto am = template_model(std::string(), std::nullopt, kt_entity::user::kRoleStandard);
  am.take(&M::id);
  return am;
}

// The reserved administrator has the fixed id 1. The password comes in as plain text and only its
// hash enters the model.
ActiveModel generate_admin_user_model(std::string_view password) {
  auto am = template_model("admin", kt_util::password::make_password_hash(password), kt_entity::user::kRoleAdmin);
  am.set(&M::id, 1);
  return am;
}

// The guest has the fixed id 2 and the standard role, so its permissions row starts with the same
// values as that of an ordinary account.
ActiveModel generate_guest_user_model(std::string_view password) {
  auto am = template_model("guest", kt_util::password::make_password_hash(password), kt_entity::user::kRoleStandard);
  am.set(&M::id, 2);
  return am;
}

namespace {

// A stored account, and the failure of its audit row when that was not written.
struct Created {
  M row;
  // Set only when the account is stored but its audit row is not. create_user turns it into an
  // error, while maybe_create_reserved_users leaves it at the log line.
  std::optional<error::Error> audit;
};

// The account insert is one transaction; its audit row is written after it, on its own,
// so that a failing audit log (a full disk) cannot take the account back with it.
std::expected<Created, DbErr> insert_account(Connection& conn, ActiveModel account) {
  // One clock reading serves both columns, so a new account shows equal creation and password
  // times. These values replace the ones the model came with.
  const auto now = timestamp();
  account.set(&M::created_at, std::optional<kt_entity::DateTime>(now));
  account.set(&M::password_last_updated, std::optional<kt_entity::DateTime>(now));
  auto row = transaction(conn, Begin::Immediate,
                         [&]() -> std::expected<M, DbErr> { return sql::insert(conn, kt_entity::user::kTable, account); });
  if (!row) return std::unexpected(std::move(row.error()));
  Created created{std::move(*row), std::nullopt};
  // The event can only be built now, because it needs the id of the stored row.
  log_event::UserLogEvent event{created.row.id, log_event::UserLogEventType::CreateAccount, std::nullopt};
  if (auto logged = event.log(conn); !logged) {
    kit::log::error(kTarget, "Audit event of the new account {} not written: {}: {}", kit::debug(created.row.username),
                    kit::debug(event), logged.error().debug());
    // The error is moved away here, so the log line above has to come first.
    created.audit = std::move(logged.error());
  }
  return created;
}

}  // namespace

// The caller gets an error in two different situations. A plain insert error means no account was
// stored; one made from "log_event: " means the account exists and only its audit row is missing.
std::expected<M, DbErr> create_user(Connection& conn, ActiveModel account) {
  auto created = insert_account(conn, std::move(account));
  if (!created) return std::unexpected(std::move(created.error()));
  if (created->audit) return std::unexpected(DbErr::custom("log_event: " + created->audit->debug()));
  return std::move(created->row);
}

// The name is not looked up first, so what the insert says about a duplicate comes back as the
// DbErr. Hashing happens before insert_account opens its transaction.
std::expected<M, DbErr> create_new_user(Connection& conn, std::string_view username, std::string_view password) {
  auto am = generate_default_user_model();
  am.set(&M::username, std::optional<std::string>(std::string(username)));
  am.set(&M::password_hash, std::optional<std::string>(kt_util::password::make_password_hash(password)));
  return create_user(conn, std::move(am));
}

// Can be run at each start, since it only adds what is missing. The first error ends the loop: if
// the admin's password cannot be had, the guest is not tried either.
std::expected<void, error::Error> maybe_create_reserved_users(Connection& conn, const Secrets& secrets) {
  for (std::string_view name : {std::string_view("admin"), std::string_view("guest")}) {
    auto found = get_user_by_name_from_db(conn, name);
    if (!found) return std::unexpected(error::Error(std::move(found.error())));
    // An existing account is left as it is, its password included, and its secret is not even
    // asked for.
    if (*found) continue;
    auto password = secrets.reserved_password(name);
    if (!password) return std::unexpected(std::move(password.error()));
    auto am = name == "admin" ? generate_admin_user_model(*password) : generate_guest_user_model(*password);
    // An account whose audit row failed is stored (and the failure logged): the next
    // reserved account is still made.
    if (auto made = insert_account(conn, std::move(am)); !made)
      return std::unexpected(error::Error(std::move(made.error())));
  }
  return {};
}

// Applies a change of user details. The payload edits the model and hands back the audit events
// that describe the edit; if it refuses, the function returns before anything is written.
std::expected<M, error::Error> update_user(Connection& conn, const web::request::AppData& app, std::int32_t id,
                                           const web::users::SetUserInfoRequestPayload& payload) {
  auto found = get_user_by_id_from_db(conn, id);
  if (!found) return std::unexpected(error::Error(std::move(found.error())));
  if (!*found) return std::unexpected(error::Error(DbErr::not_found(fmt::format("user with id {} not found", id))));
  auto am = ActiveModel::from_model(std::move(**found));
  // am already holds the stored row here, so the payload works on the account's present values.
  auto events = payload.update_user_model(am);
  if (!events) return std::unexpected(std::move(events.error()));
  auto row = sql::update(conn, kt_entity::user::kTable, am);
  if (!row) return std::unexpected(error::Error(std::move(row.error())));
  // The events go out only once the row is stored. From here on nothing can turn the result into a
  // failure.
  queue_after_write(*events, app);
  return std::move(*row);
}

// Ties a reset request to the browser that made it. Say browser A asks: the result is Requested. A
// asks again: Waiting, or Granted once the grant flag is set. If B asks meanwhile, the result is
// Contested and the request is gone for both; the next ask, from either one, starts over with
// Requested.
std::expected<ResetAsk, error::Error> ask_password_reset(Connection& conn, const web::request::AppData& app,
                                                         std::int32_t id, std::string_view browser) {
  // One transaction with the write lock taken first: of two browsers asking at once, the
  // second sees the first one's request.
  auto asked = transaction(conn, Begin::Immediate, [&]() -> std::expected<ResetAsk, DbErr> {
    auto found = get_user_by_id_from_db(conn, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(DbErr::not_found(fmt::format("user with id {} not found", id)));
    // Counts the account's request from whichever browser, so the result is 0 or 1. The next query
    // counts it only if this browser made it; 1 and then 0 means that another browser asked.
    auto bound = sql::query_scalar(conn, "SELECT count(*) FROM " + kResetRequest + " WHERE \"id\" = ?", id);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto mine = sql::query_scalar(
        conn, "SELECT count(*) FROM " + kResetRequest + " WHERE \"id\" = ? AND \"browser\" = ?", id, std::string(browser));
    if (!mine) return std::unexpected(std::move(mine.error()));
    // A request counts as waiting only if the account's flag and the bound row agree. With the
    // flag set but no row, bound is 0, waiting is false and the ask is handled as a new request.
    const bool waiting = (*found)->password_update_requested.value_or(false) && *bound > 0;
    // The same browser asking again returns here with nothing written. Going on would clear the
    // grant it is waiting for.
    if (waiting && *mine > 0)
      return (*found)->password_update_granted.value_or(false) ? ResetAsk::Granted : ResetAsk::Waiting;
    // The row is moved out of found here, so its flags have to be read before this line.
    auto am = ActiveModel::from_model(std::move(**found));
    // A grant on the account belongs to no browser from here on: neither to the one
    // that made this request nor to the one whose request this voids.
    am.set(&M::password_update_granted, std::optional<bool>(false));
    // Contested: the flag and the row are cleared together, in the same transaction, so that
    // neither browser has a request left.
    if (waiting) {
      am.set(&M::password_update_requested, std::optional<bool>(false));
      auto unbound = sql::execute(conn, "DELETE FROM " + kResetRequest + " WHERE \"id\" = ?", id);
      if (!unbound) return std::unexpected(std::move(unbound.error()));
    } else {
      am.set(&M::password_update_requested, std::optional<bool>(true));
      // A row can still be there although no request is waiting, for instance when the flag was
      // cleared elsewhere. The upsert then hands that row to the new browser, where a plain insert
      // would fail on the duplicate id.
      auto binding = sql::execute(conn,
                                  "INSERT INTO " + kResetRequest + " (\"id\", \"browser\") VALUES (?, ?) "
                                  "ON CONFLICT (\"id\") DO UPDATE SET \"browser\" = excluded.\"browser\"",
                                  id, std::string(browser));
      if (!binding) return std::unexpected(std::move(binding.error()));
    }
    if (auto row = sql::update(conn, kt_entity::user::kTable, am); !row) return std::unexpected(std::move(row.error()));
    return waiting ? ResetAsk::Contested : ResetAsk::Requested;
  });
  if (!asked) return std::unexpected(error::Error(std::move(asked.error())));
  // Events are built after the transaction, and only for the two outcomes that changed something.
  // For Waiting and Granted the list stays empty, so repeated asking leaves no audit rows.
  handlers::HandlerResponse events;
  if (*asked == ResetAsk::Requested)
    events.push_user_log_event({id, log_event::UserLogEventType::PasswordUpdateRequested, std::nullopt});
  if (*asked == ResetAsk::Contested)
    events.push_user_log_event({id, log_event::UserLogEventType::PasswordUpdateRevoked,
                                std::string(kResetContested)});
  queue_after_write(events, app);
  return *asked;
}

// Sets a new password and ends a pending reset in the same step: the two flags and the bound
// browser row go together with the old hash. The old password is not checked here; that is up to
// the caller.
std::expected<M, error::Error> update_user_password(Connection& conn, const web::request::AppData& app,
                                                    std::string_view username, std::string_view password) {
  auto found = get_user_by_name_from_db(conn, username);
  if (!found) return std::unexpected(error::Error(std::move(found.error())));
  if (!*found)
    return std::unexpected(error::Error(DbErr::not_found(fmt::format("user with username '{}' not found", username))));
  auto am = ActiveModel::from_model(std::move(**found));
  // Password hashing is slow by design. It is done before the transaction below takes the write
  // lock, so other writers do not wait for it.
  am.set(&M::password_hash, std::optional<std::string>(kt_util::password::make_password_hash(password)));
  am.set(&M::password_last_updated, std::optional<kt_entity::DateTime>(timestamp()));
  am.set(&M::password_update_requested, std::optional<bool>(false));
  am.set(&M::password_update_granted, std::optional<bool>(false));
  // The request is done with: the browser that asked has no claim on a later grant.
  auto row = transaction(conn, Begin::Immediate, [&]() -> std::expected<M, DbErr> {
    auto updated = sql::update(conn, kt_entity::user::kTable, am);
    if (!updated) return updated;
    // An ordinary password change has no request row. Deleting nothing is no error, so the number
    // of rows is not looked at. If the delete itself fails, the error ends the transaction and the
    // caller gets no new row.
    auto unbound = sql::execute(conn, "DELETE FROM " + kResetRequest + " WHERE \"id\" = ?", updated->id);
    if (!unbound) return std::unexpected(std::move(unbound.error()));
    return updated;
  });
  if (!row) return std::unexpected(error::Error(std::move(row.error())));
  handlers::HandlerResponse events;
  events.push_user_log_event({row->id, log_event::UserLogEventType::ChangedPassword, std::nullopt});
  queue_after_write(events, app);
  return std::move(*row);
}

// Puts the admin account back on the password that the deployment secrets give. It goes through
// update_user_password, so it also ends a pending reset and leaves a ChangedPassword event.
std::expected<M, error::Error> reset_admin_password(Connection& conn, const web::request::AppData& app) {
  if (!app.secrets) return std::unexpected(error::Error::generic("No deployment secrets registered."));
  // Look the account up first, so a missing "admin" does not generate a password.
  auto found = get_user_by_name_from_db(conn, "admin");
  if (!found) return std::unexpected(error::Error(std::move(found.error())));
  if (!*found) return std::unexpected(error::Error(DbErr::not_found("user with username 'admin' not found")));
  auto password = app.secrets->reserved_password("admin");
  if (!password) return std::unexpected(std::move(password.error()));
  return update_user_password(conn, app, "admin", *password);
}

// Only "role" selects another column; a missing query, a missing key or an unknown key such as
// "email" sorts by username. The client's text is only compared, so it never becomes a column name
// in the SQL.
Params parse_user_query_params(const Query& q) {
  const bool by_role = q && q->sort_key == "role";
  return lists::params(q, by_role ? kt_entity::user::kRole : kt_entity::user::kUsername,
                           web::pagination::Order::Desc);
}

// Works like the user variant, with "event" and "detail" as the accepted keys and the timestamp
// for everything else. Here Asc is handed on, where the user list hands on Desc.
Params parse_log_event_query_params(const Query& q) {
  kt_entity::Column column = kt_entity::log_event::kTimestamp;
  if (q && q->sort_key == "event") column = kt_entity::log_event::kEvent;
  else if (q && q->sort_key == "detail") column = kt_entity::log_event::kDetail;
  return lists::params(q, column, web::pagination::Order::Asc);
}

// The page and the total are read in one transaction, so both describe the same state even if an
// account is added between the two queries.
std::expected<Page<Small>, DbErr> get_users(Connection& conn, const Params& p) {
  return transaction(conn, Begin::Deferred, [&]() -> std::expected<Page<Small>, DbErr> {
    // Only the columns of ModelSmall are selected, not the full account. The two bound values
    // belong to placeholders that lists::order_by adds, page size first and then offset; changing
    // that clause means changing this order.
    auto rows = sql::query_all<Small>(
        conn, "SELECT " + kt_entity::row::select_list<Small>() + " FROM " + kUser + lists::order_by(p),
        std::int64_t{p.per_page}, p.offset());
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Counts the whole table, not the page: with 45 accounts and 20 per page, rows holds at most
    // 20 entries while the total is 45.
    auto total = lists::count(conn,
                       "SELECT count(*) AS _count FROM (SELECT user.id AS user_id \n"
                       "            FROM user) AS anon_1");
    if (!total) return std::unexpected(std::move(total.error()));
    return Page<Small>{std::move(*rows), *total};
  });
}

// One user's audit events, with rows and total from the same transaction. An id without events, or
// without an account, gives an empty page with total 0, not an error.
std::expected<Page<LogRow>, DbErr> get_user_log_events_from_db(Connection& conn, std::int32_t user_id, const Params& p) {
  return transaction(conn, Begin::Deferred, [&]() -> std::expected<Page<LogRow>, DbErr> {
    // user_id is bound first because its placeholder stands before those that lists::order_by
    // adds.
    auto rows = sql::query_all<LogRow>(conn, "SELECT * FROM \"log_event\" WHERE \"user_id\" = ?" + lists::order_by(p),
                                      user_id, std::int64_t{p.per_page}, p.offset());
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto total = lists::count(conn,
                       "SELECT count(*) AS _count FROM (SELECT log_event.id AS log_event \n"
                       "            FROM log_event \n"
                       "            WHERE ? = log_event.user_id) AS anon_1",
                       user_id);
    if (!total) return std::unexpected(std::move(total.error()));
    return Page<LogRow>{std::move(*rows), *total};
  });
}

}  // namespace kt_app_lib::db::user

namespace kt_app_lib::db::user::permissions {

using Perm = kt_entity::user_permissions::Model;

// The write lock is taken before the look-up. Otherwise two callers could both find no row and
// both insert one.
std::expected<Perm, DbErr> get_or_create_user_permissions(Connection& conn, std::int32_t user_id) {
  return transaction(conn, Begin::Immediate, [&]() -> std::expected<Perm, DbErr> {
    // Should a user have several rows, the one with the lowest id counts, so repeated calls give
    // the same row.
    auto row = sql::query_one<Perm>(
        conn, "SELECT * FROM \"user_permissions\" WHERE \"user_id\" = ? ORDER BY \"id\" LIMIT 1", user_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) return std::move(**row);
    // The account is needed only for a new row: its role decides the defaults. It also stops a row
    // from being made for an id that has no account.
    auto account = get_user_by_id_from_db(conn, user_id);
    if (!account) return std::unexpected(std::move(account.error()));
    if (!*account) return std::unexpected(DbErr::custom("no user found"));
    // One value fills all six permissions: an administrator starts with each granted, another user
    // with none. An existing row is returned above as it is, so a later change of role does not
    // alter it here.
    const std::optional<bool> admin = (*account)->is_admin();
    kt_entity::user_permissions::ActiveModel am;
    am.set(&Perm::can_update_application, admin);
    am.set(&Perm::can_modify_hub_datetime, admin);
    am.set(&Perm::can_delete_recipe_logs, admin);
    am.set(&Perm::can_download_recipe_logs, admin);
    am.set(&Perm::can_modify_recipes, admin);
    am.set(&Perm::can_modify_libraries, admin);
    am.set(&Perm::user_id, std::optional<std::int32_t>((*account)->id));
    return sql::insert(conn, kt_entity::user_permissions::kTable, am);
  });
}

// A partial update: the row is made with its defaults if it is missing, then only the permissions
// named in the payload change.
std::expected<Perm, DbErr> update_user_permissions(Connection& conn, std::int32_t user_id,
                                                   const web::users::user_permissions::Permissions& payload) {
  auto row = get_or_create_user_permissions(conn, user_id);
  if (!row) return row;
  auto am = kt_entity::user_permissions::ActiveModel::from_model(std::move(*row));
  // Copies one permission when the payload has it. A payload with just can_modify_recipes = false
  // changes that column and leaves the other five. A new permission needs a line here and one in
  // get_or_create_user_permissions.
  auto apply = [&](std::optional<bool> web::users::user_permissions::Permissions::*from, std::optional<bool> Perm::*to) {
    if (payload.*from) am.set(to, payload.*from);
  };
  using P = web::users::user_permissions::Permissions;
  apply(&P::can_update_application, &Perm::can_update_application);
  apply(&P::can_modify_hub_datetime, &Perm::can_modify_hub_datetime);
  apply(&P::can_delete_recipe_logs, &Perm::can_delete_recipe_logs);
  apply(&P::can_download_recipe_logs, &Perm::can_download_recipe_logs);
  apply(&P::can_modify_recipes, &Perm::can_modify_recipes);
  apply(&P::can_modify_libraries, &Perm::can_modify_libraries);
  return sql::update(conn, kt_entity::user_permissions::kTable, am);
}

}  // namespace kt_app_lib::db::user::permissions

namespace kt_app_lib::db::user::settings {

using Settings = kt_entity::user_settings::Model;

// Same lock-then-look pattern as for permissions, so two callers do not insert twice. The account
// is not loaded, because no default depends on it; only user_id is set in the new row.
std::expected<Settings, DbErr> get_or_create_user_settings(Connection& conn, std::int32_t user_id) {
  return transaction(conn, Begin::Immediate, [&]() -> std::expected<Settings, DbErr> {
    auto row = sql::query_one<Settings>(
        conn, "SELECT * FROM \"user_settings\" WHERE \"user_id\" = ? ORDER BY \"id\" LIMIT 1", user_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) return std::move(**row);
    kt_entity::user_settings::ActiveModel am;
    am.set(&Settings::user_id, std::optional<std::int32_t>(user_id));
    return sql::insert(conn, kt_entity::user_settings::kTable, am);
  });
}

std::expected<Settings, DbErr> update_user_settings(Connection& conn, std::int32_t user_id) {
  return get_or_create_user_settings(conn, user_id);
}

}  // namespace kt_app_lib::db::user::settings
