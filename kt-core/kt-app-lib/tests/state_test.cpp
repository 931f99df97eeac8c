/*
 * Checks the application state shared by all users: per-user state made on first use, session
 * stamps, device placeholders, the event bus and the in-memory recordable buffers. Calls take a
 * user id, find or create that user's state and work on it, and handles fetched earlier go on
 * seeing later changes. The lab is a user like the others, with its own entry. The last test runs
 * two users from several threads to show that the locks of one do not hold up the other.
 */
#include "kt_app_lib/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "kit/time.hpp"
#include "kt_app_lib/db/recordable.hpp"

namespace {

using common::user::UserId;

// The second argument is the capacity of the event bus. It can be small, since the bus test here
// sends a single event.
kt_app_lib::AppState make_state() { return kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 64); }

// Replaces the process-wide clock with one that moves only when told to, so stamps can be compared
// exactly. TearDown must take the pointer out again, because the clock is a member and dies with
// the fixture.
struct ClockFixture : ::testing::Test {
  kit::time::ManualClock clock{1'700'000'000'000};
  void SetUp() override { kit::time::set_clock(&clock); }
  void TearDown() override { kit::time::set_clock(nullptr); }
};

TEST(AppState, UserStateAppearsOnFirstUseWithDefaults) {
  auto state = make_state();
  const auto user = UserId::user(12);
  EXPECT_TRUE(state->user().empty());
  // Even this read creates the user's entry, so the map goes from empty to one.
  auto devices = state->get_device_list(user);
  EXPECT_EQ(devices.len(), 0u);
  EXPECT_EQ(state->user().size(), 1u);
  ASSERT_TRUE(state->add_temp_device(user, std::nullopt).has_value());
  EXPECT_EQ(state->get_device_list(user).len(), 1u) << "a second call gives the same list";
  // The handle fetched before the device was added sees it too, so it refers to the user's list
  // and is no snapshot.
  EXPECT_EQ(devices.len(), 1u);
  // Adding a temporary device does not stamp the session, unlike the deletes and the clear tested
  // further down.
  EXPECT_FALSE(state->get_session_timestamp(user).has_value());
  EXPECT_FALSE(state->session(user).sandbox_data().has_value());
  EXPECT_EQ(state->get_device_list(UserId::lab()).len(), 0u) << "the lab has a state of its own";
  EXPECT_EQ(state->user().size(), 2u);
}

TEST(AppState, LiveStreamOfANewUser) {
  auto state = make_state();
  auto text = state->user_state(UserId::user(1)).to_live_stream();
  ASSERT_TRUE(text.has_value());
  auto v = kit::parse_json(*text);
  ASSERT_TRUE(v.has_value()) << *text;
  const auto& o = v->as_object();
  // The size is asserted first because the loop below indexes five entries. The loop compares by
  // position, so the order of the keys is part of what is checked.
  ASSERT_EQ(o.size(), 5u) << *text;
  const char* keys[] = {"devices", "recipe", "user_params", "pid", "session_timestamp"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(o[i].first, keys[i]) << *text;
  EXPECT_EQ(v->find("devices")->dump(), "{}");
  EXPECT_EQ(v->find("pid")->dump(), "{}");
  EXPECT_TRUE(v->find("session_timestamp")->is_null());

  state->timestamp_session(UserId::user(1), 42);
  text = state->user_state(UserId::user(1)).to_live_stream();
  // The closing brace in the search text also pins the stamp as the last key of the object.
  EXPECT_NE(text->find(R"("session_timestamp":42})"), std::string::npos) << *text;
}

TEST_F(ClockFixture, ChangesStampTheSessionEvenWhenNothingChanged) {
  auto state = make_state();
  const auto user = UserId::user(3);
  state->timestamp_session(user, 5);
  EXPECT_EQ(state->get_session_timestamp(user), 5u) << "an explicit time is stored as given";

  struct Case {
    const char* name;
    std::function<void()> op;
  };
  // The ids 200 and 9 were never added, so the three deletes find nothing to remove and the stamp
  // must come from the call itself.
  const Case cases[] = {{"delete absent device", [&] { state->delete_device(user, 200); }},
                        {"delete absent connection", [&] { state->delete_connection(user, 9); }},
                        {"delete absent container", [&] { state->delete_container(user, 9); }},
                        {"clear setup", [&] { state->clear_setup(user); }}};
  for (const auto& c : cases) {
    // The clock moves on before each case, so a stamp left by the previous one cannot pass. The
    // first case expects 1700000001000, the second 1700000002000.
    clock.advance(1000);
    c.op();
    EXPECT_EQ(state->get_session_timestamp(user), static_cast<std::uint64_t>(clock.now_ms())) << c.name;
  }
}

TEST(AppState, DeleteDeviceAndClearSetup) {
  auto state = make_state();
  const auto user = UserId::user(5);
  auto id = state->add_temp_device(user, 7);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 7);
  state->delete_device(user, 7);
  EXPECT_FALSE(state->get_device_list(user).contains(7));
  // Device 7 is already gone, so another is added to give clear_setup something to remove.
  ASSERT_TRUE(state->add_temp_device(user, std::nullopt).has_value());
  state->clear_setup(user);
  EXPECT_EQ(state->get_device_list(user).len(), 0u);
  // Disabling succeeds for a user who has no controllers.
  EXPECT_TRUE(state->disable_pid_controllers(user).has_value());
  state->shutdown();  // no recipe process: nothing to kill
}

TEST(AppState, PalDeviceMessagesReserveLabIds) {
  // Default settings name no such devices, which gives an empty list and not an error.
  auto none = make_state();
  auto empty = none->create_pal_device_messages();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(none->get_device_list(UserId::lab()).len(), 0u) << "nothing reserved";

  auto settings = common::system::SystemSettings::defaults();
  common::system::PalDevices devices;
  devices.emplace(rpi_hal::PeriphIndex::mio(0), common::system::PalDevice{"Pump A", std::nullopt, std::nullopt, std::nullopt});
  devices.emplace(rpi_hal::PeriphIndex::mio(1), common::system::PalDevice{"Pump B", std::nullopt, std::nullopt, std::nullopt});
  common::system::Pal pal;
  pal.devices = devices;
  settings.pal_section = pal;
  auto state = kt_app_lib::new_app_state(settings, 16);
  auto pairs = state->create_pal_device_messages();
  ASSERT_TRUE(pairs.has_value()) << pairs.error().debug();
  ASSERT_EQ(pairs->size(), 2u);
  // Each configured device yields a create message and an add message that must carry the same id.
  // The placeholder in the lab's list keeps that id taken until the real device arrives.
  for (const auto& [create, add] : *pairs) {
    EXPECT_EQ(add.user_id, UserId::lab());
    EXPECT_EQ(add.interface, common::interface::Interface::Pal);
    ASSERT_TRUE(add.device_id.has_value());
    EXPECT_TRUE(state->get_device_list(UserId::lab()).contains(*add.device_id)) << "placeholder under the reserved id";
    EXPECT_EQ(create.device_id, *add.device_id) << "the create message carries the reserved id";
  }
  EXPECT_NE((*pairs)[0].second.device_id, (*pairs)[1].second.device_id);
  EXPECT_EQ(state->get_device_list(UserId::lab()).len(), 2u);
}

TEST(AppState, ReceiverSeesOnlyLaterEvents) {
  auto state = make_state();
  auto early = state->channels();
  ASSERT_TRUE(early.send(kt_events::events::Shutdown{}).has_value());
  // Each call to channels() makes a new receiver that starts at the current end of the bus, so the
  // order of these calls decides who sees the event.
  auto late = state->channels();
  EXPECT_FALSE(late.rx.try_recv().has_value()) << "sent before the receiver existed";
  EXPECT_TRUE(early.rx.try_recv().has_value());
}

TEST(AppState, ClearsOfRecordables) {
  auto state = make_state();
  const auto user = UserId::user(8);
  using kt_events::request::messages::ClearDeviceRecordablesMessage;
  EXPECT_EQ(state->clear_stored_device_recordables(user, ClearDeviceRecordablesMessage{std::nullopt, false}), 0u);
  auto buffers = state->user_recordables(user).recordables();
  std::vector<kt_entity::recordable::ModelSmallNamed> d, u;
  // Device ids run 0, 1, 2, 0, 1, 2, so each of the three has two rows. The user rows below
  // alternate b, a, b, a.
  for (std::uint8_t i = 0; i < 6; ++i) d.push_back({static_cast<std::uint8_t>(i % 3), "x", i, kit::Value(1)});
  for (int i = 0; i < 4; ++i) u.push_back({std::nullopt, i % 2 ? "a" : "b", i, kit::Value(1)});
  buffers.insert(d, u);
  // The clears return the number of rows removed: two for device 1, which leaves four for the next
  // call.
  EXPECT_EQ(state->clear_stored_device_recordables(user, ClearDeviceRecordablesMessage{std::vector<std::uint8_t>{1}, false}), 2u);
  EXPECT_EQ(state->clear_stored_device_recordables(user, ClearDeviceRecordablesMessage{std::vector<std::uint8_t>{1}, true}), 4u)
      << "all wins over the list";
  // With neither the flag nor a list nothing is removed, so the two calls after it still find two
  // rows for a and two for b.
  EXPECT_EQ(state->clear_stored_user_recordables(user, false, std::nullopt), 0u);
  EXPECT_EQ(state->clear_stored_user_recordables(user, false, std::vector<std::string>{"a"}), 2u);
  EXPECT_EQ(state->clear_stored_user_recordables(user, true, std::nullopt), 2u);
  EXPECT_TRUE(state->user_recordables(user) == state->user_recordables(user));
}

// Two users worked on from several threads: writers and trims on each user's buffers,
// queries holding both read locks, list and session work. Nothing deadlocks, and while
// one user's buffers are held for reading the other user's are written freely.
TEST(AppState, TwoUsersConcurrentlyNeverBlockEachOther) {
  auto state = make_state();
  const UserId users[] = {UserId::lab(), UserId::user(2)};

  {
    // A reader holds user A's two read locks (as the query does) ...
    auto held_a = state->user_recordables(users[0]).recordables();
    // Both guards stay alive until the block ends, so all of user B's work below runs while they
    // are held.
    auto device_guard = held_a.device();
    auto user_guard = held_a.user();
    // ... and user B is written, trimmed, cleared and queried meanwhile.
    auto b = std::async(std::launch::async, [&] {
      auto buffers = state->user_recordables(users[1]).recordables();
      buffers.insert({{1, "p", 1, kit::Value(1)}}, {{std::nullopt, "u", 1, kit::Value(2)}});
      buffers.limit_device(0);
      buffers.clear_user();
      state->clear_setup(users[1]);
      state->timestamp_session(users[1]);
      (void)kt_app_lib::db::recordable::get_in_memory_recordables_from_request(state, users[1], {});
    });
    ASSERT_EQ(b.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "user B waited for user A's readers";
  }

  // Workers only set this flag, and it is read once they have all been joined.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Even threads work on the lab and odd ones on user 2, three threads for each.
      const UserId user = users[t % 2];
      for (int i = 0; i < 300; ++i) {
        auto buffers = state->user_recordables(user).recordables();
        // Threads of one user start at different cases: thread 0 at case 0, thread 2 at case 1 and
        // thread 4 at case 2. Over 300 rounds each thread runs every case 75 times.
        switch ((t / 2 + i) % 4) {
          case 0:
            buffers.insert({{static_cast<std::uint8_t>(i % 5), "p", i, kit::Value(i)}}, {{std::nullopt, "u", i, kit::Value(i)}});
            break;
          case 1: {
            // The queried user is not always the thread's own. Thread 0 comes here at i = 1, 5, 9
            // and reads user 2, while thread 2 comes at i = 0, 4, 8 and reads the lab, its own.
            auto r = kt_app_lib::db::recordable::get_in_memory_recordables_from_request(state, users[(t + i) % 2], {});
            // Whatever is written or trimmed meanwhile, a query must succeed and its range must
            // not end before it starts.
            if (!r || r->find("device")->find("end")->as_uint() < r->find("device")->find("start")->as_uint()) failed = true;
            break;
          }
          case 2:
            // Three threads insert 75 device rows each for a user, 225 in all, so a limit of 50
            // has rows to trim.
            buffers.limit_device(50);
            buffers.delete_by_user_params({"u"});
            break;
          default:
            state->timestamp_session(user);
            (void)state->user_state(user).to_live_stream();
            buffers.delete_by_device_ids(std::vector<std::uint8_t>{1});
        }
      }
    });
  }
  // Joining in a task of its own lets the test wait with a time limit, since join() has none and a
  // deadlock would otherwise hang here without a message.
  auto joined = std::async(std::launch::async, [&] {
    for (auto& th : threads) th.join();
  });
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  EXPECT_FALSE(failed.load());
}

}  // namespace
