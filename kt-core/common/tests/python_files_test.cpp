/*
 * Checks how package lines are split and how an uploaded wheel is put together under temp/.python.
 * An upload is one clear call followed by appends in order, and the tests read the folder back to
 * see what those calls left. Each fixture test works in a temp root of its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/fs/python.hpp"
#include "settings_test_support.hpp"

namespace common {
namespace {

namespace stdfs = std::filesystem;

TEST(PythonPackages, ParsePackageLine) {
  using Pair = std::pair<std::string, std::string>;
  // The split is at the first "==": "a==1==2" gives "a" and "1==2". An empty version still counts
  // as parsed, while a line without "==" gives no pair.
  const struct {
    const char* line;
    std::optional<Pair> parsed;
  } cases[] = {
      {"numpy==1.26.4", Pair{"numpy", "1.26.4"}},
      {"a==1==2", Pair{"a", "1==2"}},
      {"a==", Pair{"a", ""}},
      {"-e git+repo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::python::parse_package_line(c.line), c.parsed) << c.line;
}

class PythonFiles : public ::testing::Test {
 protected:
  // dir must stay declared before root, because members are initialised in declaration order and
  // root is read from it.
  system::test_support::TempDir dir;
  stdfs::path root = dir.path();
  system::SystemSettings settings = system::SystemSettings::defaults();
  void SetUp() override { settings.root = root.string(); }
  static std::string read(const stdfs::path& p) { return system::test_support::read_text(p); }
};

TEST_F(PythonFiles, ChunkOneStartsTheFileAnewAndLeavesOthers) {
  const auto dir = root / "temp" / ".python";
  ASSERT_TRUE(fs::python::clear_and_create_python_package_install_archive(settings, "pkg-1.0-py3-none-any.whl"));
  ASSERT_TRUE(fs::python::append_to_python_package_install_archive(settings, "pkg-1.0-py3-none-any.whl", "ab"));
  ASSERT_TRUE(fs::python::append_to_python_package_install_archive(settings, "other.whl", "o"));
  ASSERT_TRUE(fs::python::append_to_python_package_install_archive(settings, "pkg-1.0-py3-none-any.whl", "cd"));
  EXPECT_EQ(read(dir / "pkg-1.0-py3-none-any.whl"), "abcd");
  // Clearing removes the old file and creates no empty one in its place; the next append would
  // make it.
  ASSERT_TRUE(fs::python::clear_and_create_python_package_install_archive(settings, "pkg-1.0-py3-none-any.whl"));
  EXPECT_FALSE(stdfs::exists(dir / "pkg-1.0-py3-none-any.whl"));
  EXPECT_EQ(read(dir / "other.whl"), "o") << "other files stay";
}

TEST_F(PythonFiles, NamesThatAreNotPlainAreRefusedBeforeAnythingIsTouched) {
  std::ofstream(root / "victim") << "keep";
  for (const char* name : {"", ".", "..", "../victim", "/tmp/x.whl", "a/b.whl"}) {
    EXPECT_FALSE(fs::python::is_plain_file_name(name)) << name;
    EXPECT_FALSE(fs::python::clear_and_create_python_package_install_archive(settings, name)) << name;
    EXPECT_FALSE(fs::python::append_to_python_package_install_archive(settings, name, "x")) << name;
  }
  // Accepted names lead to files below temp, so its absence shows that the name is judged before
  // the folder is made.
  EXPECT_FALSE(stdfs::exists(root / "temp")) << "nothing was made";
  EXPECT_EQ(read(root / "victim"), "keep");
  // Two leading dots are fine as long as the whole name is not "..".
  EXPECT_TRUE(fs::python::is_plain_file_name("..whl"));
}

}  // namespace
}  // namespace common
