#include "common/fs/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/fs/fd.hpp"
#include "common/fs/files.hpp"
#include "kit/log.hpp"
#include "../log_targets.hpp"

namespace common::fs::app {
namespace {

namespace stdfs = std::filesystem;

// Beside <root>/static: the new front end while it is copied, and afterwards the old one
// until it is deleted.
constexpr const char* kFrontEndCopy = ".static.update";
constexpr const char* kFrontEndOld = ".static.old";

void note(AppUpdateStatus* status, std::string message, std::optional<float> pct = std::nullopt) {
  if (status == nullptr) return;
  status->messages.push_back(std::move(message));
  if (pct) status->pct_done = *pct;
}

bool exists_no_follow(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The front end being replaced: the new tree is ready beside the old one, `swap` puts
// it in place in one step (the old one then lies aside), `undo` reverses that, and
// `finish` deletes the old tree.
class FrontEndSwap {
 public:
  FrontEndSwap(stdfs::path root, bool has_new)
      : live_(root / "static"), copy_(root / kFrontEndCopy), old_(root / kFrontEndOld), has_new_(has_new) {}

  std::expected<void, io::Error> swap() {
    had_old_ = exists_no_follow(live_);
    if (!had_old_) {
      if (has_new_ && ::rename(copy_.c_str(), live_.c_str()) != 0) return std::unexpected(io::Error::os(errno));
      return {};
    }
    if (has_new_ && ::renameat2(AT_FDCWD, copy_.c_str(), AT_FDCWD, live_.c_str(), RENAME_EXCHANGE) == 0) {
      aside_ = copy_;  // the old tree now has the copy's name
      return {};
    }
    // No exchange here (no new tree, or a file system without it): old aside, new in.
    if (::rename(live_.c_str(), old_.c_str()) != 0) return std::unexpected(io::Error::os(errno));
    aside_ = old_;
    if (has_new_ && ::rename(copy_.c_str(), live_.c_str()) != 0) {
      const io::Error error = io::Error::os(errno);
      (void)::rename(old_.c_str(), live_.c_str());
      return std::unexpected(error);
    }
    return {};
  }

  // After a failed program install: the old front end back in place.
  void undo() {
    if (!had_old_) {
      if (has_new_) (void)::rename(live_.c_str(), copy_.c_str());
    } else if (aside_ == copy_) {
      (void)::renameat2(AT_FDCWD, copy_.c_str(), AT_FDCWD, live_.c_str(), RENAME_EXCHANGE);
    } else {
      if (has_new_) (void)::rename(live_.c_str(), copy_.c_str());
      (void)::rename(old_.c_str(), live_.c_str());
    }
  }

  // The update is in place: the old tree goes. Failing that only costs disk space until
  // the next update clears the leftovers.
  void finish() {
    if (aside_.empty()) return;
    if (auto removed = delete_dir(aside_, IfNotDir::Remove); !removed)
      kit::log::warn(kTarget, "Cannot delete the old front end {}: {}", aside_.string(), removed.error().to_string());
  }

 private:
  stdfs::path live_, copy_, old_, aside_;
  bool has_new_;
  bool had_old_ = false;
};

// Leftovers of an interrupted install, removed before a new copy starts.
std::expected<void, io::Error> clear_leftovers(const stdfs::path& root) {
  if (auto r = delete_dir(root / kFrontEndCopy, IfNotDir::Remove); !r) return r;
  return delete_dir(root / kFrontEndOld, IfNotDir::Remove);
}

// Copies the staged front end (if any) beside the live one. Whether there is one.
std::expected<bool, io::Error> stage_front_end(const stdfs::path& extracted, const stdfs::path& root) {
  if (auto r = clear_leftovers(root); !r) return std::unexpected(r.error());
  if (!exists_no_follow(extracted / "static")) return false;
  // A failed copy removes what it made.
  if (auto r = copy_tree(extracted / "static", root / kFrontEndCopy, CopyInto::New); !r)
    return std::unexpected(r.error());
  return true;
}

bool is_directory_no_follow(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int real_set_mode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

}  // namespace

bool update_tree_complete(const stdfs::path& tree) {
  struct stat st {};
  return ::lstat((tree / "app").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool staged_update_complete(const system::SystemSettings& settings) {
  return update_tree_complete(settings.app_update_extract_path());
}

std::expected<void, error::Error> copy_allowed_update_resources(const stdfs::path& extracted, const stdfs::path& root) {
  if (!is_directory_no_follow(extracted))
    return std::unexpected(io::Error::custom(io::ErrorKind::NotFound, "unpacked update not found"));
  auto staged = stage_front_end(extracted, root);
  if (!staged) return std::unexpected(staged.error());
  FrontEndSwap front_end(root, *staged);
  if (auto r = front_end.swap(); !r) {
    (void)delete_dir(root / kFrontEndCopy, IfNotDir::Remove);
    return std::unexpected(r.error());
  }
  front_end.finish();
  if (auto r = sync_dir(root); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, update::AppUpdateError> apply_application_update(const system::SystemSettings& settings,
                                                                      AppUpdateStatus* status, const InstallOps& ops) {
  using update::AppUpdateError;
  const auto extracted = settings.app_update_extract_path();
  const auto root = settings.app_root();
  // Nothing is touched for a missing tree or one without its program file: installing
  // only the front end would leave a half-updated instrument.
  if (!is_directory_no_follow(extracted)) return std::unexpected(AppUpdateError::InstallError);
  if (!staged_update_complete(settings)) return std::unexpected(AppUpdateError::MainBinaryReplacement);

  note(status, "Applying application update...", 0.12f);

  // 1. The new front end, copied beside the live one.
  auto staged = stage_front_end(extracted, root);
  if (!staged) {
    kit::log::error(kTarget, "Cannot copy the new front end: {}", staged.error().to_string());
    return std::unexpected(AppUpdateError::InstallError);
  }
  auto drop_copy = [&] { (void)delete_dir(root / kFrontEndCopy, IfNotDir::Remove); };

  // 2. The new program, made executable and flushed to disk where it lies.
  {
    UniqueFd program(::open((extracted / "app").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!program.valid() || ::fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      drop_copy();
      return std::unexpected(AppUpdateError::MainBinaryReplacement);
    }
    const auto set_mode = ops.set_mode ? ops.set_mode : real_set_mode;
    if (set_mode(program.get(), 0755) != 0 || ::fsync(program.get()) != 0) {
      kit::log::error(kTarget, "Cannot make the new program executable: {}", io::Error::os(errno).to_string());
      note(status, "Error: error applying permissions");
      if (status) status->error = AppUpdateError::PermissionsError;
      drop_copy();
      return std::unexpected(AppUpdateError::PermissionsError);
    }
  }

  // 3. Both swapped in, the front end first; should the program fail to move, the old
  // front end goes back.
  FrontEndSwap front_end(root, *staged);
  if (auto r = front_end.swap(); !r) {
    kit::log::error(kTarget, "Cannot replace the front end: {}", r.error().to_string());
    drop_copy();
    return std::unexpected(AppUpdateError::InstallError);
  }
  if (!system::power::copy_updated_binary(settings)) {
    front_end.undo();
    drop_copy();
    return std::unexpected(AppUpdateError::MainBinaryReplacement);
  }
  front_end.finish();
  // The renames on disk before the relaunch.
  if (auto r = sync_dir(root); !r)
    kit::log::warn(kTarget, "Cannot flush {}: {}", root.string(), r.error().to_string());
  note(status, "Applied application permissions...", 0.68f);

  note(status, "Cleaning up temp files...", 0.84f);
  if (!delete_dir(settings.app_update_dir(), IfNotDir::Remove)) return std::unexpected(AppUpdateError::CleanUpError);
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

void sync_parent(const stdfs::path& p) {
  const stdfs::path dir = p.has_parent_path() ? p.parent_path() : stdfs::path(".");
  fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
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
  const auto backup = settings.backup_bin_path();
  std::error_code ec;
  if (stdfs::equivalent(exe, backup, ec)) {
    // Running as the backup (or the backup is already this very file): it stays.
    kit::log::info(kTarget, "Creating backup binary: {}", quoted(backup));
    return {};
  }
  // A second name made under a temporary name and renamed over the old backup: the
  // old backup goes only once the new one exists, and the program file never moves.
  stdfs::path temp = backup;
  temp += ".new";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(io::Error::os(errno));
  if (::link(exe.c_str(), temp.c_str()) != 0) return std::unexpected(io::Error::os(errno));
  if (::rename(temp.c_str(), backup.c_str()) != 0) {
    const io::Error error = io::Error::os(errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  sync_parent(backup);
  kit::log::info(kTarget, "Creating backup binary: {}", quoted(backup));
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
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(update::AppUpdateError::MainBinaryReplacement);
  if (::rename(source.c_str(), dest.c_str()) != 0) return std::unexpected(io::Error::os(errno));
  kit::log::info(kTarget, "Updated main binary: copied {} to {}", quoted(source), quoted(dest));
  return {};
}

std::expected<void, error::Error> restore_backup_binary(const SystemSettings& settings) {
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(settings.bin_path(), ec)) || !stdfs::exists(settings.backup_bin_path(), ec))
    return {};
  if (::rename(settings.backup_bin_path().c_str(), settings.bin_path().c_str()) != 0)
    return std::unexpected(io::Error::os(errno));
  sync_parent(settings.bin_path());
  kit::log::info(kTarget, "Restored backup binary as {}", quoted(settings.bin_path()));
  return {};
}

}  // namespace common::system::power
