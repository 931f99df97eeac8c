/*
 * Builds the rows of the event log, stores them, and turns events to and from JSON. A user or
 * system event looks up its fixed text by its enum value, becomes a row through one shared builder
 * and reaches the table through one shared insert. LogEvent holds either kind in a variant and
 * passes each call on to the one it holds. The time of a row is read from the clock during the
 * call unless the caller passes one.
 */
#include "kt_app_lib/db/log_event.hpp"

#include "kit/serde.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/timestamp.hpp"
#include "kt_util/time.hpp"
#include "sql.hpp"

namespace kt_app_lib::db {

// The saved models in models.cpp stamp their new rows through this function too, so both share one
// clock.
kt_entity::DateTime timestamp() { return kt_util::time::now(); }

}  // namespace kt_app_lib::db

namespace kt_app_lib::db::log_event {

namespace {
// Indexed by the numeric value of UserLogEventType, so the order must match the enum: a text put
// in the middle moves the ones after it onto other events. Value 5 gives "login" and value 8 gives
// "logout".
constexpr std::string_view kUserTexts[] = {
    "create account",
    "changed password",
    "password update requested",
    "password update granted",
    "password update revoked",
    "login",
    "failed login attempt",
    "allowed login attempts exceeded",
    "logout",
    "changed role",
    "account locked",
    "changed system datetime",
    "shutdown system",
    "permissions modified",
    "modified permissions",
    "uploaded library",
    "deleted libraries",
    "created setup",
    "modified setup",
    "delete setup",
    "uploaded setup",
    "created recipe",
    "modified recipe",
    "delete recipe",
    "uploaded recipe",
    "queued recipe",
    "started recipe",
    "resumed recipe",
    "paused recipe",
    "estopped recipe",
    "killed recipe",
    "downloaded recipe logs",
    "deleted recipe logs",
    "purged system logs",
    "updated application",
};
// Stops the build when a text is added or dropped without changing the number; a swapped order
// still compiles.
static_assert(std::size(kUserTexts) == 35);
constexpr std::string_view kSystemTexts[] = {"recipe completed", "recipe failed", "system datetime synced from server",
                                             "disk reserve reached"};

using Row = kt_entity::log_event::Model;

// Both kinds fill the same five columns here; they differ in `kind`, the event text and whether a
// user id is given.
kt_entity::log_event::ActiveModel make_row(std::uint8_t kind, std::string_view event,
                                           const std::optional<std::string>& detail,
                                           std::optional<std::int32_t> user_id, kt_entity::DateTime at) {
  kt_entity::log_event::ActiveModel am;
  am.set(&Row::kind, std::optional<std::uint8_t>(kind));
  am.set(&Row::event, std::optional<std::string>(std::string(event)));
  am.set(&Row::detail, detail);
  am.set(&Row::timestamp, std::optional<kt_entity::DateTime>(at));
  am.set(&Row::user_id, user_id);
  return am;
}

std::expected<Row, error::Error> insert(Connection& conn, const kt_entity::log_event::ActiveModel& am) {
  auto row = sql::insert(conn, kt_entity::log_event::kTable, am);
  if (!row) return std::unexpected(error::Error(std::move(row.error())));
  return std::move(*row);
}
}  // namespace

// The value is used as the index without a range check, so `kind` must be a declared enumerator.
std::string_view text(UserLogEventType kind) { return kUserTexts[static_cast<std::size_t>(kind)]; }
std::string_view text(SystemLogEventType kind) { return kSystemTexts[static_cast<std::size_t>(kind)]; }

namespace user {
kt_entity::log_event::ActiveModel UserLogEvent::to_model() const { return to_model(timestamp()); }
kt_entity::log_event::ActiveModel UserLogEvent::to_model(kt_entity::DateTime at) const {
  return make_row(kt_entity::log_event::kKindUser, text(kind), detail, user_id, at);
}
std::expected<Row, error::Error> UserLogEvent::log(Connection& conn) const { return insert(conn, to_model()); }
}  // namespace user

namespace system {
kt_entity::log_event::ActiveModel SystemLogEvent::to_model() const { return to_model(timestamp()); }
kt_entity::log_event::ActiveModel SystemLogEvent::to_model(kt_entity::DateTime at) const {
  // A system event belongs to no user, so its user id stays empty.
  return make_row(kt_entity::log_event::kKindSystem, text(kind), detail, std::nullopt, at);
}
std::expected<Row, error::Error> SystemLogEvent::log(Connection& conn) const { return insert(conn, to_model()); }
}  // namespace system

std::expected<Row, error::Error> LogEvent::log(Connection& conn) const {
  return std::visit([&](const auto& e) { return e.log(conn); }, v_);
}

// Goes through to_model(at) and insert() because an event's own log() would stamp the current time
// instead.
std::expected<Row, error::Error> LogEvent::log(Connection& conn, kt_entity::DateTime at) const {
  return std::visit([&](const auto& e) { return insert(conn, e.to_model(at)); }, v_);
}

std::string LogEvent::to_json() const {
  kit::Object o;
  if (const auto* u = as_user()) o.emplace_back("User", kit::to_value(*u));
  else o.emplace_back("System", kit::to_value(*as_system()));
  return kit::Value(std::move(o)).dump_ordered();
}

std::expected<LogEvent, kit::Error> LogEvent::from_json(std::string_view text) {
  auto v = kit::parse_json(text);
  if (!v) return std::unexpected(std::move(v.error()));
  // Exactly one key is accepted, so {} and an object with two keys both fail here, before element
  // 0 is read.
  if (!v->is_object() || v->as_object().size() != 1)
    return std::unexpected(kit::invalid_type(*v, "enum LogEvent"));
  const auto& [name, body] = v->as_object()[0];
  if (name == "User") {
    auto e = kit::from_value<UserLogEvent>(body);
    if (!e) return std::unexpected(std::move(e.error()));
    return LogEvent(std::move(*e));
  }
  if (name == "System") {
    auto e = kit::from_value<SystemLogEvent>(body);
    if (!e) return std::unexpected(std::move(e.error()));
    return LogEvent(std::move(*e));
  }
  // Key names are compared exactly: "user" in lower case ends here, with an error that carries the
  // two accepted names.
  const std::string_view names[] = {"User", "System"};
  return std::unexpected(kit::unknown_variant(name, names, 2));
}

}  // namespace kt_app_lib::db::log_event
