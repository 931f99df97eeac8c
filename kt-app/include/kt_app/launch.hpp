// The launch step of the process entry: applying a staged application update across
// three processes ("-bu", "-up", then a plain start), or a plain start's housekeeping.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/system/settings.hpp"
#include "kt_app/relaunch.hpp"

namespace app {

// What the launch step needs of the world, replaceable in tests.
struct LaunchHooks {
  // The path of the running program.
  std::function<std::expected<std::filesystem::path, common::io::Error>()> current_exe;
  // Creates or verifies the database (plain start only).
  std::function<void()> create_database;
};

// A flag counts only when some argument equals it exactly; "-bu" wins over "-up".
bool has_flag(const std::vector<std::string>& args, std::string_view flag);

// The launch step: the relaunch target, or nothing to go on with the normal start.
//  "-bu":  make the backup program, then relaunch it with "-up";
//  "-up":  apply the staged update, then relaunch the program plainly (logged), with
//         the backup as the fallback; a failed install removes the staged update, so
//         the next start does not try it again;
//  staged update, no flag: relaunch this program with "-bu";
//  plain start: create or verify the database, and warn once when no Python
//         interpreter is configured (recipes cannot start).
// A staged update is only begun when its unpacked tree is complete, and a failed
// install puts the backup program back in place: the instrument is never left
// without a program.
std::optional<RelaunchTarget> on_launch(const common::system::SystemSettings& settings,
                                        const std::vector<std::string>& args, const LaunchHooks& hooks);

// Deletes the backup program left by an update (a missing one is fine; a failure is
// logged). Called once a plain start has succeeded: the database is verified and the
// three threads run. Until then the backup stays, so a new program that cannot start
// leaves the old one to go back to.
void delete_outdated_backup(const std::filesystem::path& backup);

}  // namespace app
