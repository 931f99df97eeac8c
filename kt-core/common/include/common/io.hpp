// Operating-system input/output errors as the rest of the system shows them: a kind
// (not-found, permission-denied, ...), and either an OS error code or a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "kit/serde.hpp"

namespace common::io {

enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  ResourceBusy,
  FileTooLarge,
  TimedOut,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
};

std::string_view kind_name(ErrorKind kind);      // "NotFound"
std::string_view kind_text(ErrorKind kind);      // "entity not found"
ErrorKind kind_of_errno(int err);

class Error {
 public:
  // An error the OS reported (errno); its text is the OS's text.
  static Error os(int err);
  static Error from(const std::error_code& ec);
  // An error of our own with a kind and a text ("path not found").
  static Error custom(ErrorKind kind, std::string message);

  ErrorKind kind() const { return kind_; }
  int os_code() const { return code_; }  // 0 for a custom error

  // "No such file or directory (os error 2)" or the custom text.
  std::string to_string() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" } or
  // Custom { kind: NotFound, error: "path not found" }.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::string message_;
};

}  // namespace common::io

template <>
struct kit::Codec<common::io::Error> {
  static void debug(std::string& out, const common::io::Error& e) { out += e.debug(); }
};
