// The measured state of a recipe run's files (log, standard output, standard error):
// what the recipe monitor stores in the run state and what a client sends back as its
// read positions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace common::system::settings::recipe {

// JSON {"size", "name", "modified"}: "size" and "modified" required, "name" may be
// missing or null.
struct FileInfo {
  std::uint64_t size = 0;           // bytes when measured; in a request, the position read up to
  std::optional<std::string> name;  // the last path component
  std::uint64_t modified = 0;       // whole seconds since the epoch; 0 before it

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
  static constexpr auto kit_record() {
    return kit::record("FileInfo", kit::field("size", &FileInfo::size), kit::field("name", &FileInfo::name),
                       kit::field("modified", &FileInfo::modified));
  }
};

// JSON {"log", "stdout", "stderr"}, each a FileInfo or null; each may be missing.
struct RecipeFileData {
  std::optional<FileInfo> log;
  std::optional<FileInfo> out;  // "stdout"
  std::optional<FileInfo> err;  // "stderr"

  friend bool operator==(const RecipeFileData&, const RecipeFileData&) = default;
  static constexpr auto kit_record() {
    return kit::record("RecipeFileData", kit::field("log", &RecipeFileData::log),
                       kit::field("stdout", &RecipeFileData::out), kit::field("stderr", &RecipeFileData::err));
  }
};

}  // namespace common::system::settings::recipe
