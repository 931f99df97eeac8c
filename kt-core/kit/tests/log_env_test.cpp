/*
 * Exercises log filtering and capture, then .env loading, all through process-wide state: the
 * filter, the capture callback and the environment. The log tests therefore set the filter before
 * they ask or log. The DotEnv fixture builds a/b under a temporary directory and starts the search
 * in b, so a file in a is reached by going up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kit/env.hpp"
#include "kit/log.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Log, FilterByLevelAndModulePrefix) {
  // The most specific matching prefix decides. kt_bg::comm::can::worker matches both kt_bg and
  // kt_bg::comm::can and takes error, so Warn is off; app matches neither and takes the bare warn.
  kit::log::set_filter("warn,kt_bg=debug,kt_bg::comm::can=error");
  EXPECT_TRUE(kit::log::enabled(kit::log::Level::Warn, "app"));
  EXPECT_FALSE(kit::log::enabled(kit::log::Level::Info, "app"));
  EXPECT_TRUE(kit::log::enabled(kit::log::Level::Debug, "kt_bg"));
  EXPECT_TRUE(kit::log::enabled(kit::log::Level::Debug, "kt_bg::device_hal"));
  EXPECT_FALSE(kit::log::enabled(kit::log::Level::Trace, "kt_bg::device_hal"));
  EXPECT_FALSE(kit::log::enabled(kit::log::Level::Warn, "kt_bg::comm::can::worker"));
  EXPECT_FALSE(kit::log::enabled(kit::log::Level::Debug, "kt_bgx")) << "prefix must end at ::";
  kit::log::set_filter("");
  EXPECT_TRUE(kit::log::enabled(kit::log::Level::Info, "any"));
  EXPECT_FALSE(kit::log::enabled(kit::log::Level::Debug, "any"));
}

TEST(Log, CaptureSeesFilteredRecords) {
  std::vector<std::string> lines;
  kit::log::set_filter("info");
  // The callback holds a reference to lines, so it has to be removed before lines goes out of
  // scope.
  kit::log::set_capture([&](const kit::log::Record& r) {
    lines.push_back(std::string(kit::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                    std::string(r.message));
  });
  kit::log::info("common::system", "Missing settings.toml file: {}", 42);
  kit::log::debug("common::system", "hidden");
  kit::log::set_capture({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO common::system Missing settings.toml file: 42");
}

class DotEnv : public ::testing::Test {
 protected:
  // The process id keeps two runs at the same time from deleting each other's directory.
  fs::path root = fs::temp_directory_path() / ("kit_env_" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(root / "a" / "b"); }
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(DotEnv, FoundInParentAppliedInOrderNeverOverridesAndStopsAtBadLine) {
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load_dotenv reads it.
    std::ofstream(root / "a" / ".env") << "# comment\nKT_T_ONE=1\nexport KT_T_TWO=\"two words\"\n"
                                          "KT_T_SET=new\nnot a line\nKT_T_AFTER=x\n";
  }
  ::setenv("KT_T_SET", "old", 1);
  ::unsetenv("KT_T_ONE");
  ::unsetenv("KT_T_TWO");
  ::unsetenv("KT_T_AFTER");
  auto used = kit::env::load_dotenv(root / "a" / "b");
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, root / "a" / ".env");
  EXPECT_STREQ(std::getenv("KT_T_ONE"), "1");
  EXPECT_STREQ(std::getenv("KT_T_TWO"), "two words");
  // The file's "new" loses to the value already set. KT_T_AFTER stays unset because loading ends
  // at "not a line", while the assignments before that line remain in force.
  EXPECT_STREQ(std::getenv("KT_T_SET"), "old");
  EXPECT_EQ(std::getenv("KT_T_AFTER"), nullptr);
}

TEST_F(DotEnv, MissingFileIsPassedOver) { EXPECT_FALSE(kit::env::load_dotenv(root / "a" / "b")); }

}  // namespace
