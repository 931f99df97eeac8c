#include "common/fs/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

// The listing's readdir and the kinds, sizes and offsets here are the 64-bit forms on
// 32-bit ARM too (the build sets _FILE_OFFSET_BITS=64): a folder whose entries have
// inode numbers or offsets above 32 bits would otherwise fail to be listed (EOVERFLOW).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "the build must use 64-bit file offsets");

namespace common::fs::beneath {
namespace {

namespace stdfs = std::filesystem;

// How an entry is opened: never waiting on a FIFO's writer or a device, never becoming
// the controlling terminal, never leaking into a child.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_LARGEFILE;

// A rename or mount elsewhere may make openat2 answer EAGAIN rather than risk a wrong
// answer; a few retries, then the error.
constexpr int kOpenRetries = 8;

// A removal that keeps finding new entries (a writer filling the folder as fast as it is
// emptied) gives up after this many passes over the folder, counted over the whole
// removal: a chain deeper than kMaxDepth needs one pass per kMaxDepth levels.
constexpr int kMaxRemovePasses = 4096;

// Set once a kernel has answered ENOSYS, or a sandbox has refused the call itself (or a
// test asks for it): the walk is used from then on.
std::atomic<bool> no_openat2{false};

#ifdef SYS_openat2
// After an EPERM: whether it was the call that was refused (a seccomp filter answers
// every openat2 so) rather than the open asked for (a sealed or append-only file). An
// open of "/" as a path alone, which nothing but such a filter refuses, tells them apart.
bool openat2_refused() {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(O_PATH | O_CLOEXEC);
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return false;
  }
  return errno == EPERM || errno == ENOSYS;
}
#endif

std::expected<UniqueFd, io::Error> openat2_beneath(int dir, const std::string& path, int flags) {
#ifdef SYS_openat2
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      const int err = errno;
      if (err == ENOSYS || (err == EPERM && openat2_refused())) break;
      if ((err == EAGAIN || err == EINTR) && attempt < kOpenRetries) continue;
      return std::unexpected(io::Error::os(err));
    }
    no_openat2.store(true, std::memory_order_relaxed);
  }
#endif
  return std::unexpected(io::Error::os(ENOSYS));
}

// The walk for kernels without openat2: each component opened from the one before with
// O_NOFOLLOW, folders on the way with O_DIRECTORY, so a link anywhere ends the walk.
// O_DIRECTORY is checked before O_NOFOLLOW, so a link in a folder's place answers
// ENOTDIR there; it is told apart from a file by a look at the name, and answers ELOOP,
// as openat2 does. (The name may change in between; the walk has ended either way.)
std::expected<UniqueFd, io::Error> walk(int dir, const std::vector<std::string>& parts, int flags) {
  UniqueFd held;
  int at = dir;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int f = last ? (flags | O_NOFOLLOW) : (kOpenFlags | O_DIRECTORY | O_NOFOLLOW);
    UniqueFd next(::openat(at, parts[i].c_str(), f));
    if (!next.valid()) {
      const int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(io::Error::os(ELOOP));
      return std::unexpected(io::Error::os(err));
    }
    held = std::move(next);
    at = held.get();
  }
  return held;
}

std::expected<UniqueFd, io::Error> resolve(int dir, const std::vector<std::string>& parts, int flags) {
  if (parts.empty()) {
    UniqueFd self(::openat(dir, ".", flags));
    if (!self.valid()) return std::unexpected(io::Error::os(errno));
    return self;
  }
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  auto fd = openat2_beneath(dir, joined, flags);
  if (fd || fd.error().os_code() != ENOSYS) return fd;
  return walk(dir, parts, flags);
}

std::expected<void, io::Error> require(int fd, Kind kind) {
  auto meta = metadata_of(fd);
  if (!meta) return std::unexpected(meta.error());
  if (kind == Kind::File && !meta->is_file()) return std::unexpected(io_error(Error::NotAFile));
  if (kind == Kind::Directory && !meta->is_dir()) return std::unexpected(io_error(Error::NotADirectory));
  return {};
}

bool is_dot(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// A folder's entry names, read from a descriptor of its own (the caller's keeps its
// offset), at most `cap` of them.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
std::expected<std::vector<std::string>, io::Error> names_of(int dir, std::size_t cap) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io::Error::os(errno));
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io::Error::os(err));
  }
  std::vector<std::string> names;
  while (names.size() < cap) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(io::Error::os(errno));
      break;
    }
    if (!is_dot(e->d_name)) names.emplace_back(e->d_name);
  }
  return names;
}

// After the folder `name` of `dir` could not be opened (`why`): when it has been swapped
// for a link or a file since it was looked at, that is removed as it now is; when it is
// still a folder, it cannot be walked (no descriptor left, no access) and `why` is the
// answer, rather than another pass that would fail the same way.
std::expected<void, io::Error> remove_swapped(int dir, const std::string& name, const io::Error& why) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR) return std::unexpected(why);
  return std::unexpected(io::Error::os(errno));
}

// One pass over the folder `fd`, `depth` levels below `top`: files and links unlinked,
// folders emptied and removed; a folder at the depth limit is moved up into `top` under
// a temporary name. True when something is left for another pass.
std::expected<bool, io::Error> empty_pass(int top, int fd, std::uint32_t depth) {
  auto names = names_of(fd, kMaxEntries);
  if (!names) return std::unexpected(names.error());
  bool again = names->size() >= kMaxEntries;
  for (const auto& name : *names) {
    auto st = metadata_at(fd, name);
    if (!st) {
      if (st.error().os_code() == ENOENT) continue;
      return std::unexpected(st.error());
    }
    if (!st->is_dir()) {
      if (::unlinkat(fd, name.c_str(), 0) != 0) {
        if (errno == EISDIR) again = true;  // made a folder meanwhile: the next pass
        else if (errno != ENOENT) return std::unexpected(io::Error::os(errno));
      }
      continue;
    }
    if (depth + 1 >= kMaxDepth) {
      if (::renameat(fd, name.c_str(), top, temporary_name("removing").c_str()) != 0 && errno != ENOENT)
        return std::unexpected(io::Error::os(errno));
      again = true;
      continue;
    }
    auto child = open(fd, std::vector<std::string>{name}, Kind::Directory);
    if (!child) {
      if (auto gone = remove_swapped(fd, name, child.error()); !gone) return std::unexpected(gone.error());
      again = true;
      continue;
    }
    auto left = empty_pass(top, child->get(), depth + 1);
    if (!left) return std::unexpected(left.error());
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) again = true;
      else if (errno != ENOENT) return std::unexpected(io::Error::os(errno));
    }
    again = again || *left;
  }
  return again;
}

// Empties the folder `dir` in passes (see empty_pass), taking them from `passes`.
std::expected<void, io::Error> empty_within(int dir, int& passes) {
  while (passes > 0) {
    --passes;
    auto again = empty_pass(dir, dir, 0);
    if (!again) return std::unexpected(again.error());
    if (!*again) return {};
  }
  return std::unexpected(io::Error::os(ENOTEMPTY));
}

// Lists the folder `dir` into `out`; false when the folder cannot be read.
bool list_into(int dir, std::uint32_t depth, std::size_t& seen, std::vector<Entry>& out) {
  auto names = names_of(dir, kMaxEntries - std::min(seen, kMaxEntries));
  if (!names) return false;
  for (auto& name : *names) {
    if (seen >= kMaxEntries) return true;
    ++seen;
    auto meta = metadata_at(dir, name);
    if (!meta || !(meta->is_file() || meta->is_dir())) continue;
    Entry entry{std::move(name), *meta, {}};
    if (meta->is_dir() && depth > 1) {
      // Opened without following, so a folder swapped for a link meanwhile is left out;
      // so is one that cannot be read, rather than shown as empty.
      auto child = open(dir, std::vector<std::string>{entry.name}, Kind::Directory);
      if (!child || !list_into(child->get(), depth - 1, seen, entry.children)) continue;
    }
    out.push_back(std::move(entry));
  }
  return true;
}

io::Error invalid(std::string what) { return io::Error::custom(io::ErrorKind::InvalidInput, std::move(what)); }

// Whether `part` is one plain name: not empty, not "." or "..", without "/" or NUL.
bool is_plain_name(const std::string& part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
         part.find('\0') == std::string::npos;
}

}  // namespace

std::expected<std::vector<std::string>, io::Error> components(const stdfs::path& relative) {
  const std::string& text = relative.native();
  if (text.find('\0') != std::string::npos) return std::unexpected(invalid("path holds a NUL byte"));
  if (relative.is_absolute()) return std::unexpected(invalid("path must be relative: " + text));
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(invalid("path leaves the folder: " + text));
    parts.push_back(part.native());
  }
  if (parts.empty()) return std::unexpected(invalid("path names no entry: " + text));
  return parts;
}

std::expected<UniqueFd, io::Error> open_folder(const stdfs::path& path) {
  UniqueFd fd(::open(path.c_str(), kOpenFlags | O_DIRECTORY));
  if (!fd.valid()) return std::unexpected(io::Error::os(errno));
  return fd;
}

std::expected<UniqueFd, io::Error> open(int dir, const std::vector<std::string>& parts, Kind kind) {
  // Checked here too: the walk would take "..", and a "/" inside a part, as they come.
  for (const auto& part : parts)
    if (!is_plain_name(part)) return std::unexpected(invalid("not a plain name below the folder: " + part));
  const int flags = kOpenFlags | (kind == Kind::Directory ? O_DIRECTORY : 0);
  auto fd = resolve(dir, parts, flags);
  if (!fd) {
    // A FIFO, socket or device where a folder was asked for.
    if (fd.error().os_code() == ENOTDIR && kind == Kind::Directory)
      return std::unexpected(io_error(Error::NotADirectory));
    // A socket in a file's place cannot be opened at all.
    if (fd.error().os_code() == ENXIO && kind == Kind::File) return std::unexpected(io_error(Error::NotAFile));
    return fd;
  }
  if (auto ok = require(fd->get(), kind); !ok) return std::unexpected(ok.error());
  return fd;
}

std::expected<UniqueFd, io::Error> open(int dir, const stdfs::path& relative, Kind kind) {
  auto parts = components(relative);
  if (!parts) return std::unexpected(parts.error());
  return open(dir, *parts, kind);
}

bool is_no_file(const io::Error& e) {
  return e.kind() == io::ErrorKind::NotFound || e.os_code() == ELOOP || e.os_code() == ENOTDIR ||
         e.os_code() == EXDEV || e == io_error(Error::NotAFile) || e == io_error(Error::NotADirectory);
}

std::expected<std::vector<std::string>, io::Error> names(int dir, std::size_t cap) { return names_of(dir, cap); }

std::expected<Metadata, io::Error> stat(int fd) { return metadata_of(fd); }

std::expected<std::string, io::Error> read(int fd, std::uint64_t position, std::uint64_t limit) {
  std::string text;
  char buffer[16 * 1024];
  while (text.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - text.size()));
    const ssize_t n = ::pread64(fd, buffer, want, static_cast<off64_t>(position));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::os(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    position += static_cast<std::uint64_t>(n);
  }
  return text;
}

std::expected<Parent, io::Error> parent(int dir, const stdfs::path& relative, bool create) {
  auto parts = components(relative);
  if (!parts) return std::unexpected(parts.error());
  std::string name = std::move(parts->back());
  parts->pop_back();
  if (!create) {
    auto folder = open(dir, *parts, Kind::Directory);
    if (!folder) return std::unexpected(folder.error());
    return Parent{std::move(*folder), std::move(name)};
  }
  auto held = open(dir, std::vector<std::string>{}, Kind::Directory);
  if (!held) return std::unexpected(held.error());
  for (const auto& part : *parts) {
    const std::vector<std::string> one{part};
    auto next = open(held->get(), one, Kind::Directory);
    if (!next && next.error().os_code() == ENOENT) {
      if (::mkdirat(held->get(), part.c_str(), static_cast<mode_t>(kDirMode)) != 0 && errno != EEXIST)
        return std::unexpected(io::Error::os(errno));
      next = open(held->get(), one, Kind::Directory);
    }
    if (!next) return std::unexpected(next.error());
    *held = std::move(*next);
  }
  return Parent{std::move(*held), std::move(name)};
}

void use_walk_for_tests(bool on) { no_openat2.store(on, std::memory_order_relaxed); }

std::expected<void, io::Error> remove_contents(int dir) {
  int passes = kMaxRemovePasses;
  return empty_within(dir, passes);
}

std::expected<void, io::Error> remove(int dir, const std::string& name) {
  auto st = metadata_at(dir, name);
  if (!st) {
    if (st.error().os_code() == ENOENT) return {};
    return std::unexpected(st.error());
  }
  if (!st->is_dir()) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(io::Error::os(errno));
    return {};
  }
  auto folder = open(dir, std::vector<std::string>{name}, Kind::Directory);
  if (!folder) return remove_swapped(dir, name, folder.error());
  // One budget for emptying and removing: a writer refilling the folder between the
  // two gets no fresh set of passes.
  int passes = kMaxRemovePasses;
  for (;;) {
    if (auto emptied = empty_within(folder->get(), passes); !emptied) return emptied;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(io::Error::os(errno));
  }
}

std::expected<void, io::Error> remove_entry(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(io::Error::os(EINVAL));
  // A bare name would be taken from the working folder, which is no folder of this
  // program's choosing.
  if (!path.has_parent_path())
    return std::unexpected(io::Error::custom(io::ErrorKind::InvalidInput, "path names no folder: " + path.string()));
  auto folder = open_folder(path.parent_path());
  if (!folder) return folder.error().os_code() == ENOENT ? std::expected<void, io::Error>() : std::unexpected(folder.error());
  return remove(folder->get(), name.string());
}

std::expected<UniqueFd, io::Error> create(int dir, const std::string& name, unsigned mode) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_LARGEFILE,
                       static_cast<mode_t>(mode)));
  if (!fd.valid()) return std::unexpected(io::Error::os(errno));
  return fd;
}

std::expected<void, io::Error> append(int dir, const std::string& name, std::string_view bytes, unsigned mode) {
  if (!is_plain_name(name)) return std::unexpected(invalid("not a plain name below the folder: " + name));
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_LARGEFILE,
                       static_cast<mode_t>(mode)));
  if (!fd.valid()) {
    if (errno == ENXIO) return std::unexpected(io_error(Error::NotAFile));
    return std::unexpected(io::Error::os(errno));
  }
  struct stat64 st {};
  if (::fstat64(fd.get(), &st) != 0) return std::unexpected(io::Error::os(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(Error::NotAFile));
  if (st.st_nlink > 1)
    return std::unexpected(io::Error::custom(io::ErrorKind::InvalidData, "file has another name: " + name));
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  return fd.close_checked();
}

std::expected<UniqueFd, io::Error> rewrite(int dir, const std::string& name, unsigned mode) {
  if (!is_plain_name(name)) return std::unexpected(invalid("not a plain name below the folder: " + name));
  for (int attempt = 0; attempt < kOpenRetries; ++attempt) {
    // Non-blocking: a FIFO with no reader fails at once (ENXIO), one with a reader opens
    // and is refused below.
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_LARGEFILE));
    if (!fd.valid()) {
      if (errno == ENXIO) return std::unexpected(io_error(Error::NotAFile));
      if (errno != ENOENT) return std::unexpected(io::Error::os(errno));
      auto made = create(dir, name, mode);
      if (made || made.error().os_code() != EEXIST) return made;
      continue;  // made by someone else meanwhile: looked at again
    }
    struct stat64 st {};
    if (::fstat64(fd.get(), &st) != 0) return std::unexpected(io::Error::os(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(Error::NotAFile));
    if (st.st_nlink > 1) {
      // Another name of a file elsewhere: that file is not emptied; this name goes and a
      // new file takes its place.
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(io::Error::os(errno));
      continue;
    }
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0 || ::ftruncate64(fd.get(), 0) != 0)
      return std::unexpected(io::Error::os(errno));
    return fd;
  }
  return std::unexpected(io::Error::os(EAGAIN));
}

std::string temporary_name(std::string_view stem) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    // Never fails for 8 bytes once the pool is up; a counter still keeps names apart.
    static std::atomic<std::uint64_t> counter{0};
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".";
  name += stem;
  name += '.';
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(bits >> shift) & 0xF];
  name += ".part";
  return name;
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kEnd = ".part";
  constexpr std::size_t kHexDigits = 16;
  // "." stem "." 16 hex ".part", the stem not empty.
  if (name.size() < 1 + 1 + 1 + kHexDigits + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd)) return false;
  const std::string_view hex = name.substr(name.size() - kEnd.size() - kHexDigits, kHexDigits);
  if (name[name.size() - kEnd.size() - kHexDigits - 1] != '.') return false;
  return std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<std::vector<Entry>, io::Error> list(int dir, std::uint32_t depth) {
  // The folder itself must be readable; below it, what cannot be read is left out.
  if (auto names = names_of(dir, 0); !names) return std::unexpected(names.error());
  std::vector<Entry> out;
  std::size_t seen = 0;
  list_into(dir, std::max<std::uint32_t>(depth, 1), seen, out);
  return out;
}

}  // namespace common::fs::beneath
