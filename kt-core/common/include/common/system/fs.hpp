// File helpers used by the settings: plain writes and deletes, and the atomic
// replacement that settings.toml is rewritten with. Blocking; no state.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/io.hpp"
#include "common/error.hpp"

namespace common::fs {

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
std::expected<void, io::Error> write_all(int fd, std::string_view bytes);

// Appends all of `bytes` to `path`, created (0644 less the umask) when missing; a link
// at `path` is refused. The file is closed checked, so a deferred write error counts.
std::expected<void, io::Error> append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates `path` (a new file gets 0644 less the umask) and writes all of
// `bytes`; failures come back as the StdIo variant. An interrupted write leaves a
// partial file: use replace_file for anything that must survive a crash.
std::expected<void, error::Error> write_to_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to a new temporary file in the directory of `path` with mode `mode`
// (0600 by default: settings.toml holds the cookie secret), flushes it to disk and
// renames it over `path`, then syncs the directory. Either the old or the new content
// is at `path` at any moment, also after a crash or a full disk; on failure the
// temporary file is removed and `path` is untouched.
std::expected<void, io::Error> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                            unsigned mode = 0600);

// replace_file, telling whether the temporary file could not be created (Create) or a
// later step failed (Write); the target is untouched either way.
struct ReplaceFileError {
  enum class Step : unsigned char { Create, Write };
  Step step;
  io::Error error;
};
std::expected<void, ReplaceFileError> replace_file_steps(const std::filesystem::path& path, std::string_view bytes,
                                                         unsigned mode = 0600);

// Like replace_file, but never replaces anything: the complete file appears at `path`
// only when nothing was there (linked in under its name, so readers never see it half
// written). Something at `path` already fails with kind AlreadyExists and leaves it as
// it is.
std::expected<void, io::Error> create_file(const std::filesystem::path& path, std::string_view bytes,
                                           unsigned mode = 0600);

// Removes the temporaries that replace_file and create_file leave beside `path` when the
// process dies between creating and renaming them: regular files named "." + the file
// name + "." + six letters or digits. Only while no writer of `path` runs (at start,
// under the file's lock). Returns how many were removed; what cannot be read or
// removed is left.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// Nothing at `path` (its metadata cannot be read) is success; a regular file is
// removed; anything else fails with an I/O error of kind Other and text "NotAFile".
std::expected<void, io::Error> delete_file(const std::filesystem::path& path);

}  // namespace common::fs
