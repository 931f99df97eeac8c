#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/fs/app.hpp"

namespace common {
namespace {

namespace stdfs = std::filesystem;
using fs::app::AppUpdateStatus;
using update::AppUpdateError;

class Update : public ::testing::Test {
 protected:
  stdfs::path root = stdfs::temp_directory_path() / ("kt_update_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  system::SystemSettings settings = system::SystemSettings::defaults();

  void SetUp() override {
    stdfs::remove_all(root);
    stdfs::create_directories(root / "static");
    settings.root = root.string();
    write(root / "app", "old program");
    write(root / "static" / "old.html", "old");
    write(root / "settings.toml", "keep");
  }
  void TearDown() override { stdfs::remove_all(root); }

  static void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static std::string read(const stdfs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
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
  EXPECT_EQ(stdfs::status(root / "app").permissions() & stdfs::perms::all, stdfs::perms(0755));
  EXPECT_TRUE(stdfs::exists(root / "static" / "index.html"));
  EXPECT_FALSE(stdfs::exists(root / "static" / "old.html"));
  EXPECT_FALSE(stdfs::exists(root / "README"));
  EXPECT_FALSE(stdfs::exists(root / "temp" / ".update"));
  EXPECT_EQ(read(root / "settings.toml"), "keep");
  EXPECT_EQ(status.messages, (std::vector<std::string>{"Applying application update...",
                                                       "Applied application permissions...",
                                                       "Cleaning up temp files...", "Application update complete!"}));
  EXPECT_EQ(status.pct_done, 1.0f);
  EXPECT_FALSE(status.error);
}

TEST_F(Update, PackageWithoutFrontEndLeavesNone) {
  write(extracted() / "app", "new program");
  ASSERT_TRUE(fs::app::apply_application_update(settings, nullptr));
  EXPECT_FALSE(stdfs::exists(root / "static"));
}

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

TEST_F(Update, BackupBinaryRules) {
  // Another program name is refused and nothing moves.
  write(root / "server", "x");
  auto r = system::power::make_backup_binary(settings, root / "server");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "BackupBinaryCreation");
  EXPECT_TRUE(stdfs::exists(root / "server"));
  // app moves to app.bkup; the backup renamed onto itself succeeds.
  ASSERT_TRUE(system::power::make_backup_binary(settings, root / "app"));
  EXPECT_FALSE(stdfs::exists(root / "app"));
  EXPECT_EQ(read(root / "app.bkup"), "old program");
  ASSERT_TRUE(system::power::make_backup_binary(settings, root / "app.bkup"));
  EXPECT_EQ(read(root / "app.bkup"), "old program");
  // A failed install puts the backup back as the program.
  ASSERT_TRUE(system::power::restore_backup_binary(settings));
  EXPECT_EQ(read(root / "app"), "old program");
  EXPECT_FALSE(stdfs::exists(root / "app.bkup"));
}

TEST_F(Update, DeleteDirToleratesMissing) {
  EXPECT_TRUE(fs::app::delete_dir(root / "nothing"));
  EXPECT_TRUE(fs::app::delete_dir(root / "static"));
  EXPECT_FALSE(stdfs::exists(root / "static"));
}

}  // namespace
}  // namespace common
