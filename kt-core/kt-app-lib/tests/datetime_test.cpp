/*
 * Covers date and time from reading JSON to setting the system clock: the Datetime value and its
 * text form, the policy that decides when the time server is due, the command that sets the clock
 * on the Pi, and the client that asks the server. Commands go to a fake runner, so the machine's
 * clock is not touched, and the client talks to small servers on the loopback address. The policy
 * takes its instants as arguments, so hours pass in it without waiting. Reading and validating are
 * separate steps: JSON may hold an impossible date, which is refused when it is turned into text.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/time.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_app_lib/state/time_server.hpp"
#include "kt_util/fake_command_runner.hpp"
#include "fake_time_server.hpp"

namespace kt_app_lib::state::app::datetime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Leaves the text field empty and checks no ranges, so the tables below can build impossible dates
// with it.
Datetime at(std::int32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h = 0, std::uint32_t mi = 0,
            std::uint32_t s = 0) {
  return Datetime{std::nullopt, y, mo, d, h, mi, s};
}

// The reader checks types and widths, not the calendar: month 13, day 40 and hour 99 are read as
// they stand. The year is signed and 32 bits wide, so 4294967296 is refused; the other numbers are
// unsigned, so month -3 is refused. In the array form the text comes first, then the numbers from
// year to second.
TEST(Datetime, ReadsObjectsAndArraysAndRefusesTheRest) {
  struct Case {
    const char* json;
    std::optional<Datetime> want;
    const char* error;  // a text the reader's error must contain
  };
  const Datetime march{"2024-03-05 14:07:09", 2024, 3, 5, 14, 7, 9};
  const Case cases[] = {
      {R"({"datetime":"2024-03-05 14:07:09","year":2024,"month":3,"day":5,"hour":14,"minute":7,"second":9})", march, ""},
      {R"( {"year":2024,"month":3,"day":5,"hour":14,"minute":7,"second":9,"zone":"x"} )", at(2024, 3, 5, 14, 7, 9), ""},
      {R"({"datetime":null,"year":1,"month":13,"day":40,"hour":99,"minute":0,"second":0})", at(1, 13, 40, 99), ""},
      {R"(["2024-03-05 14:07:09",2024,3,5,14,7,9])", march, ""},
      {R"({"year":2024,"month":3,"day":5,"hour":14,"minute":7})", std::nullopt, "missing field `second`"},
      {R"({"year":2024,"year":2024,"month":3,"day":5,"hour":14,"minute":7,"second":9})", std::nullopt,
       "duplicate field `year`"},
      {R"({"year":2024,"month":-3,"day":5,"hour":14,"minute":7,"second":9})", std::nullopt, "expected u32"},
      {R"({"year":2024,"month":3.5,"day":5,"hour":14,"minute":7,"second":9})", std::nullopt, "invalid type"},
      {R"({"year":4294967296,"month":3,"day":5,"hour":14,"minute":7,"second":9})", std::nullopt, "expected i32"},
      {R"("2024-03-05 14:07:09")", std::nullopt, "expected struct Datetime"},
      {"", std::nullopt, "EOF while parsing a value"},
      {R"({"year":2024,"month":3,"day":5,"hour":14,"minute":7,"second":9} x)", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = Datetime::from_json(c.json);
    if (c.want) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      // Looks for a part of the text, since the reader may add the position to it.
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << c.json << ": " << got.error().to_string();
    }
  }
  EXPECT_EQ(at(2024, 3, 5, 14, 7, 9).to_json(),
            R"({"datetime":null,"year":2024,"month":3,"day":5,"hour":14,"minute":7,"second":9})");
}

// Turns the numbers into text if they name a real moment. 2000 has a 29 February and 1900 has
// none, as a century is a leap year when 400 divides it. Second 60 is refused, so there are no
// leap seconds. Years run from -262144 to 262143; those outside 0 to 9999 carry a sign, and short
// ones are padded to four digits.
TEST(Datetime, AsStringAcceptsOnlyRealMoments) {
  struct Case {
    Datetime dt;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {at(2024, 3, 5, 14, 7, 9), "2024-03-05 14:07:09"},
      {at(2024, 2, 29), "2024-02-29 00:00:00"},
      {at(2000, 2, 29, 23, 59, 59), "2000-02-29 23:59:59"},
      {at(2023, 2, 29), std::nullopt},
      {at(1900, 2, 29), std::nullopt},
      {at(2024, 4, 31), std::nullopt},
      {at(2024, 1, 1, 24), std::nullopt},
      {at(2024, 1, 1, 0, 60), std::nullopt},
      {at(2024, 1, 1, 0, 0, 60), std::nullopt},
      {at(2024, 0, 1), std::nullopt},
      {at(2024, 13, 1), std::nullopt},
      {at(2024, 1, 0), std::nullopt},
      {at(2024, 1, 32), std::nullopt},
      {at(0, 1, 1), "0000-01-01 00:00:00"},
      {at(-1, 12, 31), "-0001-12-31 00:00:00"},
      {at(10000, 1, 1), "+10000-01-01 00:00:00"},
      {at(-262144, 1, 1), "-262144-01-01 00:00:00"},
      {at(262143, 12, 31), "+262143-12-31 00:00:00"},
      {at(262144, 1, 1), std::nullopt},
      {at(-262145, 12, 31), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.dt.as_string(), c.want) << c.dt.to_json();
  }
  // The numbers say 30 February while the text names a real day; the result is still none.
  auto labelled = at(2024, 2, 30);
  labelled.datetime = "2024-03-01 00:00:00";
  EXPECT_EQ(labelled.as_string(), std::nullopt) << "the text field is not consulted";
}

TEST(Datetime, NowIsTheProcessClockInUtc) {
  // The 999 ms are cut off, not rounded up to second 10.
  kit::time::ManualClock clock(1'709'647'629'999);  // 2024-03-05T14:07:09.999Z
  kit::time::set_clock(&clock);
  const auto now = Datetime::now();
  // One millisecond before the epoch belongs to the last second of 1969. Rounding towards zero
  // would give midnight of 1970 instead, so the division has to round down.
  clock.set(-1);  // 1969-12-31T23:59:59.999Z
  const auto before_epoch = Datetime::now();
  // Both values are taken first and the process clock is put back before the checks, because the
  // manual clock is a local that ends with this function.
  kit::time::set_clock(nullptr);
  EXPECT_EQ(now, (Datetime{"2024-03-05 14:07:09", 2024, 3, 5, 14, 7, 9}));
  EXPECT_EQ(before_epoch, (Datetime{"1969-12-31 23:59:59", 1969, 12, 31, 23, 59, 59}));
}

// ---- AppState: the policy, its bookkeeping and setting the clock ------------------------

struct TimeSyncFixture : ::testing::Test {
  AppState make(bool rpi, std::optional<std::uint32_t> interval_min = std::nullopt) {
    auto settings = common::system::SystemSettings::defaults();
    settings.deployment.rpi = rpi;
    // Without an interval the default settings stay as they are, and the policy falls back to 12
    // hours.
    if (interval_min) {
      common::system::AppSettings app;
      app.time_sync_interval_min = interval_min;
      settings.settings.app = app;
    }
    auto state = new_app_state(settings, 4);
    state->use_command_runner(runner);
    return state;
  }
  std::shared_ptr<kt_util::FakeCommandRunner> runner = std::make_shared<kt_util::FakeCommandRunner>();
  // Lies well past the zero of the monotonic clock, so that the case five seconds before the sync
  // is still a positive instant.
  const MonotonicInstant t0 = MonotonicInstant{} + 1000h;
};

TEST_F(TimeSyncFixture, PolicyPingsUntilASyncAndAgainAfterTheInterval) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> interval_min;
    std::chrono::nanoseconds after;  // since the sync
    bool due;
  };
  const Case cases[] = {
      {"just synced, default interval", std::nullopt, 0ns, false},
      {"exactly 12 h later", std::nullopt, 720min, false},
      {"past 12 h", std::nullopt, 720min + 1ns, true},
      {"interval 30 min, 29 min later", 30, 29min, false},
      {"interval 30 min, 31 min later", 30, 31min, true},
      {"interval 0, same instant", 0, 0ns, false},
      {"interval 0, next tick", 0, 60s, true},
      {"an instant before the sync", std::nullopt, -5s, false},
  };
  // The steps follow a state's life: due while nothing was synced, still due after a try alone,
  // and judged by the interval once an update is recorded. The comparison is strict: exactly 720
  // minutes is not due and one nanosecond more is. With interval 0 the same instant is therefore
  // not due but the next tick is.
  for (const auto& c : cases) {
    auto state = make(false, c.interval_min);
    EXPECT_TRUE(state->should_ping_time_server(t0)) << c.name << ": never synced";
    state->record_time_sync_try(t0);
    EXPECT_TRUE(state->should_ping_time_server(t0 + 1h)) << c.name << ": a failed try leaves it due";
    // The date is impossible on purpose: off the Pi it is neither validated nor used, and just the
    // instant of the sync is kept.
    ASSERT_TRUE(state->record_time_sync_update(at(1, 99, 99), t0)) << c.name << ": not the Pi: counts as done";
    EXPECT_EQ(state->time_sync(), (TimeSyncState{t0, std::nullopt})) << c.name << ": the try is cleared";
    EXPECT_EQ(state->should_ping_time_server(t0 + c.after), c.due) << c.name;
  }
  EXPECT_EQ(runner->call_count(), 0u) << "the clock is left alone off the Pi";
}

TEST_F(TimeSyncFixture, SettingTheClockOnThePi) {
  auto state = make(true);
  // With no reply queued the fake runner reports success. The text "ignored" does not reach the
  // command: the argument is built from the numbers, and its final Z marks it as UTC.
  ASSERT_TRUE(state->update_system_time(Datetime{"ignored", 2024, 3, 5, 14, 7, 9}));
  ASSERT_EQ(runner->call_count(), 1u);
  EXPECT_EQ(runner->calls()[0].argv, (std::vector<std::string>{"/usr/bin/sudo", "date", "-s", "2024-03-05 14:07:09Z"}))
      << "no shell: the validated text is one argument";

  auto invalid = state->update_system_time(at(2023, 2, 29));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), error::Error::generic("Invalid datetime.").to_string());
  EXPECT_EQ(runner->call_count(), 1u) << "an invalid time runs nothing";

  // The queued reply is used by the next command: exit status 1 with a message, whose line end is
  // trimmed before it goes into the error.
  runner->push_output("", 1, "date: invalid date\n");
  auto refused = state->record_time_sync_update(at(2024, 3, 5), t0);
  ASSERT_FALSE(refused) << "a refused time is not reported as success";
  EXPECT_EQ(refused.error().to_string(), error::Error::generic("The clock could not be set: date: invalid date").to_string());
  EXPECT_EQ(state->time_sync(), TimeSyncState{}) << "nothing is recorded when the clock was not set";

  // Here the command could not be started at all, which is a different failure from a bad exit
  // status; the error then is the system's own text with its number.
  runner->push_reply(std::unexpected(kt_util::CommandError{kt_util::CommandError::Kind::Spawn, "/usr/bin/sudo",
                                                           std::make_error_code(std::errc::no_such_file_or_directory)}));
  auto unstartable = state->update_system_time(at(2024, 3, 5));
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().to_string(), "No such file or directory (os error 2)");

  // The queue is empty again, so this one succeeds, and the instant of the sync is recorded only
  // now.
  ASSERT_TRUE(state->record_time_sync_update(at(2024, 3, 5), t0));
  EXPECT_EQ(state->time_sync(), (TimeSyncState{t0, std::nullopt}));
}

// The printed form includes the lock around the data, and an instant is split into whole seconds
// and the nanoseconds left over: 5 s + 250 ns gives 5 and 250.
TEST(TimeSyncState, DebugFormIsTheLockedBookkeeping) {
  EXPECT_EQ(TimeSyncState{}.debug_locked(),
            "RwLock { data: TimeSyncState { last_update: None, last_try: None }, poisoned: false, .. }");
  const TimeSyncState synced{MonotonicInstant{} + 5s + 250ns, std::nullopt};
  EXPECT_EQ(synced.debug_locked(),
            "RwLock { data: TimeSyncState { last_update: Some(Instant { tv_sec: 5, tv_nsec: 250 }), last_try: None }, "
            "poisoned: false, .. }");
}

// ---- the time-server client against real servers on 127.0.0.1 ----------------------------

using FakeTimeServer = kt_test::FakeTimeServer;

// Runs the client as a coroutine on the context that also drives the fake server, and blocks until
// it is done. The completion handler stops the context, so the 20 seconds are just an upper bound.
// The restart is needed because a stopped context would return at once on the next call. If the
// coroutine throws, no answer is set and the caller gets "no answer".
PingAnswer ping(asio::io_context& io, const std::string& address, PingOptions options = {}) {
  std::optional<PingAnswer> answer;
  asio::co_spawn(io, ping_time_server(address, options), [&](std::exception_ptr e, PingAnswer got) {
    if (!e) answer = std::move(got);
    io.stop();
  });
  io.run_for(20s);
  io.restart();
  if (!answer) return std::unexpected(std::string("no answer"));
  return *answer;
}

TEST(PingTimeServer, ReadsTheAnswerToTheEndAndReportsEveryFailure) {
  asio::io_context io;
  // Blanks before the JSON and a line end after it are accepted; the table below shows that a
  // second value after it is not.
  const std::string good = "\n {\"datetime\":null,\"year\":2024,\"month\":3,\"day\":5,\"hour\":14,\"minute\":7,\"second\":9}\r\n";
  FakeTimeServer answers(io, good);
  auto got = ping(io, answers.address());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, at(2024, 3, 5, 14, 7, 9));

  struct Case {
    const char* name;
    std::string answer;
    const char* error;
  };
  // The last row sends 71,680 blanks against a cap of 65,536 bytes. The size is reported, not the
  // lack of a value, so the cap applies while reading and before parsing.
  const Case cases[] = {
      {"plain text", "It is 14:07", "expected value at line 1 column 1"},
      {"not a Datetime", R"({"year":2024})", "missing field `month`"},
      {"nothing at all", "", "EOF while parsing a value at line 1 column 0"},
      {"something after it", good + "{}", "trailing characters"},
      {"longer than the cap", std::string(70 * 1024, ' '), "Failed to read from time server: the answer is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    FakeTimeServer server(io, c.answer);
    auto answer = ping(io, server.address());
    ASSERT_FALSE(answer) << c.name;
    EXPECT_NE(answer.error().find(c.error), std::string::npos) << c.name << ": " << answer.error();
  }
}

TEST(PingTimeServer, AddressesThatLeadNowhere) {
  asio::io_context io;
  // Finds a port with no listener: binding to port 0 lets the system pick a free one, and leaving
  // the block closes the acceptor, so a later connection is refused.
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  struct Case {
    std::string address;
    std::string error;
  };
  // The first row fails at connecting, the others while the address is parsed: a missing port, a
  // port above 65535, and text that is no numeric address.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(closed_port), "Connection refused (os error 111)"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:99999", "invalid port value"},
      {"time server; rm -rf /:123", "invalid socket address"},
  };
  for (const auto& c : cases) {
    auto answer = ping(io, c.address);
    ASSERT_FALSE(answer) << c.address;
    EXPECT_EQ(answer.error(), c.error) << c.address;
  }
}

TEST(PingTimeServer, ASilentServerTimesOut) {
  asio::io_context io;
  // Holds the connection open without sending, so neither data nor an end of stream wakes the
  // client and just its own time limit can.
  FakeTimeServer silent(io, "", /*hold=*/true);
  const auto started = std::chrono::steady_clock::now();
  auto answer = ping(io, silent.address(), PingOptions{200ms});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Timed out after 200 ms waiting for the time server");
  // The bound lies far above the 200 ms, for slow machines, but below the 20 seconds of ping(), so
  // passing means that the client's limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace kt_app_lib::state::app::datetime
