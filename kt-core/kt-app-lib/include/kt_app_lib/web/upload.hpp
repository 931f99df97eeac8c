// The chunked upload form (application updates and Python packages) and the progress
// reply to each chunk. The form is read from the parts the multipart reader parsed; its
// file bytes are kept in a Spool until the whole form has been read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/record.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/web/http.hpp"

namespace kt_app_lib::web::upload {

// The bytes one request may carry in its "file" parts together.
inline constexpr std::size_t kMaxChunkFileBytes = 8 * 1024 * 1024;

// One parsed part of a multipart form: its field name and its bytes.
struct FormPart {
  std::string name;
  std::string data;
};

// The file bytes of one chunk, kept in an unnamed temporary file (in the system's
// temporary folder) while the form is read: where they go depends on fields that may come
// after them, and a form refused part-way must change nothing. Never in memory whole;
// gone with the object whatever happens.
class Spool {
 public:
  // A new, empty spool; the I/O error when no temporary file can be made.
  static std::expected<Spool, error::Error> open();

  std::expected<void, error::Error> write(std::string_view bytes);
  // Hands the bytes written so far to `take` in order, a piece at a time; stops at the
  // first error, of either side.
  std::expected<void, error::Error> each(
      const std::function<std::expected<void, error::Error>(std::string_view)>& take);
  std::size_t size() const { return size_; }

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit Spool(std::FILE* file) : file_(file) {}
  std::unique_ptr<std::FILE, Close> file_;
  std::size_t size_ = 0;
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
  // The form of a request body, read as it comes through the multipart reader: the text
  // fields into the form, the bytes of the "file" parts into `file` (the form's `file`
  // stays empty). All parts of this form, file parts included, count against the
  // reader's memory limit together ("form memory limit exceeded"), as the chunk size the
  // browser uses is bound by it; the reader's own errors as FormData too.
  static std::expected<ApplicationUpdateUpload, error::Error> read(std::string_view content_type, BodyReader& body,
                                                                   Spool& file);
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
