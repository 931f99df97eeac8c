// A recipe that fills the application root's file system: a real python3 recipe on a
// small tmpfs mounted as the root. Its file stops at the file size cap with an error the
// recipe sees, the housekeeping pass ends the run once the free space is under the disk
// reserve and says why (in the run's standard error, its status and an audit row), a new
// run is refused, and a login on the then full disk still logs in.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/system/settings/recipe.hpp"
#include "kit/testing/eventually.hpp"
#include "kit/testing/log_capture.hpp"
#include "kit/testing/temp_dir.hpp"
#include "kt_app_lib/db/auth.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_bg/bg/worker.hpp"
#include "kt_db/bootstrap.hpp"
#include "kt_util/password.hpp"

namespace kt_bg {
namespace {

namespace stdfs = std::filesystem;
using common::user::UserId;
using kit::testing::eventually;
using kt_app_lib::db::log_event::SystemLogEventType;
using kt_types::recipe::RecipeStatus;

std::string read_whole(const stdfs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A tmpfs of `size` over a fresh folder, unmounted when dropped.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const char* size) {
    const std::string options = std::string("size=") + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) error_ = errno;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  const stdfs::path& path() const { return dir_.path(); }

 private:
  kit::testing::TempDir dir_;
  bool mounted_ = false;
  int error_ = 0;
};

// Writes 64 KiB blocks to one file of its log folder until a write fails, says how, and
// waits to be ended.
constexpr const char* kFillsItsLogFolder = R"PY(
import os, time
block = b"x" * 65536
try:
    with open(os.path.join(os.environ["KT_LOG_PATH"], "fill.log"), "wb") as f:
        while True:
            f.write(block)
            f.flush()
except OSError as e:
    print("stopped:", e.strerror, flush=True)
while True:
    time.sleep(0.05)
)PY";

TEST(RecipeDisk, ARunThatFillsTheDiskEndsAndTheControllerGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a small file system as the application root: needs root";
  const kit::testing::LogCapture log;
  const SmallFileSystem root("8m");
  if (!root.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror(root.error());
  auto settings = common::system::SystemSettings::defaults();
  settings.root = root.path().string();
  settings.settings.recipe.python_path = "/usr/bin/python3";
  settings.servers.tcp = {"127.0.0.1", 1};
  // The cap stops the file at 4 MiB, which leaves about 4 MiB free: under the reserve.
  settings.settings.recipe.disk_reserve_mb = 5;
  settings.settings.recipe.file_size_limit_mb = 4;
  ASSERT_TRUE(kt_db::maybe_create_database(settings.database_path()));
  const std::string password = "Right-Horse-7";
  {
    SQLite::Database db(settings.database_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement add(db, "INSERT INTO user (id, username, role, locked, password_hash) VALUES (3, 'ann', 1, 0, ?)");
    add.bind(1, kt_util::password::make_password_hash(password));
    add.exec();
  }
  auto conn = kt_app_lib::db::Connection::connect(settings.database_url());
  ASSERT_TRUE(conn);
  // A first login makes the account's settings rows: later ones only read them.
  ASSERT_TRUE(kt_app_lib::db::user::auth::authenticate_full(*conn, "ann", password));
  auto state = kt_app_lib::new_app_state(settings, 4096);
  const UserId user = UserId::user(3);
  const auto recipe = state->setup(user).recipe();
  const auto stdout_file = settings.user_recipe_stdout_file(user.to_string());

  ASSERT_TRUE(state->queue_recipe(UserId::user(3), user, kFillsItsLogFolder));
  const auto pid = recipe.get_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(eventually([&] { return read_whole(stdout_file).find("stopped:") != std::string::npos; }))
      << read_whole(settings.user_recipe_stderr_file(user.to_string()));
  EXPECT_NE(read_whole(stdout_file).find("File too large"), std::string::npos)
      << "the write past the cap fails, and the recipe sees why: " << read_whole(stdout_file);
  EXPECT_EQ(stdfs::file_size(settings.user_logs_path(user.to_string()) / "fill.log"), 4u << 20);

  // The reserve pass ends the run and writes one audit event; the next pass none.
  bool reached = false;
  auto events = bg::keep_disk_reserve(*state, reached);
  EXPECT_TRUE(reached);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].as_system(), nullptr);
  EXPECT_EQ(events[0].as_system()->kind, SystemLogEventType::DiskReserveReached);
  const std::string detail = events[0].as_system()->detail.value_or("");
  EXPECT_NE(detail.find("under the reserve of 5.0 MiB"), std::string::npos) << detail;
  EXPECT_NE(detail.find("ended the recipes with PID " + std::to_string(*pid)), std::string::npos) << detail;
  EXPECT_TRUE(bg::keep_disk_reserve(*state, reached).empty()) << "one event while the reserve stays reached";

  // The monitor finds the run failed, the reserve's line in its report.
  std::vector<kt_app_lib::db::log_event::LogEvent> ended;
  ASSERT_TRUE(eventually([&] {
    auto found = bg::monitor_recipes(*state);
    ended.insert(ended.end(), found.begin(), found.end());
    return !ended.empty();
  }));
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Failed);
  ASSERT_NE(ended[0].as_system(), nullptr);
  const std::string failed = ended[0].as_system()->detail.value_or("");
  EXPECT_NE(failed.find("Recipe ended: the application root's file system has"), std::string::npos) << failed;

  // A new run is refused, saying why.
  auto refused = state->queue_recipe(UserId::user(3), user, "print('hello')");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Recipe not started: the application root's file system has"),
            std::string::npos)
      << refused.error().to_string();

  // The audit rows are written (the reserve left room for them).
  for (const auto& e : events) ASSERT_TRUE(e.log(*conn));
  for (const auto& e : ended) ASSERT_TRUE(e.log(*conn));
  {
    SQLite::Database db(settings.database_path().string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement rows(db, "SELECT COUNT(*) FROM log_event WHERE event = 'disk reserve reached'");
    ASSERT_TRUE(rows.executeStep());
    EXPECT_EQ(rows.getColumn(0).getInt(), 1);
  }

  // The disk full to the last block: a login still logs in, its stamp left unwritten.
  {
    std::ofstream filler(root.path() / "filler", std::ios::binary);
    const std::string block(65536, 'y');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  auto space = common::system::settings::recipe::recipe_disk_space(settings);
  ASSERT_TRUE(space);
  EXPECT_LT(space->free, 65536u) << "the disk is full";
  auto login = kt_app_lib::db::user::auth::authenticate_full(*conn, "ann", password);
  EXPECT_TRUE(login) << login.error().debug();
  EXPECT_TRUE(log.said("The login of user 3 was not recorded"));
}

}  // namespace
}  // namespace kt_bg
