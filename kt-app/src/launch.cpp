#include "kt_app/launch.hpp"

#include <algorithm>

#include "common/fs/app.hpp"
#include "common/fs/beneath.hpp"
#include "common/fs/files.hpp"
#include "common/system/fs.hpp"
#include "kit/log.hpp"

namespace app {
namespace {
constexpr std::string_view kLaunchTarget = "kt_app_lib";
namespace power = common::system::power;
}  // namespace

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

std::optional<RelaunchTarget> on_launch(const common::system::SystemSettings& settings,
                                        const std::vector<std::string>& args, const LaunchHooks& hooks) {
  // Any kind of entry there counts, a link as itself (never followed: whatever is there
  // is checked through descriptors, or removed as it is); an error while checking is
  // absence.
  const bool staged = common::fs::symlink_metadata(settings.app_update_dir()).has_value();

  if (has_flag(args, "-bu")) {
    kit::log::info(kLaunchTarget, "Making a backup binary to perform application update...");
    if (!common::fs::app::staged_update_complete(settings)) {
      kit::log::error(kLaunchTarget, "Error making backup binary: {}",
                      kit::debug(common::error::Error(common::update::AppUpdateError::ArchiveNotFound)));
      return std::nullopt;
    }
    auto exe = hooks.current_exe();
    auto made = exe ? power::make_backup_binary(settings, *exe)
                    : std::expected<void, common::error::Error>(std::unexpected(exe.error()));
    if (!made) {
      kit::log::error(kLaunchTarget, "Error making backup binary: {}", kit::debug(made.error()));
      return std::nullopt;
    }
    kit::log::info(kLaunchTarget, "Relaunching from backup binary...");
    return RelaunchTarget{settings.backup_bin_path(), RelaunchMode::Update};
  }

  if (has_flag(args, "-up")) {
    kit::log::info(kLaunchTarget, "Applying application update...");
    common::fs::app::AppUpdateStatus status;
    if (auto applied = common::fs::app::apply_application_update(settings, &status); !applied) {
      kit::log::error(kLaunchTarget, "Error applying application update: {}", kit::debug(applied.error()));
      if (auto restored = power::restore_backup_binary(settings); !restored)
        kit::log::error(kLaunchTarget, "Error restoring backup binary: {}", kit::debug(restored.error()));
      // Kept, the update would be retried, and fail, at every start.
      if (auto removed = common::fs::beneath::remove_entry(settings.app_update_dir()); !removed)
        kit::log::error(kLaunchTarget, "Error removing the failed application update: {}", removed.error().to_string());
      else
        kit::log::info(kLaunchTarget, "Removed the failed application update; starting without it");
      return std::nullopt;
    }
    kit::log::info(kLaunchTarget, "Relaunching from main binary...");
    // A new program that cannot be executed at all gives way to the old one.
    return RelaunchTarget{settings.bin_path(), RelaunchMode::Logged, settings.backup_bin_path()};
  }

  if (staged) {
    if (!common::fs::app::staged_update_complete(settings)) {
      // An unpacked tree without its program (or an upload cut short) cannot be
      // installed; starting normally keeps the current program running. Kept, it would
      // be reported again at every start.
      kit::log::error(kLaunchTarget, "Staged application update is incomplete; starting without it");
      if (auto removed = common::fs::beneath::remove_entry(settings.app_update_dir()); !removed)
        kit::log::error(kLaunchTarget, "Error removing the incomplete application update: {}",
                        removed.error().to_string());
    } else {
      kit::log::info(kLaunchTarget, "Relaunching to begin backup binary...");
      auto exe = hooks.current_exe();
      if (!exe) {
        kit::log::error(kLaunchTarget, "Error determining current exe during relaunch: {}", kit::debug(exe.error()));
        return std::nullopt;
      }
      return RelaunchTarget{*exe, RelaunchMode::Backup};
    }
  }

  // The backup program stays until this start has succeeded (delete_outdated_backup).
  if (hooks.create_database) hooks.create_database();
  // The built-in settings name no interpreter; without this, the first queued recipe
  // fails with an error that names neither the setting nor the file.
  if (const auto& python = settings.python_path(); !python || python->empty())
    kit::log::warn(kLaunchTarget,
                   "Recipes cannot start until settings.recipe.python_path names an interpreter, for example "
                   "python_path = \"/usr/bin/python3\" in the [settings.recipe] table of settings.toml");
  return std::nullopt;
}

void delete_outdated_backup(const std::filesystem::path& backup) {
  kit::log::info(kLaunchTarget, "Maybe deleting outdated backup binary...");
  if (auto deleted = common::fs::delete_file(backup); !deleted)
    kit::log::error(kLaunchTarget, "Error deleting outdated backup binary: {}", kit::debug(deleted.error()));
}

}  // namespace app
