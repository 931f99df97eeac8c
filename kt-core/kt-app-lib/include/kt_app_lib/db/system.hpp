// The whole audit log with user names: the system-log list, its aged rows, deletion by
// id and the CSV export. Runs synchronously on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/record.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/page.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_entity/types.hpp"

namespace kt_app_lib::db::system {

// A log_event row joined with its account's name (none for system events and for
// accounts that no longer exist).
struct SystemLogEvent {
  std::int32_t id = 0;
  std::optional<std::uint8_t> kind;
  std::optional<std::string> event;
  std::optional<std::string> detail;
  std::optional<kt_entity::DateTime> timestamp;
  std::optional<std::int32_t> user_id;
  std::optional<std::string> username;

  friend bool operator==(const SystemLogEvent&, const SystemLogEvent&) = default;
  static constexpr auto kit_record() {
    return kit::record("SystemLogEvent", kit::field("id", &SystemLogEvent::id),
                       kit::field("kind", &SystemLogEvent::kind), kit::field("event", &SystemLogEvent::event),
                       kit::field("detail", &SystemLogEvent::detail),
                       kit::field("timestamp", &SystemLogEvent::timestamp),
                       kit::field("user_id", &SystemLogEvent::user_id),
                       kit::field("username", &SystemLogEvent::username));
  }
};

std::string to_json(const SystemLogEvent& e);

// Days after which events count as aged when the settings row has none.
inline constexpr std::int32_t kDefaultPurgeDays = 30;
// The earliest cut-off: 0000-01-01T00:00:00Z, the first moment whose stored text
// sorts with the others. A purge age reaching further back than this, or a negative
// one, gives no cut-off at all: nothing is aged.
inline constexpr std::int64_t kEarliestCutoffSeconds = -62167219200;

std::expected<std::int64_t, DbErr> delete_log_events(Connection& conn, std::span<const std::int32_t> ids);

// The rows as CSV: a header "timestamp,event,username,detail" before the first row (no
// header without rows), fields quoted only when needed, "\n" line ends. An event, user
// name or detail that begins with "=", "+", "-", "@", a tab or a carriage return gets a
// leading apostrophe, so that a spreadsheet shows it as text instead of running it.
void write_system_log_events_to_csv(std::string& out, const std::vector<SystemLogEvent>& rows);
// All rows, or those whose id is in `ids`.
std::expected<std::string, error::Error> download_system_logs_to_csv(
    Connection& conn, std::optional<std::span<const std::int32_t>> ids);
// The same CSV a page at a time, by id: the CSV of at most `limit` rows with an id above
// `*after` (all rows, or those whose id is in `ids`), with the header when `header` and
// there are rows, appended to `out`; `*after` moves to the last id written. The number of
// rows written: fewer than `limit` at the end.
std::expected<std::size_t, error::Error> system_logs_csv_page(Connection& conn,
                                                              std::optional<std::span<const std::int32_t>> ids,
                                                              std::int32_t* after, std::int64_t limit, bool header,
                                                              std::string& out);

// Sort "event", else timestamp.
Params parse_system_log_event_query_params(const Query& q);
std::expected<Page<SystemLogEvent>, DbErr> get_system_logs(Connection& conn, const Params& p);

struct AgedLogs {
  std::vector<SystemLogEvent> rows;
  std::int32_t purge_days = kDefaultPurgeDays;  // the age used, as stored
};
// Every row older than the settings' purge age (creating the settings row if missing);
// none when the age gives no cut-off (see kEarliestCutoffSeconds).
std::expected<AgedLogs, DbErr> get_aged_system_logs(Connection& conn);

}  // namespace kt_app_lib::db::system
