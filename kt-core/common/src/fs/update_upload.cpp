/*
 * Stages an application update package in the update folder and unpacks it there. Incoming bytes
 * are appended to one archive file after a check of package size and free disk space, so the
 * folder has to be wiped before a new package is sent. extract_application_update then opens the
 * archive, checks its comment, has Unpacker write the entries into a partial tree and renames that
 * tree, so the final name appears only once everything has been written. Progress goes to an
 * optional status object and callback along the way.
 */
#include "common/fs/update_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/fs/beneath.hpp"
#include "common/fs/fd.hpp"
#include "common/fs/files.hpp"
#include "common/fs/zip.hpp"
#include "kit/log.hpp"
#include "../log_targets.hpp"

namespace common::fs::app {
namespace {

namespace stdfs = std::filesystem;
// Beside "extracted": the tree being unpacked.
constexpr const char* kPartialName = ".extracted.partial";

// Reports to the caller's status and callback. With a null status nothing is recorded and the
// callback is not run either. The options are held by reference and must outlive this object.
class Progress {
 public:
  Progress(AppUpdateStatus* status, const ExtractOptions& options) : status_(status), options_(options) {}
  void note(std::string_view message, std::optional<float> pct = std::nullopt) {
    if (status_ == nullptr) return;
    status_->messages.emplace_back(message);
    // Without a percentage the last one stands, so a message such as "not found" does not move the
    // progress value.
    if (pct) status_->pct_done = *pct;
    publish();
  }
  void fail(update::AppUpdateError e) {
    if (status_ == nullptr) return;
    status_->error = e;
    publish();
  }

 private:
  void publish() {
    if (options_.on_progress) options_.on_progress(*status_);
  }
  AppUpdateStatus* status_;
  const ExtractOptions& options_;
};

// The components of an entry name below the unpacking folder, or why it is refused.
std::expected<std::vector<std::string>, std::string> entry_components(std::string_view name) {
  if (name.empty()) return std::unexpected("empty entry name");
  if (name.front() == '/') return std::unexpected("absolute entry name: " + std::string(name));
  if (name.find('\0') != std::string_view::npos) return std::unexpected("entry name with a NUL byte");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs once more when start equals the size, which makes a trailing slash yield an empty last
  // part that is dropped. For "./a//b/" the parts are ".", "a", "", "b" and "", and the result is
  // {"a", "b"}. A ".." is refused wherever it stands, even in "a/../b", which would stay inside
  // the folder.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::unexpected("entry name leaves the folder: " + std::string(name));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Unpacks into an empty folder through descriptors, never following a link: the only
// links could be ones this code made, and it makes none.
class Unpacker {
 public:
  Unpacker(const zip::Archive& archive, UniqueFd root, std::uint64_t budget)
      : archive_(archive), root_(std::move(root)), budget_(budget) {}

  std::expected<void, std::string> run(std::uint64_t max_entries) {
    // The count is checked before the first entry is unpacked, so a package with too many entries
    // writes nothing into the tree.
    if (archive_.size() > max_entries)
      return std::unexpected("the package has " + std::to_string(archive_.size()) + " entries; at most " +
                             std::to_string(max_entries) + " are unpacked");
    for (std::uint64_t i = 0; i < archive_.size(); ++i) {
      auto entry = archive_.entry(i);
      if (!entry) return std::unexpected(entry.error().message);
      // Stops at the first bad entry and leaves what was already written; the caller removes the
      // partial tree.
      if (auto r = unpack(*entry, i); !r) return r;
    }
    return {};
  }

 private:
  std::expected<void, std::string> unpack(const zip::Entry& entry, std::uint64_t index) {
    if (entry.is_symlink()) return std::unexpected("symbolic link in the package: " + entry.name);
    if (entry.is_special()) return std::unexpected("special file in the package: " + entry.name);
    auto parts = entry_components(entry.name);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty()) return {};  // "./": the folder itself
    const bool dir = entry.is_dir();
    // For a file the last component is the file itself, so only those before it are folders:
    // "a/b/c" opens two, the folder entry "a/b/c/" opens three.
    const std::size_t folders = dir ? parts->size() : parts->size() - 1;
    auto parent = open_folders(*parts, folders);
    if (!parent) return std::unexpected(parent.error());
    if (dir) {
      // The recorded mode loses group and other write and the setuid, setgid and sticky bits,
      // while the owner keeps full access so later entries can still be created inside. A recorded
      // 0555 becomes 0755, and 0777 becomes 0755 as well.
      if (entry.unix_mode && ::fchmod(parent->get(), (*entry.unix_mode & 0755) | 0700) != 0)
        return std::unexpected(os_text("chmod", entry.name));
      return {};
    }
    // Always a new file: a name given twice in the package fails rather than write
    // through what the first made, and nothing planted in the tree is written.
    auto file = beneath::create(parent->get(), parts->back(), 0600);
    if (!file) return std::unexpected("create " + entry.name + ": " + file.error().to_string());
    // The remaining budget is the limit for this entry, so the total over the whole package is
    // bounded and not just each file.
    auto written = archive_.extract_to(index, file->get(), budget_);
    if (!written) return std::unexpected(written.error().message);
    // Cannot wrap below zero, because extract_to fails rather than write more than the limit it
    // was given.
    budget_ -= *written;
    // A recorded 0666 becomes 0644 and 0775 becomes 0755; without a Unix mode the file gets 0644.
    // It is set after the content is written, so until then the file stays at 0600.
    const unsigned mode = entry.unix_mode ? (*entry.unix_mode & 0755) : 0644;
    if (::fchmod(file->get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(os_text("chmod", entry.name));
    // The close is checked because some file systems report a failed write only at that point.
    if (auto closed = file->close_checked(); !closed) return std::unexpected(entry.name + ": " + closed.error().to_string());
    return {};
  }

  // Opens (making missing ones) the first `count` components below the root.
  std::expected<UniqueFd, std::string> open_folders(const std::vector<std::string>& parts, std::size_t count) {
    // Works on a duplicate, since current is replaced at each level and root_ has to stay open for
    // the next entry. With a count of 0 the duplicate of the root itself is returned.
    UniqueFd current(::dup(root_.get()));
    if (!current.valid()) return std::unexpected(os_text("dup", "."));
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = parts[i].c_str();
      // An existing name is fine here, as entries share folders and a package need not list a
      // folder before its files. The open below then asks for a directory, whichever way the name
      // came to be.
      if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) return std::unexpected(os_text("mkdir", parts[i]));
      auto next = beneath::open(current.get(), std::vector<std::string>{parts[i]}, beneath::Kind::Directory);
      if (!next) return std::unexpected("open folder " + parts[i] + ": " + next.error().to_string());
      current = std::move(*next);
    }
    return current;
  }

  // Reads errno, so it has to be called right after the failed system call, before another call
  // can change it.
  static std::string os_text(std::string_view what, std::string_view name) {
    return std::string(what) + " " + std::string(name) + ": " + io::Error::os(errno).to_string();
  }

  const zip::Archive& archive_;
  UniqueFd root_;
  // Bytes that may still be unpacked, counted down over all entries.
  std::uint64_t budget_;
};

}  // namespace

stdfs::path update_archive_path(const system::SystemSettings& settings) {
  return settings.app_update_dir() / kUpdateArchiveName;
}

// Removes the whole update folder, and with it both the staged package and a tree unpacked
// earlier, then makes it anew.
std::expected<void, error::Error> clear_and_create_upload_app_path(const system::SystemSettings& settings) {
  const auto dir = settings.app_update_dir();
  if (auto r = beneath::remove_entry(dir); !r) return std::unexpected(r.error());
  if (auto r = create_dir_all(dir); !r) return std::unexpected(r.error());
  return {};
}

// Tests whether `adding` more bytes fit, before they are written. A folder that cannot be opened
// or a missing package counts as 0 bytes staged.
std::expected<void, error::Error> check_update_room(const system::SystemSettings& settings, std::uint64_t adding,
                                                    const StagingLimits& limits) {
  std::uint64_t staged = 0;
  // The package as it is in the folder: a link there is no package and is not measured.
  if (auto folder = beneath::open_folder(settings.app_update_dir()); folder)
    if (auto meta = metadata_at(folder->get(), std::string(kUpdateArchiveName)); meta && meta->is_file())
      staged = meta->size;
  // The first test keeps the subtraction from wrapping. With a maximum of 100 and 30 to add, 70
  // staged bytes pass and 71 are refused.
  if (adding > limits.max_archive_bytes || staged > limits.max_archive_bytes - adding)
    return std::unexpected(io::Error::custom(
        io::ErrorKind::FileTooLarge,
        "the update package would be larger than " + std::to_string(limits.max_archive_bytes) + " bytes"));
  auto free = available_space(settings.app_update_dir());
  if (!free) return std::unexpected(free.error());
  // Same order for the same reason: with 100 bytes free, 30 to add and a minimum of 70 the append
  // is allowed, with a minimum of 71 it is not.
  if (*free < adding || *free - adding < limits.min_free_bytes)
    return std::unexpected(io::Error::custom(io::ErrorKind::StorageFull,
                                             "the update package would leave less than " +
                                                 std::to_string(limits.min_free_bytes) + " bytes free on the disk"));
  return {};
}

std::expected<void, error::Error> append_to_app_update_archive(const system::SystemSettings& settings,
                                                               std::string_view bytes, const StagingLimits& limits) {
  // Checked again for each chunk, as both the staged size and the free space change between calls.
  if (auto room = check_update_room(settings, bytes.size(), limits); !room) return room;
  auto folder = beneath::open_folder(settings.app_update_dir());
  if (!folder) return std::unexpected(folder.error());
  if (auto r = beneath::append(folder->get(), std::string(kUpdateArchiveName), bytes); !r)
    return std::unexpected(r.error());
  return {};
}

std::expected<void, update::AppUpdateError> extract_application_update(const system::SystemSettings& settings,
                                                                        AppUpdateStatus* status,
                                                                        const ExtractOptions& options) {
  using update::AppUpdateError;
  Progress progress(status, options);
  // Everything below is reached from the staging folder's descriptor, by names this
  // code chose, never following a link: the package, the partial tree and its rename.
  const auto not_found = [&] {
    progress.note(kMsgNotFound);
    progress.fail(AppUpdateError::ArchiveNotFound);
    return std::unexpected(AppUpdateError::ArchiveNotFound);
  };
  auto staging = beneath::open_folder(settings.app_update_dir());
  if (!staging) return not_found();
  // A borrowed number: staging owns the descriptor and has to live until the last use of dir.
  const int dir = staging->get();
  auto package = beneath::open(dir, std::vector<std::string>{std::string(kUpdateArchiveName)}, beneath::Kind::File);
  if (!package) return not_found();
  progress.note(kMsgExtracting, 0.35f);

  auto archive = zip::Archive::open(std::move(*package));
  if (!archive) {
    kit::log::error(kTarget, "Cannot read the update package: {}", archive.error().message);
    return std::unexpected(AppUpdateError::ArchiveNotFound);
  }
  const std::string_view triple = options.triple.empty() ? zip::target_triple() : options.triple;
  // Comes before any removal, so a package for another architecture leaves an earlier extracted
  // tree untouched.
  if (auto valid = zip::is_valid_application_update(*archive, triple); !valid) return valid;
  progress.note(kMsgVerified, 0.65f);

  const std::string extracted = settings.app_update_extract_path().filename();
  // Shared exit for failures from here on: logs the reason and clears the partial tree. The result
  // of that removal is ignored so that the first error is the one reported.
  auto fail = [&](const std::string& why) -> std::expected<void, AppUpdateError> {
    kit::log::error(kTarget, "Cannot unpack the update package: {}", why);
    (void)beneath::remove(dir, kPartialName);
    return std::unexpected(AppUpdateError::InstallError);
  };
  // The final name has to be free too, because a rename onto a folder that is not empty fails.
  for (const std::string& leftover : {std::string(kPartialName), extracted})
    if (auto r = beneath::remove(dir, leftover); !r) return fail(r.error().to_string());
  if (::mkdirat(dir, kPartialName, 0700) != 0) return fail("mkdir: " + io::Error::os(errno).to_string());
  auto root = beneath::open(dir, std::vector<std::string>{kPartialName}, beneath::Kind::Directory);
  if (!root) return fail("open: " + root.error().to_string());
  // Unlike the mode given to mkdirat, this one is not reduced by the umask, so the tree's root
  // ends up with exactly 0755.
  if (::fchmod(root->get(), 0755) != 0) return fail("chmod: " + io::Error::os(errno).to_string());
  // A second descriptor of the tree, for the check after the unpacker has let its own go.
  UniqueFd tree(::dup(root->get()));
  if (!tree.valid()) return fail("dup: " + io::Error::os(errno).to_string());

  Unpacker unpacker(*archive, std::move(*root), options.max_unpacked_bytes);
  if (auto r = unpacker.run(options.max_entries); !r) return fail(r.error());
  // A tree the installer would refuse is not reported as a pending update.
  if (auto app = metadata_at(tree.get(), "app"); !app || !app->is_file()) {
    kit::log::error(kTarget, "The update package holds no program file \"app\"");
    (void)beneath::remove(dir, kPartialName);
    return std::unexpected(AppUpdateError::MainBinaryReplacement);
  }
  // Both names lie in the same folder, so the tree appears under its final name in one step and
  // not file by file.
  if (::renameat(dir, kPartialName, dir, extracted.c_str()) != 0)
    return fail("rename: " + io::Error::os(errno).to_string());
  (void)::fsync(dir);

  // Full progress is reported only after the rename, when the tree can be found under its final
  // name.
  progress.note(kMsgExtracted, 1.0f);
  return {};
}

}  // namespace common::fs::app
