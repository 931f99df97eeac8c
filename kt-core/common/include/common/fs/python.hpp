// The Python package upload folder <root>/temp/.python: an uploaded package lies there
// under its upload file name until the installer has read it. Installing and listing
// run the interpreter and live with the host-command port (kt_app_lib's AppState).
//
// A package file name must be one plain name (is_plain_file_name); every operation here
// refuses any other before touching the file system. Blocking; no state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/system/settings.hpp"

namespace common::fs::python {

// Not empty, not "." or "..", no '/' and no NUL byte.
bool is_plain_file_name(std::string_view name);

// <root>/temp/.python/<name>; an invalid name is refused (Custom "invalid package file name").
std::expected<std::filesystem::path, error::Error> package_file_path(const system::SystemSettings& settings,
                                                                     std::string_view name);

// Removes an earlier package file of that name (a missing one is fine; StdIo otherwise)
// and makes sure the folder exists (a failure there is left to the appends to report).
std::expected<void, error::Error> clear_and_create_python_package_install_archive(
    const system::SystemSettings& settings, std::string_view name);

// Appends `bytes` to the package file, creating it when missing (StdIo).
std::expected<void, error::Error> append_to_python_package_install_archive(const system::SystemSettings& settings,
                                                                           std::string_view name,
                                                                           std::string_view bytes);

// One line of "pip list --format=freeze": split at the first "==" into name and
// version; none without "==".
std::optional<std::pair<std::string, std::string>> parse_package_line(std::string_view line);

}  // namespace common::fs::python
