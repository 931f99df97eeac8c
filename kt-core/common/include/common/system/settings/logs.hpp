// The recipe log files of a user: local/logs/<user>, written by the user's recipes.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fs/files.hpp"
#include "common/system/settings.hpp"

namespace common::system::settings::logs {

// One row per regular file in the user's log folder, in listing order, each carrying
// `user`. The folder is made by the first recipe command built for the user; before
// that the listing is an error.
std::expected<std::vector<fs::FileInfo>, error::Error> get_user_log_files(const SystemSettings& settings,
                                                                          std::string_view user);

}  // namespace common::system::settings::logs
