/*
 * Drives the pH probe model from outside: a probe is created from an add-device message, given
 * JSON actions or encoded frames, and judged by its live JSON, its config JSON and the response. A
 * simulated probe has readings from the start and answers a calibration without sending anything.
 * A probe on the CAN interface turns actions into frames and has null readings until a status
 * frame arrives. The tests build their own probes, so they share no state and may run in any
 * order.
 */
#include <gtest/gtest.h>

#include "kt_devices/ph.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "kt_protocol/command/types/common.hpp"
#include "sensor_util.hpp"

namespace {

using namespace sensor_test;
namespace codes = kt_protocol::command::codes;
namespace ph_status = kt_protocol::command::ph::status;

TEST(PhProbe, CreationAndConfigurationJson) {
  auto sim = add(Type::PhProbe, 3);
  EXPECT_EQ(sim->into_live().dump(), R"([{"v":7.0},{"v":7.0},{"v":7.0}])");
  EXPECT_EQ(sim->get_sim_params()->as_array().size(), 9u);
  auto k = add(Type::PhProbe, 1, Interface::Can);
  // One channel gives one empty object in `data`. The text comparison also pins the key order,
  // `protocol` before `data`.
  EXPECT_EQ(k->to_value().find("config")->dump_ordered(),
            R"({"type":"Kestrane","config":{"type":"Kestrane","config":{"protocol":0,"data":[{}]}}})");
  EXPECT_EQ(k->into_live().dump(), R"([{"v":null}])");
  EXPECT_FALSE(k->get_sim_params());
  // The call gives no result to check here, so the unchanged live text is the proof that the value
  // 3 was not taken.
  k->set_sim_params({{std::nullopt, "value", 0u, kit::Value(3), "float"}});
  EXPECT_EQ(k->into_live().dump(), R"([{"v":null}])") << "a Kestrane probe drops simulation parameters";

  struct Case {
    const char* config;
    const char* error;
  };
  // The first row shows that a variant can be written as a two-element array and that `data` may
  // come before `protocol`. The last row has all its keys but a protocol number other than 0.
  const Case cases[] = {
      {R"(["Kestrane",["Kestrane",{"data":[],"protocol":0}]])", ""},
      {R"({"type":"Ohaus"})", "unknown variant `Ohaus`, expected `Sim` or `Kestrane`"},
      {R"({"type":"Kestrane","config":{"type":"Kestrane","config":{"data":[]}}})", "missing field `protocol`"},
      {R"({"type":"Kestrane","config":{"type":"Kestrane","config":{"protocol":3,"data":[]}}})",
       "invalid value: 3, expected 0"},
  };
  for (const auto& c : cases) {
    kt_devices::ph::Config config;
    auto s = kit::read(J(c.config), config);
    if (*c.error == 0) {
      EXPECT_TRUE(s.has_value()) << c.config << ": " << s.error().message;
    } else {
      // Stops here if the read succeeded, because the next line needs an error to look into.
      ASSERT_FALSE(s.has_value()) << c.config;
      EXPECT_NE(s.error().message.find(c.error), std::string::npos) << c.config << ": " << s.error().message;
    }
  }
}

TEST(PhProbe, Actions) {
  auto sim = add(Type::PhProbe, 3);
  auto cal = sim->handle_action(J(R"({"device_id":1,"action":8,"command":{"commands":[1.5]}})"), 1);
  ASSERT_TRUE(cal.has_value());
  EXPECT_FALSE(cal->messages) << "a simulated probe ignores a calibration";

  auto k = add(Type::PhProbe, 3, Interface::Can);
  // Five entries go to three channels: [1,2,null,4,5] is sent as [1,2,null]. The null keeps its
  // place, so later entries would not shift to another channel.
  auto r = k->handle_action(J(R"({"device_id":6,"action":8,"command":{"commands":[1,2,null,4,5]}})"), 6);
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  EXPECT_FALSE(r->publish_device);
  auto f = sent_frame(*r);
  EXPECT_EQ(f.markers.command, codes::kPhSetCalibration);
  EXPECT_EQ(f.markers.device_id, 6);
  auto list = kt_protocol::command::decode<kt_protocol::command::ph::set_calibration::Commands>(f);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u) << "cut to the channel count";
  EXPECT_EQ((*list)[1]->value, 2.0f);
  EXPECT_FALSE((*list)[2].has_value());

  // A new name is sent to the probe without publishing the device. Publishing happens when a
  // configuration frame comes in, as the frame test below shows.
  auto cfg = k->handle_action(J(R"({"device_id":6,"action":0,"command":{"base":{"name":"pH"}}})"), 6);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_FALSE(cfg->publish_device);
  EXPECT_EQ(sent_frame(*cfg).markers.command, codes::kSetConfig);

  for (const char* a : {R"({"device_id":6,"action":1,"command":[[1,1,1]]})",
                        R"({"device_id":6,"action":5,"command":{"commands":[]}})"}) {
    auto refused = k->handle_action(J(a), 6);
    ASSERT_FALSE(refused.has_value()) << a;
    EXPECT_TRUE(error_text(refused.error()).starts_with("Invalid Action: ")) << a;
  }
}

TEST(PhProbe, StatusAndConfigurationFrames) {
  auto d = add(Type::PhProbe, 3, Interface::Can);
  ph_status::Commands two;
  // Two entries for three channels are accepted, and the third channel stays at its initial null.
  two.commands = {{6.5f}, {std::nullopt}};
  auto r = d->update(frame(two, codes::kStatus));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->command, codes::kStatus);
  EXPECT_FALSE(r->publish_device);
  EXPECT_EQ(d->into_live().dump(), R"([{"v":6.5},{"v":null},{"v":null}])");
  EXPECT_EQ(d->get_live({dev::AccessorVariant::Ph, std::nullopt}, 0), 6.5);
  EXPECT_FALSE(d->get_live({dev::AccessorVariant::Temperature, 0}, 0));

  ph_status::Commands four;
  // Channels 0 to 2 take 8.0 before the fourth entry fails at zero-based index 3. An error
  // therefore does not mean that the readings are unchanged.
  four.commands.assign(4, {8.0f});
  auto extra = d->update(frame(four, codes::kStatus));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(error_text(extra.error()), "Invalid Index: 3");
  EXPECT_EQ(d->into_live().dump(), R"([{"v":8.0},{"v":8.0},{"v":8.0}])");

  // The payload sets no field, yet receiving it still asks for the device to be published.
  auto cfg = d->update(frame(kt_protocol::command::types::common::set_config::Commands{}, codes::kSetConfig));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->publish_device);

  auto tick_result = d->update(tick(0));
  ASSERT_FALSE(tick_result.has_value()) << "a tick reaching a Kestrane probe carries no frame";
}

}  // namespace
