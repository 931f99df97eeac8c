#include "common/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs/beneath.hpp"
#include "common/fs/fd.hpp"
#include "common/text/utf8.hpp"
#include "kit/log.hpp"

// The 64-bit forms of stat and open are used throughout: on the 32-bit target the plain
// ones refuse files over 2 GiB (EOVERFLOW), and a long recipe run can write that much.

namespace common::fs {
namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kTarget = "common::fs";

Metadata from_stat(const struct stat64& st) {
  Metadata m;
  if (S_ISREG(st.st_mode)) m.type = Metadata::Type::File;
  else if (S_ISDIR(st.st_mode)) m.type = Metadata::Type::Directory;
  else if (S_ISLNK(st.st_mode)) m.type = Metadata::Type::Symlink;
  m.size = static_cast<std::uint64_t>(st.st_size);
  // time_t is 32 bits on the target: widen before anything else touches it.
  m.modified = kit::time::Instant{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  return m;
}

std::expected<void, io::Error> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::os(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

io::Error refused(const stdfs::path& p, std::string_view what) {
  return io::Error::custom(io::ErrorKind::InvalidData, std::string(what) + ": " + p.string());
}

// Why an entry of the source tree was not copied: a link is refused as one, any other
// entry that is neither a folder nor a regular file as not a regular file.
io::Error source_refusal(const stdfs::path& shown, const io::Error& why) {
  if (why.os_code() == ELOOP) return refused(shown, "link in the update");
  if (why == io_error(Error::NotAFile) || why == io_error(Error::NotADirectory))
    return refused(shown, "not a regular file");
  return why;
}

// One regular file, open at `in` (as fs::beneath opened it), copied with its permission
// bits to `to` and flushed to disk. The target is opened without following a link and,
// for a new tree, created new.
std::expected<void, io::Error> copy_file(int in, const stdfs::path& to, CopyInto into) {
  struct stat64 st {};
  if (::fstat64(in, &st) != 0) return std::unexpected(io::Error::os(errno));
  const int create = into == CopyInto::New ? O_EXCL : O_TRUNC;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | create | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, 0600));
  if (!out.valid()) return std::unexpected(io::Error::os(errno));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::os(errno));
    }
    if (n == 0) break;
    if (auto w = write_all(out.get(), buffer, static_cast<std::size_t>(n)); !w) return w;
  }
  if (::fchmod(out.get(), st.st_mode & 0777) != 0 || ::fsync(out.get()) != 0)
    return std::unexpected(io::Error::os(errno));
  return out.close_checked();
}

std::expected<void, io::Error> make_dir(const stdfs::path& dir, CopyInto into) {
  if (into == CopyInto::Merge) return create_dir_all(dir);
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(io::Error::os(errno));
  return {};
}

// Fills the folder `to` (already made) with what the open folder `from` holds; `shown`
// names `from` in messages. The source may be written by others while it is copied:
// each entry is reached from its folder's descriptor without following a link and its
// kind checked on the opened descriptor, so an entry swapped since it was listed is
// refused, never followed. `depth` folders more may be entered below this one.
std::expected<void, io::Error> copy_contents(int from, const stdfs::path& shown, const stdfs::path& to,
                                             CopyInto into, std::uint32_t depth) {
  struct stat64 from_st {};
  if (::fstat64(from, &from_st) != 0) return std::unexpected(io::Error::os(errno));
  // One more than a listing takes: a folder fuller than that is refused, not cut short.
  auto names = beneath::names(from, beneath::kMaxEntries + 1);
  if (!names) return std::unexpected(names.error());
  if (names->size() > beneath::kMaxEntries) return std::unexpected(refused(shown, "too many entries in the update"));
  for (const std::string& name : *names) {
    const stdfs::path source = shown / name;
    const stdfs::path target = to / name;
    auto meta = metadata_at(from, name);
    if (!meta) return std::unexpected(meta.error());
    std::expected<void, io::Error> copied;
    if (meta->is_dir()) {
      if (depth == 0) return std::unexpected(refused(source, "folder too deep in the update"));
      auto sub = beneath::open(from, std::vector<std::string>{name}, beneath::Kind::Directory);
      if (!sub) return std::unexpected(source_refusal(source, sub.error()));
      copied = make_dir(target, into);
      if (copied) copied = copy_contents(sub->get(), source, target, into, depth - 1);
    } else if (meta->is_file()) {
      auto file = beneath::open(from, std::vector<std::string>{name}, beneath::Kind::File);
      if (!file) return std::unexpected(source_refusal(source, file.error()));
      copied = copy_file(file->get(), target, into);
    } else if (meta->type == Metadata::Type::Symlink) {
      copied = std::unexpected(refused(source, "link in the update"));
    } else {
      copied = std::unexpected(refused(source, "not a regular file"));
    }
    if (!copied) return copied;
  }
  // A new folder is made private and opened up only once it is complete.
  if (into == CopyInto::New && ::chmod(to.c_str(), from_st.st_mode & 0777) != 0)
    return std::unexpected(io::Error::os(errno));
  return sync_dir(to);
}

// copy_tree with the source folder open at `from`.
std::expected<void, io::Error> copy_open_tree(int from, const stdfs::path& shown, const stdfs::path& to,
                                              CopyInto into) {
  if (auto made = make_dir(to, into); !made) return made;
  auto copied = copy_contents(from, shown, to, into, beneath::kMaxDepth);
  // Only a tree made here is removed: a merge target held more than this copy.
  if (!copied && into == CopyInto::New) (void)delete_dir(to, IfNotDir::Remove);
  return copied;
}

// The tree node of a listed entry at `path`; folders carry the time of the listing.
DirectoryInfo tree_node(beneath::Entry&& entry, const stdfs::path& path, const kit::time::Instant& now) {
  DirectoryInfo node;
  node.name = file_name_lossy(path);
  node.path = path;
  if (!entry.meta.is_dir()) {
    node.timestamp = entry.meta.modified;
    return node;
  }
  node.timestamp = now;
  node.children.emplace();
  node.children->reserve(entry.children.size());
  for (auto& child : entry.children) {
    const stdfs::path at = path / child.name;
    node.children->push_back(tree_node(std::move(child), at, now));
  }
  return node;
}

bool has_extension_in(std::string_view name, const std::vector<std::string>& extensions) {
  // The extension of "mod.pyc" is ".pyc"; "pyc" and ".pyc" (a hidden file) have none.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot);
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

}  // namespace

std::string_view error_name(Error e) {
  switch (e) {
    case Error::NotADirectory: return "NotADirectory";
    case Error::DoesNotExist: return "DoesNotExist";
    case Error::NotAFile: return "NotAFile";
  }
  return "NotAFile";
}

io::Error io_error(Error e) { return io::Error::custom(io::ErrorKind::Other, std::string(error_name(e))); }

std::expected<Metadata, io::Error> metadata(const stdfs::path& path) {
  struct stat64 st {};
  if (::stat64(path.c_str(), &st) != 0) return std::unexpected(io::Error::os(errno));
  return from_stat(st);
}

std::expected<Metadata, io::Error> symlink_metadata(const stdfs::path& path) {
  struct stat64 st {};
  if (::lstat64(path.c_str(), &st) != 0) return std::unexpected(io::Error::os(errno));
  return from_stat(st);
}

std::expected<Metadata, io::Error> metadata_of(int fd) {
  struct stat64 st {};
  if (::fstat64(fd, &st) != 0) return std::unexpected(io::Error::os(errno));
  return from_stat(st);
}

std::expected<Metadata, io::Error> metadata_at(int dir, const std::string& name) {
  struct stat64 st {};
  if (::fstatat64(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io::Error::os(errno));
  return from_stat(st);
}

std::expected<std::uint64_t, io::Error> available_space(const stdfs::path& path) {
  stdfs::path at = path.empty() ? stdfs::path(".") : path;
  for (;;) {
    struct statvfs64 vfs {};
    if (::statvfs64(at.c_str(), &vfs) == 0)
      return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    const int err = errno;
    stdfs::path up = at.parent_path();
    if (up.empty()) up = ".";
    if (err != ENOENT || up == at) return std::unexpected(io::Error::os(err));
    at = std::move(up);
  }
}

std::expected<stdfs::path, io::Error> canonicalize(const stdfs::path& path) {
  std::error_code ec;
  auto resolved = stdfs::canonical(path, ec);
  if (ec) return std::unexpected(io::Error::from(ec));
  return resolved;
}

bool lies_within(const stdfs::path& inner, const stdfs::path& base) {
  auto i = inner.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++i) {
    if (b->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *b) return false;
  }
  return true;
}

std::expected<void, io::Error> create_dir_all(const stdfs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  if (auto m = metadata(dir); m && m->is_dir()) return {};
  stdfs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part.empty() || part == part.root_directory() || part == ".") continue;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return std::unexpected(io::Error::os(err));
    auto m = metadata(current);
    if (!m || !m->is_dir()) return std::unexpected(io::Error::os(ENOTDIR));
  }
  return {};
}

std::string file_name_lossy(const stdfs::path& path) {
  stdfs::path name = path.filename();
  if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();  // "a/b/"
  if (name == "." || name == "..") return {};
  return text::utf8_lossy(name.native());
}

std::expected<void, kit::Error> check_utf8_paths(const FileInfo& file) {
  if (!text::valid_utf8(file.path.native())) return std::unexpected(kit::custom("path contains invalid UTF-8 characters"));
  return {};
}

std::expected<void, kit::Error> check_utf8_paths(const DirectoryInfo& tree) {
  if (!text::valid_utf8(tree.path.native())) return std::unexpected(kit::custom("path contains invalid UTF-8 characters"));
  if (tree.children)
    for (const auto& child : *tree.children)
      if (auto s = check_utf8_paths(child); !s) return s;
  return {};
}

std::expected<std::string, kit::Error> to_json(const DirectoryInfo& tree) {
  if (auto s = check_utf8_paths(tree); !s) return std::unexpected(std::move(s.error()));
  return kit::to_json(tree);
}

std::expected<void, io::Error> delete_dir(const stdfs::path& path, IfNotDir other) {
  auto meta = other == IfNotDir::Remove ? symlink_metadata(path) : metadata(path);
  if (!meta) return {};
  if (other == IfNotDir::Refuse && !meta->is_dir()) return std::unexpected(io_error(Error::NotADirectory));
  std::error_code ec;
  stdfs::remove_all(path, ec);  // removes links, never what they point to
  if (ec) return std::unexpected(io::Error::from(ec));
  return {};
}

std::expected<void, io::Error> sync_dir(const stdfs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return std::unexpected(io::Error::os(errno));
  return {};
}

std::expected<void, io::Error> copy_tree(const stdfs::path& from, const stdfs::path& to, CopyInto into) {
  // The source's own path is the caller's; only a link or other entry in its place is
  // refused here, as everything below it is.
  UniqueFd dir(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) return std::unexpected(refused(from, "not a directory"));
    return std::unexpected(io::Error::os(errno));
  }
  return copy_open_tree(dir.get(), from, to, into);
}

std::expected<void, io::Error> copy_tree(int dir, const std::string& name, const stdfs::path& shown,
                                         const stdfs::path& to, CopyInto into) {
  auto from = beneath::open(dir, std::vector<std::string>{name}, beneath::Kind::Directory);
  if (!from) {
    if (beneath::is_no_file(from.error()) && from.error().kind() != io::ErrorKind::NotFound)
      return std::unexpected(refused(shown, "not a directory"));
    return std::unexpected(from.error());
  }
  return copy_open_tree(from->get(), shown, to, into);
}

std::expected<void, io::Error> copy_dir(const stdfs::path& source, const stdfs::path& destination,
                                        bool allow_existing) {
  auto src = metadata(source);
  if (!src) return std::unexpected(io_error(Error::DoesNotExist));
  if (!src->is_dir()) return std::unexpected(io_error(Error::NotADirectory));
  if (!allow_existing && symlink_metadata(destination)) return std::unexpected(io::Error::os(EEXIST));
  if (destination.has_parent_path())
    if (auto made = create_dir_all(destination.parent_path()); !made) return made;

  std::error_code ec;
  std::vector<stdfs::path> taken;
  for (stdfs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "static") continue;
    if (auto m = metadata(it->path()); m && m->is_dir()) taken.push_back(it->path());
  }
  if (ec) return std::unexpected(io::Error::from(ec));
  for (const auto& dir : taken) {
    if (auto copied = copy_tree(dir, destination / dir.filename(), CopyInto::Merge); !copied) {
      // The caller sees a bare failure; the reason goes to the log.
      kit::log::warn(kTarget, "Copying {} failed: {}", dir.string(), copied.error().to_string());
      return std::unexpected(io::Error::custom(io::ErrorKind::Other, std::string(io::kind_text(io::ErrorKind::Other))));
    }
  }
  return {};
}

std::expected<FileContent, error::Error> read_file_content_and_filename(int fd, const stdfs::path& path) {
  // No more than the size it had when opened: a file its writer keeps filling would
  // otherwise hold this reader, and its memory, for as long as the writer goes on.
  auto meta = metadata_of(fd);
  if (!meta) return std::unexpected(meta.error());
  auto text = beneath::read(fd, 0, meta->size);
  if (!text) return std::unexpected(text.error());
  if (!text::valid_utf8(*text)) return std::unexpected(io::Error::invalid_utf8());
  return FileContent{std::move(*text), file_name_lossy(path)};
}

std::expected<std::vector<FileInfo>, error::Error> find_files_in_directory(const stdfs::path& dir,
                                                                           std::optional<std::string> user_id) {
  auto folder = beneath::open_folder(dir);
  if (!folder) return std::unexpected(folder.error());
  // The folder's own path is this program's; only what lies in it is the writer's.
  auto base = canonicalize(dir);
  if (!base) return std::unexpected(base.error());
  auto listed = beneath::list(folder->get(), 1);
  if (!listed) return std::unexpected(listed.error());
  std::vector<FileInfo> files;
  for (auto& entry : *listed) {
    if (!entry.meta.is_file()) continue;
    stdfs::path path = *base / entry.name;
    files.push_back(FileInfo{file_name_lossy(path), entry.meta.modified, std::move(path), user_id});
  }
  return files;
}

std::expected<DirectoryInfo, error::Error> get_directory_hierarchy(const stdfs::path& dir) {
  auto folder = beneath::open_folder(dir);
  if (!folder) return std::unexpected(folder.error());
  auto listed = beneath::list(folder->get());
  if (!listed) return std::unexpected(listed.error());
  beneath::Entry root{{}, Metadata{Metadata::Type::Directory, 0, {}}, std::move(*listed)};
  return tree_node(std::move(root), dir, kit::time::Instant::from_ms(kit::time::now_ms()));
}

DirectoryInfo filter_directory_info(DirectoryInfo tree, const std::vector<std::string>& extensions,
                                    const std::vector<std::string>& names) {
  if (!tree.children) return tree;
  std::vector<DirectoryInfo> kept;
  kept.reserve(tree.children->size());
  for (auto& child : *tree.children) {
    if (has_extension_in(child.name, extensions)) continue;
    if (std::find(names.begin(), names.end(), child.name) != names.end()) continue;
    kept.push_back(filter_directory_info(std::move(child), extensions, names));
  }
  tree.children = std::move(kept);
  return tree;
}

}  // namespace common::fs

kit::Value kit::Codec<std::filesystem::path>::write(const std::filesystem::path& p) {
  return Value(common::text::utf8_lossy(p.native()));
}

void kit::Codec<std::filesystem::path>::debug(std::string& out, const std::filesystem::path& p) {
  debug_string(out, common::text::utf8_lossy(p.native()));
}
