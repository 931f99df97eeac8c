// Receiving an application update: the staging folder <root>/temp/.update, the package
// "build.zip" that the upload chunks are appended to, and its check and unpacking into
// "extracted", where the next start of the process installs it (common/fs/app.hpp).
//
// Unpacking is all or nothing: the package is unpacked into a sibling folder, which is
// renamed onto "extracted" only when every entry was written, so a tree under
// "extracted" is always a whole package. Entry names that are absolute or climb out
// with "..", symbolic links and special files fail the unpacking; recorded permission
// bits are kept without setuid, setgid and sticky bits and without write access for
// others; the unpacked total is capped.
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

// The progress texts of the check and unpacking.
inline constexpr std::string_view kMsgNotFound = "Error: update package not found";
inline constexpr std::string_view kMsgExtracting = "Extracting update files...";
inline constexpr std::string_view kMsgVerified = "Verified update contents...";
inline constexpr std::string_view kMsgExtracted = "Extracted new resources...application will update on restart.";

std::filesystem::path update_archive_path(const system::SystemSettings& settings);

// Removes the staging folder with all it holds and makes it again, empty (StdIo).
std::expected<void, error::Error> clear_and_create_upload_app_path(const system::SystemSettings& settings);

// Appends `bytes` to the package, creating it when missing (StdIo). The bytes are all
// written, or the call fails.
std::expected<void, error::Error> append_to_app_update_archive(const system::SystemSettings& settings,
                                                               std::string_view bytes);

struct ExtractOptions {
  std::uint64_t max_unpacked_bytes = kDefaultMaxUnpackedBytes;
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
//   "Verified update contents..." 0.65; unpacking failed: InstallError;
//   "Extracted new resources...application will update on restart." 1.0.
// Only the first failure adds a message of its own; a failed unpacking leaves neither
// "extracted" nor the partial tree.
std::expected<void, update::AppUpdateError> extract_application_update(const system::SystemSettings& settings,
                                                                        AppUpdateStatus* status,
                                                                        const ExtractOptions& options = {});

}  // namespace common::fs::app
