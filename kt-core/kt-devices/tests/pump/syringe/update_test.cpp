/*
 * Drives a syringe pump through update() and handle_action() and checks the live state that
 * results. A simulated pump is fed ticks: the first one stamps the channel's time and later ones
 * move the plunger by rate times elapsed time until a stroke end or target stops it. A board pump
 * is fed reply frames instead, where status lists set the live values and flags, while command
 * echoes and configuration replies change just the fields they own. In both cases position is a
 * fraction of the full stroke, with infusion moving it towards 0 and withdrawal towards 1.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fixture.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/command/valve.hpp"

// Inside the fixture's namespace, so its names win over other pump tests built beside these.
namespace syringe_test {

namespace {

using common::interface::Instant;
namespace codes = kt_protocol::command::codes;
namespace tri = kt_protocol::command::types::pump::syringe::tricontinent;

// Instants are built from plain millisecond counts, so elapsed times are exact and no test has to
// wait for a real clock.
Instant at_ms(std::int64_t ms) { return Instant{std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms))}; }
InterfaceMessage tick(std::int64_t ms) { return InterfaceMessage(at_ms(ms)); }

// Places the channel directly in a running state, bypassing the start action. Status 1 infuses, 2
// withdraws and 3 is paused; mode 0 runs to the end of the stroke and mode 1 runs to the target.
Pump running(std::uint8_t status, std::uint8_t mode, float ul_min, float position, float target = 0) {
  Pump p = sim_pump(1);
  p.inner.live[0] = Live{status, mode, ul_min, 0, 0, 0, 0, 0, position, target, 0, 0};
  return p;
}

TEST(SyringeSim, FirstTickStampsThenMovesByElapsedTime) {
  Pump p = running(2, 0, 600, 0.5f);
  auto r = p.update(tick(1000));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->command);
  EXPECT_FALSE(r->publish_device);
  EXPECT_FLOAT_EQ(p.inner.live[0].position, 0.5f) << "the first tick only stamps";
  ASSERT_TRUE(p.update(tick(2000)));
  // 600 uL/min is 10 uL per second, and 10 / 5000 = 0.002 of the stroke.
  EXPECT_NEAR(p.inner.live[0].position, 0.502f, 1e-6) << "600 uL/min for 1 s in 5000 uL";
  ASSERT_TRUE(p.update(tick(2999)));
  EXPECT_NEAR(p.inner.live[0].position, 0.502f + 0.001998f, 1e-6) << "999 ms";
  // The reading at 1500 ms comes after one at 2999 ms. The negative interval must count as zero,
  // or the withdrawal would run backwards.
  ASSERT_TRUE(p.update(tick(1500)));
  EXPECT_NEAR(p.inner.live[0].position, 0.503998f, 1e-6) << "a clock reading earlier moves nothing";
}

TEST(SyringeSim, RunsEndAtTheStrokeOrTarget) {
  struct Case {
    const char* name;
    std::uint8_t status, mode;
    float position, target, end_position;
    bool ends;
  } cases[] = {
      {"continuous infusion crosses 0", 1, 0, 0.001f, 0, 0.0f, true},
      {"continuous withdrawal crosses 1", 2, 0, 0.999f, 0, 1.0f, true},
      {"continuous infusion still running", 1, 0, 0.5f, 0, 0.498f, false},
      {"finite withdrawal reaches 0.8", 2, 1, 0.799f, 0.8f, 0.8f, true},
      {"finite infusion reaches 0.3", 1, 1, 0.301f, 0.3f, 0.3f, true},
      {"finite withdrawal on its way", 2, 1, 0.5f, 0.8f, 0.502f, false},
  };
  for (const auto& c : cases) {
    Pump p = running(c.status, c.mode, 600, c.position, c.target);
    ASSERT_TRUE(p.update(tick(0))) << c.name;
    ASSERT_TRUE(p.update(tick(1000))) << c.name;
    const Live& l = p.inner.live[0];
    EXPECT_NEAR(l.position, c.end_position, 1e-6) << c.name;
    if (c.ends) {
      EXPECT_EQ(l.position, c.end_position) << c.name << ": exactly";
      EXPECT_EQ(l.status, 0) << c.name;
      EXPECT_EQ(l.ul_min, 0) << c.name;
    } else {
      EXPECT_EQ(l.status, c.status) << c.name;
    }
  }
}

TEST(SyringeSim, StillChannelsBadModesAndOtherMessages) {
  Pump paused = running(3, 0, 600, 0.5f);
  ASSERT_TRUE(paused.update(tick(1000)));
  EXPECT_EQ(paused.inner.live[0].position, 0.5f);
  EXPECT_FALSE(paused.inner.emulated[0].last) << "a paused channel's ticker is not touched";

  // Mode 2 is neither continuous nor finite. It is refused on the very first tick, before there is
  // an elapsed time to move by.
  Pump bad = running(1, 2, 600, 0.5f);
  auto r = bad.update(tick(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ProtocolDevice");

  // A message that is neither a tick nor a frame is accepted but must not stamp the channel,
  // otherwise the next tick would measure from the wrong moment.
  Pump p = running(1, 0, 600, 0.5f);
  ASSERT_TRUE(p.update(InterfaceMessage(kit::Case<"Virtual">{})));
  EXPECT_FALSE(p.inner.emulated[0].last);
}

TEST(SyringeSim, StartThenTicksToTheTargetThroughTheAction) {
  Pump p = sim_pump(1);
  p.inner.live[0].position = 0.5f;
  ASSERT_TRUE(p.handle_action(
      json(R"({"device_id":1,"action":3,"record":null,"command":{"commands":[[1,1,2,1.0,0.5,1]]}})"), 1));
  // The command infuses 0.5 in volume unit 1, which is 500 uL: 500 / 5000 = 0.1 of the stroke,
  // taken from 0.5 down to 0.4.
  EXPECT_FLOAT_EQ(p.inner.live[0].position_target, 0.4f);
  // The 60 s cap makes a run that never reaches its target fail the status check below instead of
  // looping forever.
  for (std::int64_t ms = 0; ms <= 60000 && p.inner.live[0].status != 0; ms += 100) ASSERT_TRUE(p.update(tick(ms)));
  EXPECT_EQ(p.inner.live[0].status, 0);
  EXPECT_FLOAT_EQ(p.inner.live[0].position, 0.4f);
}

// ---- board replies ----------------------------------------------------------------------

tri::status::Commands status_list(std::initializer_list<tri::status::Command> entries) { return {entries}; }

// The word holds the valve in bits 0 to 3, the plunger mode in 4 and 5, the status in 6 and 7,
// booted in 8, the error in 9 to 13 and initialized in 14. In the example word, 5 gives the valve,
// 2 << 4 the plunger mode and 1 << 6 the status.
TEST(SyringeBoard, StatusWordDecoding) {
  struct Case {
    const char* name;
    std::uint16_t state;
    std::uint8_t status, plunger_mode, valve, booted, error, initialized;
  } cases[] = {
      {"example word", (1 << 14) | (1 << 6) | (2 << 4) | 5, 1, 2, 5, 0, 0, 1},
      {"all set", 0xFFFF, 3, 3, 15, 1, 31, 1},
      {"booted with error 17", (1 << 8) | (17 << 9) | (2 << 6), 2, 0, 0, 1, 17, 0},
      {"bit 15 ignored", 0x8000, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Pump p = board_pump(1);
    auto r = p.update(reply(p, status_list({{c.state, 3.5f, 12.0f, 0}}), codes::kStatus));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->command, codes::kStatus);
    const Live& l = p.inner.live[0];
    const auto& b = (*p.inner.config.board())[0];
    EXPECT_EQ(l.status, c.status) << c.name;
    EXPECT_EQ(l.plunger_mode, c.plunger_mode) << c.name;
    EXPECT_EQ(l.valve_position, c.valve) << c.name;
    EXPECT_EQ(b.booted, c.booted) << c.name;
    EXPECT_EQ(b.c_series_error, c.error) << c.name;
    EXPECT_EQ(b.initialized, c.initialized) << c.name;
    EXPECT_EQ(l.ul_min, 3.5f) << c.name;
    // The entry has a single volume field, and the status decides where it goes: infused for 1,
    // withdrawn for 2. With any other status in the table both stay 0.
    EXPECT_EQ(l.finite_ul_infused, c.status == 1 ? 12.0f : 0.0f) << c.name;
    EXPECT_EQ(l.finite_ul_withdrawn, c.status == 2 ? 12.0f : 0.0f) << c.name;
    // A new board pump starts with all three flags at 0, so the device is published exactly when
    // the word sets one of them. Changed live values alone do not publish it.
    EXPECT_EQ(r->publish_device, c.booted || c.error || c.initialized) << c.name;
  }
}

// Position is the step count over the full stroke for the series and plunger state. Series 1 has
// 48000 steps, so 24000 gives 0.5, while plunger state 1 raises the stroke to 384000 and the same
// count gives 0.0625.
TEST(SyringeBoard, PositionFromStepsAndRepeatedFlags) {
  struct Case {
    std::uint8_t plunger_state;  // bits 4 and 5
    std::uint32_t steps;
    float position;
  } cases[] = {{0, 24000, 0.5f}, {1, 24000, 0.0625f}, {0, 48001, 0.25f}, {3, 48000, 1.0f}};
  for (const auto& c : cases) {
    Pump p = board_pump(1);
    (*p.inner.config.board())[0].pump_series = 1;
    // This starting value shows through for 48001 steps: a count beyond the full stroke is dropped
    // and the earlier position kept, whereas exactly 48000 is accepted as 1.0.
    p.inner.live[0].position = 0.25f;
    const auto state = static_cast<std::uint16_t>((1 << 14) | (c.plunger_state << 4));
    auto r = p.update(reply(p, status_list({{state, 0, 0, c.steps}}), codes::kStatus));
    ASSERT_TRUE(r);
    EXPECT_FLOAT_EQ(p.inner.live[0].position, c.position) << c.steps << " steps, plunger " << int(c.plunger_state);
    EXPECT_TRUE(r->publish_device);
    auto again = p.update(reply(p, status_list({{state, 0, 0, c.steps}}), codes::kStatus));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->publish_device) << "same flags";
  }
  Pump p = board_pump(1);
  auto empty = p.update(reply(p, status_list({}), codes::kStatus));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->command, codes::kStatus);
  EXPECT_FALSE(empty->publish_device);
}

// Entries are applied in order and the index is checked as each is reached, so an error does not
// mean that the pump is unchanged.
TEST(SyringeBoard, TooManyStatusEntries) {
  Pump p = board_pump(1);
  auto r = p.update(reply(p, status_list({{1 << 6, 7, 0, 0}, {1 << 6, 8, 0, 0}}), codes::kStatus));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 1");
  EXPECT_EQ(p.inner.live[0].ul_min, 7) << "the first entry stays applied";
}

TEST(SyringeBoard, SetConfigReply) {
  Pump p = board_pump(2);
  p.assign_id(4, common::user::UserId::lab(), "old", std::nullopt);
  tri::set_config::Commands reply_payload;
  reply_payload.name = kt_protocol::Text<32>::from("renamed");
  // Absent fields keep their old value: the diameter and volume change here while the length stays
  // at 200.
  reply_payload.stat = {kt_protocol::command::pump::syringe::stat::Command{std::nullopt, 30.0f, std::nullopt, 250.0f, 1},
                        std::nullopt};
  reply_payload.config = {std::nullopt, tri::config::Command{0}, tri::config::Command{1}};
  auto r = p.update(reply(p, reply_payload, codes::kSetConfig));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, codes::kSetConfig);
  EXPECT_TRUE(r->publish_device);
  EXPECT_EQ(p.base().name_string(), "renamed");
  EXPECT_EQ(p.inner.stat[0].syringe_diam_mm, 30.0f);
  EXPECT_EQ(p.inner.stat[0].syringe_volume_ul, 250.0f);
  EXPECT_EQ(p.inner.stat[0].syringe_length_mm, 200.0f);
  EXPECT_EQ((*p.inner.config.board())[0].pump_series, 3);
  EXPECT_EQ((*p.inner.config.board())[1].pump_series, 0) << "the third entry has no channel and is ignored";

  reply_payload.name.reset();
  reply_payload.stat = {};
  // With no name and no syringe settings, and with the series it already has, the reply still
  // publishes the device. Unlike a status reply, it is not compared with the current state.
  auto again = p.update(reply(p, reply_payload, codes::kSetConfig));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->publish_device);
  EXPECT_EQ(p.base().name_string(), "renamed");
}

TEST(SyringeBoard, CommandEchoes) {
  Pump p = board_pump(2);
  p.inner.live[0].position = 0.5f;
  kt_protocol::command::pump::start::Commands start{
      kt_protocol::command::pump::start::Command{1, 2, 0, 10, 500.0f, 0}, std::nullopt};
  auto r = p.update(reply(p, start, codes::kStart));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, codes::kStart);
  EXPECT_EQ(p.inner.live[0].mode, 1);
  // 500 uL out of 5000 is 0.1 of the stroke, added to the current 0.5 because direction 2
  // withdraws.
  EXPECT_FLOAT_EQ(p.inner.live[0].position_target, 0.6f);
  EXPECT_EQ(p.inner.live[0].status, 0) << "the status comes with the status list";

  // The second field is the direction, and 0 is neither infusion nor withdrawal.
  kt_protocol::command::pump::start::Commands bad{kt_protocol::command::pump::start::Command{1, 0, 0, 10, 5.0f, 0}};
  EXPECT_EQ(p.update(reply(p, bad, codes::kStart)).error().to_string(), "ProtocolDevice");

  kt_protocol::command::pump::stop::Commands stop{kt_protocol::command::pump::stop::Command{1}};
  p.inner.live[1].status = 1;
  ASSERT_EQ(p.update(reply(p, stop, codes::kStop))->command, codes::kStop);
  EXPECT_EQ(p.inner.live[1].status, 1);
  // Index 2 is past the two channels, so an echo with an entry there is an error, although the
  // extra entry of a configuration reply is ignored.
  stop = {std::nullopt, std::nullopt, kt_protocol::command::pump::stop::Command{1}};
  EXPECT_EQ(p.update(reply(p, stop, codes::kStop)).error().to_string(), "Invalid Index: 2");

  kt_protocol::command::valve::rotary::set_position::Commands valve{
      std::nullopt, kt_protocol::command::valve::rotary::set_position::Command{6, std::nullopt}};
  ASSERT_EQ(p.update(reply(p, valve, codes::kRotarySetPosition))->command, codes::kRotarySetPosition);
  EXPECT_EQ(p.inner.live[1].valve_position, 6);

  const auto live = p.inner.live;
  // For these codes the reply is passed on by its command code alone. The arbitrary payload must
  // neither fail the update nor touch the live values.
  for (std::uint16_t code : {codes::kChangeSpeed, codes::kSetPlunger, codes::kInitialize}) {
    auto other = p.update(reply(p, std::uint16_t{0xFFFF}, code));
    ASSERT_TRUE(other) << code;
    EXPECT_EQ(other->command, code);
    EXPECT_FALSE(other->publish_device);
  }
  EXPECT_EQ(p.inner.live, live);
}

TEST(SyringeBoard, UnreadableFrames) {
  Pump p = board_pump(1);
  EXPECT_EQ(p.update(tick(0)).error().to_string(), "Protocol") << "a tick carries no frame";
  EXPECT_EQ(p.update(reply(p, std::uint8_t{1}, codes::kStatus)).error().to_string(), "Protocol")
      << "payload not a status list";
}

}  // namespace

namespace {

// A record read from stored JSON may carry fewer settings than channels and no
// simulation state; such a channel runs with the default syringe.
TEST(SyringeSim, ChannelWithoutSettingsUsesTheDefaultSyringe) {
  Pump p = sim_pump(2);
  // One setting is left for two channels and the simulation state is emptied, so channel 1 has
  // neither when the action and the ticks reach it.
  p.inner.stat.resize(1);
  p.inner.emulated.clear();
  ASSERT_TRUE(p.handle_action(
      json(R"({"device_id":1,"action":3,"record":null,"command":{"commands":[null,[1,2,0,600,500,0]]}})"), 1));
  // The default 5000 uL volume gives 500 / 5000 = 0.1. The ticks below then move 10 uL in one
  // second, which is 0.002.
  EXPECT_FLOAT_EQ(p.inner.live[1].position_target, 0.1f);
  ASSERT_TRUE(p.update(tick(0)));
  ASSERT_TRUE(p.update(tick(1000)));
  EXPECT_NEAR(p.inner.live[1].position, 0.002f, 1e-6);
}

}  // namespace

}  // namespace syringe_test
