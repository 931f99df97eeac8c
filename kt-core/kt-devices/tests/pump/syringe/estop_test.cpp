/*
 * Checks the emergency stop of syringe pumps and the resume that can follow it. estop() keeps a
 * snapshot of the channels, get_eresume_actions() turns it into one text and one flag per channel,
 * and do_eresume_actions() combines it with a selection into a start action for handle_action().
 * The order matters: before a stop or after clear_cache() there is nothing to resume, and a second
 * stop does not replace the first snapshot. Tests write live state directly, which sets up a run
 * without a start action.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

// Inside the fixture's namespace, so its names win over other pump tests built beside these.
namespace syringe_test {

namespace {

// Id 12 and the name come back in the resume question, and the id again in the resume action, so
// the expected values below depend on them.
Pump sandbox_pump(std::size_t n) {
  Pump p = sim_pump(n);
  p.assign_id(12, common::user::UserId::user(3), "syr", std::nullopt);
  return p;
}

TEST(SyringeEstop, SandboxStopsAndAsks) {
  Pump p = sandbox_pump(3);
  p.inner.live[0] = Live{1, 0, 100, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0};
  // A finite run resumes with the volume still to go, target minus position: (0.4 - 0.2) * 5000 uL
  // = 1000 uL.
  p.inner.live[1] = Live{2, 1, 2.5f, 0, 0, 0, 0, 0, 0.2f, 0.4f, 0, 0};
  p.inner.live[2] = Live{3, 0, 7, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0};
  EXPECT_FALSE(p.get_eresume_actions()) << "no snapshot yet";
  p.estop();
  for (const auto& l : p.inner.live) {
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.ul_min, 0);
  }
  auto q = p.get_eresume_actions();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "syr");
  EXPECT_EQ(q->device_id, 12);
  const std::vector<std::string> texts{
      "Pump 0: Resume continuous infusing operation at 100 uL/min.",
      "Pump 1: Resume finite withdrawing operation at 2.5 uL/min for 1000.0000 uL.",
      "Pump 2: No action.",
  };
  EXPECT_EQ(q->messages, texts);
  EXPECT_EQ(q->actions, (std::vector<std::uint8_t>{1, 1, 0}));

  // Paused channel 2 is listed as having no action, yet selecting it still puts its paused start,
  // status 3 at 7 uL/min, into the command.
  auto actions = p.do_eresume_actions(std::vector<bool>{true, true, true});
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(kit::to_json(actions[0]),
            R"({"device_id":12,"action":3,"record":null,"command":{"commands":[[0,1,0,100.0,null,null],[1,2,0,2.5,1000.0,0],[0,3,0,7.0,null,null]]}})");
}

TEST(SyringeEstop, SecondStopKeepsTheFirstSnapshotUntilCleared) {
  Pump p = sandbox_pump(1);
  p.inner.live[0] = Live{1, 0, 2, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0};
  p.estop();
  p.inner.live[0].status = 2;  // a new run before the second stop
  // Had this stop replaced the snapshot, the text below would no longer say infusing at 2 uL/min,
  // since status is now 2 and the first stop set the rate to 0.
  p.estop();
  EXPECT_EQ(p.get_eresume_actions()->messages[0], "Pump 0: Resume continuous infusing operation at 2 uL/min.");
  p.clear_cache();
  EXPECT_FALSE(p.get_eresume_actions());
  EXPECT_TRUE(p.do_eresume_actions(std::vector<bool>{true}).empty());
}

// The stop leaves status 1 and 40 uL/min in place here, but it still takes a snapshot, so a resume
// can be offered.
TEST(SyringeEstop, LabPumpKeepsItsLiveState) {
  Pump p = board_pump(1);
  p.assign_id(2, common::user::UserId::lab(), std::nullopt, std::nullopt);
  p.inner.live[0] = Live{1, 0, 40, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0};
  const auto before = p.inner.live;
  p.estop();
  EXPECT_EQ(p.inner.live, before);
  EXPECT_TRUE(p.get_eresume_actions());
}

TEST(SyringeEstop, SelectionPicksChannels) {
  Pump p = sandbox_pump(2);
  p.inner.live[0] = Live{1, 0, 5, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0};
  p.inner.live[1] = Live{2, 0, 6, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0};
  p.estop();
  // A missing selection resumes nothing. A false entry becomes null in the command instead of
  // being dropped, so channel 1 keeps its index.
  EXPECT_TRUE(p.do_eresume_actions(std::nullopt).empty());
  auto actions = p.do_eresume_actions(std::vector<bool>{false, true});
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(kit::to_json(actions[0]),
            R"({"device_id":12,"action":3,"record":null,"command":{"commands":[null,[0,2,0,6.0,null,null]]}})");
  // The resume action restarts the channel when carried out.
  ASSERT_TRUE(p.handle_action(actions[0], 12));
  EXPECT_EQ(p.inner.live[1].status, 2);
  EXPECT_EQ(p.inner.live[1].ul_min, 6);
  EXPECT_EQ(p.inner.live[0].status, 0);
}

TEST(SyringeEstop, QuestionAndActionCoverTheCurrentChannels) {
  // Changes the channel count through action 0 between the stop and the question, so that the
  // snapshot and the pump differ in size.
  const auto resize = [](Pump& p, int size) {
    return p.handle_action(json(R"({"device_id":12,"action":0,"record":null,"command":{"base":{"size":)" +
                                std::to_string(size) + R"(},"stat":null,"config":null}})"),
                           12);
  };
  {
    Pump p = sandbox_pump(1);
    p.inner.live[0] = Live{1, 1, 5, 0, 0, 0, 0, 0, 0.5f, 0.25f, 0, 0};
    p.estop();
    ASSERT_TRUE(resize(p, 2));
    auto q = p.get_eresume_actions();
    ASSERT_TRUE(q);
    const std::vector<std::string> texts{
        "Pump 0: Resume finite infusing operation at 5 uL/min for 1250.0000 uL.",
        "Pump 1: No action.",
    };
    EXPECT_EQ(q->messages, texts) << "grown: a channel added after the stop has nothing to resume";
    EXPECT_EQ(q->actions, (std::vector<std::uint8_t>{1, 0})) << "grown";
    // Channel 1 is selected too but has no snapshot entry, so it becomes null. Channel 0 has (0.5
    // - 0.25) * 5000 = 1250 uL left.
    auto actions = p.do_eresume_actions(std::vector<bool>{true, true});
    ASSERT_EQ(actions.size(), 1u) << "grown";
    EXPECT_EQ(kit::to_json(actions[0]),
              R"({"device_id":12,"action":3,"record":null,"command":{"commands":[[1,1,0,5.0,1250.0,0],null]}})")
        << "grown";
  }
  {
    Pump p = sandbox_pump(2);
    p.inner.live[0] = Live{1, 0, 5, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0};
    p.inner.live[1] = Live{2, 0, 6, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0};
    p.estop();
    ASSERT_TRUE(resize(p, 1));
    auto q = p.get_eresume_actions();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->messages, std::vector<std::string>{"Pump 0: Resume continuous infusing operation at 5 uL/min."})
        << "cut: no question about a channel the pump no longer has";
    // The selection still has two entries, but the command must hold one: a start beyond the last
    // channel would make handle_action() fail with an invalid index.
    auto actions = p.do_eresume_actions(std::vector<bool>{true, true});
    ASSERT_EQ(actions.size(), 1u) << "cut";
    EXPECT_EQ(kit::to_json(actions[0]),
              R"({"device_id":12,"action":3,"record":null,"command":{"commands":[[0,1,0,5.0,null,null]]}})")
        << "cut";
    ASSERT_TRUE(p.handle_action(actions[0], 12)) << "cut: the resume action is accepted";
    EXPECT_EQ(p.inner.live[0].status, 1) << "cut";
  }
}

// Small and large rates must not switch to an exponent, as default stream output would with 1e-05
// and 1e+07, and 0.1f must not show the extra digits of its binary value.
TEST(SyringeEstop, RateTextIsPlainDecimal) {
  struct Case {
    float rate;
    const char* text;
  };
  const Case cases[] = {
      {100.0f, "100"}, {2.5f, "2.5"}, {0.00001f, "0.00001"}, {1e7f, "10000000"}, {0.1f, "0.1"},
  };
  for (const auto& c : cases) {
    Pump p = sandbox_pump(1);
    p.inner.live[0] = Live{1, 0, c.rate, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0};
    p.estop();
    EXPECT_EQ(p.get_eresume_actions()->messages[0],
              std::string("Pump 0: Resume continuous infusing operation at ") + c.text + " uL/min.")
        << c.text;
  }
}

}  // namespace

}  // namespace syringe_test
