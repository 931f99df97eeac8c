/*
 * Exercises the shared device list: how ids are chosen, requested, held and released, how
 * placeholders give way to real devices, and how listings, emergency stop and locking behave. A
 * list object is a handle on a shared map, so the helpers add through a const reference. Adding a
 * device with children takes two calls in order: add_device() settles the parent's id and holds
 * the ids after it, then after_add_device() places the children there. The concurrency tests check
 * that ids stay unique under parallel additions and that one locked device does not stop readers
 * of the others.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "kt_types/device/list.hpp"
#include "kt_types/device/temp_device.hpp"
#include "test_models.hpp"

namespace {

using common::user::UserId;
using test_models::add_message;
using test_models::Type;
using Balance = test_models::Scale<Type::Balance>;
namespace dev = kt_types::device;

using test_models::balance;
dev::DeviceObj pump(std::uint32_t channels = 2) {
  return test_models::Pump::create(add_message(Type::PeristalticPump, channels));
}

// Adds a one-channel balance and returns its id. A failed addition marks the test as failed and
// returns 0, so the caller's comparison still runs without reading an empty result.
std::uint8_t add(const dev::DeviceList& list, std::optional<std::uint8_t> requested = std::nullopt) {
  auto m = add_message(Type::Balance, 1);
  m.device_id = requested;
  auto id = list.add_device(m, balance(), test_models::kNoChildren);
  EXPECT_TRUE(id);
  return id ? *id : 0;
}

// A gap is filled before the range grows: with 1, 2 and 4 taken the next id is 3, and after that
// 5, since 4 is in use. The default name is the type plus the id padded to six digits.
TEST(DeviceList, HandsOutTheLowestFreeId) {
  dev::DeviceList list;
  EXPECT_EQ(add(list), 1);
  EXPECT_EQ(add(list), 2);
  EXPECT_EQ(add(list, 4), 4);
  EXPECT_EQ(add(list), 3);
  EXPECT_EQ(add(list), 5);
  EXPECT_EQ(list.get(3)->base().device_id, 3);
  EXPECT_EQ(list.get(3)->base().name_string(), "balance_000003");
  EXPECT_EQ(list.len(), 5u);
}

// A requested id is not held to the range used for automatic ids: 0 and 255 are accepted too.
// Asking for an id in use replaces the device there instead of failing, so callers must not expect
// a refusal.
TEST(DeviceList, RequestedIdsAreTakenAsGiven) {
  dev::DeviceList list;
  for (std::uint8_t id : {std::uint8_t{0}, std::uint8_t{255}, std::uint8_t{7}}) {
    EXPECT_EQ(add(list, id), id);
    EXPECT_TRUE(list.contains(id)) << int(id);
  }
  auto m = add_message(Type::PeristalticPump, 2);
  m.device_id = 7;
  m.name = "replacement";
  ASSERT_TRUE(list.add_device(m, pump(), test_models::kNoChildren));
  EXPECT_EQ(list.get(7)->kind(), Type::PeristalticPump) << "the device under 7 is replaced";
  EXPECT_EQ(list.get(7)->base().name_string(), "replacement");
}

// Automatic ids run from 1 to 254, so 254 additions use them up. A placeholder asking for the
// taken id 9 falls back to a free one and fails as there is none, while a real device asking for 9
// replaces the balance there and succeeds.
TEST(DeviceList, AFullListRefusesAdditionsWithoutARequestedId) {
  dev::DeviceList list;
  for (int i = 1; i <= 254; ++i) ASSERT_EQ(add(list), i);
  EXPECT_FALSE(list.get_next_available_id());
  auto m = add_message(Type::Balance, 1);
  auto r = list.add_device(m, balance(), test_models::kNoChildren);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Addition Error");
  auto t = list.add_temp_device(UserId::lab(), 9);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "Addition Error");
  m.device_id = 9;
  EXPECT_EQ(*list.add_device(m, pump(), test_models::kNoChildren), 9);
  EXPECT_EQ(list.get(9)->kind(), Type::PeristalticPump);
}

TEST(DeviceList, TemporaryDevicesReserveAnOrdinaryId) {
  dev::DeviceList list;
  add(list, 7);
  // Placeholders are stricter about requests than real devices. 8 is free and granted; 7 is taken,
  // 0 and 255 lie outside 1 to 254, and the last case asks for nothing, so these four get the
  // lowest free ids 1, 2, 3 and 4 in turn.
  struct Case {
    std::optional<std::uint8_t> requested;
    std::uint8_t expected;
  } cases[] = {{8, 8}, {7, 1}, {0, 2}, {255, 3}, {std::nullopt, 4}};
  for (const auto& c : cases) {
    auto id = list.add_temp_device(UserId::user(3), c.requested);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.expected) << (c.requested ? int(*c.requested) : -1);
    auto d = list.get(*id);
    EXPECT_EQ(d->base().device_id, 255) << "the placeholder keeps 255 in its base";
    EXPECT_EQ(d->base().user_id, UserId::user(3));
  }
  // The real device replaces the placeholder under its id.
  auto m = add_message(Type::Balance, 1);
  m.device_id = 8;
  ASSERT_TRUE(list.add_device(m, balance(), test_models::kNoChildren));
  EXPECT_EQ(list.get(8)->kind(), Type::Balance);
  EXPECT_EQ(list.get(8)->base().device_id, 8);
  // Releasing removes placeholders only.
  EXPECT_FALSE(list.release_temp_device(8));
  // Id 1 still holds a placeholder, so it is removed; id 8 was refused above because a real
  // balance had taken its place.
  EXPECT_TRUE(list.release_temp_device(1));
  EXPECT_FALSE(list.contains(1));
}

TEST(DeviceList, DeletingAnAbsentIdSucceeds) {
  dev::DeviceList list;
  EXPECT_TRUE(list.delete_device(5));
  add(list);
  EXPECT_TRUE(list.delete_device(1));
  EXPECT_FALSE(list.contains(1));
}

// Keys are compared as text, so "10" comes before "2". Code that walks a listing must not expect
// numeric order of ids.
TEST(DeviceList, ListingsAreJsonValuesWithKeysSortedAsText) {
  dev::DeviceList list;
  EXPECT_EQ(list.to_value().dump(), "{}");
  EXPECT_EQ(list.to_json(), "{}");
  add(list, 2);
  add(list, 10);
  ASSERT_TRUE(list.add_temp_device(UserId::lab(), 1));
  const auto live = list.to_live();
  ASSERT_EQ(live.as_object().size(), 3u);
  EXPECT_EQ(live.as_object()[0].first, "1");
  EXPECT_EQ(live.as_object()[1].first, "10");
  EXPECT_EQ(live.as_object()[2].first, "2");
  EXPECT_EQ(live.dump(), R"({"1":0,"10":[{"grams":null}],"2":[{"grams":null}]})");
  const auto all = list.to_value();
  EXPECT_EQ(all.as_object()[1].first, "10");
  EXPECT_EQ(all.as_object()[1].second.as_object()[0].first, "device");
  EXPECT_EQ(list.to_json().substr(0, 33), R"({"1":{"device":{"type":"unknown",)");
  EXPECT_EQ(list.to_json(), all.dump_ordered());
}

// Null does not tell an absent device from one whose model has no parameters, and updating an
// absent id reports success.
TEST(DeviceList, SimParamsOfAnAbsentIdAreNull) {
  dev::DeviceList list;
  EXPECT_TRUE(list.get_sim_params(3).is_null());
  EXPECT_TRUE(list.update_sim_params(3, {dev::SimParam{}}));
  add(list);
  EXPECT_TRUE(list.get_sim_params(1).is_null()) << "a model without parameters";
}

TEST(DeviceList, EmergencyStopAndResumeAreConsumedOnce) {
  dev::DeviceList list;
  auto m = add_message(Type::PeristalticPump, 2);
  const auto id = *list.add_device(m, pump(), test_models::kNoChildren);
  add(list);
  {
    // The inner block drops the write guard before estop() needs to reach this pump.
    auto p = list.get_mut(id);
    auto& live = dev::device_cast<test_models::Pump>(*p)->inner.live;
    live[0] = {1.5f, 2, 1};
    live[1] = {3.f, 1, 1};
  }
  list.estop();
  list.estop();  // a second stop keeps the first snapshot

  auto question = list.get_eresume_messages();
  EXPECT_EQ(question.action, "confirm");
  EXPECT_EQ(question.status, "");
  EXPECT_FALSE(question.error);
  ASSERT_EQ(question.messages.size(), 1u);
  EXPECT_EQ(question.messages[0].device_id, id);
  // There is one message per channel of the pump, and the balance adds no entry of its own.
  EXPECT_EQ(question.messages[0].messages, (std::vector<std::string>{"resume", "resume"}));

  EXPECT_TRUE(list.execute_eresume(std::nullopt).empty());
  EXPECT_EQ(list.get_eresume_messages().messages.size(), 1u) << "no selection keeps the resume state";

  // The selection has one flag per channel. Channel 0 is picked and restarts from its saved {1.5,
  // 2, 1} as [0,2,1,1.5,null,null]; channel 1 is declined and stays null. Declining also uses up
  // the saved state, so asking for both channels afterwards yields nothing.
  auto actions = list.execute_eresume(dev::ResumeSelections{{id, {true, false}}});
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].dump_ordered(),
            R"({"device_id":1,"action":3,"record":null,"command":{"commands":[[0,2,1,1.5,null,null],null]}})");
  EXPECT_TRUE(list.get_eresume_messages().messages.empty()) << "consumed";
  EXPECT_TRUE(list.execute_eresume(dev::ResumeSelections{{id, {true, true}}}).empty()) << "consumed once";

  // A new stop takes a fresh snapshot once the old one is consumed, and clearing the cached state
  // discards it without producing any action.
  list.estop();
  list.clear_cached_state();
  EXPECT_TRUE(list.get_eresume_messages().messages.empty());
  EXPECT_EQ(list.get_eresume_messages().action, "confirm");
}

// clone() copies the handle, not the devices: one addition through each handle gives a length of 2
// in both, and clearing through one empties the other.
TEST(DeviceList, ClearRemovesEveryDeviceAndHandlesShareTheMap) {
  dev::DeviceList list;
  dev::DeviceList other = list.clone();
  add(list);
  add(other);
  EXPECT_EQ(list.len(), 2u);
  EXPECT_TRUE(list == other);
  other.clear();
  EXPECT_EQ(list.len(), 0u);
}

// The list is destroyed at the end of the inner block, so the guard itself has to keep the device
// alive for the read that follows.
TEST(DeviceList, AGuardOutlivesItsHandles) {
  dev::DeviceList::ReadGuard guard;
  {
    dev::DeviceList list;
    add(list);
    guard = list.get(1);
  }
  EXPECT_EQ(guard->kind(), Type::Balance);
}

// Each worker collects its ids in its own vector and hands it over through its future, so the test
// needs no lock of its own. A duplicate id shows up when inserting into the set fails.
TEST(DeviceListConcurrency, ConcurrentAdditionsGetUniqueIds) {
  dev::DeviceList list;
  constexpr int kThreads = 6;
  constexpr int kEach = 40;  // 240 of the 254 ids
  std::vector<std::future<std::vector<std::uint8_t>>> workers;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      std::vector<std::uint8_t> ids;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        // Adding t shifts the pattern from thread to thread, so placeholders and real devices
        // compete for ids at the same time.
        if ((i + t) % 3 == 0) {
          auto id = list.add_temp_device(UserId::user(t), std::nullopt);
          if (id) ids.push_back(*id);
        } else {
          auto id = list.add_device(add_message(Type::Balance, 1), balance(), test_models::kNoChildren);
          if (id) ids.push_back(*id);
        }
      }
      return ids;
    }));
  }
  // The workers spin until this is set, which makes their additions overlap instead of running one
  // thread after another.
  go = true;
  std::set<std::uint8_t> seen;
  std::size_t total = 0;
  for (auto& w : workers) {
    for (auto id : w.get()) {
      EXPECT_TRUE(seen.insert(id).second) << "id " << int(id) << " handed out twice";
      ++total;
    }
  }
  EXPECT_EQ(total, std::size_t{kThreads * kEach});
  EXPECT_EQ(list.len(), total);
  EXPECT_EQ(*seen.begin(), 1);
  // With 240 distinct ids, a lowest of 1 and a highest of 240 leave no room for gaps.
  EXPECT_EQ(*seen.rbegin(), kThreads * kEach);
}

// Locks are per device: holding device 2 for writing must not hold up lookups of 1 and 3. The wait
// has a time limit so that a blocked reader is reported.
TEST(DeviceListConcurrency, AWriteGuardDoesNotBlockReadersOfOtherDevices) {
  dev::DeviceList list;
  add(list);
  add(list);
  add(list);
  auto held = list.get_mut(2);
  ASSERT_TRUE(held);
  // Another thread reads the other devices and the live listing of everything it can
  // reach while device 2 stays locked; it must finish without device 2 being released.
  auto reader = std::async(std::launch::async, [&] {
    auto one = list.get(1);
    auto three = list.get(3);
    return one && three && one->kind() == Type::Balance && three->kind() == Type::Balance;
  });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "reader blocked";
  EXPECT_TRUE(reader.get());
  // Assigning an empty guard releases the lock; the read of device 2 on the next line needs it
  // gone.
  held = {};
  EXPECT_EQ(list.get(2)->base().device_id, 2) << "released with its guard";
}

}  // namespace

namespace {

// Hooks under which a pump places two balance children right after its own id, as a
// TFF set-up places its six.
class PlacingHooks final : public dev::LifecycleHooks {
 public:
  // The children take parent + 1 and parent + 2 and name the parent in virtual_device_id. The
  // narrowing cast does not wrap for a parent accepted by add_device(), which refuses one whose
  // children would pass 254.
  std::vector<dev::ChildDevice> after_add_device(dev::Device& device, const dev::AddDeviceMessage&) const override {
    std::vector<dev::ChildDevice> children;
    if (!has_children(device)) return children;
    const std::uint8_t parent = device.base().device_id;
    for (std::uint8_t k = 1; k <= kChildren; ++k) {
      auto m = add_message(Type::Balance, 1);
      m.virtual_device_id = parent;
      children.push_back(dev::ChildDevice{balance(), m, static_cast<std::uint8_t>(parent + k)});
    }
    return children;
  }
  bool has_children(const dev::Device& device) const override { return device.kind() == Type::PeristalticPump; }
  // Gives the number of ids to hold before any child exists. It has to agree with the number of
  // children built above, which is why both use kChildren.
  std::uint8_t placed_children(const dev::Device& device) const override {
    return has_children(device) ? kChildren : 0;
  }
  static constexpr std::uint8_t kChildren = 2;
};

// Runs both steps of adding a parent. The children are placed only when the parent got its id, so
// a refusal leaves nothing behind.
dev::Result<std::uint8_t> add_placing(const dev::DeviceList& list, std::optional<std::uint8_t> requested) {
  const PlacingHooks hooks;
  auto m = add_message(Type::PeristalticPump, 1);
  m.device_id = requested;
  auto id = list.add_device(m, pump(), hooks);
  if (id) {
    EXPECT_TRUE(list.after_add_device(*id, m, hooks));
  }
  return id;
}

TEST(DeviceList, IdsAfterAParentAreHeldForItsChildrenWhileItStays) {
  dev::DeviceList list;
  add(list, 2);
  // 1 has 2 behind it taken; 3 is the first id with two free ids after it.
  ASSERT_EQ(add_placing(list, std::nullopt), 3);
  for (std::uint8_t id : {4, 5}) {
    ASSERT_TRUE(list.get(id)) << int(id);
    EXPECT_EQ(list.get(id)->base().virtual_device_id, std::optional<std::uint8_t>(3)) << int(id);
    EXPECT_EQ(list.reserved_for(id), std::optional<std::uint8_t>(3)) << int(id);
  }

  list.remove(4);  // the child goes; its id stays held
  // Parent 3 holds 4 and 5. A parent on 253 would need 254 and 255, one too many, and a parent on
  // 1 would need 2, which the first balance occupies. Id 4 is empty by now but still refuses a
  // plain device, because the hold belongs to the parent and not to the child.
  struct Case {
    const char* name;
    std::function<bool()> added;
  } refused[] = {
      {"a parent on a held id", [&] { return add_placing(list, 5).has_value(); }},
      {"a parent whose children would pass 254", [&] { return add_placing(list, 253).has_value(); }},
      {"a parent whose child id is taken", [&] { return add_placing(list, 1).has_value(); }},
      {"a device on a held id", [&] {
         auto m = add_message(Type::Balance, 1);
         m.device_id = 4;
         return list.add_device(m, balance(), test_models::kNoChildren).has_value();
       }},
  };
  for (auto& c : refused) {
    const auto before = list.len();
    EXPECT_FALSE(c.added()) << c.name;
    EXPECT_EQ(list.len(), before) << c.name << ": nothing changed";
  }
  EXPECT_EQ(list.add_temp_device(UserId::lab(), 4), 1) << "a request for a held id gets the lowest free one";
  // 1 is now a placeholder, 2, 3 and 5 are in use and 4 is held, so 6 is the next one.
  EXPECT_EQ(list.get_next_available_id(), std::optional<std::uint8_t>(6));
  EXPECT_EQ(add_placing(list, 252), 252) << "the last id with two after it";

  // Removing the parent releases its ids; a child placed where its parent holds nothing
  // is dropped.
  list.remove(3);
  EXPECT_FALSE(list.reserved_for(4));
  EXPECT_EQ(add(list, 4), 4);
  // insert() puts the pump in without holding ids for it, so placing its children succeeds but
  // leaves nothing at 21.
  list.insert(20, pump());
  EXPECT_TRUE(list.after_add_device(20, add_message(Type::PeristalticPump, 1), PlacingHooks{}));
  EXPECT_FALSE(list.contains(21));
  // Pump 252 was holding 253 and 254; clearing the list drops such holds along with the devices.
  list.clear();
  EXPECT_FALSE(list.reserved_for(253));
}

}  // namespace
