/*
 * Builds syringe pumps and checks what can be seen before any tick or board frame reaches them:
 * simulated or board-backed, default JSON, default name, recording keys and step counts. Pumps
 * come either straight from a constructor or helper, or through the catalog's create_device, which
 * is also the path that must survive a write to a value and a read back. JSON is mostly compared
 * as text, so key order and number formatting are part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "kt_devices/create.hpp"
#include "kt_types/device/device.hpp"
#include "test_models.hpp"

// Inside the fixture's namespace, so its names win over other pump tests built beside these.
namespace syringe_test {

namespace {

using common::device::kinds::Type;
using kt_devices::pump::syringe::full_stroke_steps;

const char* kDefaultStat =
    R"({"syringe_length_mm":200.0,"syringe_diam_mm":25.0,"syringe_material":"glass","syringe_volume_ul":5000.0,"valve_configuration":3})";
const char* kZeroLive =
    R"({"s":0,"m":0,"um":0.0,"fv":0.0,"fu":0,"ft":0.0,"fi":0.0,"fw":0.0,"p":0.0,"pt":0.0,"v":0,"pm":0})";

// Variant false selects the real board only for Can and Serial. Sim stays simulated with either
// variant, and Can with variant true falls back to simulation while still reporting Can as its
// interface.
TEST(SyringeModel, SimulatedUnlessABoardInterfaceWithVariantZero) {
  struct Case {
    Interface interface;
    bool variant;
    bool sim;
  } cases[] = {{Interface::Sim, false, true}, {Interface::Sim, true, true}, {Interface::Can, true, true},
               {Interface::Can, false, false}, {Interface::Serial, false, false}};
  for (const auto& c : cases) {
    Pump p(2, c.interface, c.variant);
    EXPECT_EQ(p.is_sim(), c.sim) << static_cast<int>(c.interface) << " variant " << c.variant;
    EXPECT_EQ(p.base().interface, c.interface);
    EXPECT_EQ(p.size(), 2u);
  }
}

TEST(SyringeModel, NewPumpJsonHasTheDefaults) {
  Pump p = board_pump(2);
  const std::string j = kt_types::device::device_obj_json(p);
  // Searching for the joined text pins the number of channels, the key order and the split between
  // integers (0) and floats (0.0), not just the values.
  const std::string want_live = std::string("\"live\":[") + kZeroLive + "," + kZeroLive + "]";
  const std::string want_stat = std::string("\"stat\":[") + kDefaultStat + "," + kDefaultStat + "]";
  EXPECT_NE(j.find(R"({"device":{"type":"syringe_pump","base":{)"), std::string::npos) << j;
  EXPECT_NE(j.find(want_live), std::string::npos) << j;
  EXPECT_NE(j.find(want_stat), std::string::npos) << j;
  EXPECT_NE(j.find(R"("config":{"type":"TriContinent","config":{"type":"TriContinent","config":{"protocol":0,"data":[{"pump_series":3,"booted":0,"c_series_error":0,"initialized":0},{"pump_series":3,"booted":0,"c_series_error":0,"initialized":0}]}}})"),
            std::string::npos)
      << j;
  // Eleven recording states per channel, "pt" has none.
  const auto v = p.to_value();
  const auto& rec = v.as_object();
  for (const auto& [k, val] : rec) {
    if (k != "recorded") continue;
    const auto& first = val.as_array().at(0).as_object();
    EXPECT_EQ(first.size(), 11u);
    for (const auto& [key, _] : first) EXPECT_NE(key, "pt");
  }
  EXPECT_NE(kt_types::device::device_obj_json(sim_pump(1)).find(R"("config":{"type":"Sim"})"), std::string::npos);
}

TEST(SyringeModel, NamesWithoutAName) {
  // Without a given name, the name is the tag plus the id padded to six digits, so id 7 gives
  // syringe_pump_000007.
  for (auto [id, name] : {std::pair{7, "syringe_pump_000007"}, std::pair{254, "syringe_pump_000254"}}) {
    Pump p = sim_pump(1);
    p.assign_id(static_cast<std::uint8_t>(id), common::user::UserId::lab(), std::nullopt, std::nullopt);
    EXPECT_EQ(p.base().name_string(), name);
  }
}

TEST(SyringeModel, CreatedThroughTheCatalogAndReadBack) {
  auto m = test_models::add_message(Type::SyringePump, 3, 0, Interface::Can);
  m.defaults.record = true;
  auto d = kt_devices::create_device(m);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->kind(), Type::SyringePump);
  EXPECT_EQ((*d)->tag_name(), "syringe_pump");
  auto* p = kt_types::device::device_cast<Pump>(**d);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->is_sim());
  // Index 2 is the last of the three channels, so the message's record default must have reached
  // every channel's states and not just the first.
  EXPECT_TRUE(p->inner.recorded[2].finite_units.record);

  auto back = kt_devices::models().read(p->to_value());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  auto* q = kt_types::device::device_cast<Pump>(**back);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->inner.live, p->inner.live);
  EXPECT_EQ(q->inner.stat, p->inner.stat);
  EXPECT_EQ(q->inner.config, p->inner.config);
  EXPECT_EQ(q->inner.recorded, p->inner.recorded);
}

TEST(SyringeModel, StreamCarriesTenKeysNeverFuOrPt) {
  Pump p = sim_pump(1);
  p.update_recordable(true);
  // All twelve fields are nonzero, so a key absent from the stream is left out by rule and not
  // because its value is still the default.
  p.inner.live[0] = Live{1, 1, 2.5f, 3, 1, 4, 5, 6, 0.5f, 0.25f, 7, 2};
  auto s = p.to_recordable_stream(1000);
  ASSERT_TRUE(s);
  auto j = s->to_json();
  ASSERT_TRUE(j.has_value());
  const std::string text = j->dump();
  for (const char* key : {"\"s0\"", "\"m0\"", "\"um0\"", "\"fv0\"", "\"ft0\"", "\"fi0\"", "\"fw0\"", "\"p0\"",
                          "\"v0\"", "\"pm0\""})
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  // The bare letters are searched without quotes or a channel number, so the two fields are caught
  // under whatever suffix they might appear.
  EXPECT_EQ(text.find("fu"), std::string::npos) << text;
  EXPECT_EQ(text.find("pt"), std::string::npos) << text;
  EXPECT_EQ(j->as_object().size(), 10u) << text;
}

TEST(SyringeModel, FullStrokeStepTable) {
  // The series sets the base count and plunger values 1 and 2 multiply it by eight: series 0 gives
  // 6000, then 6000 * 8 = 48000. Plunger value 3 adds no factor, and the unlisted series 200 gets
  // 3000 * 8 = 24000.
  struct Case {
    std::uint8_t series, plunger;
    std::uint32_t steps;
  } cases[] = {{0, 0, 6000},   {0, 1, 48000},  {1, 0, 48000},  {1, 2, 384000}, {2, 3, 3000},
               {2, 1, 24000},  {3, 0, 24000},  {3, 2, 192000}, {4, 0, 3000},   {200, 1, 24000}};
  for (const auto& c : cases)
    EXPECT_EQ(full_stroke_steps(c.series, c.plunger), c.steps) << int(c.series) << "/" << int(c.plunger);
}

}  // namespace

}  // namespace syringe_test
