// The static files of the single-page front end, served at the root of the URL space.
//
// A path naming a file under the root answers it (content type from its extension,
// ETag and Last-Modified, conditional GET, one byte range); a directory answers its
// "index.html"; GET and HEAD only (another method on a file: 405 with a text). Refused
// as if absent: any segment that starts with "." (hidden files, "." and ".."), escapes
// that do not decode or decode to "/" or NUL, and anything whose real path (symbolic
// links followed) lies outside the root. No directory listings, no redirects.
//
// Synchronous file-system calls (stat, realpath); the server calls it on its I/O threads
// because each is one short system call on a local disk. The body itself is streamed
// by the server from the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/web/http.hpp"

namespace kt_app_lib::server::static_files {

inline constexpr std::string_view kIndexFile = "index.html";
inline constexpr std::string_view kMethodRefused = "Request did not meet this resource's requirements.";

// The part of a file the reply carries.
struct FileSpan {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The reply head (status, type, headers; a body only for 405/416) and, for 200 and
// 206 to a GET, the file span to send; HEAD gets the head with the span's length.
struct StaticReply {
  web::HttpResponse head;
  std::optional<FileSpan> file;
};

std::string_view content_type(std::string_view extension);

class StaticFiles {
 public:
  // The root resolved to its canonical absolute path; the error when it cannot be.
  static std::expected<StaticFiles, std::error_code> open(const std::filesystem::path& root);

  // None when the request names nothing here: the server's default 404 follows.
  std::optional<StaticReply> serve(const http::Request& request) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  explicit StaticFiles(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace kt_app_lib::server::static_files
