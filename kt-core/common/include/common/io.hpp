// Operating-system input/output errors as the rest of the system shows them: a kind
// (not-found, permission-denied, ...), and either an OS error code or a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "kit/serde.hpp"

namespace common::io {

// The kinds of Rust's std::io::ErrorKind that an error number or this program's own
// errors give (names as Rust's debug text prints them).
enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

std::string_view kind_name(ErrorKind kind);      // "NotFound"
std::string_view kind_text(ErrorKind kind);      // "entity not found"
// The kind Rust's standard library (1.95, on Linux) gives an error number; one it
// does not name is Uncategorized.
ErrorKind kind_of_errno(int err);

class Error {
 public:
  // An error the OS reported (errno); its text is the OS's text.
  static Error os(int err);
  static Error from(const std::error_code& ec);
  // An error of our own with a kind and a text ("path not found").
  static Error custom(ErrorKind kind, std::string message);
  // An error with a kind and a fixed text, as the standard library raises one ("stream
  // did not contain valid UTF-8"); only its debug text differs from custom()'s.
  static Error simple(ErrorKind kind, std::string_view message);
  // What reading a file as text fails with when it is not UTF-8.
  static Error invalid_utf8() { return simple(ErrorKind::InvalidData, "stream did not contain valid UTF-8"); }

  ErrorKind kind() const { return kind_; }
  int os_code() const { return code_; }  // 0 for a custom error

  // "No such file or directory (os error 2)" or the custom text.
  std::string to_string() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" },
  // Custom { kind: NotFound, error: "path not found" } or
  // Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool simple_ = false;
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::string message_;
};

}  // namespace common::io

template <>
struct kit::Codec<common::io::Error> {
  static void debug(std::string& out, const common::io::Error& e) { out += e.debug(); }
};
