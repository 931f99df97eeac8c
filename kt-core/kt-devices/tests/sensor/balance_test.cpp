/*
 * Checks the balance in its simulated and board-backed forms. The simulated one changes its
 * weights directly when an action arrives, while the board-backed one turns the action into a
 * frame to send and changes its own state when a status or configuration frame comes in through
 * update(). Weights are held in grams whatever unit they arrive in, and converted again on
 * reading. Lists are applied entry by entry, so a failing list can leave earlier channels changed.
 */
#include <gtest/gtest.h>

#include "kt_devices/balance.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "kt_protocol/command/types/common.hpp"
#include "sensor_util.hpp"

namespace {

using namespace sensor_test;
using kt_devices::balance::Balance;
namespace balance_status = kt_protocol::command::balance::status;
namespace codes = kt_protocol::command::codes;

TEST(Balance, CreationByInterfaceAndVariant) {
  auto sim = add(Type::Balance, 4);
  EXPECT_EQ(sim->into_live().dump(), R"([{"g":0.0},{"g":0.0},{"g":0.0},{"g":0.0}])");
  auto ohaus = add(Type::Balance, 4, Interface::Can);
  EXPECT_EQ(ohaus->base().interface, Interface::Can);
  EXPECT_EQ(ohaus->to_value().find("config")->dump_ordered(),
            R"({"type":"Ohaus","config":{"type":"Ohaus","config":{"protocol":0,"data":[{},{},{},{}]}}})");
  EXPECT_EQ(ohaus->into_live().dump(), R"([{"g":null},{"g":null},{"g":null},{"g":null}])");
  EXPECT_FALSE(ohaus->get_sim_params()) << "an Ohaus balance offers no simulation parameters";
  // Variant 1 on Can has no board form, so the interface itself is rewritten to Sim. Its channels
  // read null, unlike those of the balance created as simulated above, which start at 0.0.
  auto other = add(Type::Balance, 2, Interface::Can, 1);
  EXPECT_EQ(other->base().interface, Interface::Sim);
  EXPECT_EQ(other->to_value().find("config")->dump(), R"({"type":"Sim"})");
  EXPECT_EQ(other->into_live().dump(), R"([{"g":null},{"g":null}])");
}

// Both the object form and the array form are accepted, with object keys in any order and an empty
// data list. The protocol must be 0. Errors are matched as part of the message, so text around
// them may differ.
TEST(Balance, ConfigurationReaderErrors) {
  struct Case {
    const char* config;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {R"({"type":"Sim"})", ""},
      {R"(["Sim",null])", ""},
      {R"({"config":{"type":"Ohaus","config":{"data":[{}],"protocol":0}},"type":"Ohaus"})", ""},
      {R"(["Ohaus",["Ohaus",{"protocol":0,"data":[]}]])", ""},
      {R"({"type":"Kestrane"})", "unknown variant `Kestrane`, expected `Sim` or `Ohaus`"},
      {R"({"type":"Ohaus","config":{"type":"Sim"}})", "unknown variant `Sim`, expected `Ohaus`"},
      {R"({"type":"Ohaus","config":{"type":"Ohaus","config":{"protocol":1,"data":[]}}})",
       "invalid value: 1, expected 0"},
      {R"({"type":"Ohaus","config":{"type":"Ohaus","config":{"protocol":0}}})", "missing field `data`"},
      {R"({"type":"Ohaus"})", "missing field `config`"},
      {R"({"config":{}})", "missing field `type`"},
  };
  for (const auto& c : cases) {
    kt_devices::balance::Config config;
    auto s = kit::read(J(c.config), config);
    if (*c.error == 0) {
      EXPECT_TRUE(s.has_value()) << c.config << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value()) << c.config;
      EXPECT_NE(s.error().message.find(c.error), std::string::npos) << c.config << ": " << s.error().message;
    }
  }
}

TEST(Balance, SimulatedTareZeroAndSize) {
  for (int code : {7, 11}) {
    auto d = add(Type::Balance, 4);
    // Every channel starts from 5, so a channel that was reset can be told from one that was left
    // alone.
    for (std::size_t i = 0; i < 4; ++i)
      d->set_sim_params({{std::nullopt, "value", static_cast<std::uint32_t>(i), kit::Value(5), "float"}});
    auto r = d->handle_action(
        J(R"({"device_id":1,"action":)" + std::to_string(code) + R"(,"command":{"commands":[1,0,null,1]}})"), 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->publish_device);
    // An entry of 1 resets its channel to 0.0, while 0 and null both leave it at 5.0.
    EXPECT_EQ(d->into_live().dump(), R"([{"g":0.0},{"g":5.0},{"g":5.0},{"g":0.0}])") << code;

    auto five = d->handle_action(
        J(R"({"device_id":1,"action":)" + std::to_string(code) + R"(,"command":{"commands":[0,1,1,1,1]}})"), 1);
    ASSERT_FALSE(five.has_value());
    EXPECT_EQ(error_text(five.error()), "Invalid Index: 4");
    // Entries 0 to 3 are carried out before index 4 is found to be out of range, so channels 1 and
    // 2 lose their 5.0 even though the action fails.
    EXPECT_EQ(d->into_live().dump(), R"([{"g":0.0},{"g":0.0},{"g":0.0},{"g":0.0}])") << "applied before the error";
  }
  auto d = add(Type::Balance, 4);
  ASSERT_TRUE(d->handle_action(J(R"({"device_id":1,"action":0,"command":{"base":{"size":6}}})"), 1));
  EXPECT_EQ(d->into_live().as_array()[5].dump(), R"({"g":0.0})") << "new channels of a balance read 0.0";
}

TEST(Balance, OhausActionsSendFrames) {
  auto d = add(Type::Balance, 4, Interface::Can);
  // Action 7 sends the tare command and action 11 the zero command. Both payloads decode with the
  // same list type, which is why one check serves the two.
  for (auto [code, wire] : {std::pair{7, codes::kTare}, std::pair{11, codes::kZero}}) {
    auto r = d->handle_action(
        J(R"({"device_id":9,"action":)" + std::to_string(code) + R"(,"command":{"commands":[1,null,1,0,1]}})"), 9);
    ASSERT_TRUE(r.has_value()) << error_text(r.error());
    EXPECT_FALSE(r->publish_device);
    auto f = sent_frame(*r);
    EXPECT_EQ(f.markers.command, wire);
    EXPECT_EQ(f.markers.device_id, 9) << "addressed to the action's device id";
    auto list = kt_protocol::command::decode<kt_protocol::command::balance::tare::Commands>(f);
    ASSERT_TRUE(list.has_value());
    // The fifth entry is dropped without an error here, whereas the simulated balance reports
    // Invalid Index: 4 for a list that is too long.
    ASSERT_EQ(list->size(), 4u) << "cut to the channel count";
    // Null and 0 stay distinct on the wire: null arrives as an absent entry, 0 as an entry whose
    // tare is 0.
    EXPECT_EQ((*list)[1], std::nullopt);
    EXPECT_EQ((*list)[3]->tare, 0);
  }
  auto cfg = d->handle_action(J(R"({"device_id":9,"action":0,"command":{"base":{"name":"scale"}}})"), 9);
  ASSERT_TRUE(cfg.has_value());
  auto f = sent_frame(*cfg);
  EXPECT_EQ(f.markers.command, codes::kSetConfig);
  auto name = kt_protocol::command::decode<kt_protocol::command::types::common::set_config::Commands>(f);
  EXPECT_EQ(name->name->view(), "scale");
  EXPECT_EQ(d->base().name_string(), "") << "the name follows the device's configuration frame";

  // Action 1 writes live values, which a simulated sensor accepts. A board-backed balance takes
  // its weights from status frames and refuses it.
  auto refused = d->handle_action(J(R"({"device_id":9,"action":1,"command":[[1,1,1]]})"), 9);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(error_text(refused.error()).starts_with("Invalid Action: "));
}

TEST(Balance, StatusFramesWithUnitFactors) {
  struct Case {
    float weight;
    std::uint8_t unit;
    float grams;
  };
  const Case cases[] = {{1.5f, 3, 1500.0f}, {2.0f, 1, 56.69904f}, {1.0f, 0, 1.0f},
                        {1.0f, 2, 453.59237f}, {5.0f, 4, 1.0f},   {1.0f, 5, 101.9716f}};
  for (const auto& c : cases) {
    auto d = add(Type::Balance, 1, Interface::Can);
    balance_status::Commands list;
    list.commands.push_back({c.weight, c.unit});
    auto r = d->update(frame(list, codes::kStatus));
    ASSERT_TRUE(r.has_value()) << int(c.unit);
    EXPECT_EQ(r->command, codes::kStatus);
    EXPECT_FALSE(r->publish_device);
    EXPECT_FLOAT_EQ(*d->get_live({dev::AccessorVariant::Balance, 0}, 0), c.grams) << "unit " << int(c.unit);
    // The live form in every unit gives the weight back.
    for (std::uint8_t u = 0; u <= 5; ++u)
      EXPECT_NEAR(*d->get_live({dev::AccessorVariant::Balance, u}, 0), c.grams / *balance_status::grams_per_unit(u),
                  1e-3 * c.grams)
          << "unit " << int(c.unit) << " read in " << int(u);
  }
  auto d = add(Type::Balance, 3, Interface::Can);
  balance_status::Commands list;
  // An absent unit and the unknown unit 6 follow a good entry. The update fails, yet channel 0
  // keeps its 1.0 g and the other two still read null.
  list.commands = {{1.0f, 0}, {1.0f, std::nullopt}, {2.0f, 6}};
  auto bad = d->update(frame(list, codes::kStatus));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_text(bad.error()), "ProtocolDevice");
  EXPECT_EQ(d->into_live().dump(), R"([{"g":1.0},{"g":null},{"g":null}])");
  // Four entries for three channels: all three channels are filled before index 3 fails.
  list.commands = {{1.0f, 0}, {1.0f, 0}, {1.0f, 0}, {1.0f, 0}};
  auto extra = d->update(frame(list, codes::kStatus));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(error_text(extra.error()), "Invalid Index: 3");
  EXPECT_EQ(d->into_live().dump(), R"([{"g":1.0},{"g":1.0},{"g":1.0}])");
  EXPECT_FALSE(d->get_live({dev::AccessorVariant::Pressure, 0}, 0)) << "another family's accessor";
  EXPECT_FALSE(d->get_live({dev::AccessorVariant::Balance, 0}, 3)) << "beyond the channels";
}

TEST(Balance, ConfigurationFrames) {
  auto d = add(Type::Balance, 1, Interface::Can);
  kt_protocol::command::types::common::set_config::Commands named;
  named.name = kt_protocol::Text<32>::from("Lab scale").value();
  auto r = d->update(frame(named, codes::kSetConfig));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->publish_device);
  EXPECT_EQ(d->base().name_string(), "Lab scale");
  // A configuration frame without a name keeps the old one but still publishes the device.
  auto unnamed = d->update(frame(kt_protocol::command::types::common::set_config::Commands{}, codes::kSetConfig));
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_TRUE(unnamed->publish_device);
  EXPECT_EQ(d->base().name_string(), "Lab scale");
  // An unrelated command code is not an error; it is handed back to the caller in the result.
  auto other = d->update(frame(named, 42));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->command, 42);
  EXPECT_FALSE(d->update(tick(0)).has_value()) << "a tick carries no frame";
}

}  // namespace
