// Installing a staged application update, and the backup program that makes it safe.
//
// An update arrives unpacked under <root>/temp/.update/extracted; the upload side moves a
// fully unpacked tree there in one rename, so a tree that holds the program file `app`
// is complete. Both operations run in the process entry before any thread starts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/system/settings.hpp"

namespace common::fs::app {

// The progress of an update: messages, fraction done (0 to 1), a recorded error.
struct AppUpdateStatus {
  std::vector<std::string> messages;
  float pct_done = 0;
  std::optional<update::AppUpdateError> error;
  static constexpr auto kit_record() {
    return kit::record("AppUpdateStatus", kit::field("messages", &AppUpdateStatus::messages),
                       kit::field("pct_done", &AppUpdateStatus::pct_done),
                       kit::field("error", &AppUpdateStatus::error));
  }
};

// Whether an unpacked tree holds what an install needs: the program file "app" at its
// top, a regular file itself (not a link to one).
bool update_tree_complete(const std::filesystem::path& tree);
// The same for the staged tree. Checked before anything is moved or deleted.
bool staged_update_complete(const system::SystemSettings& settings);

// The file-system steps of an install that tests make fail; the defaults are the real
// calls.
struct InstallOps {
  // Sets the permission bits of the opened new program file (fchmod).
  int (*set_mode)(int fd, unsigned mode) = nullptr;
};

// Installs the staged update: the front end ("static") replaced by the package's, the
// program file replaced and made executable (0755), the staging directory removed.
//
// Nothing is changed before everything is ready: the tree is checked (missing:
// InstallError; no program file: MainBinaryReplacement), the new front end is copied
// beside the old one and the new program made executable (failure: PermissionsError)
// and flushed to disk; only then are both swapped in, each with one rename, and the old
// front end deleted last. A failure at any step leaves the old program and the old
// front end whole. Links in the staged tree are refused, never followed. Before it
// returns, the new files and the root directory are on disk, so a power cut after the
// relaunch cannot leave an empty program file.
// `status`, when given, receives the progress messages.
std::expected<void, update::AppUpdateError> apply_application_update(const system::SystemSettings& settings,
                                                                      AppUpdateStatus* status,
                                                                      const InstallOps& ops = {});

// Replaces <root>/static by the unpacked tree's top-level "static" (none: no front end)
// in one step: the copy goes to a sibling folder first, so a failed copy leaves the old
// front end whole. The tree must hold only directories and regular files.
std::expected<void, error::Error> copy_allowed_update_resources(const std::filesystem::path& extracted,
                                                                const std::filesystem::path& root);

}  // namespace common::fs::app

namespace common::system::power {

// Makes the backup program: <root>/app.bkup becomes a second name (a hard link) of the
// running program file, whose stem must be "app". The program file itself stays where
// it is, so a program exists at every moment of an update; an earlier backup is
// replaced only once the new one exists. A program running as the backup itself leaves
// everything as it is.
std::expected<void, error::Error> make_backup_binary(const SystemSettings& settings);
// The same with the running program's path given (tests).
std::expected<void, error::Error> make_backup_binary(const SystemSettings& settings,
                                                     const std::filesystem::path& current_exe);

// Moves the unpacked program file onto the program file in one rename; the unpacked
// file must be a regular file (MainBinaryReplacement otherwise).
std::expected<void, error::Error> copy_updated_binary(const SystemSettings& settings);

// After a failed install: puts the backup program back as the program file when the
// program file is missing, so the instrument is never left without a program.
std::expected<void, error::Error> restore_backup_binary(const SystemSettings& settings);

// The path of the running program file.
std::expected<std::filesystem::path, io::Error> current_exe();

}  // namespace common::system::power
