/*
 * Checks how a JSON action finds the device or devices that handle it. The fixture fills a list
 * with Recorder models that share one call log, and send passes the action to
 * json_to_interface_message. The tests then compare the log, whose order shows who was asked
 * first, with the returned device id, which names the device whose answer counts. What decides the
 * path is the device_id in the action, the interface of the addressed device and its parent id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_devices/create.hpp"
#include "kt_devices/dispatch.hpp"
#include "test_models.hpp"

namespace {

using common::interface::Interface;
using common::user::UserId;
using test_models::add_message;
using test_models::Type;
namespace dev = kt_types::device;

// Records every action it handles, as (own id, target).
class Recorder final : public dev::DeviceModel<Recorder, test_models::PumpInner> {
 public:
  static constexpr Type kKind = Type::TestDevice;
  static test_models::PumpInner::Defaults new_channel() { return {}; }

  dev::Result<dev::ActionResponse> handle_action(const kit::Value&, std::uint8_t target) override {
    // Logged before the failure check, so a test can tell a device that refused from one that was
    // not asked.
    calls->push_back({inner.base.device_id, target});
    if (fail) return std::unexpected(common::error::Error::custom("refused"));
    return dev::ActionResponse(common::interface::InterfaceMessage::from_base(inner.base));
  }

  std::vector<std::pair<std::uint8_t, std::uint8_t>>* calls = nullptr;
  bool fail = false;
};

class Dispatch : public ::testing::Test {
 protected:
  Recorder& add(std::uint8_t id, Interface interface, std::optional<std::uint8_t> parent = std::nullopt) {
    auto r = std::make_unique<Recorder>();
    r->inner.base = common::device::DeviceBase::from_kind(Type::TestDevice);
    r->inner.base.interface = interface;
    r->calls = &calls;
    // Taken before the move, which leaves r null. The list then owns the recorder, so the returned
    // reference is valid only while the device stays in the list.
    Recorder* raw = r.get();
    auto m = add_message(Type::TestDevice, 0, 0, interface);
    m.device_id = id;
    m.virtual_device_id = parent;
    EXPECT_TRUE(list.add_device(m, dev::DeviceObj(std::move(r)), kt_devices::lifecycle()));
    return *raw;
  }
  // The result has two levels: an error when the dispatch is refused, and an empty optional when
  // the action addresses no usable device.
  kt_types::device::Result<std::optional<kt_devices::Dispatched>> send(const std::string& action) {
    return kt_devices::json_to_interface_message(*kit::parse_json(action), list);
  }
  // Declared before the list, so it is destroyed after the recorders that point to it.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> calls;
  dev::DeviceList list;
};

TEST_F(Dispatch, ADeviceAnswersForItself) {
  add(3, Interface::Sim);
  auto r = send(R"({"device_id": 3, "action": 4})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->device_id, 3);
  EXPECT_EQ(calls, (decltype(calls){{3, 3}}));
  ASSERT_TRUE((*r)->response.messages);
  EXPECT_EQ((*r)->response.messages->size(), 1u);
}

// The parent gets the child's id as target instead of its own, so it can tell which child is
// meant. The answer returned is the parent's.
TEST_F(Dispatch, AChildThenItsParentAnswer) {
  add(10, Interface::Can);
  add(12, Interface::Virtual, 10);
  auto r = send(R"({"device_id": 12, "action": 3})");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->device_id, 10);
  EXPECT_EQ(calls, (decltype(calls){{12, 12}, {10, 12}})) << "child first, then the parent, both with target 12";
}

// The child names a parent here too, but its interface is Sim and not Virtual, so the action is
// not passed up.
TEST_F(Dispatch, AChildOfASimulatedSetUpAnswersForItself) {
  add(10, Interface::Sim);
  add(12, Interface::Sim, 10);
  auto r = send(R"({"device_id": 12, "action": 3})");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->device_id, 12);
  EXPECT_EQ(calls, (decltype(calls){{12, 12}}));
}

TEST_F(Dispatch, UnusableDeviceIdsDispatchNothing) {
  // Device 3 exists so that a lenient reading of "3" or 3.0 would show up as a logged call.
  add(3, Interface::Sim);
  add(5, Interface::Sim);
  for (const char* a : {R"({"device_id": "3", "action": 1})", R"({"device_id": -1, "action": 1})",
                        R"({"device_id": 2.5, "action": 1})", R"({"device_id": 3.0, "action": 1})",
                        R"({"action": 1})", R"([3, 1, null, null])", R"({"device_id": 4, "action": 1})"}) {
    auto r = send(a);
    ASSERT_TRUE(r) << a;
    EXPECT_FALSE(*r) << a;
  }
  EXPECT_TRUE(calls.empty());
  // The id is cut to 8 bits: 261 - 256 = 5.
  auto wrapped = send(R"({"device_id": 261, "action": 1})");
  ASSERT_TRUE(wrapped && *wrapped);
  EXPECT_EQ((*wrapped)->device_id, 5) << "261 addresses device 5";
}

// The missing parent is noticed before the child is asked, which is why the log stays empty.
TEST_F(Dispatch, AVirtualChildWithoutParentIsRefused) {
  add(7, Interface::Virtual);
  auto r = send(R"({"device_id": 7, "action": 1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Virtual Device Id");
  EXPECT_TRUE(calls.empty());
}

TEST_F(Dispatch, AChildsErrorStopsBeforeTheParent) {
  add(10, Interface::Can);
  add(12, Interface::Virtual, 10).fail = true;
  auto r = send(R"({"device_id": 12, "action": 3})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Error: refused");
  EXPECT_EQ(calls, (decltype(calls){{12, 12}}));
}

// Unlike a Virtual device that names no parent, which is an error, a placeholder gives an empty
// result.
TEST_F(Dispatch, ATemporaryDeviceIsAChildWithoutParent) {
  ASSERT_EQ(*list.add_temp_device(UserId::lab(), 4), 4);
  auto r = send(R"({"device_id": 4, "action": 3})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "no device under 255";
}

TEST_F(Dispatch, AnActionReaderErrorKeepsTheValueAndTheReason) {
  // The models read their typed action with the shared reader; its error text is the
  // value's debug form, ", " and the reader's error.
  auto scale = test_models::Scale<Type::Balance>::create(add_message(Type::Balance, 1));
  auto m = add_message(Type::Balance, 1);
  m.device_id = 8;
  ASSERT_TRUE(list.add_device(m, std::move(scale), kt_devices::lifecycle()));
  auto r = send(R"({"device_id": 8, "action": 0})");
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(text.rfind("Invalid Action: \"", 0), 0u) << text;
  EXPECT_NE(text.find(", "), std::string::npos) << text;
  EXPECT_NE(text.find("missing field `command`"), std::string::npos) << text;
}

}  // namespace
