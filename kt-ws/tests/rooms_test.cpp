// The rooms: membership, the placeholder room, dropping a full inbox, and the room
// tasks (live ticks, recordable batches, texts from the bus). One io_context run by four
// threads; every wait is on an event, with a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/system/settings.hpp"
#include "frames.hpp"
#include "kt_events/events.hpp"
#include "kt_events/testing/io_threads.hpp"
#include "rooms.hpp"

namespace kt_ws::server {
namespace {

using namespace std::chrono_literals;
namespace ev = kt_events::events;
constexpr auto kDeadline = 5s;

class Rooms : public ::testing::Test {
 protected:
  ~Rooms() override {
    server->stop();
    io.restart();
    io.run_for(kDeadline);
  }

  // Four threads run what is ready, as the server's runtime does.
  bool run_until(const std::function<bool()>& done) { return kt_events::testing::run_until(io, done, kDeadline); }
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
    return *out;
  }
  void run(asio::awaitable<void> op) {
    bool done = false;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }));
  }

  // A member's inbox. Room ticks that fell behind (a loaded machine) come in a burst, so
  // members that are not about a full inbox get room for many; a session's is
  // kInboxCapacity.
  InboxPtr inbox(std::size_t capacity = 1024) { return std::make_shared<Inbox>(io.get_executor(), capacity); }
  // Everything the inbox holds now.
  static std::vector<std::string> drain(Inbox& in) {
    std::vector<std::string> out;
    while (in.try_receive([&](boost::system::error_code, Text t) { out.push_back(*t); })) {
    }
    return out;
  }
  // Reads the inbox until a frame named `name` comes (the frames before it are kept in
  // `seen`); none when the deadline passes.
  std::optional<test::Frame> wait_for(Inbox& in, std::string_view name, std::vector<std::string>* seen = nullptr) {
    std::optional<test::Frame> found;
    run_until([&] {
      for (auto& text : drain(in)) {
        if (seen) seen->push_back(text);
        auto f = test::parse_frame(text);
        if (!found && f && f->name == name) found = f;
      }
      return found.has_value();
    });
    return found;
  }
  std::size_t bus_receivers() { return state->channels().tx.receiver_count() - 1; }
  bool has_room(const UserId& room) {
    auto rooms = run(server->list_rooms());
    return std::find(rooms.begin(), rooms.end(), room) != rooms.end();
  }

  asio::io_context io;
  kt_app_lib::AppState state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 256);
  std::shared_ptr<WsServer> server = std::make_shared<WsServer>(io.get_executor(), RoomPeriods{5ms, 5ms});
};

TEST_F(Rooms, AJoinIsAnnouncedToEveryMemberOfTheRoom) {
  auto a = inbox(), b = inbox();
  const ClientId ida = run(server->join_room(UserId::lab(), state, a));
  const ClientId idb = run(server->join_room(UserId::lab(), state, b));
  EXPECT_NE(ida, idb);
  // Both joins have run: `a` holds its own "joined" and the one of `b`.
  std::vector<std::string> joined;
  for (const auto& text : drain(*a)) {
    auto f = test::parse_frame(text);
    if (f && f->name == "joined") joined.push_back(f->payload);
  }
  EXPECT_EQ(joined, std::vector<std::string>(2, R"({"user_id":"L"})")) << "the first member learns of the second";
  ASSERT_TRUE(wait_for(*b, "joined")) << "the newcomer gets its own joined frame";
}

// Joins come to the other members at most once a pause, however fast a client joins and
// leaves, and the last of them is told too; the newcomer's own answer comes at once. No
// user state: no ticks.
TEST_F(Rooms, JoinsAreToldToTheOthersAtMostOnceAPause) {
  server = std::make_shared<WsServer>(io.get_executor(), RoomPeriods{1h, 1h});
  const auto count_joined = [](const std::vector<std::string>& texts) {
    return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
      auto f = test::parse_frame(t);
      return f && f->name == "joined";
    });
  };
  auto watcher = inbox(kInboxCapacity);
  run(server->join_room(UserId::lab(), state, watcher));
  ASSERT_EQ(count_joined(drain(*watcher)), 1) << "its own";
  const auto from = std::chrono::steady_clock::now();
  auto guest = inbox();
  constexpr int kJoins = 100;
  std::ptrdiff_t told = 0;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kJoins; ++i) {
      const ClientId id = co_await server->join_room(UserId::lab(), state, guest);
      co_await server->leave_room(UserId::lab(), id);
      told += count_joined(drain(*watcher));
    }
  }());
  const auto pauses = (std::chrono::steady_clock::now() - from) / kJoinedPause;
  EXPECT_EQ(count_joined(drain(*guest)), kJoins) << "each join is answered at once";
  // The last joins are told when the pause after them ends, and nothing after that.
  const auto quiet_until = std::chrono::steady_clock::now() + 3 * kJoinedPause;
  run_until([&] {
    told += count_joined(drain(*watcher));
    return std::chrono::steady_clock::now() > quiet_until;
  });
  EXPECT_TRUE(watcher->is_open()) << "still a member";
  EXPECT_GE(told, 2) << "the first join at once, the last ones after their pause";
  EXPECT_LE(told, 2 + pauses) << "at most one a pause, over " << pauses << " pauses";
}

TEST_F(Rooms, TheFirstJoinStartsTheTasksTheLastLeaveStopsThem) {
  // Only the first live tick (it comes at once) is needed. With short periods `b`, which
  // is never read, would fill its inbox on a slow run and be dropped from the room.
  server = std::make_shared<WsServer>(io.get_executor(), RoomPeriods{1h, 1h});
  state->create_user_state(UserId::lab());
  const auto before = bus_receivers();
  auto a = inbox(), b = inbox();
  const ClientId ida = run(server->join_room(UserId::lab(), state, a));
  EXPECT_EQ(bus_receivers(), before + 1) << "one bus receiver per real room";
  const ClientId idb = run(server->join_room(UserId::lab(), state, b));
  EXPECT_EQ(bus_receivers(), before + 1) << "a second join starts nothing";
  auto live = wait_for(*a, "setup_refreshed");
  ASSERT_TRUE(live);
  EXPECT_NE(live->payload.find("\"devices\""), std::string::npos) << live->payload;

  run(server->leave_room(UserId::lab(), 12345));
  EXPECT_TRUE(has_room(UserId::lab())) << "an unknown id changes nothing while members remain";
  run(server->leave_room(UserId::lab(), ida));
  EXPECT_TRUE(has_room(UserId::lab()));
  run(server->leave_room(UserId::lab(), idb));
  EXPECT_FALSE(has_room(UserId::lab())) << "the last leave deletes the room";
  EXPECT_TRUE(run_until([&] { return bus_receivers() == before; })) << "the room's tasks end with it";
}

TEST_F(Rooms, ThePlaceholderRoomHasNoTasksAndIsNeverDeleted) {
  state->create_user_state(UserId::user(0));
  state->create_user_state(UserId::lab());
  const auto before = bus_receivers();
  auto p = inbox(), l = inbox();
  const ClientId id = run(server->join_room(kPlaceholderRoom, state, p));
  EXPECT_EQ(bus_receivers(), before);
  run(server->join_room(UserId::lab(), state, l));
  // Three live ticks of the lab room: the placeholder room would have had its own by then.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_for(*l, "setup_refreshed"));
  for (const auto& text : drain(*p)) EXPECT_EQ(test::parse_frame(text)->name, "joined") << text;
  run(server->leave_room(kPlaceholderRoom, id));
  EXPECT_TRUE(has_room(kPlaceholderRoom)) << "the placeholder room stays when empty";
}

TEST_F(Rooms, AMemberWhoseInboxIsFullIsDroppedAndTheRoomGoesOn) {
  state->create_user_state(UserId::lab());
  auto slow = inbox(kInboxCapacity), fast = inbox();
  run(server->join_room(UserId::lab(), state, slow));
  run(server->join_room(UserId::lab(), state, fast));
  // `slow` is full of unread texts when the room's next text comes (a tick of the room
  // may put one of its own there meanwhile).
  drain(*slow);
  std::size_t filled = 0;
  while (filled <= kInboxCapacity &&
         slow->try_send(boost::system::error_code{}, std::make_shared<const std::string>("unread")))
    ++filled;
  ASSERT_LE(filled, kInboxCapacity) << "an inbox holds at most " << kInboxCapacity << " texts";
  drain(*fast);
  ASSERT_TRUE(wait_for(*fast, "setup_refreshed")) << "the room keeps serving the others";
  EXPECT_FALSE(slow->is_open()) << "the dropped member's inbox is closed: its session closes the socket";
  auto late = inbox();
  run(server->join_room(UserId::lab(), state, late));
  ASSERT_TRUE(wait_for(*late, "joined"));
  ASSERT_TRUE(wait_for(*fast, "setup_refreshed"));
  EXPECT_FALSE(slow->try_send(boost::system::error_code{}, std::make_shared<const std::string>("late")))
      << "the dropped member gets no further room texts";
  EXPECT_TRUE(has_room(UserId::lab()));
}

// A member that once stalled through a burst is left behind, but once its inbox is seen
// empty the room waits for it again: a later burst reaches it whole, though it is the
// room's only member and reads only between the room's turns. (No user state: no ticks.)
TEST_F(Rooms, AMemberThatCaughtUpIsWaitedForAgain) {
  auto member = inbox(kInboxCapacity);
  run(server->join_room(UserId::lab(), state, member));
  ASSERT_TRUE(wait_for(*member, "joined"));
  auto bus = state->channels();
  const auto burst = [&](std::string_view name, std::size_t texts) {
    for (std::size_t i = 0; i < texts; ++i)
      ASSERT_TRUE(bus.send(ev::TxWebSocket{{UserId::lab(), fmt::format("{} {}", name, i)}}));
  };
  burst("stalled", kInboxCapacity / 2 + 1);
  const auto stalled_until = std::chrono::steady_clock::now() + kCatchUp + 50ms;
  run_until([&] { return std::chrono::steady_clock::now() > stalled_until; });
  EXPECT_EQ(drain(*member).size(), kInboxCapacity / 2 + 1) << "left behind, the member got the rest";

  constexpr std::size_t kBurst = 10 * kInboxCapacity;
  burst("later", kBurst);
  std::vector<std::string> seen;
  ASSERT_TRUE(run_until([&] {
    for (auto& t : drain(*member)) seen.push_back(t);
    return !member->is_open() || seen.size() == kBurst;
  }));
  EXPECT_TRUE(member->is_open()) << "still a member";
  ASSERT_EQ(seen.size(), kBurst);
  for (std::size_t i = 0; i < kBurst; ++i) EXPECT_EQ(seen[i], fmt::format("later {}", i));
}

TEST_F(Rooms, ARoomEmptiedByDropsIsDeletedByAnyLeave) {
  state->create_user_state(UserId::lab());
  auto slow = inbox();
  run(server->join_room(UserId::lab(), state, slow));
  slow->close();  // the session is gone: the next text drops it
  auto other = inbox();
  run(server->join_room(UserId::user(3), state, other));
  state->create_user_state(UserId::user(3));
  ASSERT_TRUE(wait_for(*other, "setup_refreshed"));
  EXPECT_TRUE(has_room(UserId::lab())) << "a room emptied by drops keeps existing";
  run(server->leave_room(UserId::lab(), 777));
  EXPECT_FALSE(has_room(UserId::lab()));
}

TEST_F(Rooms, RecordedValuesGoOutInOneBatchPerTick) {
  auto a = inbox();
  run(server->join_room(UserId::lab(), state, a));
  ASSERT_TRUE(wait_for(*a, "joined"));
  auto bus = state->channels();
  for (std::uint8_t id : {1, 2, 3})
    ASSERT_TRUE(bus.send(ev::DeviceRecordableUpdated{{UserId::lab(), id, {{id, kit::Value(std::int64_t{id})}}}}));
  ASSERT_TRUE(bus.send(ev::DeviceRecordableUpdated{{UserId::user(5), 9, {{9, kit::Value(std::int64_t{9})}}}}));
  auto batch = wait_for(*a, "recordables_updated");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->payload, R"({"u":[],"d":[{"1":1},{"2":2},{"3":3}]})");
  // Nothing more to send: the next frames, if any, are never another batch.
  ASSERT_TRUE(bus.send(ev::TxWebSocket{{UserId::lab(), "marker"}}));
  std::vector<std::string> seen;
  run_until([&] {
    for (auto& t : drain(*a)) seen.push_back(t);
    return !seen.empty() && seen.back() == "marker";
  });
  for (const auto& t : seen) EXPECT_NE(t.find("recordables_updated"), 0u) << t;
}

TEST_F(Rooms, BusTextsGoOnlyToTheRoomOfTheirUser) {
  auto lab = inbox(), five = inbox();
  run(server->join_room(UserId::lab(), state, lab));
  run(server->join_room(UserId::user(5), state, five));
  auto bus = state->channels();
  ASSERT_TRUE(bus.send(ev::TxWebSocket{{UserId::user(5), "to five"}}));
  ASSERT_TRUE(bus.send(ev::TxWebSocket{{UserId::lab(), "to the lab"}}));
  ASSERT_TRUE(bus.send(ev::TxWebSocket{{UserId::user(6), "to six"}}));
  std::vector<std::string> lab_seen, five_seen;
  ASSERT_TRUE(run_until([&] {
    for (auto& t : drain(*lab)) lab_seen.push_back(t);
    for (auto& t : drain(*five)) five_seen.push_back(t);
    return std::count(lab_seen.begin(), lab_seen.end(), "to the lab") == 1 &&
           std::count(five_seen.begin(), five_seen.end(), "to five") == 1;
  }));
  for (const auto& t : lab_seen) EXPECT_TRUE(t != "to five" && t != "to six") << t;
  for (const auto& t : five_seen) EXPECT_TRUE(t != "to the lab" && t != "to six") << t;
}

TEST_F(Rooms, AZeroPeriodIsRaisedToOneMillisecond) {
  const auto p = RoomPeriods{0ms, 0ms}.normalized();
  EXPECT_EQ(p.live, 1ms);
  EXPECT_EQ(p.recordable, 1ms);
  EXPECT_EQ((RoomPeriods{250ms, 7ms}.normalized().live), 250ms);
}

}  // namespace
}  // namespace kt_ws::server
