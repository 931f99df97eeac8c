#include "common/fs/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/fs/beneath.hpp"
#include "common/fs/fd.hpp"
#include "common/fs/files.hpp"
#include "kit/log.hpp"
#include "../log_targets.hpp"

namespace {

// The staged tree and its program file are in the staging folder, which this program
// made but treats as others might write it: each is opened from its folder's descriptor
// without following a link, its kind checked on the descriptor, and used after only
// through that descriptor.
constexpr const char* kProgramName = "app";

// The folder `tree` (the last component not followed; its folder is the caller's).
std::expected<common::fs::UniqueFd, common::io::Error> open_update_tree(const std::filesystem::path& tree) {
  namespace beneath = common::fs::beneath;
  auto folder = beneath::open_folder(tree.has_parent_path() ? tree.parent_path() : std::filesystem::path("."));
  if (!folder) return std::unexpected(folder.error());
  return beneath::open(folder->get(), std::vector<std::string>{tree.filename().string()}, beneath::Kind::Directory);
}

// The program file at the top of the open tree `tree`: a regular file itself.
std::expected<common::fs::UniqueFd, common::io::Error> open_update_program(int tree) {
  namespace beneath = common::fs::beneath;
  return beneath::open(tree, std::vector<std::string>{kProgramName}, beneath::Kind::File);
}

// Moves the program file of the open tree `tree` onto `dest` in one rename. `program` is
// the file that was checked (and made executable); should the name have been swapped
// since, what the rename put at `dest` is not that file and is removed again, so the
// caller's fallback (the backup program) takes over rather than an unchecked file.
std::expected<void, common::error::Error> move_update_program(int tree, int program, const std::filesystem::path& dest) {
  using common::update::AppUpdateError;
  struct stat want {};
  if (::fstat(program, &want) != 0) return std::unexpected(common::io::Error::os(errno));
  if (::renameat(tree, kProgramName, AT_FDCWD, dest.c_str()) != 0)
    return std::unexpected(common::io::Error::os(errno));
  struct stat got {};
  if (::fstatat(AT_FDCWD, dest.c_str(), &got, AT_SYMLINK_NOFOLLOW) != 0 || got.st_dev != want.st_dev ||
      got.st_ino != want.st_ino) {
    (void)::unlink(dest.c_str());
    return std::unexpected(AppUpdateError::MainBinaryReplacement);
  }
  return {};
}

void log_update_program_moved(const std::filesystem::path& source, const std::filesystem::path& dest) {
  std::string from, to;
  kit::debug_string(from, source.string());
  kit::debug_string(to, dest.string());
  kit::log::info("common::system::power", "Updated main binary: copied {} to {}", from, to);
}

}  // namespace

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

// Copies the front end (if any) of the tree open at `tree`, named `extracted`, beside the
// live one. Whether there is one.
std::expected<bool, io::Error> stage_front_end(int tree, const stdfs::path& extracted, const stdfs::path& root) {
  if (auto r = clear_leftovers(root); !r) return std::unexpected(r.error());
  if (!metadata_at(tree, "static")) return false;
  // A failed copy removes what it made.
  if (auto r = copy_tree(tree, "static", extracted / "static", root / kFrontEndCopy, CopyInto::New); !r)
    return std::unexpected(r.error());
  return true;
}

int real_set_mode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

}  // namespace

bool update_tree_complete(const stdfs::path& tree) {
  auto dir = open_update_tree(tree);
  return dir && open_update_program(dir->get());
}

bool staged_update_complete(const system::SystemSettings& settings) {
  return update_tree_complete(settings.app_update_extract_path());
}

std::expected<void, error::Error> copy_allowed_update_resources(const stdfs::path& extracted, const stdfs::path& root) {
  auto tree = open_update_tree(extracted);
  if (!tree) return std::unexpected(io::Error::custom(io::ErrorKind::NotFound, "unpacked update not found"));
  auto staged = stage_front_end(tree->get(), extracted, root);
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
  auto tree = open_update_tree(extracted);
  if (!tree) return std::unexpected(AppUpdateError::InstallError);
  auto program = open_update_program(tree->get());
  if (!program) return std::unexpected(AppUpdateError::MainBinaryReplacement);

  note(status, "Applying application update...", 0.12f);

  // 1. The new front end, copied beside the live one.
  auto staged = stage_front_end(tree->get(), extracted, root);
  if (!staged) {
    kit::log::error(kTarget, "Cannot copy the new front end: {}", staged.error().to_string());
    return std::unexpected(AppUpdateError::InstallError);
  }
  auto drop_copy = [&] { (void)delete_dir(root / kFrontEndCopy, IfNotDir::Remove); };

  // 2. The new program, made executable and flushed to disk where it lies.
  {
    const auto set_mode = ops.set_mode ? ops.set_mode : real_set_mode;
    if (set_mode(program->get(), 0755) != 0 || ::fsync(program->get()) != 0) {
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
  if (auto moved = move_update_program(tree->get(), program->get(), settings.bin_path()); !moved) {
    kit::log::error(kTarget, "Cannot replace the program: {}", kit::debug(moved.error()));
    front_end.undo();
    drop_copy();
    return std::unexpected(AppUpdateError::MainBinaryReplacement);
  }
  log_update_program_moved(extracted / kProgramName, settings.bin_path());
  front_end.finish();
  // The renames on disk before the relaunch.
  if (auto r = sync_dir(root); !r)
    kit::log::warn(kTarget, "Cannot flush {}: {}", root.string(), r.error().to_string());
  note(status, "Applied application permissions...", 0.68f);

  note(status, "Cleaning up temp files...", 0.84f);
  if (!beneath::remove_entry(settings.app_update_dir())) return std::unexpected(AppUpdateError::CleanUpError);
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
  const auto source = settings.app_update_extract_path() / kProgramName;
  const auto dest = settings.bin_path();
  auto tree = open_update_tree(settings.app_update_extract_path());
  if (!tree) return std::unexpected(update::AppUpdateError::MainBinaryReplacement);
  auto program = open_update_program(tree->get());
  if (!program) return std::unexpected(update::AppUpdateError::MainBinaryReplacement);
  if (auto moved = move_update_program(tree->get(), program->get(), dest); !moved) return moved;
  log_update_program_moved(source, dest);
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
