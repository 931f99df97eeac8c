/*
 * Runs the installer for staged application updates on real files. Each test starts from a root
 * with an old program, an old front end and a settings file, puts a staged tree under
 * temp/.update/extracted, calls the installer, and then checks the files, the returned error and
 * often the progress messages. The refusals share one rule: the old program and the old front end
 * stay whole. The last test covers the backup of the program, which is made before an install and
 * put back after a failed one.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "common/fs/app.hpp"

namespace common {
namespace {

namespace stdfs = std::filesystem;
using fs::app::AppUpdateStatus;
using update::AppUpdateError;

// The root is rebuilt for every test, so nothing carries over between them; inside a test, loops
// over cases must reset what they change.
class Update : public ::testing::Test {
 protected:
  // The process id and the test name keep runs that go on at the same time out of each other's
  // folders.
  stdfs::path root = stdfs::temp_directory_path() / ("kt_update_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  system::SystemSettings settings = system::SystemSettings::defaults();

  // Clears the folder first, as a run that was killed may have left one under the same name.
  void SetUp() override {
    stdfs::remove_all(root);
    stdfs::create_directories(root / "static");
    settings.root = root.string();
    write(root / "app", "old program");
    write(root / "static" / "old.html", "old");
    write(root / "settings.toml", "keep");
  }
  void TearDown() override { stdfs::remove_all(root); }

  // Creates missing parent folders, so tests can write in any order. The stream is a temporary
  // that closes at the end of the statement, so the text is on disk before the next step.
  static void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A file that is missing reads as an empty string, so comparing with a non-empty text also
  // proves that the file is there.
  static std::string read(const stdfs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The folder where the installer looks for the unpacked package, given the default settings with
  // this root.
  stdfs::path extracted() const { return root / "temp" / ".update" / "extracted"; }
};

TEST_F(Update, InstallsProgramAndFrontEndAndRemovesStaging) {
  write(extracted() / "app", "new program");
  write(extracted() / "static" / "index.html", "new");
  write(extracted() / "README", "readme");
  ::chmod((extracted() / "app").c_str(), 0600);
  AppUpdateStatus status;
  ASSERT_TRUE(fs::app::apply_application_update(settings, &status));
  EXPECT_EQ(read(root / "app"), "new program");
  // The staged file was set to 0600 above, so 0755 here can only come from the installer.
  EXPECT_EQ(stdfs::status(root / "app").permissions() & stdfs::perms::all, stdfs::perms(0755));
  EXPECT_TRUE(stdfs::exists(root / "static" / "index.html"));
  EXPECT_FALSE(stdfs::exists(root / "static" / "old.html"));
  // Only the program and the front end are taken from a package; other files in it are dropped
  // along with the staging folder.
  EXPECT_FALSE(stdfs::exists(root / "README"));
  EXPECT_FALSE(stdfs::exists(root / "temp" / ".update"));
  EXPECT_FALSE(stdfs::exists(root / ".static.update")) << "the old front end is gone";
  EXPECT_FALSE(stdfs::exists(root / ".static.old"));
  EXPECT_EQ(read(root / "settings.toml"), "keep");
  // The whole list is compared, so the wording, the order and the absence of further messages are
  // all fixed.
  EXPECT_EQ(status.messages, (std::vector<std::string>{"Applying application update...",
                                                       "Applied application permissions...",
                                                       "Cleaning up temp files...", "Application update complete!"}));
  EXPECT_EQ(status.pct_done, 1.0f);
  EXPECT_FALSE(status.error);
}

// The front end is replaced as a whole, not merged: with no static folder in the package, the old
// one goes away too.
TEST_F(Update, PackageWithoutFrontEndLeavesNone) {
  write(extracted() / "app", "new program");
  ASSERT_TRUE(fs::app::apply_application_update(settings, nullptr));
  EXPECT_FALSE(stdfs::exists(root / "static"));
}

// A staged tree without a program gives MainBinaryReplacement. The empty message list shows that
// the check comes before the first step is announced.
TEST_F(Update, IncompleteTreeIsRefusedBeforeAnythingIsTouched) {
  write(extracted() / "static" / "index.html", "new");
  AppUpdateStatus status;
  auto r = fs::app::apply_application_update(settings, &status);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppUpdateError::MainBinaryReplacement);
  EXPECT_TRUE(stdfs::exists(root / "static" / "old.html")) << "front end must stay";
  EXPECT_EQ(read(root / "app"), "old program");
  EXPECT_TRUE(stdfs::exists(extracted()));
  EXPECT_TRUE(status.messages.empty());
}

// With no staged tree at all the error is InstallError, unlike a tree that is there but lacks its
// program.
TEST_F(Update, NothingStagedIsAnInstallErrorAndTouchesNothing) {
  AppUpdateStatus status;
  auto r = fs::app::apply_application_update(settings, &status);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppUpdateError::InstallError);
  EXPECT_TRUE(stdfs::exists(root / "static" / "old.html"));
  EXPECT_EQ(read(root / "app"), "old program");
  EXPECT_TRUE(status.messages.empty());
}

// What the staged front end may not hold. Each is refused, and the old front end stays
// whole: the copy goes beside it and is dropped.
TEST_F(Update, LinksAndOddEntriesInTheStagedFrontEndAreRefused) {
  write(root / "secret", "host file");
  ::chmod((root / "secret").c_str(), 0600);
  struct Case {
    const char* name;
    // Called after the staged front end has been filled, so a case can add to the folder or
    // replace it.
    std::function<void(const stdfs::path& staged_static)> plant;
  };
  const Case cases[] = {
      {"link to a host file", [&](const stdfs::path& d) { stdfs::create_symlink(root / "secret", d / "leak.txt"); }},
      {"link to a host folder", [&](const stdfs::path& d) { stdfs::create_directory_symlink("/etc", d / "etc"); }},
      {"link deeper down",
       [&](const stdfs::path& d) {
         stdfs::create_directories(d / "a" / "b");
         stdfs::create_symlink(root / "secret", d / "a" / "b" / "leak.txt");
       }},
      {"static itself a link",
       [&](const stdfs::path& d) {
         // The folder has to go first, because a link cannot be created under a name that is
         // taken.
         stdfs::remove_all(d);
         stdfs::create_directory_symlink("/etc", d);
       }},
      {"a named pipe", [&](const stdfs::path& d) { ::mkfifo((d / "pipe").c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the staging area is rebuilt between cases. The installed files carry over, so each case
    // also relies on the earlier ones having left them alone.
    stdfs::remove_all(root / "temp");
    write(extracted() / "app", "new program");
    write(extracted() / "static" / "index.html", "new");
    c.plant(extracted() / "static");
    AppUpdateStatus status;
    auto r = fs::app::apply_application_update(settings, &status);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppUpdateError::InstallError);
    EXPECT_EQ(read(root / "static" / "old.html"), "old") << "the old front end stays whole";
    EXPECT_FALSE(stdfs::exists(root / "static" / "index.html"));
    EXPECT_EQ(read(root / "app"), "old program");
    EXPECT_TRUE(stdfs::exists(extracted() / "app")) << "the staged tree stays for another try";
    std::vector<std::string> names;
    // Listing the root catches a leftover under whatever name it has. The names are sorted because
    // the order of directory iteration is not specified.
    for (const auto& e : stdfs::directory_iterator(root)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app", "secret", "settings.toml", "static", "temp"}))
        << "no half-copied front end left beside it";
  }
}

// A program reached through a link, at its own name or at the staged tree's, is no
// program: nothing is installed, and the file the link names keeps its mode and stays
// where it is.
TEST_F(Update, ALinkedProgramIsRefusedAndItsTargetKeepsItsMode) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // In the second case the program is a regular file once the path is followed, so looking at the
  // last name alone would accept it; the staged folder itself has to be checked as well.
  const Case cases[] = {
      {"the program a link",
       [&] {
         stdfs::create_directories(extracted());
         stdfs::create_symlink(root / "elsewhere" / "app", extracted() / "app");
       }},
      {"the staged tree a link to a folder holding a program",
       [&] {
         stdfs::create_directories(extracted().parent_path());
         stdfs::create_directory_symlink(root / "elsewhere", extracted());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root / "temp");
    stdfs::remove_all(root / "elsewhere");
    write(root / "elsewhere" / "app", "not a program");
    ::chmod((root / "elsewhere" / "app").c_str(), 0600);
    c.plant();
    EXPECT_FALSE(fs::app::staged_update_complete(settings));
    auto r = fs::app::apply_application_update(settings, nullptr);
    ASSERT_FALSE(r);
    // The exact error is left open, but a clean-up error would mean that the install had got past
    // the program.
    EXPECT_NE(r.error(), AppUpdateError::CleanUpError);
    EXPECT_EQ(read(root / "app"), "old program");
    // Copying the program has a second entry point, which must refuse the same trees by itself.
    EXPECT_FALSE(system::power::copy_updated_binary(settings)) << "the helper refuses it too";
    EXPECT_EQ(read(root / "app"), "old program");
    EXPECT_EQ(read(root / "elsewhere" / "app"), "not a program") << "the linked file stays where it is";
    // An unchanged 0600 shows that the mode was not set through the link.
    EXPECT_EQ(stdfs::status(root / "elsewhere" / "app").permissions() & stdfs::perms::all, stdfs::perms(0600));
  }
}

// Whoever can write the staged tree swaps a folder of its front end for a link to a host
// folder, over and over, while the front end is copied: whatever the timing, nothing of
// the host folder reaches the web root.
TEST_F(Update, AFolderSwappedForALinkDuringTheCopyIsNeverFollowed) {
  write(root / "host" / "secret.txt", "host file");
  write(extracted() / "app", "new program");
  const stdfs::path sub = extracted() / "static" / "sub";
  write(sub / "index.html", "new");
  // The link lies beside the static folder, not in it, so the copy meets it only when it has been
  // swapped into the place of sub.
  const stdfs::path link = extracted() / "link";
  stdfs::create_directory_symlink(root / "host", link);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // RENAME_EXCHANGE swaps the two names in one step, so sub is at any moment either the folder
    // or the link and never missing. Relaxed order is enough for the flag, as it carries no other
    // data and the join does the rest.
    while (!stop.load(std::memory_order_relaxed))
      (void)::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int copied = 0;
  int leaked_at = -1;
  // Ends at the first leak, so that a later copy cannot replace the evidence and the message names
  // the right try.
  for (int i = 0; i < 2000 && leaked_at < 0; ++i) {
    auto r = fs::app::copy_allowed_update_resources(extracted(), root);
    if (!r) continue;  // the link seen where a folder was: refused, and the old front end stays
    ++copied;
    // A link copied as sub would count too, since the host file would then be reachable through
    // it.
    if (stdfs::exists(stdfs::symlink_status(root / "static" / "sub" / "secret.txt"))) leaked_at = i;
  }
  stop = true;
  // No ASSERT may stand between starting the thread and this join: it would return early, and
  // destroying a thread not yet joined ends the program.
  swapper.join();
  EXPECT_EQ(leaked_at, -1) << "the host folder was copied into the web root at this try";
  // Without this the test would also pass if every copy were refused, as nothing can leak then.
  EXPECT_GT(copied, 0) << "some copies went through between the swaps";
}

TEST_F(Update, AProgramThatCannotBeMadeExecutableFailsAndChangesNothing) {
  write(extracted() / "app", "new program");
  write(extracted() / "static" / "index.html", "new");
  fs::app::InstallOps ops;
  // Stands in for the call that sets the mode and fails the way the system does, with -1 and
  // errno, here as on a read-only file system.
  ops.set_mode = [](int, unsigned) {
    errno = EROFS;
    return -1;
  };
  AppUpdateStatus status;
  auto r = fs::app::apply_application_update(settings, &status, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppUpdateError::PermissionsError);
  // The message about applied permissions is missing, so the install stopped at that step.
  EXPECT_EQ(status.messages, (std::vector<std::string>{"Applying application update...",
                                                       "Error: error applying permissions"}));
  EXPECT_EQ(status.error, AppUpdateError::PermissionsError);
  EXPECT_EQ(read(root / "app"), "old program");
  EXPECT_EQ(read(root / "static" / "old.html"), "old");
  // The new front end is prepared under this name beside the old one and has to be gone after a
  // failure.
  EXPECT_FALSE(stdfs::exists(root / ".static.update"));
  EXPECT_TRUE(stdfs::exists(extracted() / "app"));
}

// The steps run on the files the earlier ones left behind, so their order matters.
TEST_F(Update, BackupBinaryRules) {
  // Another program name is refused and nothing moves.
  write(root / "server", "x");
  // The second argument is the path of the running program, and a name other than the program's or
  // its backup's is refused.
  auto r = system::power::make_backup_binary(settings, root / "server");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "BackupBinaryCreation");
  EXPECT_TRUE(stdfs::exists(root / "server"));
  EXPECT_FALSE(stdfs::exists(root / "app.bkup"));
  // The backup is a second name of the program: the program file never goes away.
  write(root / "app.bkup", "older backup");
  ASSERT_TRUE(system::power::make_backup_binary(settings, root / "app"));
  EXPECT_EQ(read(root / "app"), "old program");
  EXPECT_EQ(read(root / "app.bkup"), "old program") << "an earlier backup is replaced";
  // True only when both names lead to the same file, so a copy with equal text would not pass.
  // That the backup can still be read once app is removed shows it is no symbolic link.
  EXPECT_TRUE(stdfs::equivalent(root / "app", root / "app.bkup"));
  EXPECT_FALSE(stdfs::exists(root / "app.bkup.new"));
  // Running as the backup itself: it stays as it is.
  stdfs::remove(root / "app");
  // With app gone there is nothing to make a backup from, so success here means that the existing
  // one was kept.
  ASSERT_TRUE(system::power::make_backup_binary(settings, root / "app.bkup"));
  EXPECT_EQ(read(root / "app.bkup"), "old program");
  // A failed install puts the backup back when the program is missing.
  ASSERT_TRUE(system::power::restore_backup_binary(settings));
  // Restoring moves the backup instead of copying it: the program is back and the backup name is
  // free.
  EXPECT_EQ(read(root / "app"), "old program");
  EXPECT_FALSE(stdfs::exists(root / "app.bkup"));
}

}  // namespace
}  // namespace common
