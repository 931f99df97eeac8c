/*
 * Checks the pressure transducer model in both forms, simulated and vendor, through the same calls
 * a host would make: create, read a config, handle an action, update from a frame. Status frames
 * carry a value and a unit code per channel; the model converts them to torr on arrival and
 * converts again when a reading is requested in another unit. The two conversions are tested by
 * separate tables. Errors in the middle of a frame leave the earlier channels updated, which the
 * last part of the status test relies on.
 */
#include <gtest/gtest.h>

#include "kt_devices/pressure.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "kt_protocol/command/types/common.hpp"
#include "sensor_util.hpp"

namespace {

using namespace sensor_test;
namespace pressure_status = kt_protocol::command::pressure::transducer::status;
namespace codes = kt_protocol::command::codes;

TEST(PressureTransducer, CreationAndConfigurationJson) {
  // The variant names are object keys here, nested twice, while a simulated device writes its
  // config as a bare string. Three channels give three empty objects.
  EXPECT_EQ(add(Type::PressureTransducer, 3, Interface::Can)->to_value().find("config")->dump_ordered(),
            R"({"SciLog":{"SciLog":{"protocol":0,"config":[{},{},{}]}}})");
  EXPECT_EQ(add(Type::PressureTransducer, 3)->to_value().find("config")->dump(), R"("Sim")");
  // Variant 1 on a serial interface is created all the same, but its base reports the simulated
  // interface. Its reading is null, not the 0.0 of a regular simulated transducer.
  auto other = add(Type::PressureTransducer, 1, Interface::Serial, 1);
  EXPECT_EQ(other->base().interface, Interface::Sim);
  EXPECT_EQ(other->into_live().dump(), R"([{"v":null}])");
  EXPECT_FALSE(add(Type::PressureTransducer, 1, Interface::Pal)->get_sim_params());
}

TEST(PressureTransducer, ConfigurationReaderErrors) {
  struct Case {
    const char* config;
    const char* error;
  };
  // Unknown keys such as `extra` are ignored, but a repeated key is an error, so the parsed value
  // has to keep both copies for the reader to notice. `Sim` takes no content and `SciLog` requires
  // it, which gives the two opposite variant errors. An object must hold exactly one key: both
  // zero and two are refused.
  const Case cases[] = {
      {R"("Sim")", ""},
      {R"({"SciLog":{"SciLog":{"config":[{}],"protocol":0,"extra":1}}})", ""},
      {R"("Ohaus")", "unknown variant `Ohaus`, expected `Sim` or `SciLog`"},
      {R"({"SciLog":{"Other":{}}})", "unknown variant `Other`, expected `SciLog`"},
      {R"({"SciLog":{"SciLog":{"protocol":0,"protocol":0,"config":[]}}})", "duplicate field `protocol`"},
      {R"({"SciLog":{"SciLog":{"config":[]}}})", "missing field `protocol`"},
      {R"({"SciLog":{"SciLog":{"protocol":0}}})", "missing field `config`"},
      {R"({"SciLog":{"SciLog":{"protocol":2,"config":[]}}})", "invalid value: 2, expected 0"},
      {R"({"Sim":null,"SciLog":{}})", "map with a single key"},
      {R"({})", "map with a single key"},
      {R"(7)", "string or map"},
      {R"({"Sim":{}})", "expected unit variant"},
      // A variant with content named without it.
      {R"("SciLog")", R"(invalid type: string "SciLog", expected newtype variant)"},
      {R"({"SciLog":"SciLog"})", R"(invalid type: string "SciLog", expected newtype variant)"},
  };
  for (const auto& c : cases) {
    kt_devices::pressure::transducer::Config config;
    // Parsing is asserted apart from reading, so a typing mistake in a row is not taken for the
    // refusal the row expects.
    auto v = kit::parse_json(c.config);
    ASSERT_TRUE(v.has_value()) << c.config;
    auto s = kit::read(*v, config);
    if (*c.error == 0) {
      EXPECT_TRUE(s.has_value()) << c.config << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value()) << c.config;
      EXPECT_NE(s.error().message.find(c.error), std::string::npos) << c.config << ": " << s.error().message;
    }
  }
}

TEST(PressureTransducer, Actions) {
  auto sim = add(Type::PressureTransducer, 1);
  auto tare = sim->handle_action(J(R"({"device_id":1,"action":7,"command":{"commands":[1]}})"), 1);
  ASSERT_TRUE(tare.has_value());
  EXPECT_FALSE(tare->messages);
  EXPECT_FALSE(tare->publish_device);
  // Resizing from one to three channels fills the added ones with 0.0, the simulated starting
  // value.
  ASSERT_TRUE(sim->handle_action(J(R"({"device_id":1,"action":0,"command":{"base":{"size":3}}})"), 1));
  EXPECT_EQ(sim->into_live().dump(), R"([{"v":0.0},{"v":0.0},{"v":0.0}])");

  auto scilog = add(Type::PressureTransducer, 3, Interface::Can);
  // Tare, action 7, is refused here although the simulated transducer above accepts it, so the set
  // of supported actions depends on the config and not just on the device type.
  for (const char* a : {R"({"device_id":1,"action":7,"command":{"commands":[1]}})",
                        R"({"device_id":1,"action":1,"command":[[1,1,1]]})",
                        R"({"device_id":1,"action":8,"command":{"commands":[1]}})"}) {
    auto r = scilog->handle_action(J(a), 1);
    ASSERT_FALSE(r.has_value()) << a;
    EXPECT_TRUE(error_text(r.error()).starts_with("Invalid Action: ")) << a;
  }
  auto cfg = scilog->handle_action(J(R"({"device_id":4,"action":0,"command":{"base":{"name":"p"}}})"), 4);
  ASSERT_TRUE(cfg.has_value());
  auto f = sent_frame(*cfg);
  EXPECT_EQ(f.markers.command, codes::kSetConfig);
  EXPECT_EQ(f.markers.device_id, 4);
}

TEST(PressureTransducer, StatusFramesWithUnitFactors) {
  struct Case {
    std::optional<float> value;
    std::optional<std::uint8_t> unit;
    std::optional<float> torr;
  };
  // The rows give what 1.0 in each unit code becomes in torr: with code 2 it is stored as 760.0. A
  // value without a unit is as good as no reading, and so is a unit without a value.
  const Case cases[] = {{1.0f, 0, 1.0f},         {1.0f, 1, 51.71493f},        {1.0f, 2, 760.0f},
                        {1.0f, 3, 0.007500617f}, {1.0f, 4, 750.0617f},        {std::nullopt, 1, std::nullopt},
                        {1.0f, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    // A new device per row, so that a reading expected to be absent cannot be hidden by one left
    // from the row before.
    auto d = add(Type::PressureTransducer, 3, Interface::Can);
    pressure_status::Commands list;
    list.commands.assign(3, {c.value, c.unit});
    auto r = d->update(frame(list, codes::kStatus));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->command, codes::kStatus);
    for (std::size_t i = 0; i < 3; ++i) {
      // Unit code 0 asks for the reading in torr, the unit of the table's last column.
      auto v = d->get_live({dev::AccessorVariant::Pressure, 0}, i);
      EXPECT_EQ(v.has_value(), c.torr.has_value());
      if (v) {
        EXPECT_FLOAT_EQ(static_cast<float>(*v), *c.torr);
      }
    }
  }
  // The live form in every unit.
  struct Live {
    float torr;
    std::uint8_t unit;
    double expected;
  };
  // These rows go the other way, from torr to the requested unit: 750.0617 torr read in code 4 is
  // 1.0. For code 3 the result must be 133.322 within 1e-4. The reciprocal of the incoming factor
  // 0.007500617 is about 133.3224 and would miss that, so do not derive one factor from the other.
  const Live lives[] = {{1.0f, 3, 133.322}, {750.0617f, 4, 1.0}, {760.0f, 2, 1.0}, {51.71493f, 1, 1.0},
                        {5.0f, 0, 5.0}};
  for (const auto& l : lives) {
    auto d = add(Type::PressureTransducer, 1);
    // The simulated value is readable at once; no tick is needed before the check.
    d->set_sim_params({{std::nullopt, "value", 0u, kit::Value(static_cast<double>(l.torr)), "float"}});
    EXPECT_NEAR(*d->get_live({dev::AccessorVariant::Pressure, l.unit}, 0), l.expected, 1e-4) << int(l.unit);
    EXPECT_FALSE(d->get_live({dev::AccessorVariant::Balance, 0}, 0));
  }

  auto d = add(Type::PressureTransducer, 3, Interface::Can);
  pressure_status::Commands list;
  // Unit code 5 has no factor. The entries are applied in order, so channels 0 and 1 keep 1.0 and
  // 2.0 and channel 2 stays null.
  list.commands = {{1.0f, 0}, {2.0f, 0}, {3.0f, 5}};
  auto bad = d->update(frame(list, codes::kStatus));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_text(bad.error()), "ProtocolDevice");
  EXPECT_EQ(d->into_live().dump(), R"([{"v":1.0},{"v":2.0},{"v":null}])");
  // All four units are valid this time, so the failure comes from the fourth entry having no
  // channel.
  list.commands.assign(4, {1.0f, 1});
  auto extra = d->update(frame(list, codes::kStatus));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(error_text(extra.error()), "Invalid Index: 3");
}

TEST(PressureTransducer, ConfigurationFrames) {
  auto d = add(Type::PressureTransducer, 3, Interface::Can);
  kt_protocol::command::types::common::set_config::Commands named;
  named.name = kt_protocol::Text<32>::from("Pres").value();
  auto r = d->update(frame(named, codes::kSetConfig));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->publish_device);
  EXPECT_EQ(d->base().name_string(), "Pres");
  // A frame without a name keeps "Pres" instead of clearing it, and still publishes the device.
  auto empty = d->update(frame(kt_protocol::command::types::common::set_config::Commands{}, codes::kSetConfig));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->publish_device);
  EXPECT_EQ(d->base().name_string(), "Pres");
}

}  // namespace
