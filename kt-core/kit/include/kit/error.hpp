// The data error of the strict reader and the writers, with serde-style texts:
//   "missing field `k`", "duplicate field `k`", "invalid type: string \"x\", expected u32",
//   "invalid value: integer `300`, expected u8", "unknown variant `x`, expected one of `a`, `b`",
//   "invalid length 1, expected struct DeviceBase with 6 elements".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kit {

struct Error {
  std::string message;
  // Dotted path of the offending key ("servers.http.port"); empty at the top level.
  // Not part of `message`: JSON errors show only the message, TOML errors add the key.
  std::string path;
  // Where in JSON text a syntax error was found (lines from 1); 0 and 0 for an error
  // about data, as serde_json reports one from a value.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  // A syntax error: `message` is `what` followed by " at line L column C".
  static Error at(std::string_view what, std::uint32_t line, std::uint32_t column);
  // serde_json's debug form: Error("what", line: L, column: C).
  std::string debug() const;
  const std::string& to_string() const { return message; }
  // The message followed by " for key `path`" when a path is known.
  std::string with_path() const;
  friend bool operator==(const Error& a, const Error& b) { return a.message == b.message; }
};

}  // namespace kit
