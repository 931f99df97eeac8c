/*
 * These tests drive a UserRecipe through the life of its process: start, pause, e-stop, resume,
 * kill and reap. The first group spawns real python3 children with start_child and reads their
 * state from the system; the second passes a FakeProcesses table to the recipe and edits that
 * table between calls. A recipe has to record an id first, through start_child or assign_pid,
 * before a control call can find a process. The control calls return the id they acted on, or
 * nullopt when no process was found, and the tests check the recorded status separately from that
 * result.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/process.hpp"
#include "kit/testing/eventually.hpp"
#include "kt_types/recipe.hpp"

// POSIX leaves this declaration to the program; the spawns below pass it on so that the child gets
// this process's environment.
extern char** environ;

namespace {

using namespace kt_types::recipe;
using namespace std::chrono_literals;

// A python3 child that lives until it is killed.
std::expected<std::int32_t, std::error_code> spawn_python() {
  pid_t pid = 0;
  // The argument list must end with a null pointer, and by convention its first entry is the
  // program's own name.
  const char* argv[] = {"python3", "-c", "import time\nwhile True: time.sleep(1)", nullptr};
  // posix_spawnp returns the error number instead of setting errno, so rc itself goes into the
  // error code. The const_cast is needed because the C signature takes non-const strings.
  const int rc = ::posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return static_cast<std::int32_t>(pid);
}

// The state letter of process `pid` ('S', 'R', 'T' stopped, 'Z' zombie), or 0.
char proc_state(std::int32_t pid) { return common::testing::process_state(pid).value_or(0); }

using kit::testing::eventually;

TEST(RecipeProcess, RealChildPausedResumedKilledAndReaped) {
  UserRecipe recipe;
  auto started = recipe.start_child(spawn_python);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const std::uint32_t pid = *started;
  const auto id = static_cast<std::int32_t>(pid);
  EXPECT_EQ(recipe.get_pid(), pid);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Queued) << "a started run begins queued";

  EXPECT_EQ(recipe.recorded_process(), RecordedProcess::Running);
  EXPECT_EQ(recipe.pause_recipe(), pid);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Paused);
  // A signal takes effect some time after it was sent, so the state letter is polled, while the
  // recorded status can be checked at once.
  EXPECT_TRUE(eventually([&] { return proc_state(id) == 'T'; })) << "stopped";
  EXPECT_EQ(recipe.recorded_process(), RecordedProcess::Stopped);

  EXPECT_EQ(recipe.resume_recipe(), pid);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Running);
  // The letter may be S or R at the moment of reading, so the check is only that it is no longer
  // T.
  EXPECT_TRUE(eventually([&] { return proc_state(id) != 'T'; })) << "continued";

  EXPECT_EQ(recipe.estop_recipe(), pid) << "e-stop sends the stop signal";
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Estopped);
  EXPECT_TRUE(eventually([&] { return proc_state(id) == 'T'; }));
  EXPECT_EQ(recipe.resume_recipe(), pid);

  EXPECT_EQ(recipe.kill_recipe(), pid);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed);
  // Each poll tries to reap again, because the child may not have ended yet when the kill returns.
  // The second condition accepts a child that was already collected before this call, which then
  // has no state letter left.
  EXPECT_TRUE(eventually([&] { return recipe.reap_children() == 1 || proc_state(id) == 0; })) << "reaped";
  EXPECT_EQ(proc_state(id), 0) << "no zombie left behind";
  EXPECT_EQ(recipe.recorded_process(), RecordedProcess::Gone);
  EXPECT_EQ(recipe.get_pid(), pid) << "the id stays recorded";

  // The kill finds nothing and returns nullopt, yet the status stays Killed. The result tells
  // whether a process was signalled, not whether the kill was recorded.
  EXPECT_EQ(recipe.kill_recipe(), std::nullopt) << "a process that is gone is not found";
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed);
  // A run that has ended keeps the status it ended with: pausing, e-stopping or resuming
  // a process that is gone changes nothing, whatever the status was.
  struct Case {
    const char* name;
    RecipeStatus before;
    // The control calls are const members although they change the status, so the pointer type has
    // to be const as well.
    std::optional<std::uint32_t> (UserRecipe::*step)() const;
  } cases[] = {
      {"pause after a kill", RecipeStatus::Killed, &UserRecipe::pause_recipe},
      {"e-stop after a kill", RecipeStatus::Killed, &UserRecipe::estop_recipe},
      {"resume after a kill", RecipeStatus::Killed, &UserRecipe::resume_recipe},
      {"pause after the end", RecipeStatus::Complete, &UserRecipe::pause_recipe},
      {"resume after a failure", RecipeStatus::Failed, &UserRecipe::resume_recipe},
  };
  for (const auto& c : cases) {
    // The status is forced before each step, so a row can test an ending such as Complete that
    // this run never had.
    recipe.update_status(kit::enum_name(c.before));
    EXPECT_EQ((recipe.*c.step)(), std::nullopt) << c.name;
    EXPECT_EQ(recipe.get_status(), c.before) << c.name << ": the status is left alone";
  }
  // The last row left the status at Failed, so the Killed checked next can only come from this
  // call.
  EXPECT_EQ(recipe.kill_recipe(), std::nullopt);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed) << "a kill is recorded even when nothing was found";
}

TEST(RecipeProcess, AnEndedChildIsNotPausedBeforeItIsReaped) {
  UserRecipe recipe;
  auto started = recipe.start_child([]() -> std::expected<std::int32_t, std::error_code> {
    pid_t pid = 0;
    const char* argv[] = {"python3", "-c", "pass", nullptr};
    const int rc = ::posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    return static_cast<std::int32_t>(pid);
  });
  ASSERT_TRUE(started.has_value());
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped. Without it this call would collect
  // the child itself, and there would be no zombie for pause_recipe to meet.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*started), &info, WEXITED | WNOWAIT), 0) << "the child ends";
  ASSERT_EQ(proc_state(static_cast<std::int32_t>(*started)), 'Z') << "a zombie until reaped";
  EXPECT_EQ(recipe.pause_recipe(), std::nullopt) << "the zombie is reaped, not signalled";
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Queued);
}

TEST(RecipeProcess, LastHandleKillsAndReapsItsChild) {
  // Declared outside the inner block so that the id can still be looked up after the recipe is
  // destroyed.
  std::int32_t id = 0;
  {
    UserRecipe recipe;
    auto started = recipe.start_child(spawn_python);
    ASSERT_TRUE(started.has_value());
    id = static_cast<std::int32_t>(*started);
    // Proves that the process exists first; otherwise the final 0 would also pass for a child that
    // never ran.
    ASSERT_NE(proc_state(id), 0);
  }
  // Read once and without polling: the destructor must have waited for the child, not merely
  // signalled it.
  EXPECT_EQ(proc_state(id), 0) << "killed and reaped with the record";
}

TEST(RecipeProcess, SpawnFailurePassesThrough) {
  UserRecipe recipe;
  auto r = recipe.start_child([]() -> std::expected<std::int32_t, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(recipe.get_pid().has_value());
}

// A scripted process table: processes by id with their start time; records signals.
class FakeProcesses final : public ProcessTable {
 public:
  // Maps an id to a start time. The start time is what tells two processes apart that had the same
  // id one after the other.
  std::map<std::int32_t, std::uint64_t> live;
  // Optional state letters; a live id without an entry here counts as sleeping, 'S'.
  std::map<std::int32_t, char> states;
  std::vector<std::pair<std::int32_t, Signal>> sent;
  std::int32_t self = 4242;

  std::optional<ProcessStat> stat(std::int32_t pid) const override {
    auto it = live.find(pid);
    if (it == live.end()) return std::nullopt;
    auto st = states.find(pid);
    return ProcessStat{it->second, st == states.end() ? 'S' : st->second};
  }
  bool signal(std::int32_t pid, Signal s) override {
    // Noted before the lookup, so a signal to an id that is not live would show up in the list
    // too.
    sent.emplace_back(pid, s);
    return live.contains(pid);
  }
  // Nothing in this table is a child of the test, so a process ends only when a test edits live or
  // states.
  ReapState reap(std::int32_t, bool) override { return ReapState::NotChild; }
  std::int32_t own_pid() const override { return self; }
};

TEST(RecipeProcess, NoRecordedIdDoesNothing) {
  FakeProcesses table;
  // The recipe keeps using the table after construction, so the table is declared first and is
  // destroyed last.
  UserRecipe recipe(table);
  EXPECT_EQ(recipe.recorded_process(), RecordedProcess::None);
  EXPECT_EQ(recipe.kill_recipe(), std::nullopt);
  EXPECT_EQ(recipe.pause_recipe(), std::nullopt);
  EXPECT_EQ(recipe.resume_recipe(), std::nullopt);
  // Without a recorded id even a kill leaves the status alone, unlike a kill on a recorded id
  // whose process is gone.
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Fresh);
  EXPECT_TRUE(table.sent.empty());
}

TEST(RecipeProcess, StateLetters) {
  struct Case {
    char state;
    RecordedProcess process;
  };
  // Only 'T' counts as stopped, and only 'Z', 'X' and 'x' as gone. Everything else is running,
  // including the lower-case 't' and a letter nobody knows.
  const Case cases[] = {
      {'R', RecordedProcess::Running}, {'S', RecordedProcess::Running}, {'D', RecordedProcess::Running},
      {'I', RecordedProcess::Running}, {'t', RecordedProcess::Running}, {'K', RecordedProcess::Running},
      {'W', RecordedProcess::Running}, {'P', RecordedProcess::Running}, {'?', RecordedProcess::Running},
      {'T', RecordedProcess::Stopped}, {'Z', RecordedProcess::Gone},    {'X', RecordedProcess::Gone},
      {'x', RecordedProcess::Gone},
  };
  for (const auto& c : cases) {
    FakeProcesses table;
    table.live[500] = 1000;
    table.states[500] = c.state;
    UserRecipe recipe(table);
    // The process has to be in the table before this call, because its start time is taken when
    // the id is recorded.
    recipe.assign_pid(500);
    EXPECT_EQ(recipe.recorded_process(), c.process) << "state " << c.state;
  }
}

TEST(RecipeProcess, ReusedIdIsNeverSignalled) {
  FakeProcesses table;
  table.live[500] = 1000;
  UserRecipe recipe(table);
  recipe.assign_pid(500);
  EXPECT_EQ(recipe.pause_recipe(), 500u);
  ASSERT_EQ(table.sent.size(), 1u);

  EXPECT_EQ(recipe.recorded_process(), RecordedProcess::Running);
  table.states[500] = 'Z';
  EXPECT_EQ(recipe.recorded_process(), RecordedProcess::Gone) << "a zombie is gone";
  table.states.erase(500);
  table.live[500] = 2000;  // the recipe ended and the id went to another process
  EXPECT_EQ(recipe.recorded_process(), RecordedProcess::Gone) << "another process under the id";
  EXPECT_EQ(recipe.kill_recipe(), std::nullopt);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed);
  // The one entry is the pause sent while start time 1000 still matched; with 2000 under the same
  // id the kill sends nothing.
  EXPECT_EQ(table.sent.size(), 1u) << "the new owner of the id got nothing";

  recipe.assign_pid(500);  // recorded afresh: now it is this process
  EXPECT_EQ(recipe.kill_recipe(), 500u);
  EXPECT_EQ(table.sent.size(), 2u);
}

TEST(RecipeProcess, IdsThatAreNeverSignalled) {
  FakeProcesses table;
  // These ids are live in the table, so a refusal cannot be explained by a missing process.
  for (std::int32_t pid : {0, 1, 4242}) table.live[pid] = 7;
  // As signed 32-bit ids the last two become -2147483648 and -1. To the system's kill call, 0
  // means the caller's process group and -1 every process it may signal, so neither may get
  // through.
  const std::uint32_t refused[] = {0, 1, 4242, 0x80000000u, 0xFFFFFFFFu};
  for (std::uint32_t pid : refused) {
    UserRecipe recipe(table);
    recipe.assign_pid(pid);
    EXPECT_EQ(recipe.get_pid(), pid) << "recorded as reported";
    EXPECT_EQ(recipe.kill_recipe(), std::nullopt) << pid;
    EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed) << pid;
  }
  EXPECT_TRUE(table.sent.empty()) << "no signal to 0, 1, our own id or a negative id";
}

TEST(RecipeProcess, IdWithoutProcessWhenRecordedIsNeverSignalled) {
  FakeProcesses table;
  UserRecipe recipe(table);
  recipe.assign_pid(600);  // nothing runs under 600 yet
  table.live[600] = 5;     // a process that came later
  // No start time could be taken when 600 was recorded, so the process that appears later with
  // start time 5 is not accepted as this run.
  EXPECT_EQ(recipe.kill_recipe(), std::nullopt);
  EXPECT_TRUE(table.sent.empty());
}

}  // namespace
