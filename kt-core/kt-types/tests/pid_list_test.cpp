/*
 * Tests the list of PID controllers and the messages that create, update and delete them. Small
 * helpers build JSON text, create parses it, and insert_from_create_message checks the accessors
 * against the devices of lab() before storing each controller under a free id. The tests then
 * follow those ids through replacement by name, updates, removal and the full and live JSON forms.
 * Ids and generated names depend on what is already in the list, so most tests start from a fresh
 * one.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_types/device/list.hpp"
#include "kt_types/pid.hpp"

namespace {

using namespace kt_types::pid;
using namespace kt_types::pid::messages;
using common::device::kinds::Type;
namespace dev = kt_types::device;

// A device of a given kind and channel count, and nothing else.
class Probe final : public dev::Device {
 public:
  // Kind and size are what matter here: the list checks accessor indexes against the size and
  // copies both values into the accessor data it stores.
  Probe(Type kind, std::size_t size) : kind_(kind), size_(size), base_(common::device::DeviceBase::from_kind(kind)) {}
  kit::Value into_live() const override { return kit::Value(); }
  const dev::DeviceBase& base() const override { return base_; }
  dev::DeviceBase& base_mut() override { return base_; }
  kit::Value to_value() const override { return kit::Value(kit::Object{}); }
  std::string debug() const override { return "Probe"; }
  Type kind() const override { return kind_; }
  std::size_t size() const override { return size_; }
  std::string_view tag_name() const override { return common::device::kinds::as_str(kind_); }

 private:
  Type kind_;
  std::size_t size_;
  dev::DeviceBase base_;
};

// Device 1: a 1-channel pH probe; device 2: a 4-channel pump.
dev::DeviceList lab() {
  dev::DeviceList devices;
  // These ids and sizes match the defaults of one(): input index 0 is the probe's only channel,
  // and output index 3 is the last of the pump's four. Device 9 is left out so that tests can name
  // a missing device.
  devices.insert(1, dev::DeviceObj::make<Probe>(Type::PhProbe, 1));
  devices.insert(2, dev::DeviceObj::make<Probe>(Type::PeristalticPump, 4));
  return devices;
}

// On a parse failure the test is marked as failed and an empty message is returned, so later
// checks still run.
CreatePidControllersMessage create(std::string_view text) {
  auto m = kit::from_json<CreatePidControllersMessage>(text);
  EXPECT_TRUE(m.has_value()) << text << ": " << (m ? "" : m.error().message);
  return m ? *m : CreatePidControllersMessage{};
}

// Builds the JSON for one controller. An empty name is written as null, which makes the list name
// the controller after its id. The name is not escaped, so it must not contain quotes or
// backslashes.
std::string one(std::string_view name, int in_device = 1, int in_index = 0, int out_device = 2) {
  std::string n = name.empty() ? "null" : "\"" + std::string(name) + "\"";
  return R"({"name":)" + n + R"(,"input":{"kind":4,"units":0,"device_id":)" + std::to_string(in_device) +
         R"(,"index":)" + std::to_string(in_index) + R"(},"output":{"kind":2,"units":1,"device_id":)" +
         std::to_string(out_device) + R"(,"index":3},"pid":{"setpoint":7}})";
}

// Joins the elements with commas inside a controllers array; an empty list gives a valid empty
// array.
std::string many(std::initializer_list<std::string> elements) {
  std::string s = R"({"controllers":[)";
  bool first = true;
  for (const auto& e : elements) {
    if (!first) s += ",";
    first = false;
    s += e;
  }
  return s + "]}";
}

TEST(PidControllerList, CreateNamesByIdAndFillsGaps) {
  auto devices = lab();
  PidControllerList list;
  auto r = list.insert_from_create_message(devices, create(many({one(""), one(""), one("")})));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(r->at(0).name, "pid_controller_0");
  EXPECT_EQ(r->at(0).pid.setpoint, 7);
  // The order is kind, units, device id, device type, device size, index. Type and size are not in
  // the request; they are filled in from the device.
  EXPECT_EQ(r->at(0).input, (dev::AccessorData{4, 0, 1, Type::PhProbe, 1, 0}));
  EXPECT_EQ(r->at(0).output, (dev::AccessorData{2, 1, 2, Type::PeristalticPump, 4, 3}));
  // Opens a gap at id 1 between 0 and 2, so the next create must take 1 and not 3. The generated
  // name follows the id and is reused with it.
  list.remove_from_delete_message(DeleteControllersMessage{std::vector<ControllerId>{1}, std::nullopt});
  auto again = list.insert_from_create_message(devices, create(many({one("")})));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->begin()->first, 1) << "with 0 and 2 in use the next gets 1";
  EXPECT_EQ(again->begin()->second.name, "pid_controller_1");
}

TEST(PidControllerList, SameNameReplacesUnderANewId) {
  auto devices = lab();
  PidControllerList list;
  ASSERT_TRUE(list.insert_from_create_message(devices, create(many({one("heat")}))).has_value());
  // The first controller still holds id 0 while the new id is chosen, so the replacement gets 1,
  // and the old entry is then gone.
  auto r = list.insert_from_create_message(devices, create(many({one("heat")})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(r->begin()->first, 1) << "a new id";
  EXPECT_EQ(list.size(), 1u) << "the old controller is gone";
  EXPECT_EQ(list.get_by_name("heat"), 1);

  PidControllerList other;
  // The same rule within a single message: the first "a" takes id 0 and is replaced by the second
  // at id 1, so the reply must not mention id 0.
  auto twice = other.insert_from_create_message(devices, create(many({one("a"), one("a")})));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->size(), 1u) << "only the second of one message is reported";
  EXPECT_EQ(twice->begin()->first, 1);
  EXPECT_EQ(other.size(), 1u);
}

TEST(PidControllerList, CreateErrorsKeepEarlierElements) {
  auto devices = lab();
  const struct {
    const char* name;
    std::string message;
    std::string error;
    // The number of controllers left after the failed request. Nothing is rolled back: in the
    // first case "a" is stored before "b" fails on device 9, so one stays. An index equal to the
    // channel count is refused, as a one-channel device has only index 0.
    std::size_t left;
  } cases[] = {
      {"missing input device", many({one("a"), one("b", 9)}), "Error: missing input device", 1},
      {"missing output device", many({one("a", 1, 0, 9)}), "Error: missing output device", 0},
      {"index equal to the channel count", many({one("a", 1, 1)}), "Error: Invalid accessor index", 0},
  };
  for (const auto& c : cases) {
    PidControllerList list;
    auto r = list.insert_from_create_message(devices, create(c.message));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(list.size(), c.left) << c.name;
  }
}

TEST(PidControllerList, FullListRefusesAndGapsAreFound) {
  auto devices = lab();
  PidControllerList list;
  // Fills the list directly, since that many create messages would be slow. Ids 0 to 65534 make
  // 65535 places; leaving out 40000 stores 65534 controllers, and the create below brings the
  // count to 65535.
  for (int id = 0; id <= kLastControllerId; ++id)
    if (id != 40000) list.insert(static_cast<ControllerId>(id), kt_types::pid::Controller{"c" + std::to_string(id), {}, {}, {}});
  auto gap = list.insert_from_create_message(devices, create(many({one("")})));
  ASSERT_TRUE(gap.has_value());
  EXPECT_EQ(gap->begin()->first, 40000) << "the one free id";
  EXPECT_EQ(list.size(), 65535u);
  // A new name needs a new id, and with no free id the request must fail without reaching 65535.
  auto r = list.insert_from_create_message(devices, create(many({one("x")})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Error: PID controller list full");
  EXPECT_FALSE(list.get(65535).has_value()) << "65535 is never given out";
}

TEST(PidControllerList, ConcurrentCreatesNeverShareAnId) {
  auto devices = lab();
  PidControllerList list;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only to its own element, so the results
  // need no lock.
  std::vector<std::vector<ControllerId>> got(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each round parses its own message, so the threads share just the list and the devices. The
      // thread index is captured by value because the loop variable goes on changing.
      for (int i = 0; i < kEach; ++i) {
        auto r = list.insert_from_create_message(devices, create(many({one("")})));
        ASSERT_TRUE(r.has_value());
        for (const auto& [id, c] : *r) got[t].push_back(id);
      }
    });
  // All threads must have ended before their results are read.
  for (auto& th : threads) th.join();
  std::set<ControllerId> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  // 4 threads with 50 creates each give 200 ids. A shared id would make the set smaller, and an
  // overwritten controller would make the list smaller.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(list.size(), std::size_t{kThreads * kEach});
}

TEST(PidControllerList, UpdateSkipsUnknownIds) {
  auto devices = lab();
  PidControllerList list;
  // Five creates give ids 0 to 4, so id 4 in the update exists and id 99 does not. The unknown id
  // is left out of the result without an error.
  for (int i = 0; i < 5; ++i) list.insert_from_create_message(devices, create(many({one("")})));
  auto m = kit::from_json<UpdatePidControllersMessage>(
      R"({"controllers":[{"id":4,"pid":{"enabled":true,"setpoint":3}},{"id":99,"pid":{}}]})");
  ASSERT_TRUE(m.has_value());
  auto r = list.update_from_create_message(*m);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.at(4).pid.enabled);
  EXPECT_EQ(r.at(4).pid.setpoint, 3);
  EXPECT_EQ(r.at(4).name, "pid_controller_4") << "name never changes";
  EXPECT_EQ(list.get(4).value()->pid.setpoint, 3);
  kit::time::ManualClock clock(1'700'000'000'000);
  kit::time::set_clock(&clock);
  const auto reply = CreatedPidControllersMessage{r}.to_value();
  // Cleared before the ASSERT below, which returns early on failure and would leave the hook
  // pointing at a local that is gone.
  kit::time::set_clock(nullptr);
  ASSERT_TRUE(reply.has_value());
  // The device type is written as its number, so the expected text is built from the enum value
  // and holds if the numbering changes.
  const std::string ph = std::to_string(static_cast<int>(Type::PhProbe));
  EXPECT_TRUE(reply->dump_ordered().starts_with(
            R"({"controllers":{"4":{"name":"pid_controller_4","input":{"kind":4,"units":0,"device_id":1,"device_type":)" + ph +
                R"(,"device_size":1,"index":0},"output":{"kind":2,"units")"))
      << reply->dump_ordered();
  EXPECT_EQ(reply->find("controllers")->find("4")->find("pid")->find("enabled")->as_bool(), true);
}

// Each case starts with ids 0, 1 and 3. A true all flag removes everything and overrides ids, so
// the unknown 5 does not appear. With neither given, the reply is null and nothing is removed.
// Unknown and repeated ids are dropped, so [3,3,9] reports [3] and leaves two. An empty ids list
// replies with an empty list, not null.
TEST(PidControllerList, RemoveRules) {
  auto devices = lab();
  const struct {
    const char* request;
    const char* reply;
    std::size_t left;
  } cases[] = {
      {R"({"all":true,"ids":[5]})", R"({"ids":[0,1,3]})", 0},
      {R"({})", R"({"ids":null})", 3},
      {R"({"ids":null,"all":null})", R"({"ids":null})", 3},
      {R"({"ids":[3,3,9]})", R"({"ids":[3]})", 2},
      {R"({"ids":[],"all":false})", R"({"ids":[]})", 3},
  };
  for (const auto& c : cases) {
    PidControllerList list;
    list.insert_from_create_message(devices, create(many({one(""), one(""), one(""), one("")})));
    // Removing id 2 leaves a gap, so the replies show real ids and not positions.
    list.remove_from_delete_message(DeleteControllersMessage{std::vector<ControllerId>{2}, std::nullopt});
    auto m = kit::from_json<DeleteControllersMessage>(c.request);
    ASSERT_TRUE(m.has_value()) << c.request;
    const DeletedControllersMessage reply{list.remove_from_delete_message(*m)};
    EXPECT_EQ(kit::to_json(reply), c.reply) << c.request;
    EXPECT_EQ(list.size(), c.left) << c.request;
  }
}

TEST(PidControllerList, DisableAllKeepsRunState) {
  auto devices = lab();
  PidControllerList list;
  // Written out by hand because one() has a fixed pid part, and this test needs an enabled
  // controller with an integral term.
  list.insert_from_create_message(
      devices, create(many({R"({"input":{"kind":4,"units":0,"device_id":1,"index":0},"output":{"kind":2,"units":1,"device_id":2,"index":0},"pid":{"enabled":true,"integral_term":2.5}})"})));
  list.get_mut(0).value()->pid.last_input = 1.5;
  // Only the enabled flag may change: the last input of 1.5 and the integral term of 2.5 must
  // still be in the live form.
  list.disable_all();
  auto live = list.to_live();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->dump_ordered(),
            R"({"0":{"e":false,"lt":null,"sp":0.0,"i":1.5,"lo":null,"lp":null,"li":null,"ld":null,"a":null,"it":2.5}})");
  auto full = list.to_value();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->find("0")->find("name")->as_string(), "pid_controller_0");
}

// Turns the outcome of a read into text. A read that succeeds gives "read", so a case that wrongly
// parses shows up as a plain mismatch. As a function template, it gives each message type a
// function of the same signature, which lets one table cover several types.
template <class T>
std::string error_of(const char* json) {
  auto r = kit::from_json<T>(json);
  return r ? "read" : std::string(r.error().text());
}

TEST(PidMessages, ReaderErrorTexts) {
  const struct {
    const char* name;
    std::string (*read)(const char*);
    const char* json;
    const char* error;
  } cases[] = {
      {"controllers missing", error_of<CreatePidControllersMessage>, "{}", "missing field `controllers`"},
      {"controllers not an array", error_of<CreatePidControllersMessage>, R"({"controllers":{}})",
       "invalid type: map, expected a sequence"},
      {"pid missing", error_of<ControllerCreateMessage>,
       R"({"input":{"kind":1,"units":0,"device_id":1,"index":0},"output":{"kind":1,"units":0,"device_id":1,"index":0}})",
       "missing field `pid`"},
      {"accessor index negative", error_of<CreateAccessorData>, R"({"kind":1,"units":0,"device_id":1,"index":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"accessor not an object", error_of<CreateAccessorData>, "1",
       "invalid type: integer `1`, expected struct CreateAccessorData"},
      {"update id out of range", error_of<ControllerUpdateMessage>, R"({"id":65536,"pid":{}})",
       "invalid value: integer `65536`, expected u16"},
      {"update not an object", error_of<UpdatePidControllersMessage>, "[]",
       "invalid length 0, expected struct UpdatePidControllersMessage with 1 element"},
      {"delete wrong type", error_of<DeleteControllersMessage>, R"("all")",
       "invalid type: string \"all\", expected struct DeleteControllersMessage"},
      {"delete repeated key", error_of<DeleteControllersMessage>, R"({"all":true,"all":true})",
       "duplicate field `all`"},
  };
  // 65536 is one past the largest u16 and is refused, not wrapped to 0. An array where a struct is
  // expected is read by position, so an empty one is reported by its length and not as a wrong
  // type.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.name;
}

// Each text has its fields in written order, with unset ones as null, so reading and writing must
// reproduce it exactly. A null must stay a null, because an update takes it as leave unchanged.
TEST(PidMessages, RoundTrips) {
  const std::string create_text =
      R"({"controllers":[{"name":null,"input":{"kind":4,"units":0,"device_id":1,"index":0},)"
      R"("output":{"kind":2,"units":1,"device_id":2,"index":3},"pid":{"enabled":null,"setpoint":7.0,)"
      R"("update_interval_ms":null,"schedule":null,"output_limits":null,"integral_term":null}}]})";
  auto c = kit::from_json<CreatePidControllersMessage>(create_text);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(kit::to_json(*c), create_text);
  const std::string update_text =
      R"({"controllers":[{"id":3,"pid":{"enabled":false,"setpoint":null,"update_interval_ms":100,"schedule":null,)"
      R"("output_limits":[1.0,null],"integral_term":null}}]})";
  auto u = kit::from_json<UpdatePidControllersMessage>(update_text);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(kit::to_json(*u), update_text);
  const std::string delete_text = R"({"ids":[1,2],"all":false})";
  EXPECT_EQ(kit::to_json(kit::from_json<DeleteControllersMessage>(delete_text).value()), delete_text);
}

}  // namespace
