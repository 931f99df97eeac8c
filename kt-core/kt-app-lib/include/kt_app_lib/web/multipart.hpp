// The multipart/form-data reader of the upload routes. It reads the request body that
// the server has already taken in under the route's body limit, part by part, without
// copying part data: each part's data is a view into the body.
//
// Limits, each failing the form when crossed: kFormLimit bytes for the whole form,
// kMemoryLimit bytes for all parts without a file name together (the fields held in
// memory), kFilePartLimit bytes for one part with a file name.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/serde.hpp"

namespace kt_app_lib::web::multipart {

inline constexpr std::size_t kFormLimit = 52'428'800;
inline constexpr std::size_t kMemoryLimit = 2'097'152;
inline constexpr std::size_t kFilePartLimit = 8'388'608;

// Why a form cannot be read; its text is the reply's.
struct MultipartError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const MultipartError&, const MultipartError&) = default;
};

struct Part {
  std::string name;                     // the form field's name ("" when none)
  std::optional<std::string> filename;  // from Content-Disposition; filename* wins
  std::optional<std::string> content_type;
  std::string_view data;                // a view into the body
};

// A media type split into lower-case type and subtype, parameters dropped
// ("Text/Plain; charset=utf-8" gives {"text", "plain"}); none when it has no "/".
struct MediaType {
  std::string type;
  std::string subtype;
};
std::optional<MediaType> media_type(std::string_view content_type);

class Reader {
 public:
  // A reader of `body` with the boundary of `content_type`; fails when that is not
  // multipart/form-data with a boundary, or the body is over kFormLimit.
  static std::expected<Reader, MultipartError> open(std::string_view content_type, std::string_view body);

  // The next part; none after the closing delimiter. A part that breaks off, headers
  // that do not read, or a crossed limit fail, and the reader stays failed.
  std::expected<std::optional<Part>, MultipartError> next();

 private:
  Reader(std::string boundary, std::string_view body) : delimiter_("\r\n--" + std::move(boundary)), rest_(body) {}
  std::string delimiter_;  // CRLF "--" boundary
  std::string_view rest_;
  bool started_ = false;
  bool done_ = false;
  std::size_t in_memory_ = 0;
};

}  // namespace kt_app_lib::web::multipart

template <>
struct kit::Codec<kt_app_lib::web::multipart::MultipartError> {
  static void debug(std::string& out, const kt_app_lib::web::multipart::MultipartError& e) {
    kit::debug_string(out, e.message);
  }
};
