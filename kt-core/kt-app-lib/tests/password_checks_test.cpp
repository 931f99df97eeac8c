// The password checks' threads and places: a holder's share, the holder with the most
// giving way when every place is taken, and the stop, with checks held on their thread
// by a gate the test opens. Built with ThreadSanitizer too (ctest label "threads").
#include "server/password_checks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace kt_app_lib::server::server {
namespace {

using common::share::Holder;
using namespace std::chrono_literals;

// One check handed to the checks: whether its work ran and how it ended.
struct Watched {
  std::string name;
  std::promise<void> started;
  std::promise<bool> ended;
  std::shared_future<void> gate;  // the work waits for it
  bool ran = false;               // set by the work, read once it ended
};

class Checks : public ::testing::Test {
 protected:
  // Takes a place for `holder` and runs a check there; none when refused.
  Watched* submit(PasswordChecks& checks, const Holder& holder, std::string name) {
    auto place = checks.take(holder);
    if (!place) return nullptr;
    auto& w = *watched.emplace_back(std::make_unique<Watched>());
    w.name = std::move(name);
    w.gate = gate;
    checks.run(
        std::move(*place),
        [&w] {
          w.ran = true;
          w.started.set_value();
          w.gate.wait();
        },
        [&w](bool ran) { w.ended.set_value(ran); });
    return &w;
  }
  // How `w` ended; fails the test when it has not within 10 s.
  static bool ended(Watched& w) {
    auto f = w.ended.get_future();
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << w.name << " did not end";
      return false;
    }
    return f.get();
  }
  static void started(Watched& w) {
    EXPECT_EQ(w.started.get_future().wait_for(10s), std::future_status::ready) << w.name << " did not start";
  }

  std::promise<void> gate_opener;
  std::shared_future<void> gate = gate_opener.get_future().share();
  std::vector<std::unique_ptr<Watched>> watched;
};

// One holder holds its share, running or waiting; a check beyond it is refused at once,
// while another holder still gets a place.
TEST_F(Checks, AHolderHoldsItsShareAndNoMore) {
  PasswordChecks checks(1, {.capacity = 8, .share = 2});
  const auto a = Holder::address("127.0.0.2");
  auto* first = submit(checks, a, "a's first");
  ASSERT_TRUE(first);
  started(*first);
  auto* second = submit(checks, a, "a's second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(submit(checks, a, "a's third")) << "over a's share";
  EXPECT_EQ(checks.waiting(), 1u) << "a's refused check does not wait, nor does it let a's waiting one go";
  auto* other = submit(checks, Holder::address("127.0.0.1"), "another address's");
  ASSERT_TRUE(other);
  gate_opener.set_value();
  for (auto* w : {first, second, other}) {
    EXPECT_TRUE(ended(*w)) << w->name;
    EXPECT_TRUE(w->ran) << w->name;
  }
  // Its places given back, a holds its share again.
  EXPECT_TRUE(submit(checks, a, "a's next"));
}

// Every place taken: a newcomer's check takes the place of the check that has waited
// longest among those of the holder with the most, which ends without running.
TEST_F(Checks, TheHolderWithTheMostGivesWayWhenFull) {
  PasswordChecks checks(1, {.capacity = 3, .share = 2});
  const auto a = Holder::address("127.0.0.2");
  auto* running = submit(checks, a, "a's running");
  ASSERT_TRUE(running);
  started(*running);
  auto* waiting = submit(checks, a, "a's waiting");
  auto* b = submit(checks, Holder::address("127.0.0.3"), "b's");
  ASSERT_TRUE(waiting && b);
  auto* admin = submit(checks, Holder::address("127.0.0.1"), "the newcomer's");
  ASSERT_TRUE(admin) << "a newcomer gets a place when full";
  EXPECT_FALSE(ended(*waiting)) << "a's waiting check gave way";
  EXPECT_FALSE(waiting->ran);
  gate_opener.set_value();
  for (auto* w : {running, b, admin}) {
    EXPECT_TRUE(ended(*w)) << w->name;
    EXPECT_TRUE(w->ran) << w->name;
  }
}

// Every place taken by running checks: nothing can give way, and a newcomer is refused
// at once.
TEST_F(Checks, RunningChecksGiveWayToNobody) {
  PasswordChecks checks(2, {.capacity = 2, .share = 2});
  const auto a = Holder::address("127.0.0.2");
  auto* first = submit(checks, a, "a's first");
  auto* second = submit(checks, a, "a's second");
  ASSERT_TRUE(first && second);
  started(*first);
  started(*second);
  EXPECT_FALSE(submit(checks, Holder::address("127.0.0.1"), "the newcomer's"));
  gate_opener.set_value();
  EXPECT_TRUE(ended(*first));
  EXPECT_TRUE(ended(*second));
}

// A stop ends the waiting checks without their work and waits for the running one.
TEST_F(Checks, AStopEndsWhatWaitsAndJoinsWhatRuns) {
  auto checks = std::make_unique<PasswordChecks>(1, common::share::Limits{.capacity = 8, .share = 8});
  const auto a = Holder::address("127.0.0.2");
  auto* running = submit(*checks, a, "running");
  ASSERT_TRUE(running);
  started(*running);
  auto* waiting = submit(*checks, a, "waiting");
  ASSERT_TRUE(waiting);
  auto stopping = std::async(std::launch::async, [&] { checks->stop(); });
  EXPECT_FALSE(ended(*waiting)) << "a waiting check ends with the stop";
  EXPECT_FALSE(waiting->ran);
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout) << "the stop waits for the running check";
  gate_opener.set_value();
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended(*running));
  // After the stop, a check handed over ends at once.
  auto* late = submit(*checks, a, "after the stop");
  ASSERT_TRUE(late);
  EXPECT_FALSE(ended(*late));
  EXPECT_FALSE(late->ran);
  checks.reset();
}

}  // namespace
}  // namespace kt_app_lib::server::server
