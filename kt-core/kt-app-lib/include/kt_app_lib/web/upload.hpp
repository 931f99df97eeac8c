// The chunked upload form (application updates and Python packages) and the progress
// reply to each chunk. The form is read from the parts the multipart reader parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/record.hpp"
#include "kt_app_lib/error.hpp"

namespace kt_app_lib::web::upload {

// The bytes one request may carry in its "file" parts together.
inline constexpr std::size_t kMaxChunkFileBytes = 8 * 1024 * 1024;

// One parsed part of a multipart form: its field name and its bytes.
struct FormPart {
  std::string name;
  std::string data;
};

// "file": zero or more parts, in order; the text fields are required (the first value
// of a repeated one counts) and the numbers must be whole signed 64-bit integers.
// Fields of other names are ignored.
struct ApplicationUpdateUpload {
  std::vector<std::string> file;
  std::string file_name;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t size = 0;
  std::int64_t chunk = 0;
  std::int64_t chunks = 0;
  std::int64_t chunk_size = 0;

  // FormData errors: "missing field `chunk`", "invalid integer in field `size`",
  // "field `file` is larger than 8388608 bytes".
  static std::expected<ApplicationUpdateUpload, error::Error> from_parts(std::span<const FormPart> parts);
  // The form of a request body, through the multipart reader. Every part of this form
  // is held in memory, file parts included, so all of them together count against the
  // reader's memory limit ("form memory limit exceeded"); the reader's own errors as
  // FormData too.
  static std::expected<ApplicationUpdateUpload, error::Error> read(std::string_view content_type,
                                                                   std::string_view body);
  bool is_first() const { return chunk == 1; }
  bool is_last() const { return chunk == chunks; }
};

// {"chunk", "chunks", "file_size", "pct_done"}: pct_done is chunk / chunks in 32-bit
// floats, null when that is not a number (no chunks).
struct UploadProgress {
  std::int64_t chunk = 0;
  std::int64_t chunks = 0;
  std::int64_t file_size = 0;
  float pct_done = 0;

  static UploadProgress of(const ApplicationUpdateUpload& form);
  static constexpr auto kit_record() {
    return kit::record("UploadProgress", kit::field("chunk", &UploadProgress::chunk),
                       kit::field("chunks", &UploadProgress::chunks),
                       kit::field("file_size", &UploadProgress::file_size),
                       kit::field("pct_done", &UploadProgress::pct_done));
  }
};

}  // namespace kt_app_lib::web::upload
