/*
 * Drives handle_action() of syringe pumps with JSON actions and checks the outcome, the channel
 * state in inner.live and, for board pumps, the bytes of the outgoing CAN message. action() wraps
 * a code and a command text into one action, and error_text() turns the outcome into a name that
 * can be compared. A simulated start writes rate, status, mode and target to its channel and
 * returns no messages, whereas a board start changes just mode and target. Pumps are built inside
 * the tests, so state carries over only within a test, where later checks can depend on earlier
 * actions.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"

// Inside the fixture's namespace, so its names win over other pump tests built beside these.
namespace syringe_test {

namespace {

// The command is pasted in as raw JSON, so callers supply the brackets or quotes themselves:
// action(2, "null") ends in "command":null. The record field is fixed to null, so a test that
// needs another value writes its JSON by hand.
std::string action(int code, std::string_view command, int device_id = 5) {
  return R"({"device_id":)" + std::to_string(device_id) + R"(,"action":)" + std::to_string(code) +
         R"(,"record":null,"command":)" + std::string(command) + "}";
}

// Success maps to "ok", so a comparison with an expected error name also fails properly when an
// action is accepted, without reading an error that is not there.
std::string error_text(const kt_types::device::Result<kt_types::device::ActionResponse>& r) {
  return r ? std::string("ok") : std::string(r.error().name());
}

// A start entry reads [mode, status, rate unit, rate, volume, volume unit]. Rates are kept in
// uL/min: unit 1 gives 120 / 60 = 2, unit 2 gives 1.5 * 1000 = 1500, unit 3 gives 120 * 1000 / 60
// = 2000. The targets follow from a full stroke of 5000 uL: 1 mL is 0.2 of it, so infusing from
// 0.5 ends at 0.3 and from 0.1 is clamped to 0, while withdrawing 3000 uL would reach 1.1 and is
// clamped to 1.
TEST(SyringeActions, SimulatedStartSetsRateModeAndTarget) {
  struct Case {
    const char* name;
    float position;
    const char* command;
    std::uint8_t status, mode;
    float ul_min, target;
  } cases[] = {
      {"finite infusion of 1 mL from 0.5", 0.5f, "[1,1,0,10,1,1]", 1, 1, 10, 0.3f},
      {"finite withdrawal of 3000 uL capped at 1", 0.5f, "[1,2,0,10,3000,0]", 2, 1, 10, 1.0f},
      {"finite infusion past empty stops at 0", 0.1f, "[1,1,0,10,1,1]", 1, 1, 10, 0.0f},
      {"uL/h", 0, "[0,1,1,120,null,null]", 1, 0, 2, 0},
      {"mL/min", 0, "[0,1,2,1.5,null,null]", 1, 0, 1500, 0},
      {"mL/h", 0, "[0,2,3,120,null,null]", 2, 0, 2000, 0},
      {"continuous paused accepted", 0, "[0,3,0,5,null,null]", 3, 0, 5, 0},
  };
  for (const auto& c : cases) {
    Pump p = sim_pump(1);
    p.inner.live[0].position = c.position;
    // Seeded with a value, so that finding it empty afterwards proves the start itself cleared it.
    p.inner.emulated[0].last = common::interface::Instant{};
    auto r = p.handle_action(json(action(3, std::string(R"({"commands":[)") + c.command + "]}")), 5);
    // Fatal, because the checks below dereference r, which holds an error when the start is
    // refused.
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    EXPECT_FALSE(r->messages) << c.name;
    EXPECT_FALSE(r->publish_device) << c.name;
    const Live& l = p.inner.live[0];
    EXPECT_EQ(l.status, c.status) << c.name;
    EXPECT_EQ(l.mode, c.mode) << c.name;
    EXPECT_FLOAT_EQ(l.ul_min, c.ul_min) << c.name;
    EXPECT_FLOAT_EQ(l.position_target, c.target) << c.name;
    EXPECT_FALSE(p.inner.emulated[0].last) << c.name << ": the ticker starts again";
  }
}

// The error name depends on where an action fails: ProtocolDevice for a readable entry with a bad
// unit, mode or combination, Device for an entry beyond the last channel, Action for a code the
// pump does not take, a missing code or a command that cannot be read.
TEST(SyringeActions, RefusedStartsAndOtherCodes) {
  struct Case {
    const char* name;
    std::string action;
    const char* error;
  } cases[] = {
      {"finite without units", action(3, R"({"commands":[[1,1,0,10,5,null]]})"), "ProtocolDevice"},
      {"finite while stopped", action(3, R"({"commands":[[1,0,0,10,5,0]]})"), "ProtocolDevice"},
      {"finite while paused", action(3, R"({"commands":[[1,3,0,10,5,0]]})"), "ProtocolDevice"},
      {"rate unit 4", action(3, R"({"commands":[[0,1,4,10,null,null]]})"), "ProtocolDevice"},
      {"mode 2", action(3, R"({"commands":[[2,1,0,10,null,null]]})"), "ProtocolDevice"},
      {"second channel of one", action(3, R"({"commands":[null,[0,1,0,10,null,null]]})"), "Device"},
      {"change speed unit 4", action(5, R"({"commands":[[4,10]]})"), "ProtocolDevice"},
      {"code 1", action(1, "[]"), "Action"},
      {"code 7", action(7, R"({"commands":[1]})"), "Action"},
      {"code 8", action(8, R"({"commands":[1]})"), "Action"},
      {"code 11", action(11, R"({"commands":[1]})"), "Action"},
      {"no code", R"({"device_id":5})", "Action"},
      {"unreadable start", action(3, R"({"commands":[[0,1]]})"), "Action"},
      {"infinite rate", action(3, R"({"commands":[[0,1,0,1e39,null,null]]})"), "Action"},
      {"infinite volume", action(3, R"({"commands":[[1,1,0,10,1e39,0]]})"), "Action"},
      {"infinite speed", action(5, R"({"commands":[[0,-1e39]]})"), "Action"},
  };
  for (const auto& c : cases) {
    Pump p = sim_pump(1);
    p.inner.live[0].position = 0.5f;
    p.inner.emulated[0].last = common::interface::Instant{};
    // Taken after position is seeded, since whole Live values are compared and the seeding must
    // not count as a change.
    const Live before = p.inner.live[0];
    auto r = p.handle_action(json(c.action), 5);
    EXPECT_EQ(error_text(r), c.error) << c.name;
    EXPECT_EQ(p.inner.live[0], before) << c.name << ": a refused entry leaves its channel as it was";
    EXPECT_TRUE(p.inner.emulated[0].last) << c.name << ": the ticker is kept";
  }
  {
    // Entries before the refused one stay applied.
    Pump p = sim_pump(2);
    const Live before = p.inner.live[1];
    // Channel 0 gets a valid continuous start, channel 1 a finite one without a volume unit.
    // Entries are applied in order with no rollback, so an error does not mean that nothing has
    // started.
    auto r = p.handle_action(json(action(3, R"({"commands":[[0,1,0,10,null,null],[1,2,0,10,5,null]]})")), 5);
    EXPECT_EQ(error_text(r), "ProtocolDevice");
    EXPECT_EQ(p.inner.live[0].status, 1) << "channel 0 runs";
    EXPECT_EQ(p.inner.live[0].ul_min, 10) << "channel 0 runs";
    EXPECT_EQ(p.inner.live[1], before) << "channel 1 refused";
  }
  Pump q = sim_pump(1);
  // 1e39 is valid JSON but exceeds the largest float, about 3.4e38. The text is checked too,
  // because the name Action also covers unknown codes and malformed entries.
  auto inf = q.handle_action(json(action(3, R"({"commands":[[0,1,0,1e39,null,null]]})")), 5);
  ASSERT_FALSE(inf);
  EXPECT_NE(inf.error().to_string().find("not a finite number"), std::string::npos) << inf.error().to_string();

  Pump p = sim_pump(2);
  // Null entries are skipped but still count as positions, so the start sits at index 2 while the
  // pump has channels 0 and 1.
  auto r = p.handle_action(json(action(3, R"({"commands":[null,null,[0,1,0,1,null,null]]})")), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 2");
}

// The steps build on each other: channel 0 is stopped first, then takes a rate and a valve
// position while standing, so their order cannot be changed freely.
TEST(SyringeActions, SimulatedStopSpeedValveAndNoOps) {
  Pump p = sim_pump(3);
  // Live is filled by position: status, mode and ul_min come first, position is the ninth value
  // and position_target the tenth.
  for (auto& l : p.inner.live) l = Live{1, 0, 50, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0};
  ASSERT_TRUE(p.handle_action(json(action(4, R"({"commands":[1,null,0]})")), 5));
  EXPECT_EQ(p.inner.live[0].status, 0);
  EXPECT_EQ(p.inner.live[0].ul_min, 0);
  EXPECT_EQ(p.inner.live[1].status, 1) << "absent entry";
  EXPECT_EQ(p.inner.live[2].status, 1) << "entry 0 does not stop";

  auto r = p.handle_action(json(action(4, R"({"commands":[null,1,null,1]})")), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 3");
  EXPECT_EQ(p.inner.live[1].status, 0) << "entries before the bad one stay applied";

  // Entries are [rate unit, rate]: 0.5 mL/min becomes 0.5 * 1000 = 500 uL/min, and 60 uL/h becomes
  // 60 / 60 = 1.
  ASSERT_TRUE(p.handle_action(json(action(5, R"({"commands":[[2,0.5],null,[1,60]]})")), 5));
  EXPECT_FLOAT_EQ(p.inner.live[0].ul_min, 500) << "a stopped channel takes the rate";
  EXPECT_EQ(p.inner.live[0].status, 0) << "and keeps standing";
  EXPECT_FLOAT_EQ(p.inner.live[2].ul_min, 1);

  // The first number of an entry is stored as the valve position, whether the second is null or 3.
  ASSERT_TRUE(p.handle_action(json(action(6, R"({"commands":[[4,null],null,[15,3]]})")), 5));
  EXPECT_EQ(p.inner.live[0].valve_position, 4);
  EXPECT_EQ(p.inner.live[2].valve_position, 15);

  // Codes 9 and 10 succeed with a bare string as command and must leave the channels equal to this
  // copy. A board pump refuses code 9 with such a string.
  const auto live = p.inner.live;
  for (int code : {9, 10}) {
    auto ok = p.handle_action(json(action(code, R"("anything")")), 5);
    ASSERT_TRUE(ok) << code;
    EXPECT_FALSE(ok->messages);
    EXPECT_EQ(p.inner.live, live) << code;
  }
}

TEST(SyringeActions, UpdateRecordAndSimulatedSetConfig) {
  Pump p = sim_pump(2);
  auto r = p.handle_action(json(action(2, "null")), 5);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->publish_device) << "record null still publishes";
  EXPECT_FALSE(p.inner.recorded[0].status.record);
  // One record value is spread over channels and fields, hence the checks on the last channel.
  ASSERT_TRUE(p.handle_action(json(R"({"device_id":5,"action":2,"record":true,"command":null})"), 5));
  EXPECT_TRUE(p.inner.recorded[1].finite_units.record);
  EXPECT_TRUE(p.inner.recorded[1].plunger_mode.record);

  // The base size of 1 wins over the two stat entries, so the pump shrinks to one channel.
  // syringe_length_mm is absent from the command, and the check for 200 shows that an omitted
  // field does not become zero.
  r = p.handle_action(
      json(action(0, R"({"base":{"name":"left","size":1},"stat":[{"syringe_volume_ul":1000.0,"syringe_material":"pp"},{"syringe_volume_ul":9.0}],"config":null})")),
      5);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(r->publish_device);
  EXPECT_EQ(p.base().name_string(), "left");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p.inner.stat[0].syringe_volume_ul, 1000.0f);
  EXPECT_EQ(p.inner.stat[0].syringe_material.view(), "pp");
  EXPECT_EQ(p.inner.stat[0].syringe_length_mm, 200.0f);
}

// Every command of a board pump, byte for byte (device id 5, message id 0).
TEST(SyringeActions, BoardFrames) {
  struct Case {
    const char* name;
    std::string action;
    std::vector<std::uint8_t> frame;
  } cases[] = {
      {"set config",
       action(0, R"({"base":{"name":"pumpA","size":9},"stat":[{"syringe_length_mm":100.0,"syringe_diam_mm":null,"syringe_material":"steel","syringe_volume_ul":1000.0,"valve_configuration":2},null],"config":[{"pump_series":1},{"pump_series":null}]})"),
       {0x01, 0x05, 0x03, 0x01, 0x01, 0x07, 0x01, 0x01, 0x01, 0x06, 0x32, 0x0b, 0x01, 0x05, 0x70, 0x75, 0x6d,
        0x70, 0x41, 0x02, 0x01, 0x01, 0x01, 0x03, 0xc8, 0x42, 0x09, 0x01, 0x05, 0x73, 0x74, 0x65, 0x65, 0x6c,
        0x01, 0x01, 0x05, 0x7a, 0x44, 0x01, 0x02, 0x06, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00}},
      {"start", action(3, R"({"commands":[[1,1,0,2.5,100,0],null]})"),
       {0x01, 0x05, 0x05, 0x01, 0x01, 0x07, 0x01, 0x01, 0x01, 0x01, 0x90, 0x05, 0x02, 0x01, 0x01,
        0x01, 0x01, 0x01, 0x04, 0x20, 0x40, 0x01, 0x01, 0x04, 0xc8, 0x42, 0x01, 0x01, 0x01, 0x00}},
      {"stop", action(4, R"({"commands":[1,null]})"),
       {0x01, 0x05, 0x01, 0x01, 0x01, 0x07, 0x01, 0x01, 0x03, 0x01, 0x12, 0x04, 0x02, 0x01, 0x01, 0x01, 0x00}},
      {"change speed", action(5, R"({"commands":[null,[2,1.5]]})"),
       {0x01, 0x05, 0x01, 0x01, 0x02, 0x07, 0x01, 0x01, 0x01, 0x01, 0x17,
        0x02, 0x02, 0x03, 0x01, 0x02, 0x01, 0x03, 0xc0, 0x3f, 0x00}},
      {"rotary valve", action(6, R"({"commands":[[4,null],[7,1]]})"),
       {0x01, 0x05, 0x01, 0x01, 0x03, 0x07, 0x01, 0x01, 0x03, 0x01, 0x25,
        0x04, 0x02, 0x01, 0x04, 0x05, 0x01, 0x07, 0x01, 0x01, 0x00}},
      {"set plunger", action(10, R"({"commands":[1,0]})"),
       {0x01, 0x05, 0x01, 0x01, 0x04, 0x07, 0x01, 0x01, 0x03, 0x01, 0x17, 0x05, 0x02, 0x01, 0x01, 0x01, 0x01, 0x00}},
      {"initialize",
       action(9, R"({"commands":[true,null,null,null,null,null,null,null,null,null,null,null,null,false,null,true]})"),
       {0x01, 0x05, 0x01, 0x01, 0x05, 0x07, 0x01, 0x01, 0x01, 0x01, 0x14, 0x04, 0x81, 0x80, 0x02, 0x00}},
  };
  for (const auto& c : cases) {
    Pump p = board_pump(2);
    // The action text names device 5 while the pump is given id 9, so the address check at the end
    // shows that the id in the text does not choose the receiver.
    p.assign_id(9, common::user::UserId::lab(), "board", std::nullopt);
    auto r = p.handle_action(json(c.action), 9);
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    EXPECT_FALSE(r->publish_device) << c.name;
    // frame_of() returns an empty vector unless there is exactly one CAN message, so this also
    // checks the message count.
    EXPECT_EQ(frame_of(*r), c.frame) << c.name;
    ASSERT_TRUE(r->messages);
    const auto* can = (*r->messages)[0].get_if<kit::Case<"Can", common::interface::CanMessage>>();
    ASSERT_NE(can, nullptr) << c.name;
    EXPECT_EQ(can->value.message.device_id, 9) << c.name << ": addressed by the pump's own id";
  }
}

// The target is set at once, 0.5 - 1000 / 5000 = 0.3, whereas status and ul_min stay 0 although
// the command carries 1 and 2.5.
TEST(SyringeActions, BoardStartSetsModeAndTargetOnly) {
  Pump p = board_pump(1);
  p.inner.live[0].position = 0.5f;
  auto r = p.handle_action(json(action(3, R"({"commands":[[1,1,0,2.5,1,1]]})")), 5);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(p.inner.live[0].mode, 1);
  EXPECT_FLOAT_EQ(p.inner.live[0].position_target, 0.3f);
  EXPECT_EQ(p.inner.live[0].status, 0);
  EXPECT_EQ(p.inner.live[0].ul_min, 0);
  // A refused start sends nothing and leaves the channel's mode and target.
  ASSERT_TRUE(p.handle_action(json(action(3, R"({"commands":[[0,1,0,2.5,null,null]]})")), 5));
  // The continuous start before this set mode to 0, so a refused finite entry that leaked its mode
  // would show up as 1.
  auto bad = p.handle_action(json(action(3, R"({"commands":[[1,0,0,2.5,1,1]]})")), 5);
  EXPECT_EQ(error_text(bad), "ProtocolDevice");
  EXPECT_EQ(p.inner.live[0].mode, 0);
  EXPECT_FLOAT_EQ(p.inner.live[0].position_target, 0.3f);
  // Payload forms of a simulated pump are not read by a board pump.
  EXPECT_EQ(error_text(p.handle_action(json(action(9, R"("x")")), 5)), "Action");
}

}  // namespace

}  // namespace syringe_test
