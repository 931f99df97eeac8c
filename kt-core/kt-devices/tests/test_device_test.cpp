/*
 * Exercises the test device, a set of counters with one value and one rate per channel. In
 * simulation an action sets the rates at once and ticks add them to the values; as a board, an
 * action just produces a frame, and values and rates change when replies are read. The counting
 * and board tests build the device directly to reach its `inner` state, while the creation test
 * goes through the device factory and the model reader. Steps within those two tests build on each
 * other, so the numbers expected late in a test depend on the earlier calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_devices/create.hpp"
#include "kt_devices/test_device.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/test_device.hpp"
#include "model_test_util.hpp"

namespace {

using common::interface::Interface;
using kit::debug;
using TestDevice = kt_devices::test_device::Test;
using model_test::json;
using model_test::tick_at;
namespace codes = kt_protocol::command::codes;
namespace test_proto = kt_protocol::command::types::test_device;

TEST(TestDevice, CreationAndJson) {
  // `base_interface` is the interface the created device reports, which can differ from the
  // requested one: variant 1 asked for on a serial interface becomes a simulated device.
  struct Case {
    const char* name;
    Interface interface;
    std::uint16_t variant;
    Interface base_interface;
    const char* config;
  } cases[] = {
      {"simulated", Interface::Sim, 0, Interface::Sim, R"({"type":"Sim"})"},
      {"board", Interface::Can, 0, Interface::Can,
       R"({"type":"Kestrane","config":{"type":"TestDevice","config":{"protocol":0,"data":[{"roc":100},{"roc":100}]}}})"},
      {"board, variant 1", Interface::Serial, 1, Interface::Sim, R"({"type":"Sim"})"},
  };
  for (const auto& c : cases) {
    kt_events::events::AddDeviceMessage m;
    m.mapping = {common::device::kinds::Type::TestDevice, 2, c.variant};
    m.interface = c.interface;
    auto d = kt_devices::create_device(m);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ((*d)->base().interface, c.base_interface) << c.name;
    const auto v = (*d)->to_value();
    EXPECT_EQ(v.find("config")->dump_ordered(), c.config) << c.name;
    EXPECT_EQ(v.find("live")->dump_ordered(), R"([{"v":0,"r":0},{"v":0,"r":0}])") << c.name;
    // The rates in `stat` start at 0 even for the board, whose config holds 100 per channel. The
    // two are separate.
    EXPECT_EQ(v.find("stat")->dump_ordered(), R"([{"roc":0},{"roc":0}])") << c.name;
    // The written form must read back to an equal device, so a field added to one direction alone
    // would fail here.
    auto back = kt_devices::models().read(v);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ((*back)->to_value(), v) << c.name;
  }

  // The first row is the compact form: variants by index and structs by position, so `[0,[[7]]]`
  // means protocol 0 and one channel with a rate of 7. A rate of 70000 is above the u16 limit of
  // 65535. The errors are compared in full here, not as a part of the message.
  struct Read {
    const char* json;
    const char* error;
  } reads[] = {
      {R"({"type":1,"config":{"type":0,"config":[0,[[7]]]}})", ""},
      {R"({"type":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"Kestrane","config":{"type":"Board","config":null}})",
       "unknown variant `Board`, expected `TestDevice`"},
      {R"({"type":"Kestrane"})", "missing field `config`"},
      {R"({"type":1,"config":{"type":0,"config":{"protocol":2,"data":[]}}})", "invalid value: 2, expected 0"},
      {R"({"type":1,"config":{"type":0,"config":{"protocol":0,"data":[{}]}}})", "missing field `roc`"},
      {R"({"type":1,"config":{"type":0,"config":{"protocol":0,"data":[{"roc":70000}]}}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"type":1,"config":{"type":0,"config":{"protocol":0,"protocol":0,"data":[]}}})",
       "duplicate field `protocol`"},
  };
  for (const auto& r : reads) {
    // Parsed text keeps a repeated key, as a device file on disk may.
    auto s = kit::from_json<kt_devices::test_device::Config>(r.json);
    if (*r.error == '\0') {
      EXPECT_TRUE(s) << r.json << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s) << r.json;
      EXPECT_EQ(s.error().text(), r.error) << r.json;
    }
  }
}

TEST(TestDevice, SimulatedCounting) {
  auto t = TestDevice::make(2, Interface::Sim, false);
  t.inner.base.device_id = 5;
  // The null leaves channel 1 at its rate of 0. The response still carries one message, of the
  // simulated kind, although there is no board to send to.
  auto r = t.handle_action(json(R"({"device_id":5,"action":65536,"record":null,"command":{"commands":[5,null]}})"), 5);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->publish_device);
  ASSERT_TRUE(r->messages && r->messages->size() == 1);
  EXPECT_TRUE((r->messages->front().is<kit::Case<"Sim", common::interface::Instant>>()));
  // The rate is added once per tick: three ticks at a rate of 5 give 15. The gap between ticks
  // does not matter, as the later jump from 200 to 400 ms also adds 5.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.update(tick_at(100 * i)));
  EXPECT_EQ(t.into_live().dump_ordered(), R"([{"v":15,"r":5},{"v":0,"r":0}])");

  // 4294967290 + 10 would pass the 32-bit maximum of 4294967295, so the first tick stops at the
  // maximum and the second has to stay there.
  t.inner.live[1] = {4294967290u, 10};
  ASSERT_TRUE(t.update(tick_at(400)));
  EXPECT_EQ(t.inner.live[1].value, 4294967295u);
  ASSERT_TRUE(t.update(tick_at(500)));
  EXPECT_EQ(t.inner.live[1].value, 4294967295u) << "saturates, never wraps";

  // Rates 1 and 2 are stored before the third entry fails at index 2. The recorded stream at the
  // end of the test shows these rates, so they are not undone.
  r = t.handle_action(json(R"({"device_id":5,"action":65536,"command":{"commands":[1,2,3]}})"), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 2");
  EXPECT_EQ(t.inner.live[0].roc, 1);
  EXPECT_EQ(t.inner.live[1].roc, 2);

  // Action 0 does not look at its command in simulation; even a plain string is accepted.
  r = t.handle_action(json(R"({"device_id":5,"action":0,"command":"anything at all"})"), 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->messages->size(), 1u);

  for (const char* code : {"1", "6", "3"}) {
    r = t.handle_action(json(std::string(R"({"device_id":5,"action":)") + code + R"(,"command":null})"), 5);
    ASSERT_FALSE(r) << code;
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid Action: ")) << code;
  }
  // A rate that does not fit u16 fails while the command is read, so it is reported as an invalid
  // action and not as an invalid index.
  r = t.handle_action(json(R"({"device_id":5,"action":65536,"command":{"commands":[70000]}})"), 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Invalid Action: "));

  r = t.handle_action(json(R"({"device_id":5,"action":2,"record":true})"), 5);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->publish_device);
  // Rates and values are listed per channel, each paired with the 9 passed in. `v0` is 25 from
  // five ticks at the old rate of 5; the new rate of 1 has not been ticked yet.
  EXPECT_EQ(t.to_recordable_stream(9)->to_json()->dump_ordered(),
            R"({"r0":[9,1],"r1":[9,2],"v0":[9,25],"v1":[9,4294967295]})");
  EXPECT_FALSE(t.get_live({kt_types::device::AccessorVariant::PumpRate, std::uint8_t{3}}, 0));
}

TEST(TestDevice, Board) {
  auto t = TestDevice::make(2, Interface::Can, false);
  // The board has two channels but all three entries go into the frame. The count is not checked
  // or cut on sending, as it is in simulation, where the same surplus is an error.
  auto r = t.handle_action(json(R"({"device_id":6,"action":65536,"command":{"commands":[7,null,9]}})"), 6);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->publish_device);
  EXPECT_EQ(model_test::bytes(r->messages->front()),
            model_test::frame_bytes(6, codes::kSetRoc,
                                    test_proto::set_roc::Commands{test_proto::set_roc::Command{7}, std::nullopt,
                                                             test_proto::set_roc::Command{9}}));
  EXPECT_EQ(t.inner.live[0].roc, 0) << "rates change with the reply";

  // One entry plus 1099 more makes 1100 rates, all at the u16 maximum. This list makes the
  // encoding fail, and the error comes from the protocol layer.
  std::string big = R"({"device_id":6,"action":65536,"command":{"commands":[65535)";
  for (int i = 1; i < 1100; ++i) big += ",65535";
  big += "]}}";
  r = t.handle_action(json(big), 6);
  ASSERT_FALSE(r);
  EXPECT_TRUE(debug(r.error()).starts_with("Protocol(")) << debug(r.error());

  r = t.handle_action(json(R"({"device_id":6,"action":0})"), 6);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->messages);

  // A tick has no frame bytes to parse, so a board reports a parsing error where a simulated
  // device would count.
  auto u = t.update(common::interface::InterfaceMessage::tick());
  ASSERT_FALSE(u);
  EXPECT_EQ(debug(u.error()), "Protocol(Parsing(MissingAll))");

  // An entry is a rate followed by a value: {1, 10} is read as rate 1 and value 10.
  u = t.update(model_test::reply(6, codes::kStatus, test_proto::status::Commands{{1, 10}, {3, 1000}}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->command, codes::kStatus);
  EXPECT_EQ(t.into_live().dump_ordered(), R"([{"v":10,"r":1},{"v":1000,"r":3}])");
  // The first two entries overwrite both channels before the third is refused, so the readings
  // move on despite the error.
  u = t.update(model_test::reply(6, codes::kStatus, test_proto::status::Commands{{2, 20}, {4, 40}, {5, 50}}));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().to_string(), "Invalid Index: 2");
  EXPECT_EQ(t.into_live().dump_ordered(), R"([{"v":20,"r":2},{"v":40,"r":4}])");

  // The reply to a rate command is what changes the rate: channel 1 goes from 4 to 8, the empty
  // entry leaves channel 0 at 2, and the values stay as they were.
  u = t.update(model_test::reply(6, codes::kSetRoc, test_proto::set_roc::Commands{std::nullopt, test_proto::set_roc::Command{8}}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->command, codes::kSetRoc);
  EXPECT_EQ(t.into_live().dump_ordered(), R"([{"v":20,"r":2},{"v":40,"r":8}])");

  // A configuration reply is acknowledged with its code but does not publish the device.
  u = t.update(model_test::reply(6, codes::kSetConfig, test_proto::set_roc::Commands{}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->command, codes::kSetConfig);
  EXPECT_FALSE(u->publish_device);
}

}  // namespace
