// Helpers of the process-entry tests: temporary roots and waiting with deadlines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "kit/testing/eventually.hpp"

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
