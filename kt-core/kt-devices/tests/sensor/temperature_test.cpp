/*
 * Tests the temperature probe, which has a static record per channel (icon, minimum, maximum) that
 * bounds the simulated value. The record can come from the JSON of the add message, from a
 * configuration action or from a device read back from its own JSON, and the tests follow it from
 * there to the clamp applied on a tick. Bad records are handled differently by route: at creation
 * they are logged and replaced by defaults, while an action returns an error. Ticks are given
 * explicit times, so the elapsed time does not depend on the speed of the test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kit/log.hpp"
#include "kt_devices/temperature.hpp"
#include "sensor_util.hpp"

namespace {

using namespace sensor_test;

// Does what the shared `add` helper cannot: it attaches the JSON of a stored device to the add
// message. Without `json` the field keeps its default.
kt_events::events::AddDeviceMessage message(std::uint32_t channels, std::optional<std::string_view> json,
                                            Interface interface = Interface::Sim) {
  kt_events::events::AddDeviceMessage m;
  m.mapping = common::device::kinds::DeviceMapping{Type::TemperatureProbe, channels, 0};
  m.interface = interface;
  if (json) m.json = J(*json);
  return m;
}

// The range is not part of the live JSON, so it is taken from the full device value, as ordered
// text that can be compared with `kDefaultStat`.
std::string stat(const dev::Device& d) { return d.to_value().find("stat")->dump_ordered(); }

constexpr const char* kDefaultStat = R"({"icon":1,"min_temp":-80.0,"max_temp":200.0})";

TEST(TemperatureProbe, CreationWithTheAddMessageJson) {
  // `stat0` is what channel 0 ends up with. Channel 1 is expected to have the default in every
  // row, since the records describe one channel at most.
  struct Case {
    const char* name;
    std::optional<std::string_view> json;
    std::string stat0;
    bool logged;
  };
  // The start of a complete device record, left open at `stat` so that the three variants below
  // differ in nothing else.
  const std::string record_head = R"({"base":{"name":"t","type":"temperature_probe","device_id":1,"user_id":"L",)"
                                  R"("interface":0,"virtual_device_id":null},"live":[],"recorded":[],)"
                                  R"("config":{"type":"Sim"},"stat":)";
  const std::string good = record_head + R"([{"icon":2,"min_temp":0.0,"max_temp":50.0}]})";
  const std::string bad_icon = record_head + R"([{"icon":7,"min_temp":0.0,"max_temp":50.0}]})";
  const std::string reversed = record_head + R"([{"icon":2,"min_temp":60.0,"max_temp":50.0}]})";
  const std::vector<Case> cases{
      {"no JSON", std::nullopt, kDefaultStat, false},
      {"a record", good, R"({"icon":2,"min_temp":0.0,"max_temp":50.0})", false},
      {"icon 7", bad_icon, kDefaultStat, true},
      {"min above max", reversed, kDefaultStat, true},
      {"not a record", R"({"stat":[]})", kDefaultStat, true},
  };
  for (const auto& c : cases) {
    std::vector<kit::log::Record> logged;
    // The callback refers to the local `logged`, so it is removed right after creation, before an
    // ASSERT can leave the test and end the vector's life.
    kit::log::set_capture([&](const kit::log::Record& r) { logged.push_back(r); });
    auto d = kt_devices::create_device(message(2, c.json));
    kit::log::set_capture({});
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(stat(**d), "[" + c.stat0 + "," + kDefaultStat + "]") << c.name;
    EXPECT_EQ((*d)->into_live().dump(), R"([{"c":25.0},{"c":25.0}])") << c.name;
    // A bad record does not make creation fail. The logged error is the one sign that the defaults
    // were put in its place.
    EXPECT_EQ(!logged.empty(), c.logged) << c.name;
    if (!logged.empty()) {
      EXPECT_EQ(logged[0].level, kit::log::Level::Error) << c.name;
    }
  }
  // Bounded by the record's range.
  auto d = kt_devices::create_device(message(2, good));
  (*d)->set_sim_params({{std::nullopt, "roc", 0u, kit::Value(1e5), "float"}});
  // The two ticks are a second apart so that the rate has time to act. Starting from 25.0, a rate
  // of 1e5 overshoots by far, and the exact 50.0 is the record's maximum.
  ASSERT_TRUE((*d)->update(tick(0)));
  ASSERT_TRUE((*d)->update(tick(1000)));
  EXPECT_EQ((*d)->into_live().as_array()[0].dump(), R"({"c":50.0})");

  // Asking for a CAN probe gives a device whose base says simulated but whose readings are null.
  // It does not take the range from the record, and a tick succeeds without producing a value.
  auto can = kt_devices::create_device(message(2, good, Interface::Can));
  EXPECT_EQ((*can)->base().interface, Interface::Sim);
  EXPECT_EQ((*can)->into_live().dump(), R"([{"c":null},{"c":null}])");
  EXPECT_EQ(stat(**can), std::string("[") + kDefaultStat + "," + kDefaultStat + "]");
  ASSERT_TRUE((*can)->update(tick(0)));
  EXPECT_EQ((*can)->into_live().dump(), R"([{"c":null},{"c":null}])");
}

TEST(TemperatureProbe, SetConfigStatics) {
  struct Case {
    const char* name;
    const char* stat;
    std::string stat_after;  // both channels
    const char* error;       // empty: accepted
  };
  const std::string d = kDefaultStat;
  // A null entry skips its channel, and a missing key keeps the current value. The range is
  // checked after merging: a minimum of 250 alone fails against the existing maximum of 200.
  // Entries are applied in order with no rollback, so "icon 0 then 3" keeps icon 0 on channel 0
  // despite the error. Entries past the last channel are ignored, unlike the extra entries of a
  // status frame.
  const std::vector<Case> cases{
      {"max only", R"([null,{"max_temp":30.0}])", "[" + d + R"(,{"icon":1,"min_temp":-80.0,"max_temp":30.0}])", ""},
      {"icon 3", R"([{"icon":3}])", "[" + d + "," + d + "]", "Error: invalid icon: 3"},
      {"icon 0 then 3", R"([{"icon":0},{"icon":3}])",
       R"([{"icon":0,"min_temp":-80.0,"max_temp":200.0},)" + d + "]", "Error: invalid icon: 3"},
      {"min above max", R"([{"min_temp":250.0}])", "[" + d + "," + d + "]",
       "Error: invalid temperature range: min_temp 250 above max_temp 200"},
      {"whole range", R"([{"min_temp":10.0,"max_temp":20.0,"icon":2}])",
       R"([{"icon":2,"min_temp":10.0,"max_temp":20.0},)" + d + "]", ""},
      {"beyond the channels", R"([null,null,{"icon":0}])", "[" + d + "," + d + "]", ""},
  };
  for (const auto& c : cases) {
    auto p = add(Type::TemperatureProbe, 2);
    auto r = p->handle_action(
        J(std::string(R"({"device_id":1,"action":0,"command":{"base":{},"stat":)") + c.stat + "}}"), 1);
    if (*c.error == 0) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << error_text(r.error());
      EXPECT_TRUE(r->publish_device);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(error_text(r.error()), c.error) << c.name;
    }
    // Compared after errors too, because a refused action may already have changed earlier
    // channels.
    EXPECT_EQ(stat(*p), c.stat_after) << c.name;
  }
  // A lowered max clamps the value on the next tick.
  auto p = add(Type::TemperatureProbe, 2);
  // Noise is set to 0 so that the value after the tick can be compared exactly.
  p->set_sim_params({{std::nullopt, "value", 1u, kit::Value(100), "float"},
                     {std::nullopt, "noise", 1u, kit::Value(0), "float"}});
  ASSERT_TRUE(p->handle_action(J(R"({"device_id":1,"action":0,"command":{"base":{},"stat":[null,{"max_temp":30}]}})"), 1));
  ASSERT_TRUE(p->update(tick(0)));
  EXPECT_EQ(p->into_live().as_array()[1].dump(), R"({"c":30.0})");
  // The added channel starts with a null reading and the default range, not with a copy of a
  // neighbour's.
  ASSERT_TRUE(p->handle_action(J(R"({"device_id":1,"action":0,"command":{"base":{"size":3}}})"), 1));
  EXPECT_EQ(p->into_live().as_array()[2].dump(), R"({"c":null})");
  EXPECT_EQ(p->to_value().find("stat")->as_array()[2].dump_ordered(), kDefaultStat);

  auto refused = p->handle_action(J(R"({"device_id":1,"action":7,"command":{"commands":[1]}})"), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(error_text(refused.error()).starts_with("Invalid Action: "));
}

TEST(TemperatureProbe, StaticReaderAndLiveUnits) {
  kt_devices::temperature::Static s;
  EXPECT_FALSE(kit::read(J(R"({"icon":1,"min_temp":0})"), s).has_value()) << "all three keys required";
  auto bad = kit::read(J(R"({"icon":5,"min_temp":0,"max_temp":1})"), s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("5"), std::string::npos) << bad.error().message;

  auto p = add(Type::TemperatureProbe, 1);
  struct Case {
    std::uint8_t unit;
    double value;
  };
  // The 25.0 start value in three units: unchanged, 25 * 1.8 + 32 = 77, and 25 + 273.15. The last
  // sum is made in float and then widened, because the comparison is exact and the same sum in
  // double would differ in its low digits.
  for (const auto& c : {Case{0, 25.0}, Case{1, 77.0}, Case{2, static_cast<double>(25.0f + 273.15f)}})
    EXPECT_EQ(p->get_live({dev::AccessorVariant::Temperature, c.unit}, 0), c.value) << int(c.unit);
  EXPECT_FALSE(p->get_live({dev::AccessorVariant::Ph, std::nullopt}, 0));
}

}  // namespace

namespace {

using namespace sensor_test;

// Guards the range through two steps in a row, reading the device back from JSON and then resizing
// it. Losing it in either step would let the value rise above 30 on the tick.
TEST(TemperatureProbe, ReadBackKeepsItsRangesThroughAResize) {
  auto p = add(Type::TemperatureProbe, 1);
  ASSERT_TRUE(p->handle_action(J(R"({"device_id":1,"action":0,"command":{"base":{},"stat":[{"max_temp":30}]}})"), 1));
  auto back = kt_devices::models().read(p->to_value());
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE((*back)->handle_action(J(R"({"device_id":1,"action":0,"command":{"base":{"size":2}}})"), 1));
  (*back)->set_sim_params({{std::nullopt, "value", 0u, kit::Value(100), "float"}});
  ASSERT_TRUE((*back)->update(tick(0)));
  // Noise is not set to 0 in this test, so the check is an upper bound and not an exact value.
  EXPECT_LE((*back)->into_live().as_array()[0].find("c")->as_float(), 30.0) << "bounded by its own range";
}

}  // namespace
