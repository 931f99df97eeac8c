// The status frames of the members with a vendor device, read through the family's one
// status reader: each member's value field, its unit factors and its own error for a
// unit code without a factor.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "sensor_util.hpp"

namespace {

using namespace sensor_test;
namespace cmd = kt_protocol::command;

struct Case {
  std::string name;
  Type kind;
  InterfaceMessage readings;  // three channels: a reading, none, a reading
  std::string live;
  std::optional<InterfaceMessage> unknown_unit;  // the second channel's unit has no factor
  std::string unknown_error;                     // its debug text
  std::string unknown_live;                      // the first channel read, the others untouched
  InterfaceMessage four;                         // one entry more than the channels
  std::string live_of_four;
};

template <class Commands>
InterfaceMessage status(std::vector<typename Commands::value_type> entries) {
  Commands list;
  list.commands = std::move(entries);
  return frame(list, cmd::codes::kStatus);
}

std::vector<Case> cases() {
  using Bal = cmd::balance::status::Commands;
  using Pres = cmd::pressure::transducer::status::Commands;
  using Ph = cmd::ph::status::Commands;
  return {
      {"balance", Type::Balance, status<Bal>({{1.5f, 3}, {2.0f, std::nullopt}, {0.5f, 0}}),
       R"([{"g":1500.0},{"g":null},{"g":0.5}])", status<Bal>({{1.0f, 0}, {1.0f, 6}}),
       R"x(ProtocolDevice(Balance("UnrecognizedWeightUnits(6)")))x", R"([{"g":1.0},{"g":null},{"g":null}])",
       status<Bal>({{1.0f, 0}, {2.0f, 0}, {3.0f, 0}, {4.0f, 0}}), R"([{"g":1.0},{"g":2.0},{"g":3.0}])"},
      {"pressure transducer", Type::PressureTransducer, status<Pres>({{2.0f, 2}, {std::nullopt, 1}, {1.0f, 0}}),
       R"([{"v":1520.0},{"v":null},{"v":1.0}])", status<Pres>({{1.0f, 0}, {1.0f, 5}}),
       R"x(ProtocolDevice(Pressure("UnrecognizedPressureUnits(5)")))x", R"([{"v":1.0},{"v":null},{"v":null}])",
       status<Pres>({{1.0f, 0}, {2.0f, 0}, {3.0f, 0}, {4.0f, 0}}), R"([{"v":1.0},{"v":2.0},{"v":3.0}])"},
      {"pH probe", Type::PhProbe, status<Ph>({{6.5f}, {std::nullopt}, {7.25f}}), R"([{"v":6.5},{"v":null},{"v":7.25}])",
       std::nullopt, "", "", status<Ph>({{1.0f}, {2.0f}, {3.0f}, {4.0f}}), R"([{"v":1.0},{"v":2.0},{"v":3.0}])"},
  };
}

TEST(SensorStatus, EachVendorMemberReadsItsStatusFrame) {
  for (const auto& c : cases()) {
    auto d = add(c.kind, 3, Interface::Can);
    auto r = d->update(c.readings);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << error_text(r.error());
    EXPECT_EQ(r->command, cmd::codes::kStatus) << c.name;
    EXPECT_FALSE(r->publish_device) << c.name;
    EXPECT_EQ(d->into_live().dump(), c.live) << c.name;

    if (c.unknown_unit) {
      auto fresh = add(c.kind, 3, Interface::Can);
      auto bad = fresh->update(*c.unknown_unit);
      ASSERT_FALSE(bad.has_value()) << c.name;
      EXPECT_EQ(kit::debug(bad.error()), c.unknown_error) << c.name;
      EXPECT_EQ(fresh->into_live().dump(), c.unknown_live) << c.name << ": the channel before the refused one is read";
    }

    auto extra = d->update(c.four);
    ASSERT_FALSE(extra.has_value()) << c.name;
    EXPECT_EQ(error_text(extra.error()), "Invalid Index: 3") << c.name;
    EXPECT_EQ(d->into_live().dump(), c.live_of_four) << c.name << ": the channels before the extra entry are read";
  }
}

}  // namespace
