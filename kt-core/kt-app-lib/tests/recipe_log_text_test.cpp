#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/system/settings.hpp"
#include "kit/testing/temp_dir.hpp"
#include "kt_app_lib/response/recipe_logs.hpp"

namespace kt_app_lib::response::recipe_logs {
namespace {

// A log is read to the size it had when it was opened and checked; bytes that changed
// since fail the read that finds them, however late, so its reply is broken off rather
// than ended with text that was never checked.
TEST(LogText, IsSentAsItWasCheckedOrNotAtAll) {
  const kit::testing::TempDir root("kt-log-text-");
  auto settings = common::system::SystemSettings::defaults();
  settings.root = root.path().string();
  const UserId user = UserId::user(5);
  const auto folder = settings.user_logs_path(user.to_string());
  std::filesystem::create_directories(folder);
  const auto path = folder / "run.log";
  const std::string text(100'000, 'a');
  std::ofstream(path, std::ios::binary) << text;

  struct Case {
    const char* name;
    std::int64_t changed_at;  // -1: unchanged
    std::string added;        // appended after the check
    bool sent;
  } cases[] = {
      {"unchanged", -1, "", true},
      {"grown after its check: sent to its size then", -1, "more", true},
      {"a byte changed in its last piece", 99'999, "", false},
      {"a byte changed in its first piece, read after the check", 10, "", false},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto files = LogFiles::open(settings, user, {path.string()});
    ASSERT_TRUE(files) << c.name;
    auto log = files->open_file(0);
    ASSERT_TRUE(log) << c.name;
    EXPECT_EQ(log->size(), text.size()) << c.name;
    EXPECT_EQ(log->filename(), "run.log") << c.name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.changed_at >= 0) {
      ASSERT_EQ(::pwrite(fd, "b", 1, c.changed_at), 1);
    }
    if (!c.added.empty()) {
      ASSERT_EQ(::pwrite(fd, c.added.data(), c.added.size(), static_cast<off_t>(text.size())),
                static_cast<ssize_t>(c.added.size()));
    }
    ::close(fd);
    std::string out;
    auto read = log->read(out, text.size());
    EXPECT_EQ(read.has_value(), c.sent) << c.name;
    if (c.sent) EXPECT_TRUE(out == text) << c.name;
    else EXPECT_NE(read.error().to_string().find("changed while it was sent"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kt_app_lib::response::recipe_logs
