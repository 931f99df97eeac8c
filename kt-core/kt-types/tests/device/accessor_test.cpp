/*
 * Checks how an AccessorData, a plain record of accessor kind, units code, device and channel
 * index, is built against a device, turned into a typed accessor, and turned into the device
 * action for a controller output. The action tests share a fixture whose list holds one
 * two-channel pump under id 4; they set the direction a channel reads, then pass an output and the
 * previous one to to_action(). The list matters when a pump's output changes sign, because the
 * start that follows has to name the opposite direction. Expected actions are compared as ordered
 * JSON text, so key order counts too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/action/system.hpp"
#include "kt_types/device/accessor.hpp"
#include "kt_types/device/list.hpp"
#include "test_models.hpp"

namespace {

using test_models::add_message;
using test_models::Type;
namespace dev = kt_types::device;

// The index is checked against the size of the device passed in. The scale has 3 channels, so
// index 3 is refused and 2, the last one, is accepted. The type and size in the finished record,
// Balance and 3, come from the device and not from the caller's numbers.
TEST(AccessorData, CreationChecksTheChannelIndex) {
  auto scale = test_models::Scale<Type::Balance>::create(add_message(Type::Balance, 3));
  auto bad = dev::AccessorData::new_from_data_and_device(4, 1, 7, 3, *scale);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Error: Invalid accessor index");
  auto ok = dev::AccessorData::new_from_data_and_device(4, 1, 7, 2, *scale);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (dev::AccessorData{4, 1, 7, Type::Balance, 3, 2}));
  EXPECT_EQ(kit::to_json(*ok), R"({"kind":4,"units":1,"device_id":7,"device_type":20,"device_size":3,"index":2})");
  EXPECT_NE(kit::to_json(dev::AccessorData{0, 0, 1, Type::VirtualDevice, 0, 0}).find("\"device_type\":65533"),
            std::string::npos);
}

// Each kind that has units has its own highest code, and the table tests both sides of it: kind 2
// takes 4 and refuses 5, kind 3 takes 2 and refuses 3. Kinds 1, 7, 8 and 9 carry no units, so even
// a code of 200 is dropped without an error. Kind 11 is past the last kind and fails on the kind
// itself.
TEST(AccessorData, ConversionTable) {
  using V = dev::AccessorVariant;
  struct Case {
    std::uint8_t kind, units;
    std::optional<dev::Accessor> expected;  // none: an error
    const char* error;
  } cases[] = {
      {0, 3, dev::Accessor{V::MassFlow, 3}, ""},       {0, 4, std::nullopt, "Invalid accessor units"},
      {1, 200, dev::Accessor{V::Ph, std::nullopt}, ""}, {2, 4, dev::Accessor{V::Pressure, 4}, ""},
      {2, 5, std::nullopt, "Invalid accessor units"}, {3, 2, dev::Accessor{V::Temperature, 2}, ""},
      {3, 3, std::nullopt, "Invalid accessor units"}, {4, 5, dev::Accessor{V::Balance, 5}, ""},
      {4, 6, std::nullopt, "Invalid accessor units"}, {5, 4, dev::Accessor{V::PumpRate, 4}, ""},
      {5, 5, std::nullopt, "Invalid accessor units"}, {6, 3, dev::Accessor{V::Reserved7, 3}, ""},
      {6, 4, std::nullopt, "Invalid accessor units"}, {7, 9, dev::Accessor{V::PumpDirection, std::nullopt}, ""},
      {8, 9, dev::Accessor{V::Reserved8, std::nullopt}, ""},
      {9, 9, dev::Accessor{V::PinchPosition, std::nullopt}, ""},
      {10, 3, dev::Accessor{V::OpticalDensity, 3}, ""}, {10, 4, std::nullopt, "Invalid accessor units"},
      {11, 0, std::nullopt, "Invalid accessor kind"},
  };
  for (const auto& c : cases) {
    auto r = dev::AccessorData{c.kind, c.units, 1, Type::Balance, 1, 0}.to_accessor();
    if (c.expected) {
      ASSERT_TRUE(r) << int(c.kind) << "/" << int(c.units);
      EXPECT_EQ(*r, *c.expected) << int(c.kind) << "/" << int(c.units);
    } else {
      ASSERT_FALSE(r) << int(c.kind) << "/" << int(c.units);
      EXPECT_EQ(r.error().to_string(), std::string("Error: ") + c.error) << int(c.kind) << "/" << int(c.units);
    }
  }
}

class ControlOutputs : public ::testing::Test {
 protected:
  // Id 4 is requested because the accessors and the expected JSON below spell it out. Nothing else
  // is added, so ids 6 and 9 are absent from the list.
  void SetUp() override {
    auto m = add_message(Type::PeristalticPump, 2);
    m.device_id = 4;
    ASSERT_TRUE(list.add_device(m, test_models::Pump::create(m), test_models::kNoChildren));
  }
  // Sets what channel 1 reads before to_action() looks it up. The write guard ends with this call,
  // so the device is unlocked again when action() uses the list.
  void direction(std::uint8_t d) {
    auto p = list.get_mut(4);
    dev::device_cast<test_models::Pump>(*p)->inner.live[1].direction = d;
  }
  std::optional<std::string> action(dev::AccessorData a, double out, std::optional<double> prev) {
    auto v = a.to_action(out, prev, list);
    if (!v) return std::nullopt;
    return v->dump_ordered();
  }
  dev::DeviceList list;
};

// The command has one entry per channel of the accessor's device size: size 2 with index 1 gives
// [null,0.5]. The previous output plays no part, and valve 6 need not be in the list.
TEST_F(ControlOutputs, PinchValvePosition) {
  EXPECT_EQ(action({9, 0, 6, Type::PinchValve, 1, 0}, 42.5, std::nullopt),
            R"({"device_id":6,"action":6,"record":null,"command":{"commands":[42.5]}})");
  EXPECT_EQ(action({9, 0, 6, Type::PinchValve, 2, 1}, 0.5, 1.0),
            R"({"device_id":6,"action":6,"record":null,"command":{"commands":[null,0.5]}})");
  EXPECT_EQ(action({9, 0, 6, Type::PinchValve, 2, 5}, 0.5, 1.0),
            R"({"device_id":6,"action":6,"record":null,"command":{"commands":[null,null]}})")
      << "an index beyond the channels sets no entry";
}

// A speed change carries [units, output]; a start carries the direction second, then units and
// output. The new direction follows from what the channel reads: 1 becomes 2, while 2 and 0 both
// become 1. The output keeps its sign, so -0.5 is sent as -0.5.
TEST_F(ControlOutputs, PumpSpeedAndReversal) {
  const dev::AccessorData pump{5, 2, 4, Type::PeristalticPump, 2, 1};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string speed07 = R"({"device_id":4,"action":5,"record":null,"command":{"commands":[null,[2,0.7]]}})";
  // The sign test is finer than a comparison of values: 0.0 equals -0.0, yet going from one to the
  // other reverses. A NaN on either side also counts as a change, even next to a positive 0.7, and
  // a NaN output appears as null in the JSON.
  struct Case {
    const char* name;
    std::uint8_t reads;  // the channel's direction now
    double output;
    std::optional<double> previous;
    std::optional<std::string> expected;
  } cases[] = {
      {"first output", 1, 0.7, std::nullopt, speed07},
      {"same sign", 1, 0.7, 1.5, speed07},
      {"sign change, clockwise", 1, -0.5, 1.5,
       R"({"device_id":4,"action":3,"record":null,"command":{"commands":[null,[0,2,2,-0.5,null,null]]}})"},
      {"sign change, counter-clockwise", 2, -0.5, 1.5,
       R"({"device_id":4,"action":3,"record":null,"command":{"commands":[null,[0,1,2,-0.5,null,null]]}})"},
      {"sign change, stopped", 0, -0.5, 1.5,
       R"({"device_id":4,"action":3,"record":null,"command":{"commands":[null,[0,1,2,-0.5,null,null]]}})"},
      {"+0 then -0", 1, -0.0, 0.0,
       R"({"device_id":4,"action":3,"record":null,"command":{"commands":[null,[0,2,2,-0.0,null,null]]}})"},
      {"NaN previous", 1, 0.7, nan,
       R"({"device_id":4,"action":3,"record":null,"command":{"commands":[null,[0,2,2,0.7,null,null]]}})"},
      {"NaN output", 1, nan, 0.7,
       R"({"device_id":4,"action":3,"record":null,"command":{"commands":[null,[0,2,2,null,null,null]]}})"},
  };
  for (const auto& c : cases) {
    direction(c.reads);
    EXPECT_EQ(action(pump, c.output, c.previous), c.expected) << c.name;
  }
}

// Going from 1 to -1 asks for a reversal, which needs the direction the pump reads now. With no
// device 9, or no channel 7 on the two-channel pump, there is nothing to turn round and no action
// results.
TEST_F(ControlOutputs, NothingWithoutAPumpOrForOtherKinds) {
  EXPECT_FALSE(action({5, 2, 9, Type::PeristalticPump, 2, 1}, -1, 1)) << "pump not in the list";
  EXPECT_FALSE(action({5, 2, 4, Type::PeristalticPump, 2, 7}, -1, 1)) << "no direction for that channel";
  EXPECT_FALSE(action({4, 0, 4, Type::Balance, 1, 0}, 1, 0.5)) << "balance";
}

// The controller's action is the one the system's own builders make, for every accessor
// kind, units code and device kind: a pinch valve takes the output as its opening, a
// pump a change of speed or, on a change of sign, a start the other way; every other
// kind takes nothing.
TEST_F(ControlOutputs, EveryKindDrivesThroughTheSystemBuilders) {
  namespace act = common::action;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint8_t reads;  // the pump channel's direction now
    double output;
    std::optional<double> previous;
    bool reverses;
  } cases[] = {
      {"first output", 1, 0.7, std::nullopt, false},
      {"same sign", 2, 0.7, 1.5, false},
      {"sign change, clockwise", 1, -0.5, 1.5, true},
      {"sign change, counter-clockwise", 2, -0.5, 1.5, true},
      {"sign change, stopped", 0, -0.5, 1.5, true},
      {"+0 then -0", 1, -0.0, 0.0, true},
      {"NaN previous", 1, 0.7, nan, true},
      {"NaN output", 2, nan, 0.7, true},
      {"beyond the float range", 1, 1e300, 1.0, false},
      {"beyond the float range, reversed", 2, -1e300, 1.0, true},
  };
  const auto json = [](const auto& built) { return std::optional(built.to_value().dump_ordered()); };
  for (std::uint8_t kind = 0; kind <= 10; ++kind) {
    // The units run past the limits that to_accessor() sets: kind 5 with units 5 is refused there
    // but still drives the pump here, so to_action() does not apply those limits.
    const std::uint8_t units = kind;  // carried as the rate units, whatever the kind
    for (const auto& c : cases) {
      direction(c.reads);
      const std::string label = std::string(c.name) + ", kind " + std::to_string(kind);
      EXPECT_EQ(action({kind, units, 6, Type::PinchValve, 2, 1}, c.output, c.previous),
                json(act::pinch_output_action(6, 2, 1, c.output)))
          << label;
      // The builder gets the same direction that was written to the pump above, so both sides
      // start from one reading.
      const auto pump = c.reverses ? json(act::start_output_action(4, 2, 1, units, c.output, c.reads))
                                   : json(act::change_speed_output_action(4, 2, 1, units, c.output));
      EXPECT_EQ(action({kind, units, 4, Type::PeristalticPump, 2, 1}, c.output, c.previous), pump) << label;
      // Id 4 is the real pump in all these calls, so the device type inside the accessor, not the
      // device found in the list, must decide that nothing is sent.
      for (int t = -3; t <= 27; ++t) {
        const auto type = static_cast<Type>(t);
        if (type == Type::PinchValve || type == Type::PeristalticPump) continue;
        EXPECT_FALSE(action({kind, units, 4, type, 2, 1}, c.output, c.previous)) << label << ", device kind " << t;
      }
    }
  }
}

}  // namespace
