/*
 * Keeps a table of used-up session ids that spending, revoking and checking share, with expired
 * rows pruned on each successful insert attempt.
 */
#include "kt_app_lib/db/revoked_session.hpp"

#include <string>

#include "sql.hpp"

namespace kt_app_lib::db::revoked_session {

std::expected<bool, DbErr> spend(Connection& conn, std::string_view id, std::int64_t expires_at, std::int64_t now) {
  // A second use keeps the first row; the insert alone decides who was first.
  auto added = sql::execute(conn, "INSERT INTO \"revoked_session\" (\"id\", \"expires_at\") VALUES (?, ?) "
                                  "ON CONFLICT DO NOTHING",
                            std::string(id), expires_at);
  if (!added) return std::unexpected(std::move(added.error()));
  auto pruned = sql::execute(conn, "DELETE FROM \"revoked_session\" WHERE \"expires_at\" <= ?", now);
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  // Uses the count taken from the insert, not from the pruning: 1 means this call added the id, 0
  // means a row for it was already there.
  return *added > 0;
}

std::expected<void, DbErr> revoke(Connection& conn, std::string_view id, std::int64_t expires_at, std::int64_t now) {
  auto spent = spend(conn, id, expires_at, now);
  if (!spent) return std::unexpected(std::move(spent.error()));
  // Whether the id was new is dropped, so revoking the same id twice succeeds both times.
  return {};
}

std::expected<bool, DbErr> is_revoked(Connection& conn, std::string_view id) {
  auto n = sql::query_scalar(conn, "SELECT count(*) FROM \"revoked_session\" WHERE \"id\" = ?", std::string(id));
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

}  // namespace kt_app_lib::db::revoked_session
