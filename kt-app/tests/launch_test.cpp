/*
 * Calls on_launch with a temporary root folder and replaced hooks, then checks the relaunch target
 * it returns, the files it leaves and the lines it logs. An update passes through three starts:
 * one without a flag finds a staged program and asks for Backup, one with "-bu" copies the program
 * to app.bkup and asks for Update, and one with "-up" installs the staged files and asks for
 * Logged. A result of std::nullopt asks for no relaunch, both on a plain start and after a failed
 * step. The databases counter tells these two apart, as a failed "-bu" or "-up" start creates no
 * database.
 */
#include "kt_app/launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kit/log.hpp"

#include "test_util.hpp"

namespace app {
namespace {

using namespace app::test;

class Launch : public ::testing::Test {
 protected:
  stdfs::path root = temp_root("launch");
  common::system::SystemSettings settings = common::system::SystemSettings::defaults();
  int databases = 0;
  stdfs::path exe;
  LaunchHooks hooks;

  void SetUp() override {
    // Puts every path taken from the settings under the temporary folder; backup_bin_path(), for
    // one, becomes root / "app.bkup".
    settings.root = root.string();
    exe = root / "app";
    write_file(exe, "old");
    // Reads exe when called, not now, so a test can change the running program by assigning exe
    // after SetUp.
    hooks.current_exe = [this] { return std::expected<stdfs::path, common::io::Error>(exe); };
    hooks.create_database = [this] { ++databases; };
  }
  void TearDown() override { stdfs::remove_all(root); }
  // The page is staged either way; only extracted/app makes the update one that can be installed.
  // The text "new" tells staged files from the "old" program of SetUp.
  void stage(bool complete) {
    write_file(root / "temp" / ".update" / "extracted" / "static" / "index.html", "new");
    if (complete) write_file(root / "temp" / ".update" / "extracted" / "app", "new");
  }
};

// A flag must equal a whole argument, so neither a longer word nor one without the dash matches,
// and its position does not matter.
TEST_F(Launch, Flags) {
  EXPECT_TRUE(has_flag({"./app", "-bu"}, "-bu"));
  EXPECT_FALSE(has_flag({"./app", "-bux"}, "-bu"));
  EXPECT_FALSE(has_flag({"./app", "bu"}, "-bu"));
  EXPECT_TRUE(has_flag({"-up"}, "-up")) << "the program path counts too";
}

TEST_F(Launch, PlainStartCreatesDatabaseAndKeepsTheBackupUntilTheStartSucceeded) {
  write_file(root / "app.bkup", "backup");
  EXPECT_EQ(on_launch(settings, {exe.string()}, hooks), std::nullopt);
  EXPECT_EQ(databases, 1);
  EXPECT_TRUE(stdfs::exists(root / "app.bkup")) << "a new program that fails to start can still go back";
  // Deleting the backup is a call of its own, so the caller can hold it back until the start has
  // succeeded.
  delete_outdated_backup(settings.backup_bin_path());
  EXPECT_FALSE(stdfs::exists(root / "app.bkup"));
  delete_outdated_backup(settings.backup_bin_path());  // a missing one is fine
}

TEST_F(Launch, APlainStartWithoutAnInterpreterWarnsOnce) {
  // Compared as a whole, together with its level, so a change of wording at the source must be
  // made here too.
  const std::string warning =
      "Recipes cannot start until settings.recipe.python_path names an interpreter, for example "
      "python_path = \"/usr/bin/python3\" in the [settings.recipe] table of settings.toml";
  // An empty path and a missing one both count as unset; a bare name counts as set.
  struct Case {
    const char* name;
    std::optional<std::string> python;
    std::size_t warnings;
  } cases[] = {
      {"the built-in empty path", "", 1},
      {"no path at all", std::nullopt, 1},
      {"an interpreter", "/usr/bin/python3", 0},
      {"a bare name", "python3", 0},
  };
  for (const auto& c : cases) {
    settings.settings.recipe.python_path = c.python;
    std::vector<std::pair<kit::log::Level, std::string>> lines;
    kit::log::set_capture([&](const kit::log::Record& r) { lines.emplace_back(r.level, std::string(r.message)); });
    EXPECT_EQ(on_launch(settings, {exe.string()}, hooks), std::nullopt) << c.name;
    // The capture refers to this round's lines, so it must be removed before they go out of scope.
    kit::log::set_capture({});
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::pair{kit::log::Level::Warn, warning}),
              static_cast<std::ptrdiff_t>(c.warnings))
        << c.name;
  }
}

TEST_F(Launch, StagedUpdateRelaunchesWithBackupFlagAndTouchesNothing) {
  stage(true);
  write_file(root / "app.bkup", "backup");
  auto t = on_launch(settings, {exe.string()}, hooks);
  // The target is the program itself: the copy is left to the next process, which gets the flag.
  EXPECT_EQ(t, (RelaunchTarget{exe, RelaunchMode::Backup}));
  EXPECT_TRUE(stdfs::exists(root / "app.bkup"));
  EXPECT_EQ(databases, 0);
}

TEST_F(Launch, BackupFlagMovesProgramAsideAndRelaunchesBackup) {
  stage(true);
  // "-up" stands first here, so the order of the arguments does not decide which flag is obeyed.
  auto t = on_launch(settings, {exe.string(), "-up", "-bu"}, hooks);  // -bu wins
  EXPECT_EQ(t, (RelaunchTarget{root / "app.bkup", RelaunchMode::Update}));
  EXPECT_EQ(read_file(exe), "old") << "the program file stays in place";
  EXPECT_EQ(read_file(root / "app.bkup"), "old");
}

TEST_F(Launch, UpdateFlagInstallsAndRelaunchesTheNewProgram) {
  stage(true);
  // With no file left at root / "app", the "new" read below can only come from the install.
  stdfs::rename(exe, root / "app.bkup");
  exe = root / "app.bkup";
  auto t = on_launch(settings, {exe.string(), "-up"}, hooks);
  EXPECT_EQ(t, (RelaunchTarget{root / "app", RelaunchMode::Logged, root / "app.bkup"}));
  EXPECT_EQ(read_file(root / "app"), "new");
  EXPECT_FALSE(stdfs::exists(root / "temp" / ".update"));
  EXPECT_EQ(databases, 0);
}

TEST_F(Launch, IncompleteStagedUpdateIsRefusedAndTheProgramStays) {
  stage(false);
  // No flag: a normal start with the current program.
  EXPECT_EQ(on_launch(settings, {exe.string()}, hooks), std::nullopt);
  EXPECT_EQ(read_file(exe), "old");
  EXPECT_EQ(databases, 1);
  // "-bu": nothing is moved.
  EXPECT_EQ(on_launch(settings, {exe.string(), "-bu"}, hooks), std::nullopt);
  EXPECT_EQ(read_file(exe), "old");
  // "-up" after a backup: the backup program is put back as the program.
  stdfs::rename(exe, root / "app.bkup");
  EXPECT_EQ(on_launch(settings, {(root / "app.bkup").string(), "-up"}, hooks), std::nullopt);
  EXPECT_EQ(read_file(root / "app"), "old");
  // Holds with no static folder at all as well as with one that lacks the staged page.
  EXPECT_TRUE(stdfs::exists(root / "static") == false || stdfs::exists(root / "static" / "index.html") == false);
}

// An incomplete staged update (no program in it, or an upload cut short) is reported by
// the first start, which removes it; later starts are plain and say nothing of it.
TEST_F(Launch, IncompleteStagedUpdateIsReportedOnceAndRemoved) {
  const std::string reported = "Staged application update is incomplete; starting without it";
  const struct {
    const char* what;
    std::function<void()> stage;
  } cases[] = {
      {"unpacked without a program", [this] { stage(false); }},
      {"an upload cut short", [this] { write_file(root / "temp" / ".update" / "build.zip", "PK"); }},
  };
  for (const auto& c : cases) {
    c.stage();
    std::vector<std::string> lines;
    kit::log::set_capture([&](const kit::log::Record& r) { lines.emplace_back(r.message); });
    // Three starts and one expected report: the first speaks and clears the folder, the other two
    // find nothing staged.
    for (int start = 0; start < 3; ++start)
      EXPECT_EQ(on_launch(settings, {exe.string()}, hooks), std::nullopt) << c.what << ", start " << start;
    kit::log::set_capture({});
    EXPECT_EQ(std::count(lines.begin(), lines.end(), reported), 1) << c.what;
    EXPECT_FALSE(stdfs::exists(root / "temp" / ".update")) << c.what;
    EXPECT_EQ(read_file(exe), "old") << c.what;
  }
  // Two cases of three starts each: a start that drops an incomplete update still creates the
  // database.
  EXPECT_EQ(databases, 6);
}

// A failed install is not tried again at every later start.
TEST_F(Launch, FailedInstallRemovesTheStagedUpdate) {
  stage(true);
  ASSERT_TRUE(stdfs::exists(root / "temp" / ".update"));
  // The unpacked program cannot be installed: its place is taken by a folder.
  stdfs::remove(root / "temp" / ".update" / "extracted" / "app");
  stdfs::create_directories(root / "temp" / ".update" / "extracted" / "app");
  // Leaves the program only as app.bkup, so the failed install has to put it back at root / "app".
  stdfs::rename(exe, root / "app.bkup");
  EXPECT_EQ(on_launch(settings, {(root / "app.bkup").string(), "-up"}, hooks), std::nullopt);
  EXPECT_EQ(read_file(root / "app"), "old") << "the old program is back";
  EXPECT_FALSE(stdfs::exists(root / "temp" / ".update"));
  EXPECT_EQ(on_launch(settings, {exe.string()}, hooks), std::nullopt) << "the next start is a plain one";
  // Counts the second start alone; the failed "-up" start adds nothing.
  EXPECT_EQ(databases, 1);
}

TEST_F(Launch, UpdateFlagWithNothingStagedIsAnInstallError) {
  std::vector<std::string> lines;
  kit::log::set_capture([&](const kit::log::Record& r) { lines.emplace_back(r.message); });
  EXPECT_EQ(on_launch(settings, {exe.string(), "-up"}, hooks), std::nullopt);
  kit::log::set_capture({});
  // The error appears only in the log, since the return value is the same as for a plain start.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error applying application update: InstallError"), lines.end());
  EXPECT_EQ(read_file(exe), "old");
  EXPECT_EQ(databases, 0);
}

// A full update across its three processes, each step run as its process would.
TEST_F(Launch, FullUpdateKeepsAProgramAtEveryStep) {
  stage(true);
  // A page the update does not have; its absence at the end shows that static is replaced, not
  // merged.
  write_file(root / "static" / "old.html", "old");
  EXPECT_EQ(on_launch(settings, {exe.string()}, hooks), (RelaunchTarget{exe, RelaunchMode::Backup}));
  EXPECT_EQ(on_launch(settings, {exe.string(), "-bu"}, hooks),
            (RelaunchTarget{root / "app.bkup", RelaunchMode::Update}));
  EXPECT_EQ(read_file(root / "app"), "old");
  EXPECT_EQ(on_launch(settings, {(root / "app.bkup").string(), "-up"}, hooks),
            (RelaunchTarget{root / "app", RelaunchMode::Logged, root / "app.bkup"}));
  EXPECT_EQ(read_file(root / "app"), "new");
  // The mask also covers the set-user, set-group and sticky bits, so the mode must be exactly
  // 0755.
  EXPECT_EQ(stdfs::status(root / "app").permissions() & stdfs::perms::all, stdfs::perms(0755));
  // The old program outlives the install, so there is still a way back if the new one fails to
  // start.
  EXPECT_EQ(read_file(root / "app.bkup"), "old");
  EXPECT_EQ(read_file(root / "static" / "index.html"), "new");
  EXPECT_FALSE(stdfs::exists(root / "static" / "old.html"));
  EXPECT_EQ(on_launch(settings, {exe.string()}, hooks), std::nullopt);
  // The three update steps leave the database alone; only the last, plain start creates it.
  EXPECT_EQ(databases, 1);
}

TEST_F(Launch, FailedBackupStartsNormallyWithoutDatabaseStep) {
  stage(true);
  exe = root / "server";  // not named app
  write_file(exe, "x");
  EXPECT_EQ(on_launch(settings, {exe.string(), "-bu"}, hooks), std::nullopt);
  EXPECT_EQ(databases, 0);
  // This is the file SetUp wrote, not the running program; the failed backup must leave it there.
  EXPECT_TRUE(stdfs::exists(root / "app"));
}

}  // namespace
}  // namespace app
