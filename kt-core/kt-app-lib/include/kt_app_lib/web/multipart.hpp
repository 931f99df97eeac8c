// The multipart/form-data reader of the upload routes. It reads the request body as it
// arrives (web::BodyReader), part by part, through a window of kWindow bytes: a part's
// data is handed out in pieces, so a file part goes where it belongs without ever being
// held whole; a route that needs a part whole (a form field, a model file) reads it with
// read_all().
//
// Limits, each failing the form when crossed: kFormLimit bytes for the whole form,
// kMemoryLimit bytes for all parts without a file name together and every part's field
// name (what is held in memory), kFilePartLimit bytes for one part with a file name.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/serde.hpp"
#include "kt_app_lib/web/http.hpp"

namespace kt_app_lib::web::multipart {

inline constexpr std::size_t kFormLimit = 52'428'800;
inline constexpr std::size_t kMemoryLimit = 2'097'152;
inline constexpr std::size_t kFilePartLimit = 8'388'608;
// The reader's window on the body.
inline constexpr std::size_t kWindow = 64 * 1024;
// What a route holds in memory at most while it reads a form: the fields and the window,
// and also one file part when it reads one whole (read_all()).
inline constexpr std::size_t kFormHeld = kMemoryLimit + kWindow;
inline constexpr std::size_t kFormHeldWithFile = kFormHeld + kFilePartLimit;

// Why a form cannot be read; its text is the reply's.
struct MultipartError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const MultipartError&, const MultipartError&) = default;
};

// The head of one part; its data follows through Reader::read().
struct Part {
  std::string name;                     // the form field's name ("" when none)
  std::optional<std::string> filename;  // from Content-Disposition; filename* wins
  std::optional<std::string> content_type;
};

// A media type split into lower-case type and subtype, parameters dropped
// ("Text/Plain; charset=utf-8" gives {"text", "plain"}); none when it has no "/".
struct MediaType {
  std::string type;
  std::string subtype;
};
std::optional<MediaType> media_type(std::string_view content_type);

// A body already in memory, as a BodyReader (tests; forms built in the program).
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string_view text) : rest_(text) {}
  std::expected<std::size_t, std::string> read(std::span<char> out) override;

 private:
  std::string_view rest_;
};

class Reader {
 public:
  // A reader of `body` with the boundary of `content_type`; fails when that is not
  // multipart/form-data with a boundary. `body` must outlive the reader.
  static std::expected<Reader, MultipartError> open(std::string_view content_type, BodyReader& body);
  // The same over a body already in memory (viewed, not copied: it must outlive the reader).
  static std::expected<Reader, MultipartError> open(std::string_view content_type, std::string_view body);

  // The next part's head, passing over what is left of the current part's data; none
  // after the closing delimiter. A part that breaks off, headers that do not read, a
  // crossed limit or a body that fails end the form, and the reader stays failed.
  std::expected<std::optional<Part>, MultipartError> next();
  // The next piece of the current part's data, valid until the next call; empty at the
  // end of the part (and before the first part).
  std::expected<std::string_view, MultipartError> read();
  // What is left of the current part's data, whole (it is within the part's limit).
  std::expected<std::string, MultipartError> read_all();

 private:
  Reader(std::string boundary, BodyReader& body);
  // Reads more of the body into the window; false at the end of the body.
  std::expected<bool, MultipartError> fill();
  std::unexpected<MultipartError> broken(std::string text);

  std::unique_ptr<StringBody> owned_;  // the body in memory, when opened on one
  BodyReader* body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string window_;     // holds [begin_, end_) of the body not yet handed out
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool body_done_ = false;
  bool in_part_ = false;   // the current part's data is being read
  bool done_ = false;      // after the closing delimiter, or failed
  std::optional<MultipartError> failed_;
  std::size_t total_ = 0;  // of the body
  bool counted_ = false;   // the current part counts against the limits (not the preamble)
  std::size_t part_ = 0;   // of the current part's data
  bool part_is_file_ = false;
  std::size_t in_memory_ = 0;
};

}  // namespace kt_app_lib::web::multipart

template <>
struct kit::Codec<kt_app_lib::web::multipart::MultipartError> {
  static void debug(std::string& out, const kt_app_lib::web::multipart::MultipartError& e) {
    kit::debug_string(out, e.message);
  }
};
