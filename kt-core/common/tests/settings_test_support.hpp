// Helpers shared by the settings tests: a temporary directory tree and a log capture.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "kit/testing/log_capture.hpp"
#include "kit/testing/temp_dir.hpp"

namespace common::system::test_support {

using TempDir = kit::testing::TempDir;

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using kit::testing::LoggedLine;
using kit::testing::LogCapture;

// True when some ancestor of `dir` holds a settings.toml, which would make a
// "nothing on the search path" case meaningless on this machine.
inline bool settings_file_above(std::filesystem::path dir) {
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(dir / "settings.toml", ec)) return true;
    if (dir.parent_path() == dir || dir.empty()) return false;
    dir = dir.parent_path();
  }
}

}  // namespace common::system::test_support
