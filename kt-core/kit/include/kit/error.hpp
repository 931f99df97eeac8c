// The data error of the strict reader and the writers, with serde-style texts:
//   "missing field `k`", "duplicate field `k`", "invalid type: string \"x\", expected u32",
//   "invalid value: integer `300`, expected u8", "unknown variant `x`, expected one of `a`, `b`",
//   "invalid length 1, expected struct DeviceBase with 6 elements".
#pragma once

#include <string>
#include <utility>

namespace kit {

struct Error {
  std::string message;
  // Dotted path of the offending key ("servers.http.port"); empty at the top level.
  // Not part of `message`: JSON errors show only the message, TOML errors add the key.
  std::string path;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& to_string() const { return message; }
  // The message followed by " for key `path`" when a path is known.
  std::string with_path() const;
  friend bool operator==(const Error& a, const Error& b) { return a.message == b.message; }
};

}  // namespace kit
