// What every sensor model shares, for each of them in one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/log.hpp"
#include "kt_devices/sim_tick.hpp"
#include "sensor_util.hpp"

namespace {

using namespace sensor_test;

// One row of expectations per sensor kind. The tests loop over these rows, so a new kind is
// covered by adding a row, provided it follows the shared behaviour.
struct Member {
  Type kind;
  std::string tag;
  std::string key;  // the live and recorded key
  std::optional<float> start;
  float min;
  float max;
  std::string label0;  // the first simulation-parameter label
  std::string config;  // "config" of a simulated member
};

// min and max are the bounds at which the simulated signal is clamped, and start is the value a
// new channel reads. The last column differs in form: mass flow and pressure write a bare "Sim",
// the other three an object with a type.
const std::vector<Member> kMembers{
    {Type::MassFlowMeter, "mass_flow_meter", "v", 0.0f, -100, 100, "Mass flow 0 value (mL/min)", R"("Sim")"},
    {Type::PhProbe, "ph_probe", "v", 7.0f, 0, 14, "pH Probe 0 value (pH)", R"({"type":"Sim"})"},
    {Type::TemperatureProbe, "temperature_probe", "c", 25.0f, -80, 200, "Probe 0 value (°C)", R"({"type":"Sim"})"},
    {Type::Balance, "balance", "g", 0.0f, -8000, 8000, "Balance 0 value (g)", R"({"type":"Sim"})"},
    {Type::PressureTransducer, "pressure_transducer", "v", 0.0f, -8000, 8000, "Pressure 0 value (torr)", R"("Sim")"},
};

// Reads one channel through the JSON form, since the live types differ between kinds. A missing
// key and a null value both come back as nullopt.
std::optional<float> value(const dev::Device& d, const std::string& key, std::size_t i) {
  const kit::Value live = d.into_live();  // find() points into it
  const auto* v = live.as_array().at(i).find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return static_cast<float>(v->as_float());
}

TEST(SensorFamily, CreationJsonAndDefaultName) {
  for (const auto& m : kMembers) {
    auto d = add(m.kind, 2);
    EXPECT_EQ(d->tag_name(), m.tag);
    EXPECT_EQ(d->size(), 2u) << m.tag;
    EXPECT_EQ(value(*d, m.key, 1), m.start) << m.tag;
    const auto json = d->to_value();
    EXPECT_EQ(json.as_object()[0].first, "type") << m.tag;
    EXPECT_EQ(json.find("config")->dump(), m.config) << m.tag;
    // A new channel's recording state is off, set to record on change, and holds no last value.
    EXPECT_EQ(json.find("recorded")->as_array()[0].find(m.key)->dump_ordered(),
              R"({"r":false,"k":"OnChange","t":0,"v":null,"c":0})")
        << m.tag;
    d->assign_id(3, common::user::UserId::lab(), std::nullopt, std::nullopt);
    EXPECT_EQ(d->base().name_string(), m.tag + "_3") << "default name of " << m.tag;

    // Zero channels is a valid size: the live values and the parameters are then empty lists, not
    // absent ones.
    auto empty = add(m.kind, 0);
    EXPECT_EQ(empty->into_live().dump(), "[]") << m.tag;
    EXPECT_EQ(empty->get_sim_params()->dump(), "[]") << m.tag;
  }
}

TEST(SensorFamily, JsonReadBackIsSimulatedWithDefaultSignals) {
  for (const auto& m : kMembers) {
    auto d = add(m.kind, 3);
    auto back = kt_devices::models().read(d->to_value());
    ASSERT_TRUE(back.has_value()) << m.tag << ": " << back.error().message;
    EXPECT_EQ((*back)->to_value().dump_ordered(), d->to_value().dump_ordered()) << m.tag;
    // Every channel ticks, and a large rate still ends within the signal's bounds.
    (*back)->set_sim_params({{std::nullopt, "roc", 2u, kit::Value(1e6), "float"}});
    // The first tick gives the signal its starting time; the second, one second later, applies the
    // rate.
    ASSERT_TRUE((*back)->update(tick(0)).has_value()) << m.tag;
    ASSERT_TRUE((*back)->update(tick(1000)).has_value()) << m.tag;
    // A rate of 1e6 overshoots every range in the table, and the result has to be the bound
    // itself, not a value near it.
    EXPECT_EQ(value(**back, m.key, 2), m.max) << m.tag;

    // Each of these five keys is required, and the error must name the one that was taken out.
    for (std::string_view key : {"base", "live", "stat", "recorded", "config"}) {
      auto json = d->to_value();
      // This is a reference into json, so erasing from it changes the value that is read below.
      auto& o = json.as_object();
      std::erase_if(o, [&](const auto& kv) { return kv.first == key; });
      auto r = kt_devices::models().read(json);
      ASSERT_FALSE(r.has_value()) << m.tag << " without " << key;
      EXPECT_EQ(r.error().message, "missing field `" + std::string(key) + "`") << m.tag;
    }
  }
}

// Channel 0 is pushed by its rate and channel 1 by noise of 1e4, which is wider than the largest
// bound of 8000. The range is checked after every tick, because a value could leave it and return
// before the end.
TEST(SensorFamily, SimulationStaysWithinBounds) {
  for (const auto& m : kMembers) {
    for (float roc : {1e5f, -1e5f}) {
      auto d = add(m.kind, 2);
      d->set_sim_params({{std::nullopt, "roc", 0u, kit::Value(static_cast<double>(roc)), "float"},
                         {std::nullopt, "noise", 1u, kit::Value(1e4), "float"}});
      for (int t = 0; t < 20; ++t) {
        ASSERT_TRUE(d->update(tick(t * 100)).has_value());
        for (std::size_t i = 0; i < 2; ++i) {
          auto v = value(*d, m.key, i);
          ASSERT_TRUE(v.has_value());
          EXPECT_GE(*v, m.min) << m.tag << " channel " << i;
          EXPECT_LE(*v, m.max) << m.tag << " channel " << i;
        }
      }
      // After 1.9 s at 1e5 the driven channel has reached its bound in every row and must stay
      // there, at the top or the bottom according to the sign.
      EXPECT_EQ(value(*d, m.key, 0), roc > 0 ? m.max : m.min) << m.tag;
    }
  }
}

TEST(SensorFamily, SimulationParameters) {
  for (const auto& m : kMembers) {
    auto d = add(m.kind, 2);
    auto list = d->get_sim_params();
    ASSERT_TRUE(list.has_value());
    // Three parameters for each of two channels, listed channel by channel as value, roc, noise.
    // Index 4 is therefore 3 * 1 + 1, the roc of channel 1, and index 2 is the noise of channel 0.
    ASSERT_EQ(list->as_array().size(), 6u) << m.tag;
    const auto& first = list->as_array()[0];
    EXPECT_EQ(first.find("display")->as_string(), m.label0) << m.tag;
    EXPECT_EQ(first.find("dtype")->as_string(), "float");
    EXPECT_EQ(list->as_array()[4].find("key")->as_string(), "roc");
    EXPECT_EQ(list->as_array()[4].find("index")->dump(), "1");

    // Usable parameters apply; a missing index, an unknown key, a text value and a
    // channel beyond the count are skipped.
    d->set_sim_params({{std::nullopt, "value", 1u, kit::Value(5), "float"},
                       {std::nullopt, "value", std::nullopt, kit::Value(9), "float"},
                       {std::nullopt, "speed", 0u, kit::Value(9), "float"},
                       {std::nullopt, "value", 0u, kit::Value("9"), "float"},
                       {std::nullopt, "value", 2u, kit::Value(9), "float"},
                       {std::nullopt, "noise", 0u, kit::Value(0), "float"}});
    // The skipped entries that could be mistaken for a weight or reading carry 9, so one applied
    // by error would show up. The good entry before them must still take effect.
    EXPECT_EQ(value(*d, m.key, 1), 5.0f) << m.tag;
    EXPECT_EQ(value(*d, m.key, 0), m.start) << m.tag;
    // The entry for index 2 must not have grown the device to three channels.
    EXPECT_EQ(d->size(), 2u);
    EXPECT_EQ(d->get_sim_params()->as_array()[2].find("value")->dump(), "0.0") << m.tag;
  }
}

// The actions run one after another on the same device, so their order matters: the refused names
// come after the accepted one, and the checks behind the loop look at what all of them left.
TEST(SensorFamily, CommonActions) {
  for (const auto& m : kMembers) {
    auto d = add(m.kind, 2);
    struct Case {
      std::string action;
      bool ok;
      bool publish;
    };
    // Action 0 configures, 1 sets live values and 2 switches recording. Live values are accepted
    // without publishing the device. The action must be a number, so "0" as text is refused, as
    // are a missing action and the unsupported action 5.
    const std::vector<Case> cases{
        {R"({"device_id":1,"action":2})", true, true},
        {R"({"device_id":1,"action":2,"record":true})", true, true},
        {R"({"device_id":1,"action":1,"command":[[3.0,null,null]]})", true, false},
        {R"({"device_id":1,"action":0,"command":{"base":{"name":"probe"}}})", true, true},
        {R"({"device_id":1,"action":"0","command":{"base":{}}})", false, false},
        {R"({"device_id":1,"action":5,"command":{"commands":[]}})", false, false},
        {R"({"device_id":1})", false, false},
        {R"({"device_id":1,"action":0,"command":{"base":{"name":"123456789012345678901234567890123"}}})", false,
         false},
    };
    for (const auto& c : cases) {
      auto r = d->handle_action(J(c.action), 1);
      ASSERT_EQ(r.has_value(), c.ok) << m.tag << " " << c.action;
      if (r) {
        EXPECT_EQ(r->publish_device, c.publish) << m.tag << " " << c.action;
        EXPECT_FALSE(r->messages) << m.tag << " " << c.action;
      } else {
        // Refusals share one error prefix, whether the action is malformed, unsupported or has a
        // name that is too long.
        EXPECT_TRUE(error_text(r.error()).starts_with("Invalid Action: ")) << error_text(r.error());
      }
    }
    EXPECT_EQ(d->base().name_string(), "probe") << "the 33-byte name is refused, the name kept: " << m.tag;
    EXPECT_EQ(value(*d, m.key, 0), 3.0f) << m.tag;
    EXPECT_TRUE(d->to_value().find("recorded")->as_array()[1].find(m.key)->find("r")->as_bool()) << m.tag;

    // Size: grow, then shrink.
    ASSERT_TRUE(d->handle_action(J(R"({"device_id":1,"action":0,"command":{"base":{"size":4}}})"), 1));
    EXPECT_EQ(d->size(), 4u);
    ASSERT_TRUE(d->update(tick(0)).has_value()) << "new channels have signals: " << m.tag;
    ASSERT_TRUE(d->handle_action(J(R"({"device_id":1,"action":0,"command":{"base":{"size":1}}})"), 1));
    EXPECT_EQ(d->size(), 1u);
    // The settings list must shrink with the channels; a longer one would no longer match the
    // device's size.
    EXPECT_EQ(d->to_value().find("stat")->as_array().size(), 1u);
  }
}

TEST(SensorFamily, RecordingStream) {
  for (const auto& m : kMembers) {
    auto d = add(m.kind, 2);
    d->update_recordable(true);
    // Noise is switched off so that nothing but a real change could put data into the second
    // stream.
    d->set_sim_params({{std::nullopt, "noise", 0u, kit::Value(0), "float"},
                       {std::nullopt, "noise", 1u, kit::Value(0), "float"}});
    auto s = d->to_recordable_stream(1000);
    ASSERT_TRUE(s.has_value());
    auto j = s->to_json();
    ASSERT_TRUE(j.has_value());
    // Stream keys are the live key plus the channel number, here channel 1, and each holds the
    // time followed by the value. For the pH probe that is v1 with [1000,7.0].
    EXPECT_EQ(j->find(m.key + "1")->dump(), "[1000," + kit::Value::f32(*m.start).dump() + "]") << m.tag;
    // No tick or action comes between the two calls, so the on-change rule finds the same values
    // and the second stream is empty. The stream itself is still returned.
    auto again = d->to_recordable_stream(2000);
    EXPECT_FALSE(again->has_data()) << "unchanged values are not recorded again: " << m.tag;
  }
}

}  // namespace

namespace {

using namespace sensor_test;

// The same tick goes to a board-backed and a simulated balance. The first returns an error and
// logs it, the second succeeds and logs nothing, which leaves exactly one record.
TEST(SimulationTick, ARealDeviceAnswersWithItsErrorLoggedAtDebugLevel) {
  kt_events::events::GlobalChannels bus(16);
  std::vector<kit::log::Record> logged;
  // The record is at debug level, so the filter has to be lowered before the ticks for the capture
  // to receive it.
  kit::log::set_filter("debug");
  kit::log::set_capture([&](const kit::log::Record& r) { logged.push_back(r); });
  auto real = add(Type::Balance, 1, Interface::Can);
  auto sim = add(Type::Balance, 1);
  auto r = kt_devices::simulation_tick(*real, Instant::now(), 1000, bus.tx);
  auto s = kt_devices::simulation_tick(*sim, Instant::now(), 1000, bus.tx);
  // The capture writes to a local vector and is set outside this test's scope, so it is removed
  // before any check: a failing ASSERT returns at once and would leave it pointing at a destroyed
  // vector.
  kit::log::set_capture({});
  kit::log::set_filter("info");
  EXPECT_FALSE(r.has_value()) << "the tick carries no frame";
  EXPECT_TRUE(s.has_value());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, kit::log::Level::Debug);
}

}  // namespace
