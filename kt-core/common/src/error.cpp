#include "common/error.hpp"

#include <cstring>

namespace common::io {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Other: return "Other";
  }
  return "Other";
}

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "entity not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::NotADirectory: return "not a directory";
    case ErrorKind::IsADirectory: return "is a directory";
    case ErrorKind::DirectoryNotEmpty: return "directory not empty";
    case ErrorKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case ErrorKind::StorageFull: return "no storage space";
    case ErrorKind::ResourceBusy: return "resource busy";
    case ErrorKind::FileTooLarge: return "file too large";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::OutOfMemory: return "out of memory";
    case ErrorKind::Other: return "other error";
  }
  return "other error";
}

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINVAL: return ErrorKind::InvalidInput;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ENOSPC: return ErrorKind::StorageFull;
    case EBUSY: return ErrorKind::ResourceBusy;
    case EFBIG: return ErrorKind::FileTooLarge;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
  }
}

Error Error::os(int err) {
  Error e;
  e.kind_ = kind_of_errno(err);
  e.code_ = err;
  e.message_ = std::strerror(err);
  return e;
}

Error Error::from(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os(ec.value());
  return custom(ErrorKind::Other, ec.message());
}

Error Error::custom(ErrorKind kind, std::string message) {
  Error e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

std::string Error::to_string() const {
  if (code_ != 0) return message_ + " (os error " + std::to_string(code_) + ")";
  return message_;
}

std::string Error::debug() const {
  std::string out;
  if (code_ != 0) {
    out = "Os { code: " + std::to_string(code_) + ", kind: " + std::string(kind_name(kind_)) + ", message: ";
    kit::debug_string(out, message_);
  } else {
    out = "Custom { kind: " + std::string(kind_name(kind_)) + ", error: ";
    kit::debug_string(out, message_);
  }
  out += " }";
  return out;
}

}  // namespace common::io

namespace common::action::error {

std::string Error::to_string() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, kit::Case<"InvalidAction", std::string>>) {
          std::string out = "Invalid Action: ";
          kit::debug_string(out, c.value);
          return out;
        } else if constexpr (C::has_payload) {
          return std::string(kit::enum_name(c.value));
        } else {
          return std::string(C::name);
        }
      },
      as_variant());
}

}  // namespace common::action::error

namespace common::device::error {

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
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        using V = typename C::value_type;
        if constexpr (std::is_same_v<V, update::AppUpdateError>) {
          return std::string(kit::enum_name(c.value));
        } else if constexpr (std::is_same_v<V, CustomError>) {
          return "Error: " + c.value.message;
        } else if constexpr (std::is_same_v<V, RecipeError>) {
          return "Recipe Error: " + std::string(kit::enum_name(c.value.code)) + " - " + c.value.message;
        } else if constexpr (std::is_same_v<V, kt_protocol::postcard::Error>) {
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
