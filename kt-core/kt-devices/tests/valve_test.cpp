/*
 * Exercises the pinch and solenoid valve models without hardware, by feeding them JSON actions and
 * hand-built protocol messages. Devices come either from the registry's create_device, which picks
 * the configuration from interface and variant, or straight from make. A simulated valve changes
 * its live openings inside handle_action. A pinch valve on the board only answers with a frame
 * there, and its live state moves later, when update receives the board's reply. Several tests
 * keep one valve through a sequence of steps, so later expectations depend on the size and
 * openings that earlier steps left behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_devices/create.hpp"
#include "kt_devices/valve/pinch.hpp"
#include "kt_devices/valve/solenoid.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/common.hpp"
#include "kt_protocol/command/valve.hpp"
#include "model_test_util.hpp"

namespace {

using common::interface::Interface;
using kit::debug;
using kt_devices::valve::pinch::PinchValve;
using kt_devices::valve::solenoid::SolenoidValve;
using model_test::json;
namespace codes = kt_protocol::command::codes;
namespace dev = kt_types::device;
namespace pinch_proto = kt_protocol::command::valve::pinch;

// Copies the openings in channel order, so that one vector comparison checks both the number of
// channels and their values.
std::vector<float> openings(const PinchValve& v) {
  std::vector<float> out;
  for (const auto& l : v.inner.live) out.push_back(l.pct_open);
  return out;
}

// ---- pinch valve ------------------------------------------------------------------------

TEST(PinchValve, CreationAndJson) {
  // The requested interface and the one the device ends up with are separate columns, because
  // variant 1 asked for on Can is still created as a simulated device. Its channels nevertheless
  // start at 0.0, unlike those of a valve requested as Sim, which start at 1.0.
  struct Case {
    const char* name;
    Interface interface;
    std::uint16_t variant;
    std::uint32_t channels;
    Interface base_interface;
    const char* live;
    const char* config;
  } cases[] = {
      {"simulated", Interface::Sim, 0, 3, Interface::Sim, R"([{"p":1.0},{"p":1.0},{"p":1.0}])", R"("Sim")"},
      {"board", Interface::Can, 0, 2, Interface::Can, R"([{"p":0.0},{"p":0.0}])",
       R"({"Kestrane":{"Kestrane":{"protocol":0,"config":[{},{}]}}})"},
      {"board, variant 1", Interface::Can, 1, 2, Interface::Sim, R"([{"p":0.0},{"p":0.0}])", R"("Sim")"},
  };
  for (const auto& c : cases) {
    kt_events::events::AddDeviceMessage m;
    m.mapping = {common::device::kinds::Type::PinchValve, c.channels, c.variant};
    m.interface = c.interface;
    auto d = kt_devices::create_device(m);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ((*d)->base().interface, c.base_interface) << c.name;
    EXPECT_EQ((*d)->into_live().dump_ordered(), c.live) << c.name;
    const auto v = (*d)->to_value();
    EXPECT_EQ(v.find("config")->dump_ordered(), c.config) << c.name;
    // The first member of the object must be the kind tag, so this check depends on member order
    // and not just on presence.
    EXPECT_EQ(v.as_object()[0].second.as_string(), "pinch_valve") << c.name;
    // Reading the value back through the registry and writing it again must give an equal value; a
    // field lost in either direction would show up here.
    auto back = kt_devices::models().read(v);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ((*back)->to_value(), v) << c.name;
  }
  // One channel gives one empty stat object, so the length of the list still tells the channel
  // count when nothing is set.
  auto one = PinchValve::make(1, Interface::Sim, false);
  EXPECT_EQ(one.to_value().find("stat")->dump_ordered(), "[{}]");

  kt_devices::valve::pinch::Config config;
  // The name differs from the accepted one in its ending, which shows that variants are matched
  // exactly and that the error lists the accepted spellings.
  auto bad = kit::read(json(R"({"Kestrel":{}})"), config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `Kestrel`, expected `Sim` or `Kestrane`");
}

TEST(PinchValve, SimulatedActions) {
  // The openings are compared after refused actions too. With four entries for three channels,
  // 0.1, 0.2 and 0.3 are applied before index 3 fails, and nothing is rolled back.
  struct Case {
    const char* name;
    const char* command;
    std::vector<float> openings;
    const char* error;
  } cases[] = {
      {"clamped", "[1.5, null, -0.2]", {1.0f, 0.5f, 0.0f}, ""},
      {"too many", "[0.1, 0.2, 0.3, 0.4]", {0.1f, 0.2f, 0.3f}, "Invalid Index: 3"},
      {"shorter", "[0.25]", {0.25f, 0.5f, 0.5f}, ""},
  };
  for (const auto& c : cases) {
    auto v = PinchValve::make(3, Interface::Sim, false);
    // Starting from 0.5 makes an untouched channel distinguishable from the simulated default of
    // 1.0 and from both clamping limits.
    for (auto& l : v.inner.live) l.pct_open = 0.5f;
    auto r = v.handle_action(json(std::string(R"({"device_id":3,"action":6,"record":null,"command":{"commands":)") +
                                  c.command + "}}"),
                             3);
    if (*c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_FALSE(r->messages) << c.name;
      EXPECT_FALSE(r->publish_device) << c.name;
    }
    EXPECT_EQ(openings(v), c.openings) << c.name;
  }

  auto v = PinchValve::make(2, Interface::Sim, false);
  // A value other than the default shows which channels survive the two resizes below: growing to
  // 4 keeps 0.3 and adds channels at 1.0, shrinking to 1 drops the tail.
  v.inner.live[0].pct_open = 0.3f;
  auto r = v.handle_action(json(R"({"device_id":3,"action":0,"command":{"base":{"size":4}}})"), 3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->publish_device);
  EXPECT_EQ(openings(v), (std::vector<float>{0.3f, 1.0f, 1.0f, 1.0f}));
  ASSERT_TRUE(v.handle_action(json(R"({"device_id":3,"action":0,"command":{"base":{"size":1}}})"), 3));
  EXPECT_EQ(openings(v), (std::vector<float>{0.3f}));

  // These codes are refused as actions, whatever their command holds, instead of being ignored.
  for (const char* code : {"1", "7", "3"}) {
    r = v.handle_action(json(std::string(R"({"device_id":3,"action":)") + code + R"(,"command":null})"), 3);
    ASSERT_FALSE(r) << code;
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid Action: ")) << code;
  }

  // A null record on the record action counts as off, and the device is still published.
  r = v.handle_action(json(R"({"device_id":3,"action":2,"record":null,"command":null})"), 3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->publish_device);
  EXPECT_FALSE(v.inner.recorded[0].pct_open.record);
  ASSERT_TRUE(v.handle_action(json(R"({"device_id":3,"action":2,"record":true,"command":null})"), 3));
  EXPECT_TRUE(v.inner.recorded[0].pct_open.record);

  // A tick is accepted by a simulated valve but leaves its opening where the last action put it.
  EXPECT_TRUE(v.update(common::interface::InterfaceMessage::tick()));
  EXPECT_EQ(openings(v), (std::vector<float>{0.3f}));
  EXPECT_EQ(v.get_live({dev::AccessorVariant::PinchPosition, std::nullopt}, 0), 0.3f);
  // After the shrink index 1 is out of range, and the valve has no Ph reading; both give an empty
  // result and not an error.
  EXPECT_FALSE(v.get_live({dev::AccessorVariant::PinchPosition, std::nullopt}, 1));
  EXPECT_FALSE(v.get_live({dev::AccessorVariant::Ph, std::nullopt}, 0));

  auto stream = v.to_recordable_stream(7);
  // The stream pairs the passed time 7 with the value. 0.3 is stored as a float, so it prints with
  // the digits it gains when widened to double.
  EXPECT_EQ(stream->to_json()->dump_ordered(), R"({"p0":[7,0.30000001192092896]})");
}

TEST(PinchValve, BoardFramesAndReplies) {
  auto v = PinchValve::make(2, Interface::Can, false);
  // The model's own id is set to 4 while the action below names 5, which shows that the outgoing
  // frame takes its id from the handle_action argument.
  v.inner.base.device_id = 4;
  auto r = v.handle_action(json(R"({"device_id":5,"action":6,"command":{"commands":[0.5,null,1,1,1]}})"), 5);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->messages && r->messages->size() == 1);
  // Five entries are cut to the two channels without an error, unlike in simulation, and the null
  // stays an absent entry in the frame.
  EXPECT_EQ(model_test::bytes(r->messages->front()),
            model_test::frame_bytes(5, codes::kSetPosition,
                                    pinch_proto::set_position::Commands{pinch_proto::set_position::Command{0.5f},
                                                                        std::nullopt}));
  // Sending the position does not move the live openings; they wait for a status from the board.
  EXPECT_EQ(openings(v), (std::vector<float>{0.0f, 0.0f}));

  // Of this configuration only the name goes into the frame. The size of 9 is not applied, and
  // nothing is published until the board answers.
  r = v.handle_action(json(R"({"device_id":5,"action":0,"command":{"base":{"name":"v1","size":9},"stat":[1]}})"), 5);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->publish_device);
  EXPECT_EQ(model_test::bytes(r->messages->front()),
            model_test::frame_bytes(5, codes::kSetConfig,
                                    kt_protocol::command::types::common::set_config::Commands{
                                        *kt_protocol::Text<32>::from("v1")}));
  EXPECT_EQ(v.size(), 2u);

  // A board valve expects protocol replies, so the tick that a simulated one accepts is a parsing
  // error here.
  auto u = v.update(common::interface::InterfaceMessage::tick());
  ASSERT_FALSE(u);
  EXPECT_EQ(debug(u.error()), "Protocol(Parsing(MissingAll))");

  // A report with fewer entries than channels updates the leading ones and leaves the rest alone.
  u = v.update(model_test::reply(4, codes::kStatus, pinch_proto::status::Commands{{0.7f}}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->command, codes::kStatus);
  EXPECT_EQ(openings(v), (std::vector<float>{0.7f, 0.0f}));
  // The first two entries are stored before the third fails on index 2, so an error from update
  // does not mean the state is unchanged.
  u = v.update(model_test::reply(4, codes::kStatus, pinch_proto::status::Commands{{1.5f}, {0.2f}, {0.9f}}));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().to_string(), "Invalid Index: 2");
  EXPECT_EQ(openings(v), (std::vector<float>{1.5f, 0.2f})) << "reported openings are not clamped";

  u = v.update(model_test::reply(4, codes::kSetConfig,
                                 kt_protocol::command::types::common::set_config::Commands{
                                     *kt_protocol::Text<32>::from("renamed")}));
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->publish_device);
  EXPECT_EQ(u->command, codes::kSetConfig);
  EXPECT_EQ(v.base().name_string(), "renamed");
  // A reply without a name keeps the current one, yet still asks for the device to be published.
  u = v.update(model_test::reply(4, codes::kSetConfig, kt_protocol::command::types::common::set_config::Commands{}));
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->publish_device);
  EXPECT_EQ(v.base().name_string(), "renamed");

  // The outcome carries the received code 300 back to the caller, and the empty payload causes no
  // error.
  u = v.update(model_test::reply(4, 300, pinch_proto::status::Commands{}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->command, 300);
}

// ---- solenoid valve ---------------------------------------------------------------------

TEST(SolenoidValve, AlwaysSimulated) {
  // Whatever interface is requested, the created valve reports Sim, and its configuration has no
  // board variant to read, as the refusal below the loop shows.
  for (auto interface : {Interface::Sim, Interface::Can, Interface::Serial}) {
    kt_events::events::AddDeviceMessage m;
    m.mapping = {common::device::kinds::Type::SolenoidValve, 2, 0};
    m.interface = interface;
    auto d = kt_devices::create_device(m);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->base().interface, Interface::Sim);
    const auto v = (*d)->to_value();
    EXPECT_EQ(v.find("config")->dump_ordered(), R"("Sim")");
    EXPECT_EQ((*d)->into_live().dump_ordered(), R"([{"p":0},{"p":0}])");
    auto back = kt_devices::models().read(v);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ((*back)->to_value(), v);
  }
  kt_devices::valve::solenoid::Config config;
  auto bad = kit::read(json(R"("Kestrane")"), config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `Kestrane`, expected `Sim`");
}

TEST(SolenoidValve, Actions) {
  auto v = SolenoidValve::make(2, Interface::Sim);
  auto r = v.handle_action(json(R"({"device_id":2,"action":6,"record":null,"command":{"commands":[3,null]}})"), 2);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->publish_device);
  EXPECT_EQ(v.into_live().dump_ordered(), R"([{"p":3},{"p":0}])");
  // The extra third entry is refused, but the first two channels already hold 1 by then.
  r = v.handle_action(json(R"({"device_id":2,"action":6,"command":{"commands":[1,1,1]}})"), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 2");
  EXPECT_EQ(v.into_live().dump_ordered(), R"([{"p":1},{"p":1}])");
  // 256 is one above the largest 8-bit value, and it is refused as an invalid action before
  // channel 0 changes from 1.
  r = v.handle_action(json(R"({"device_id":2,"action":6,"command":{"commands":[256]}})"), 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Invalid Action: ")) << r.error().to_string();

  // The second resize to 1 changes nothing in size but is still published.
  for (auto [size, want] : {std::pair{4u, 4u}, {1u, 1u}, {1u, 1u}}) {
    r = v.handle_action(json(R"({"device_id":2,"action":0,"command":{"base":{"size":)" + std::to_string(size) + "}}}"), 2);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->publish_device);
    EXPECT_EQ(v.size(), want);
  }
  r = v.handle_action(json(R"({"device_id":2,"action":1,"command":[]})"), 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Invalid Action: "));

  // Any message changes nothing.
  auto u = v.update(model_test::reply(2, codes::kStatus, pinch_proto::status::Commands{{1.0f}}));
  ASSERT_TRUE(u);
  // Unlike the pinch valve on its board, the outcome names no command, even for a status message.
  EXPECT_FALSE(u->command);

  // On change: the first evaluation records, later ones only on a different position.
  ASSERT_TRUE(v.handle_action(json(R"({"device_id":2,"action":2,"record":true})"), 2));
  EXPECT_EQ(v.to_recordable_stream(1)->to_json()->dump_ordered(), R"({"p0":[1,1]})");
  EXPECT_EQ(v.to_recordable_stream(2)->to_json()->dump_ordered(), "{}");
  // Writes the live position directly, so the next evaluation at time 3 sees 9 against the
  // recorded 1 and emits a new point.
  v.inner.live[0].position = 9;
  EXPECT_EQ(v.to_recordable_stream(3)->to_json()->dump_ordered(), R"({"p0":[3,9]})");
}

}  // namespace
