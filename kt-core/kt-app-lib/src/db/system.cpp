/*
 * Lists, exports, deletes and selects by age the system log events. The reading queries share one
 * joined SELECT, so every row carries the username where one is found. CSV export works in pages
 * ordered by id, and the full download is a single page without a limit. Selecting aged events
 * only returns them; deleting is a separate call that takes ids.
 */
#include "kt_app_lib/db/system.hpp"

#include <algorithm>

#include "kit/serde.hpp"
#include "kit/time_serde.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_app_lib/db/timestamp.hpp"
#include "kt_app_lib/db/transaction.hpp"
#include "kt_entity/log_event.hpp"
#include "lists.hpp"
#include "sql.hpp"

namespace kt_app_lib::db::system {
namespace {

// The left join keeps events whose user is missing or was never set; their username is then null.
const std::string kJoined =
    "SELECT \"log_event\".\"id\", \"log_event\".\"kind\", \"log_event\".\"event\", \"log_event\".\"detail\", "
    "\"log_event\".\"timestamp\", \"log_event\".\"user_id\", \"user_alias\".\"username\" AS \"username\" "
    "FROM \"log_event\" LEFT JOIN \"user\" AS \"user_alias\" ON \"user_alias\".\"id\" = \"log_event\".\"user_id\"";

// A field is quoted when it holds the separator, a quote or a line break; quotes inside
// are doubled.
void csv_field(std::string& out, std::string_view s) {
  // For example, a"b is written as "a""b", while plain text passes through unchanged.
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Text that users wrote (names, event texts, details). A spreadsheet reads a cell that
// begins with one of these as a formula, which can fetch links or run commands when the
// file is opened; the leading apostrophe makes it plain text there.
void csv_text_field(std::string& out, std::string_view s) {
  if (!s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos) {
    // The apostrophe goes in before quoting, so it ends up inside the quotes: =1,2 becomes
    // "'=1,2".
    csv_field(out, "'" + std::string(s));
    return;
  }
  csv_field(out, s);
}

}  // namespace

std::string to_json(const SystemLogEvent& e) { return kit::to_json(e); }

// The result counts rows actually removed, so unknown or repeated ids add nothing and an empty
// list deletes nothing.
std::expected<std::int64_t, DbErr> delete_log_events(Connection& conn, std::span<const std::int32_t> ids) {
  return sql::execute(conn, "DELETE FROM \"log_event\" WHERE \"id\" IN (SELECT value FROM json_each(?))",
                      sql::IdList{ids});
}

namespace {

void write_csv_rows(std::string& out, const std::vector<SystemLogEvent>& rows) {
  for (const auto& r : rows) {
    // A missing time leaves the field empty, but its comma is still written, so each row keeps
    // four columns.
    if (r.timestamp) csv_field(out, kit::time::format_rfc3339_auto(*r.timestamp, kit::time::Offset::Z));
    out += ',';
    csv_text_field(out, r.event.value_or(""));
    out += ',';
    csv_text_field(out, r.username.value_or(""));
    out += ',';
    csv_text_field(out, r.detail.value_or(""));
    out += '\n';
  }
}

}  // namespace

void write_system_log_events_to_csv(std::string& out, const std::vector<SystemLogEvent>& rows) {
  // With no rows not even the header is written, and the output stays as it was.
  if (rows.empty()) return;
  out += "timestamp,event,username,detail\n";
  write_csv_rows(out, rows);
}

std::expected<std::string, error::Error> download_system_logs_to_csv(Connection& conn,
                                                                     std::optional<std::span<const std::int32_t>> ids) {
  std::int32_t after = std::numeric_limits<std::int32_t>::min();
  std::string out;
  // Absent ids select from the whole log, whereas a present but empty list selects nothing and
  // gives an empty string.
  auto rows = system_logs_csv_page(conn, ids, &after, -1, true, out);  // LIMIT -1: every row
  if (!rows) return std::unexpected(std::move(rows.error()));
  return out;
}

// Pages by the last id seen rather than by offset, so rows deleted between calls do not shift
// later pages. With *after at 40 and a limit of 2, rows 41 and 45 are appended and *after becomes
// 45. Start with a value below the wanted ids and ask for the header on the first page only. A
// result of 0 means nothing is left, and then neither *after nor the output is touched.
std::expected<std::size_t, error::Error> system_logs_csv_page(Connection& conn,
                                                              std::optional<std::span<const std::int32_t>> ids,
                                                              std::int32_t* after, std::int64_t limit, bool header,
                                                              std::string& out) {
  const std::string order = " ORDER BY \"log_event\".\"id\" LIMIT ?";
  auto rows = ids ? sql::query_all<SystemLogEvent>(conn,
                                                   kJoined +
                                                       " WHERE \"log_event\".\"id\" IN (SELECT value FROM json_each(?))"
                                                       " AND \"log_event\".\"id\" > ?" + order,
                                                   sql::IdList{*ids}, *after, limit)
                  : sql::query_all<SystemLogEvent>(conn, kJoined + " WHERE \"log_event\".\"id\" > ?" + order,
                                                   *after, limit);
  if (!rows) return std::unexpected(error::Error(std::move(rows.error())));
  if (rows->empty()) return 0;
  if (header)
    write_system_log_events_to_csv(out, *rows);
  else
    write_csv_rows(out, *rows);
  *after = rows->back().id;
  return rows->size();
}

Params parse_system_log_event_query_params(const Query& q) {
  // Any other sort key, or no query at all, falls back to the timestamp column.
  const bool by_event = q && q->sort_key == "event";
  return lists::params(q, by_event ? kt_entity::log_event::kEvent : kt_entity::log_event::kTimestamp,
                       web::pagination::Order::Desc);
}

std::expected<Page<SystemLogEvent>, DbErr> get_system_logs(Connection& conn, const Params& p) {
  // One transaction around both queries makes the page and the total describe the same state of
  // the table.
  return transaction(conn, Begin::Deferred, [&]() -> std::expected<Page<SystemLogEvent>, DbErr> {
    auto rows = sql::query_all<SystemLogEvent>(conn, kJoined + lists::order_by(p, "log_event"),
                                               std::int64_t{p.per_page}, p.offset());
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto total = lists::count(conn, "SELECT count(*) FROM \"log_event\"");
    if (!total) return std::unexpected(std::move(total.error()));
    return Page<SystemLogEvent>{std::move(*rows), *total};
  });
}

std::expected<AgedLogs, DbErr> get_aged_system_logs(Connection& conn) {
  auto settings = app_settings::get_or_create_app_settings(conn);
  if (!settings) return std::unexpected(std::move(settings.error()));
  AgedLogs out;
  out.purge_days = settings->log_file_purge_days.value_or(kDefaultPurgeDays);
  // A negative number of days turns the selection off: the result carries the setting but no rows.
  if (out.purge_days < 0) return out;
  kt_entity::DateTime cutoff = timestamp();
  // At most 2^31 days of 86400 s: far inside 64 bits.
  cutoff.seconds -= static_cast<std::int64_t>(out.purge_days) * 86400;
  if (cutoff.seconds < kEarliestCutoffSeconds) return out;
  // Stored times are of one form whose text order is time order: the fraction, when
  // present, starts with '.', which sorts after the '+' of the offset.
  auto rows = sql::query_all<SystemLogEvent>(conn, kJoined + " WHERE \"log_event\".\"timestamp\" < ?",
                                             std::optional(cutoff));
  if (!rows) return std::unexpected(std::move(rows.error()));
  out.rows = std::move(*rows);
  return out;
}

}  // namespace kt_app_lib::db::system
