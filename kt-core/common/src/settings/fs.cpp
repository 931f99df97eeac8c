/*
 * Writes, replaces, creates and deletes files through raw POSIX descriptors and reports failures
 * as error values. The writers share write_all() for the bytes and close_checked() for errors that
 * surface only at close. Replacing and creating both fill a hidden temporary in the target's
 * directory, sync it and only then give it the final name, so a reader of that name never sees
 * half a document. Temporaries left by a killed process match a fixed name pattern, by which a
 * separate sweep finds them.
 */
#include "common/system/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fs/fd.hpp"

namespace common::fs {

void UniqueFd::reset(int fd) {
  // The result of this close is dropped, which is why the writers finish with close_checked()
  // instead.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, io::Error> UniqueFd::close_checked() {
  // Ownership is given up before the close, so a failed close is not followed by a second one on a
  // number that may by then belong to another file. Calling this on an empty UniqueFd yields
  // EBADF.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(io::Error::os(errno));
  return {};
}

std::expected<void, io::Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write() may accept only part: of 10000 bytes it may take 4096, and the next round sends the
    // remaining 5904.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::os(errno));
    }
    // Without this check a write that makes no progress would loop forever.
    if (n == 0) return std::unexpected(io::Error::custom(io::ErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, io::Error> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link; O_APPEND puts
  // each write at the current end of the file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(io::Error::os(errno));
  if (auto s = write_all(fd.get(), bytes); !s) return s;
  return fd.close_checked();
}

std::expected<void, error::Error> write_to_file(const std::filesystem::path& path, std::string_view bytes) {
  // Truncates in place, so a failure after this point leaves a shortened file. Use replace_file()
  // where the old content must survive.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(io::Error::os(errno));
  if (auto s = write_all(fd.get(), bytes); !s) return std::unexpected(std::move(s.error()));
  if (auto s = fd.close_checked(); !s) return std::unexpected(std::move(s.error()));
  return {};
}

std::expected<void, ReplaceFileError> replace_file_steps(const std::filesystem::path& path, std::string_view bytes,
                                                         unsigned mode) {
  using Step = ReplaceFileError::Step;
  // The temporary must share the target's directory because rename() cannot cross file systems. A
  // bare file name has no parent, hence ".".
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Hidden name: nothing that globs the directory (*.conf, *.toml) picks the temporary up.
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created 0600, O_EXCL: never an existing file
  if (fd.get() < 0) return std::unexpected(ReplaceFileError{Step::Create, io::Error::os(errno)});

  // Callers build the error from errno before this body runs, so the unlink cannot overwrite it.
  auto fail = [&](io::Error e) -> std::expected<void, ReplaceFileError> {
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFileError{Step::Write, std::move(e)});
  };
  // Unlike a mode passed to open(), fchmod is not reduced by the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(io::Error::os(errno));
  if (auto s = write_all(fd.get(), bytes); !s) return fail(s.error());
  // The data must be on disk before the rename makes it the file, or a crash could
  // leave an empty file behind a completed rename.
  if (::fsync(fd.get()) != 0) return fail(io::Error::os(errno));
  if (auto s = fd.close_checked(); !s) return fail(s.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(io::Error::os(errno));

  // Make the rename itself durable. A failure here leaves the new content in place,
  // so it is not reported.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

std::expected<void, io::Error> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                            unsigned mode) {
  auto r = replace_file_steps(path, bytes, mode);
  if (!r) return std::unexpected(std::move(r.error().error));
  return {};
}

std::expected<void, io::Error> create_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io::Error::os(errno));
  // Runs on success too: after link() the file has two names, and removing the temporary one
  // leaves the target intact.
  auto done = [&](std::expected<void, io::Error> result) {
    ::unlink(temp.c_str());
    return result;
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return done(std::unexpected(io::Error::os(errno)));
  if (auto s = write_all(fd.get(), bytes); !s) return done(s);
  if (::fsync(fd.get()) != 0) return done(std::unexpected(io::Error::os(errno)));
  if (auto s = fd.close_checked(); !s) return done(s);
  // link(2), unlike rename(2), fails when the name is taken.
  if (::link(temp.c_str(), path.c_str()) != 0) return done(std::unexpected(io::Error::os(errno)));
  auto result = done({});
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return result;
}

// A temporary still being written looks just like a stale one, so the caller must ensure that no
// write to this path is under way.
std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = "." + path.filename().string() + ".";
  auto is_temporary = [&](const std::string& name) {
    // For settings.toml the prefix has 15 characters, so only names of 21 match, such as
    // .settings.toml.a1B2c3.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
      const char c = name[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  };
  std::size_t removed = 0;
  std::error_code ec;
  // An iteration error, including a missing directory, ends the sweep quietly with the count so
  // far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary(it->path().filename().string())) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<void, io::Error> delete_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat() follows links but unlink() does not: for a link to a regular file, the link goes and
  // its target stays.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return std::unexpected(io::Error::custom(io::ErrorKind::Other, "NotAFile"));
  if (::unlink(path.c_str()) != 0) return std::unexpected(io::Error::os(errno));
  return {};
}

}  // namespace common::fs
