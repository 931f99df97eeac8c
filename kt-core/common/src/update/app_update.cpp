#include "common/fs/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "kit/log.hpp"

namespace common::fs::app {
namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kTarget = "common::fs::app";

void note(AppUpdateStatus* status, std::string message, std::optional<float> pct = std::nullopt) {
  if (status == nullptr) return;
  status->messages.push_back(std::move(message));
  if (pct) status->pct_done = *pct;
}

// Copies a tree with each file's permission bits.
std::expected<void, io::Error> copy_tree(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::create_directories(to, ec);
  if (ec) return std::unexpected(io::Error::from(ec));
  stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(io::Error::from(ec));
  return {};
}

}  // namespace

bool staged_update_complete(const system::SystemSettings& settings) {
  std::error_code ec;
  return stdfs::is_regular_file(settings.app_update_extract_path() / "app", ec);
}

std::expected<void, io::Error> delete_dir(const stdfs::path& dir) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(dir, ec);
  if (ec || !stdfs::exists(st)) return {};
  stdfs::remove_all(dir, ec);
  if (ec) return std::unexpected(io::Error::from(ec));
  return {};
}

std::expected<void, error::Error> copy_allowed_update_resources(const stdfs::path& extracted, const stdfs::path& root) {
  std::error_code ec;
  if (!stdfs::is_directory(extracted, ec))
    return std::unexpected(io::Error::custom(io::ErrorKind::NotFound, "unpacked update not found"));
  if (auto r = delete_dir(root / "static"); !r) return std::unexpected(r.error());
  if (stdfs::is_directory(extracted / "static", ec))
    if (auto r = copy_tree(extracted / "static", root / "static"); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, update::AppUpdateError> apply_application_update(const system::SystemSettings& settings,
                                                                      AppUpdateStatus* status) {
  using update::AppUpdateError;
  // Nothing is touched for a tree without its program file: installing only the front
  // end would leave a half-updated instrument.
  if (!staged_update_complete(settings)) return std::unexpected(AppUpdateError::MainBinaryReplacement);

  note(status, "Applying application update...", 0.12f);
  if (!copy_allowed_update_resources(settings.app_update_extract_path(), settings.app_root()))
    return std::unexpected(AppUpdateError::InstallError);
  if (!system::power::copy_updated_binary(settings)) return std::unexpected(AppUpdateError::MainBinaryReplacement);

  if (::chmod(settings.bin_path().c_str(), 0755) == 0) {
    note(status, "Applied application permissions...", 0.68f);
  } else {
    note(status, "Error: error applying permissions");
    if (status) status->error = AppUpdateError::PermissionsError;
  }
  note(status, "Cleaning up temp files...", status && status->error ? 0.5f : 0.84f);
  if (!delete_dir(settings.app_update_dir())) return std::unexpected(AppUpdateError::CleanUpError);
  note(status, "Application update complete!", 1.0f);
  kit::log::info(kTarget, "Application update applied");
  return {};
}

}  // namespace common::fs::app

namespace common::system::power {
namespace {
namespace stdfs = std::filesystem;
constexpr std::string_view kTarget = "common::system::power";

std::string quoted(const stdfs::path& p) {
  std::string out;
  kit::debug_string(out, p.string());
  return out;
}
}  // namespace

std::expected<stdfs::path, io::Error> current_exe() {
  std::error_code ec;
  auto p = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(io::Error::from(ec));
  return p;
}

std::expected<void, error::Error> make_backup_binary(const SystemSettings& settings, const stdfs::path& exe) {
  if (exe.stem() != "app") return std::unexpected(update::AppUpdateError::BackupBinaryCreation);
  std::error_code ec;
  stdfs::rename(exe, settings.backup_bin_path(), ec);
  if (ec) return std::unexpected(io::Error::from(ec));
  kit::log::info(kTarget, "Creating backup binary: {}", quoted(settings.backup_bin_path()));
  return {};
}

std::expected<void, error::Error> make_backup_binary(const SystemSettings& settings) {
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  return make_backup_binary(settings, *exe);
}

std::expected<void, error::Error> copy_updated_binary(const SystemSettings& settings) {
  const auto source = settings.app_update_extract_path() / "app";
  const auto dest = settings.bin_path();
  std::error_code ec;
  (void)stdfs::status(source, ec);
  if (ec) return std::unexpected(update::AppUpdateError::MainBinaryReplacement);
  stdfs::rename(source, dest, ec);
  if (ec) return std::unexpected(io::Error::from(ec));
  kit::log::info(kTarget, "Updated main binary: copied {} to {}", quoted(source), quoted(dest));
  return {};
}

std::expected<void, error::Error> restore_backup_binary(const SystemSettings& settings) {
  std::error_code ec;
  if (stdfs::exists(settings.bin_path(), ec) || !stdfs::exists(settings.backup_bin_path(), ec)) return {};
  stdfs::rename(settings.backup_bin_path(), settings.bin_path(), ec);
  if (ec) return std::unexpected(io::Error::from(ec));
  kit::log::info(kTarget, "Restored backup binary as {}", quoted(settings.bin_path()));
  return {};
}

}  // namespace common::system::power
