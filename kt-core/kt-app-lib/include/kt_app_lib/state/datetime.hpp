// Calendar time: the date and time browsers send to set the clock and the time server
// answers with, and the bookkeeping behind the time-server synchronisation policy.
//
// All times are UTC. The wall clock is set only on the instrument's own computer
// (`deployment.rpi`); elsewhere setting it succeeds without doing anything. The
// operations that set the clock and keep the bookkeeping are AppState's
// (update_system_time, should_ping_time_server, record_time_sync_update/_try); the
// client of the time server is in time_server.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.hpp"
#include "kit/record.hpp"

namespace kt_app_lib::state::app::datetime {

// Read as an object (unknown keys skipped, "datetime" optional) or as an array of the
// seven values in field order. The numbers only have to fit their types here; whether
// they make a real moment is as_string()'s question.
struct Datetime {
  std::optional<std::string> datetime;  // informational: the same moment as text
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;

  static constexpr auto kit_record() {
    return kit::record("Datetime", kit::field("datetime", &Datetime::datetime), kit::field("year", &Datetime::year),
                       kit::field("month", &Datetime::month), kit::field("day", &Datetime::day),
                       kit::field("hour", &Datetime::hour), kit::field("minute", &Datetime::minute),
                       kit::field("second", &Datetime::second));
  }
  friend bool operator==(const Datetime&, const Datetime&) = default;

  // The JSON reader and writer ("datetime" written as null when absent). The text comes
  // from a client or the time server: it holds at most kit::kMaxInputValues values.
  static std::expected<Datetime, kit::Error> from_json(std::string_view text);
  std::string to_json() const;

  // The current UTC time, from the process clock (kit::time), to the second.
  static Datetime now();
  // "%Y-%m-%d %H:%M:%S" built from the six numbers, present only when they make a real
  // date of the proleptic Gregorian calendar (years -262144 to 262143) and a time of
  // day without a leap second. The year has at least four digits and a sign when it lies
  // outside 0 to 9999. The `datetime` text is not consulted.
  std::optional<std::string> as_string() const;
};

using MonotonicInstant = std::chrono::steady_clock::time_point;

// When the clock was last set from the time server, and when the last failed attempt to
// reach it ended; monotonic, so setting the wall clock moves neither. Empty at start.
struct TimeSyncState {
  std::optional<MonotonicInstant> last_update;
  std::optional<MonotonicInstant> last_try;
  friend bool operator==(const TimeSyncState&, const TimeSyncState&) = default;

  // Due when never synced since start, or when the last sync is older than `interval`
  // (strictly). Once due it stays due until a sync succeeds; a failed try does not hold
  // the next one back (the worker asks once a minute).
  bool sync_due(MonotonicInstant now, std::chrono::seconds interval) const;
  // "RwLock { data: TimeSyncState { last_update: Some(Instant { tv_sec: 5, tv_nsec: 0 }),
  // last_try: None }, poisoned: false, .. }": the form the worker's debug lines print.
  std::string debug_locked() const;
};

}  // namespace kt_app_lib::state::app::datetime
