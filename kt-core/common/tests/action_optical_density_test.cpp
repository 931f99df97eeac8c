// The optical-density configuration action: from the browser's flat per-channel
// key/value objects to the calibration-point update, and on to the set_config command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/action/optical_density.hpp"
#include "kit/log.hpp"
#include "kit/testing/text.hpp"

namespace common::action::types::optical_density::kestrane::set_config {
namespace {

using kit::testing::json;

// Names one expected entry, so a case lists only the points it sets and not the whole table.
struct Cell {
  std::size_t channel;
  std::size_t point;
  OptionalCalibrationPoint update;
};

// Starts from a value-initialized table and overwrites the listed entries. The cells use channels
// 0 to 2 and points 0 to 4, the ranges the conversion keeps, and there is no bounds check here.
CalibrationPointUpdate table_of(const std::vector<Cell>& cells) {
  CalibrationPointUpdate t{};
  for (const auto& c : cells) t[c.channel][c.point] = c.update;
  return t;
}

// Runs each config through the conversion alone, without the surrounding command, so the exact
// error text can be checked. The command conversion hides that text from its caller.
TEST(OpticalDensityUpdate, Table) {
  struct Case {
    const char* name;
    const char* config;  // the JSON array of per-channel objects
    // Left empty both when the conversion succeeds without setting a point and when it fails. The
    // error member tells the two apart.
    std::vector<Cell> cells;
    const char* error;  // null when the conversion succeeds
  };
  // Several rows fix an order. Value names are tried as tx, od, mcfarland, so "txod[2]" sets tx
  // and "mcfarland_od[2]" sets od. Keys are visited in byte order, so "od[1]" comes before
  // "x_od[1]" and the latter's 2 wins although it is written first. Index limits come in two
  // kinds: 4294967295 still fits 32 bits and is dropped as out of range, while 4294967296 does not
  // parse and fails the whole conversion.
  const Case cases[] = {
      {"empty array", "[]", {}, nullptr},
      {"one point in all three values", R"([{"tx[0]": 120000, "od[0]": 0, "mcfarland[0]": 0}])",
       {{0, 0, {120000.0f, 0.0f, 0.0f}}}, nullptr},
      {"second channel, od only", R"([{}, {"od[2]": 0.5}])", {{1, 2, {std::nullopt, 0.5f, std::nullopt}}}, nullptr},
      {"index 5 dropped", R"([{"tx[5]": 1}])", {}, nullptr},
      {"index far beyond dropped", R"([{"tx[4294967295]": 1, "od[4]": 2}])",
       {{0, 4, {std::nullopt, 2.0f, std::nullopt}}}, nullptr},
      {"no bracket", R"([{"tx0": 1}])", {}, "Invalid key format"},
      {"index not a number", R"([{"tx[a]": 1}])", {}, "Invalid index format"},
      {"empty index", R"([{"tx[]": 1}])", {}, "Invalid index format"},
      {"negative index", R"([{"tx[-1]": 1}])", {}, "Invalid index format"},
      {"blank in index", R"([{"tx[ 1]": 1}])", {}, "Invalid index format"},
      {"index over 32 bits", R"([{"tx[4294967296]": 1}])", {}, "Invalid index format"},
      {"sign alone", R"([{"tx[+]": 1}])", {}, "Invalid index format"},
      {"unknown value name", R"([{"xy[0]": 1}])", {}, "Unexpected key"},
      {"plus sign", R"([{"tx[+1]": 7}])", {{0, 1, {7.0f, std::nullopt, std::nullopt}}}, nullptr},
      {"text after the bracket", R"([{"tx[1]extra": 7}])", {{0, 1, {7.0f, std::nullopt, std::nullopt}}}, nullptr},
      {"second bracket", R"([{"tx[1][2]": 7}])", {{0, 1, {7.0f, std::nullopt, std::nullopt}}}, nullptr},
      {"unclosed bracket", R"([{"tx[3": 7}])", {{0, 3, {7.0f, std::nullopt, std::nullopt}}}, nullptr},
      {"string value leaves the value absent", R"([{"tx[0]": "120000"}])", {{0, 0, {}}}, nullptr},
      {"null and boolean values", R"([{"od[1]": null, "tx[1]": true}])", {{0, 1, {}}}, nullptr},
      {"fourth element ignored", R"([{}, {}, {}, {"tx[0]": 1}])", {}, nullptr},
      {"fourth element not even read", R"([{}, {}, {}, {"bad": 1}])", {}, nullptr},
      {"non-objects skipped", R"([1, null, {"mcfarland[3]": 2.5}])",
       {{2, 3, {std::nullopt, std::nullopt, 2.5f}}}, nullptr},
      {"names visited in byte order", R"([{"tx[0]": 2, "a[0]": 1}])", {}, "Unexpected key"},
      {"later name in byte order wins", R"([{"x_od[1]": 2, "od[1]": 1}])",
       {{0, 1, {std::nullopt, 2.0f, std::nullopt}}}, nullptr},
      {"tx before od in the name", R"([{"txod[2]": 3}])", {{0, 2, {3.0f, std::nullopt, std::nullopt}}}, nullptr},
      {"od inside mcfarland_od", R"([{"mcfarland_od[2]": 3}])", {{0, 2, {std::nullopt, 3.0f, std::nullopt}}},
       nullptr},
      {"repeated name: the last wins", R"([{"tx[0]": 1, "tx[0]": 2}])", {{0, 0, {2.0f, std::nullopt, std::nullopt}}},
       nullptr},
      {"a later channel's failure loses all", R"([{"tx[0]": 1}, {"q": 1}])", {}, "Invalid key format"},
      {"negative and fractional numbers", R"([{"tx[0]": -3, "od[0]": 0.125, "mcfarland[0]": 1e3}])",
       {{0, 0, {-3.0f, 0.125f, 1000.0f}}}, nullptr},
      {"beyond the float range", R"([{"tx[0]": 1e300}])",
       {{0, 0, {std::numeric_limits<float>::infinity(), std::nullopt, std::nullopt}}}, nullptr},
  };
  for (const auto& c : cases) {
    const auto config = json(c.config);
    // Must hold before as_array is called below.
    ASSERT_TRUE(config.is_array()) << c.name;
    const auto got = convert_to_calibration_point_update(config.as_array());
    if (c.error) {
      // Fatal, because asking a successful result for its error is undefined.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      // Comparing the whole table also catches a value written to the wrong channel or point.
      EXPECT_EQ(*got, table_of(c.cells)) << c.name << ": " << kit::debug(*got);
    }
  }
}

// Reads the payload directly, without an enclosing action. A fatal assertion cannot be used in a
// function that returns a value, so a refusal is recorded and a default command lets the test go
// on.
ActionCommand payload(std::string_view text) {
  auto v = kit::from_value<ActionCommand>(json(text));
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : ActionCommand{};
}

// Checks what survives when the config cannot be converted: the name is still sent and only the
// update is left out.
TEST(OpticalDensityUpdate, SetConfigCommand) {
  struct Case {
    const char* name;
    const char* payload;
    const char* device_name;  // null: absent
    // Absent means the command carries no update at all. An empty list means it carries an update
    // in which no point is set, which is what an empty config array gives.
    std::optional<std::vector<Cell>> update;
  };
  // A config that is an object or null yields no update, just like an array with a bad key. Even
  // the valid key "tx[0]" is not used when it stands in a bare object.
  const Case cases[] = {
      {"name and update", R"({"base": {"name": "od1", "size": 3}, "stat": [1], "config": [{"tx[0]": 5}]})", "od1",
       std::vector<Cell>{{0, 0, {5.0f, std::nullopt, std::nullopt}}}},
      {"empty array sends an all-absent update", R"({"base": {}, "stat": null, "config": []})", nullptr,
       std::vector<Cell>{}},
      {"conversion error sends no update", R"({"base": {"name": "od1"}, "stat": {}, "config": [{"tx0": 1}]})", "od1",
       std::nullopt},
      {"unexpected key sends no update", R"({"base": {}, "stat": {}, "config": [{"xy[0]": 1}]})", nullptr,
       std::nullopt},
      {"config an object", R"({"base": {"name": "x"}, "stat": {}, "config": {"tx[0]": 1}})", "x", std::nullopt},
      {"config null", R"({"base": {}, "stat": {}, "config": null})", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto command = to_commands(payload(c.payload));
    if (c.device_name) EXPECT_EQ(command.name, kt_protocol::Text<32>::from(c.device_name)) << c.name;
    else EXPECT_EQ(command.name, std::nullopt) << c.name;
    // Expected in every case: this conversion reports points through the update and leaves the
    // calibration absent.
    EXPECT_EQ(command.calibration, std::nullopt) << c.name;
    if (c.update) EXPECT_EQ(command.update, table_of(*c.update)) << c.name;
    else EXPECT_EQ(command.update, std::nullopt) << c.name;
  }
}

// A refused conversion leaves no trace in the returned command except the missing update, so the
// log is where its reason can be seen.
TEST(OpticalDensityUpdate, RefusedConversionIsLoggedAtWarn) {
  std::vector<std::string> warnings;
  kit::log::set_capture([&](const kit::log::Record& r) {
    // Other levels are filtered out, so unrelated messages cannot change the count below.
    if (r.level == kit::log::Level::Warn) warnings.emplace_back(r.message);
  });
  (void)to_commands(payload(R"({"base": {}, "stat": {}, "config": [{"tx0": 1}]})"));
  (void)to_commands(payload(R"({"base": {}, "stat": {}, "config": [{"tx[0]": 1}]})"));
  // The callback refers to the local vector, so it has to be replaced before the test returns.
  // Doing it ahead of the fatal assertion makes sure it happens on every path.
  kit::log::set_capture({});
  // Two payloads were converted and only the first has a bad key. The check is fatal because the
  // next line reads the first element.
  ASSERT_EQ(warnings.size(), 1u) << "only the refused update is logged";
  EXPECT_NE(warnings[0].find("Invalid key format"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace common::action::types::optical_density::kestrane::set_config
