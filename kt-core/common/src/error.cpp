/*
 * Builds I/O errors from errno values, standard error codes or plain text, and renders the error
 * types of several namespaces as text. For I/O errors, to_string gives the message for people and
 * debug a struct-like form with the kind. The top-level error looks at the case it holds and
 * mostly hands over to the text of the inner error, adding a prefix for some.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>

namespace common::io {

namespace {
// name is the identifier that debug prints; text is the phrase that kind_text returns.
struct KindInfo {
  std::string_view name;
  std::string_view text;  // Rust's Display of the kind
};
// In the order of ErrorKind.
constexpr KindInfo kKinds[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"InProgress", "in progress"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
};
// Adding a kind before Uncategorized without a row here stops the build. Two swapped rows would
// still pass, so the order has to be kept by hand.
static_assert(std::size(kKinds) == static_cast<std::size_t>(ErrorKind::Uncategorized) + 1);
}  // namespace

// The enum value is the index and is not range-checked, so kind must be a real enumerator.
std::string_view kind_name(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::string_view kind_text(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].text; }

// Several numbers share a kind: EACCES and EPERM both give PermissionDenied, ENOSYS and EOPNOTSUPP
// both give Unsupported. The number cannot be recovered from the kind, which is why os stores it
// as well.
ErrorKind kind_of_errno(int err) {
  switch (err) {
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EDEADLK: return ErrorKind::Deadlock;
    case EDQUOT: return ErrorKind::QuotaExceeded;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EFBIG: return ErrorKind::FileTooLarge;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case EINTR: return ErrorKind::Interrupted;
    case EINVAL: return ErrorKind::InvalidInput;
    case EISDIR: return ErrorKind::IsADirectory;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case ENOENT: return ErrorKind::NotFound;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ENOSPC: return ErrorKind::StorageFull;
    case ENOSYS: return ErrorKind::Unsupported;
    case EMLINK: return ErrorKind::TooManyLinks;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return ErrorKind::NotSeekable;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EXDEV: return ErrorKind::CrossesDevices;
    case EINPROGRESS: return ErrorKind::InProgress;
    case EOPNOTSUPP: return ErrorKind::Unsupported;  // also ENOTSUP on Linux
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    // Two case labels of equal value do not compile, so this pair is compared with an if instead.
    default:
      // EAGAIN and EWOULDBLOCK may or may not be one number.
      if (err == EAGAIN || err == EWOULDBLOCK) return ErrorKind::WouldBlock;
      return ErrorKind::Uncategorized;
  }
}

// A nonzero code_ is what marks an error as coming from the system; to_string and debug both test
// it.
Error Error::os(int err) {
  Error e;
  e.kind_ = kind_of_errno(err);
  e.code_ = err;
  // Copied into the string at once, because a later strerror call may overwrite the buffer it
  // returns.
  e.message_ = std::strerror(err);
  return e;
}

Error Error::from(const std::error_code& ec) {
  // On POSIX systems both categories carry errno values, so the number can be classified by os. In
  // other categories a number has its own meaning, so only the message is kept and the kind is
  // Other.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os(ec.value());
  return custom(ErrorKind::Other, ec.message());
}

// Sets neither code_ nor simple_, so the message prints without an "os error" suffix.
Error Error::custom(ErrorKind kind, std::string message) {
  Error e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

// The flag affects only debug, which then prints "Error { ... message:" in place of "Custom { ...
// error:". The to_string text is the same for both.
Error Error::simple(ErrorKind kind, std::string_view message) {
  Error e = custom(kind, std::string(message));
  e.simple_ = true;
  return e;
}

std::string Error::to_string() const {
  // On Linux os(2) gives "No such file or directory (os error 2)".
  if (code_ != 0) return message_ + " (os error " + std::to_string(code_) + ")";
  return message_;
}

std::string Error::debug() const {
  std::string out;
  // The code is tested before the flag, so a system error takes the Os form in any case. For os(2)
  // on Linux the text begins "Os { code: 2, kind: NotFound".
  if (code_ != 0) {
    out = "Os { code: " + std::to_string(code_) + ", kind: " + std::string(kind_name(kind_)) + ", message: ";
    kit::debug_string(out, message_);
  } else if (simple_) {
    out = "Error { kind: " + std::string(kind_name(kind_)) + ", message: ";
    kit::debug_string(out, message_);
  } else {
    out = "Custom { kind: " + std::string(kind_name(kind_)) + ", error: ";
    kit::debug_string(out, message_);
  }
  // Closes the brace that each of the three branches opened.
  out += " }";
  return out;
}

}  // namespace common::io

namespace common::action::error {

std::string Error::to_string() const {
  // The branches are chosen at compile time for each case type, so c.value is compiled only where
  // a payload exists.
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        // Has to come before the has_payload test: this payload is a string, and the next branch
        // treats a payload as an enum.
        if constexpr (std::is_same_v<C, kit::Case<"InvalidAction", std::string>>) {
          std::string out = "Invalid Action: ";
          kit::debug_string(out, c.value);
          return out;
        } else if constexpr (C::has_payload) {
          return std::string(kit::enum_name(c.value));
        } else {
          // A case without a payload is printed as its own name.
          return std::string(C::name);
        }
      },
      as_variant());
}

}  // namespace common::action::error

namespace common::device::error {

// Tests the cases one after another, and the last return serves whatever is left. A new case would
// print that text too until it gets a line of its own.
std::string Error::to_string() const {
  if (auto c = get_if<kit::Case<"InvalidIndex", std::size_t>>()) return "Invalid Index: " + std::to_string(c->value);
  if (is<kit::Case<"AdditionError">>()) return "Addition Error";
  if (is<kit::Case<"InvalidType">>()) return "Invalid Type";
  if (is<kit::Case<"InvalidConfig">>()) return "Invalid Config";
  return "Invalid Virtual Device Id";
}

}  // namespace common::device::error

namespace common::error {

std::string Error::to_string() const {
  // Cases are told apart mainly by payload type, so two cases with the same type share a branch.
  // Types with special wording come first; the last branch needs a to_string member, so a new
  // payload type without one fails to compile until it has its own branch.
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        using V = typename C::value_type;
        if constexpr (std::is_same_v<V, update::AppUpdateError>) {
          return std::string(kit::enum_name(c.value));
        } else if constexpr (std::is_same_v<V, CustomError>) {
          return "Error: " + c.value.message;
        } else if constexpr (std::is_same_v<V, RecipeError>) {
          // Joins the name of the code and the message with " - ", after the prefix.
          return "Recipe Error: " + std::string(kit::enum_name(c.value.code)) + " - " + c.value.message;
        } else if constexpr (std::is_same_v<V, kt_protocol::postcard::Error>) {
          // Uses a free function, since the last branch would look for a member.
          return std::string(kt_protocol::postcard::to_string(c.value));
        } else if constexpr (C::name == "Protocol" || C::name == "ProtocolDevice") {
          return std::string(C::name);  // no detail
        } else if constexpr (std::is_same_v<V, kit::Error>) {
          return c.value.message;
        } else {
          return c.value.to_string();
        }
      },
      as_variant());
}

}  // namespace common::error
