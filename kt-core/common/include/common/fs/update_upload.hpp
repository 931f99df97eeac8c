// Receiving an application update: the staging folder <root>/temp/.update, the package
// "build.zip" that the upload chunks are appended to, and its check and unpacking into
// "extracted", where the next start of the process installs it (common/fs/app.hpp).
//
// Unpacking is all or nothing: the package is unpacked into a sibling folder, which is
// renamed onto "extracted" only when every entry was written, so a tree under
// "extracted" is always a whole package. Entry names that are absolute or climb out
// with "..", symbolic links and special files fail the unpacking; recorded permission
// bits are kept without setuid, setgid and sticky bits and without write access for
// others; the unpacked total and the number of entries are capped, and no entry
// unpacks to more than it declares.
//
// Blocking file work on the caller's thread; no state. One upload at a time: the caller
// keeps others out (AppState does).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "common/fs/app.hpp"
#include "common/system/settings.hpp"

namespace common::fs::app {

inline constexpr std::string_view kUpdateArchiveName = "build.zip";
inline constexpr std::uint64_t kDefaultMaxUnpackedBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kDefaultMaxEntries = 10000;
inline constexpr std::uint64_t kDefaultMaxArchiveBytes = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t kDefaultMinFreeBytes = 256ull * 1024 * 1024;

// Bounds of the staged package: its size, and the room it must leave on the file
// system of the staging folder (the program, its database and its logs share it).
struct StagingLimits {
  std::uint64_t max_archive_bytes = kDefaultMaxArchiveBytes;
  std::uint64_t min_free_bytes = kDefaultMinFreeBytes;
};

// The progress texts of the check and unpacking.
inline constexpr std::string_view kMsgNotFound = "Error: update package not found";
inline constexpr std::string_view kMsgExtracting = "Extracting update files...";
inline constexpr std::string_view kMsgVerified = "Verified update contents...";
inline constexpr std::string_view kMsgExtracted = "Extracted new resources...application will update on restart.";

std::filesystem::path update_archive_path(const system::SystemSettings& settings);

// Removes the staging folder with all it holds and makes it again, empty (StdIo).
std::expected<void, error::Error> clear_and_create_upload_app_path(const system::SystemSettings& settings);

// Whether `adding` more bytes fit the package: refused (StdIo) when the package would
// grow past `max_archive_bytes` (kind FileTooLarge), or when fewer than
// `min_free_bytes` would stay free on the staging folder's file system (StorageFull;
// measured where the folder is, or would be). Chunk 1 asks it for the declared size
// of the whole upload before anything is touched.
std::expected<void, error::Error> check_update_room(const system::SystemSettings& settings, std::uint64_t adding,
                                                    const StagingLimits& limits = {});

// Appends `bytes` to the package, creating it when missing (StdIo). The bytes are all
// written, or the call fails; bytes that check_update_room refuses are not written at
// all.
std::expected<void, error::Error> append_to_app_update_archive(const system::SystemSettings& settings,
                                                               std::string_view bytes,
                                                               const StagingLimits& limits = {});

struct ExtractOptions {
  std::uint64_t max_unpacked_bytes = kDefaultMaxUnpackedBytes;
  // More entries than this fail the unpacking before anything is written.
  std::uint64_t max_entries = kDefaultMaxEntries;
  // The triple the package must name; empty: this build's.
  std::string_view triple;
  // Called after every change of the progress record with the record as it now is.
  std::function<void(const AppUpdateStatus&)> on_progress;
};

// Checks the package and unpacks it into "extracted". With `status` given, the messages
// and fractions of each step are added to it (and reported to on_progress):
//   no package:          "Error: update package not found", error ArchiveNotFound;
//   "Extracting update files..." 0.35; unreadable zip: ArchiveNotFound;
//   comment: InvalidSignature / InvalidArchitecture;
//   "Verified update contents..." 0.65; unpacking failed: InstallError; an unpacked
//   tree without the program file "app" (a regular file at its top), which the
//   installer could not install: MainBinaryReplacement;
//   "Extracted new resources...application will update on restart." 1.0.
// Only the first failure adds a message of its own; a failed unpacking leaves neither
// "extracted" nor the partial tree.
std::expected<void, update::AppUpdateError> extract_application_update(const system::SystemSettings& settings,
                                                                        AppUpdateStatus* status,
                                                                        const ExtractOptions& options = {});

}  // namespace common::fs::app
