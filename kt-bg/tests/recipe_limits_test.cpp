// What a real python3 recipe may take of the host: its processes are held to the
// account's process limit while another account's recipe still starts and this program
// still starts threads; it runs at the highest OOM score, under the memory limit and
// below this program's priority; and a run whose processes together hold more memory
// than its bound is killed by the recipe monitor and fails saying why.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/system/confine.hpp"
#include "common/system/run_limits.hpp"
#include "common/system/settings.hpp"
#include "common/testing/process.hpp"
#include "common/testing/rerun.hpp"
#include "kit/testing/eventually.hpp"
#include "kit/testing/log_capture.hpp"
#include "kit/testing/temp_dir.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_bg/bg/worker.hpp"

namespace kt_bg {
namespace {

namespace stdfs = std::filesystem;
using common::user::UserId;

// Account `n` of this test case: as root each account's recipes run under a uid of their
// own, and the process limit counts by uid across the host, so the cases that run side by
// side (every mechanism and program) take accounts apart.
UserId case_account(std::uint32_t n) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto name = std::string(test->test_suite_name()) + "." + test->name();
  return UserId::user(static_cast<std::uint32_t>(100 + std::hash<std::string>{}(name) % 997 * 100 + n));
}
using kit::testing::eventually;
using kt_types::recipe::RecipeStatus;

// Settings under `root` that start python3 recipes at once, with the limits given.
common::system::SystemSettings limited_settings(const stdfs::path& root, std::uint32_t processes,
                                                std::uint32_t memory_mb) {
  auto settings = common::system::SystemSettings::defaults();
  settings.root = root.string();
  settings.settings.recipe.python_path = "/usr/bin/python3";
  settings.settings.recipe.pause_on_queue = false;
  settings.servers.tcp = {"127.0.0.1", 1};  // nobody listens: these recipes never call
  settings.settings.recipe.process_limit = processes;
  settings.settings.recipe.memory_limit_mb = memory_mb;
  return settings;
}

std::string whole_file(const stdfs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The number after `prefix` on a line of `text`; none before such a line is whole.
std::optional<long> number_after(const std::string& text, std::string_view prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const auto end = text.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  return std::strtol(text.c_str() + at + prefix.size(), nullptr, 10);
}

// The soft and hard values of one line of /proc/<pid>/limits ("Max processes  32  32
// processes").
std::string limit_line(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    std::string values = line.substr(name.size());
    std::string out;
    for (char c : values) {
      if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  return {};
}

// Played by a program running as root and by an unprivileged one, under Landlock and
// under the namespace fallback.
class UnderEachProgram : public ::testing::TestWithParam<common::testing::Player> {};

INSTANTIATE_TEST_SUITE_P(RecipeLimits, UnderEachProgram, common::testing::every_player(), common::testing::player_name);

// The limits as the kernel shows them for the recipe's Python process and for a child it
// started, and this program's own, which stay as they were.
TEST_P(UnderEachProgram, ARecipeRunsUnderItsLimitsAtTheHighestOomScoreAndBelowThisProgram) {
  if (common::testing::played_elsewhere(GetParam())) return;
  const kit::testing::TempDir root;
  const auto settings = limited_settings(root, 32, 300);
  const auto state = kt_app_lib::new_app_state(settings, 256);
  const UserId user = case_account(7);
  const auto recipe = state->setup(user).recipe();
  const auto stdout_file = settings.user_recipe_stdout_file(user.to_string());
  const std::string own_processes = limit_line(::getpid(), "Max processes");
  const std::string own_score = whole_file("/proc/self/oom_score_adj");
  errno = 0;
  const int own_nice = ::getpriority(PRIO_PROCESS, 0);

  auto queued = state->queue_recipe(std::nullopt, user, R"PY(
import os, time
r, w = os.pipe()
child = os.fork()
if child == 0:
    os.close(w)
    os.read(r, 1)
    os._exit(0)
print("child:%d" % child, flush=True)
time.sleep(60)
)PY");
  ASSERT_TRUE(queued) << queued.error().debug();
  const auto pid = static_cast<pid_t>(*recipe.get_pid());
  std::optional<long> seen_child;
  ASSERT_TRUE(eventually([&] { return (seen_child = number_after(whole_file(stdout_file), "child:")).has_value(); }))
      << whole_file(settings.user_recipe_stderr_file(user.to_string()));
  const auto child = common::system::outer_pid(pid, static_cast<pid_t>(*seen_child)).value_or(static_cast<pid_t>(*seen_child));

  const std::string memory = std::to_string(300ull * 1024 * 1024);
  const int expected_nice = std::clamp(own_nice + common::system::kRecipeNice, common::system::kRecipeNice, 19);
  for (const pid_t p : {pid, child}) {
    const std::string which = p == pid ? "the recipe" : "its child";
    EXPECT_EQ(limit_line(p, "Max processes"), "32 32 processes") << which;
    EXPECT_EQ(limit_line(p, "Max data size"), memory + " " + memory + " bytes") << which;
    EXPECT_EQ(whole_file("/proc/" + std::to_string(p) + "/oom_score_adj"), "1000\n") << which;
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(p)), expected_nice) << which;
  }
  // A run's init (the recipe's parent in a PID namespace of its own) keeps this program's
  // priority, so a busy run does not slow its e-stop; its score is the run's.
  if (common::system::recipe_confinement_policy()->pid_namespace) {
    const auto init = common::system::read_proc_stat(pid);
    ASSERT_TRUE(init);
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(init->parent)), own_nice) << "the run's init";
    EXPECT_EQ(whole_file("/proc/" + std::to_string(init->parent) + "/oom_score_adj"), "1000\n") << "the run's init";
  }
  EXPECT_EQ(limit_line(::getpid(), "Max processes"), own_processes) << "this program's limit is its own";
  EXPECT_EQ(whole_file("/proc/self/oom_score_adj"), own_score);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own_nice);
  state->kill_recipe(std::nullopt, user);
  EXPECT_TRUE(eventually([&] {
    recipe.reap_children();
    return !common::testing::process_alive(pid);
  }));
  state->shutdown();
}

// A recipe that forks until the kernel refuses (at most 200 times), says how many it got,
// and holds them.
constexpr const char* kForkBomb = R"PY(
import os, time
r, w = os.pipe()
got = 0
for _ in range(200):
    try:
        child = os.fork()
    except OSError:
        break
    if child == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    got += 1
print("forks:%d" % got, flush=True)
time.sleep(60)
)PY";

TEST_P(UnderEachProgram, AForkBombIsHeldToItsCapWhileAnotherAccountsRecipeStartsAndThisProgramMakesThreads) {
  if (common::testing::played_elsewhere(GetParam())) return;
  constexpr std::uint32_t kCap = 32;
  const kit::testing::TempDir root;
  const auto settings = limited_settings(root, kCap, 300);
  const auto state = kt_app_lib::new_app_state(settings, 256);
  const UserId bomber = case_account(7);
  const UserId other = case_account(8);
  const auto bomb = state->setup(bomber).recipe();
  const auto bomb_out = settings.user_recipe_stdout_file(bomber.to_string());

  auto queued = state->queue_recipe(std::nullopt, bomber, kForkBomb);
  ASSERT_TRUE(queued) << queued.error().debug();
  const auto bomb_pid = static_cast<pid_t>(*bomb.get_pid());
  std::optional<long> forks;
  ASSERT_TRUE(eventually([&] { return (forks = number_after(whole_file(bomb_out), "forks:")).has_value(); }))
      << whole_file(settings.user_recipe_stderr_file(bomber.to_string()));
  EXPECT_LT(*forks, static_cast<long>(kCap)) << "the bomb is held below its cap";
  EXPECT_GT(*forks, 0) << "it forks at all";
  std::cout << "the fork bomb got " << *forks << " processes under a cap of " << kCap << "\n";

  // While it holds them: another account's recipe starts and ends by itself, and this
  // program still makes threads.
  auto started = state->queue_recipe(std::nullopt, other, "import os\nif os.fork() == 0:\n    os._exit(0)\nos.wait()\nprint('ran')\n");
  ASSERT_TRUE(started) << started.error().debug();
  const auto other_pid = static_cast<pid_t>(*state->setup(other).recipe().get_pid());
  EXPECT_TRUE(eventually([&] {
    state->setup(other).recipe().reap_children();
    return !common::testing::process_alive(other_pid);
  }));
  EXPECT_EQ(whole_file(settings.user_recipe_stdout_file(other.to_string())), "ran\n")
      << whole_file(settings.user_recipe_stderr_file(other.to_string()));
  EXPECT_EQ(whole_file(settings.user_recipe_stderr_file(other.to_string())), "");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] {});
  for (auto& t : threads) t.join();
  EXPECT_TRUE(common::testing::process_alive(bomb_pid)) << "the bomb still holds its processes";

  state->kill_recipe(std::nullopt, bomber);
  EXPECT_TRUE(eventually([&] {
    bomb.reap_children();
    return !common::testing::process_alive(bomb_pid);
  }));
  state->shutdown();
}

// A run that takes more memory than its bound of 64 MB: in one process the kernel refuses
// it (the process limit), in four processes of 40 MB each the monitor kills the run. Both
// fail, and the run's standard error and the failure's event say why.
TEST_P(UnderEachProgram, ARunOverItsMemoryBoundFailsSayingWhy) {
  if (common::testing::played_elsewhere(GetParam())) return;
  const kit::testing::TempDir root;
  const auto settings = limited_settings(root, 64, 64);
  const auto state = kt_app_lib::new_app_state(settings, 256);
  struct Case {
    const char* name;
    std::int64_t user;
    const char* code;
    const char* said;  // in the failure's event
  } cases[] = {
      {"one process over the bound", 7, "x = b'x' * (200 << 20)\n", "MemoryError"},
      {"four processes under it, over it together", 8, R"PY(
import os, time
r, w = os.pipe()
for _ in range(4):
    if os.fork() == 0:
        held = b'x' * (40 << 20)
        os.write(w, b'.')
        time.sleep(60)
        os._exit(0)
os.read(r, 1); os.read(r, 1); os.read(r, 1); os.read(r, 1)
print("held", flush=True)
time.sleep(60)
)PY",
       "The run was killed: its "},
  };
  for (const auto& c : cases) {
    const kit::testing::LogCapture log;
    const UserId user = case_account(c.user);
    const auto recipe = state->setup(user).recipe();
    auto queued = state->queue_recipe(std::nullopt, user, c.code);
    ASSERT_TRUE(queued) << c.name << ": " << queued.error().debug();
    const auto pid = *recipe.get_pid();
    std::vector<std::string> failed;
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : kt_bg::bg::monitor_recipes(*state)) {
        const auto* s = e.as_system();
        if (s != nullptr) failed.push_back(std::string(kt_app_lib::db::log_event::text(s->kind)) + " | " +
                                           s->detail.value_or(""));
      }
      return !failed.empty();
    })) << c.name << ": " << whole_file(settings.user_recipe_stdout_file(user.to_string()));
    ASSERT_EQ(failed.size(), 1u) << c.name;
    const std::string prefix = "recipe failed | recipe with PID " + std::to_string(pid) + " failed in sim mode: ";
    EXPECT_TRUE(failed[0].starts_with(prefix)) << c.name << ": " << failed[0];
    EXPECT_NE(failed[0].find(c.said), std::string::npos) << c.name << ": " << failed[0];
    EXPECT_EQ(recipe.get_status(), RecipeStatus::Failed) << c.name;
    std::cout << c.name << ": " << failed[0].substr(prefix.size());
  }
  EXPECT_NE(whole_file(settings.user_recipe_stderr_file(case_account(8).to_string()))
                .find("more than its bound of 64 MB (settings.recipe.memory_limit_mb)\n"),
            std::string::npos);
  state->shutdown();
}

}  // namespace
}  // namespace kt_bg
