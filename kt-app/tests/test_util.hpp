// Helpers of the process-entry tests: temporary roots and waiting with deadlines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "kit/testing/eventually.hpp"
#include "kit/testing/temp_dir.hpp"

namespace app::test {

namespace stdfs = std::filesystem;

inline stdfs::path temp_root(const std::string& tag) {
  auto p = stdfs::temp_directory_path() /
           ("kt_app_" + tag + "_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  stdfs::remove_all(p);
  stdfs::create_directories(p);
  return p;
}

// A temporary root removed when it goes out of scope. Declared before the child program
// that runs in it, it outlives that program: removing a tree the program is still
// writing in (its database journal comes and goes) would race with it.
class TempRoot : public kit::testing::TempDir {
 public:
  explicit TempRoot(const std::string& tag) : TempDir("kt_app_" + tag + "_") {}
};

// The program under test, `app`, which the build puts beside this test program. (Found
// at run time rather than compiled in: an absolute path in the source would make every
// clone's compile of the tests its own.)
inline stdfs::path app_program() { return stdfs::read_symlink("/proc/self/exe").parent_path() / "app"; }

inline void write_file(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

inline std::string read_file(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `ready` until it holds or the deadline passes; real processes only.
inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds deadline) {
  return kit::testing::eventually(ready, deadline);
}

}  // namespace app::test
