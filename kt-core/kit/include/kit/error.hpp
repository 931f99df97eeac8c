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

class Value;

struct Error {
  std::string message;
  // Dotted path of the offending key ("servers.http.port"); empty at the top level.
  // Not part of `message`: JSON errors show only the message, TOML errors add the key.
  std::string path;
  // Where in JSON text a syntax error was found (lines from 1); 0 and 0 for an error
  // about data, as serde_json reports one from a value.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // Where in the value being read a data error arose, so that the reader of JSON text
  // can name its line and column as serde_json's reader would have found it there.
  // `node` is only compared with the values of the tree that was read, never followed.
  struct Place {
    enum class Edge : std::uint8_t {
      After,      // just after the value (a scalar read, an object or array closed)
      Before,     // at its first byte (an array or object where a scalar was wanted)
      FirstByte,  // the first byte looked at and reported, not taken
      AfterKey,   // just after the key of member `member` of the object
      InKey,      // `offset` bytes into that key, the closing quote counted as its last
    };
    // What the reader of the container takes after that before it reports: the white
    // space, then a closing bracket, or in an array a comma and the white space after it.
    enum class Then : std::uint8_t { Stay, LeaveObject, LeaveArray };
    const Value* node = nullptr;
    std::uint32_t member = 0;
    std::uint32_t offset = 0;
    Edge edge = Edge::After;
    Then then = Then::Stay;
    // Raised by a check on a value already read (serde_repr's, for one): placed by the
    // container around it, or nowhere for the document itself.
    bool by_container = false;
    // serde_json's own text for this error when it reads text ("trailing characters"
    // for an element too many), where its reader of text and its reader of values
    // differ; empty where they agree.
    std::string text_message;
  };
  Place place;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  // A syntax error: `message` is `what` followed by " at line L column C".
  static Error at(std::string_view what, std::uint32_t line, std::uint32_t column);
  // serde_json's debug form: Error("what", line: L, column: C).
  std::string debug() const;
  // The message without the " at line L column C" of a position.
  std::string_view text() const;
  const std::string& to_string() const { return message; }
  // The message followed by " for key `path`" when a path is known.
  std::string with_path() const;
  friend bool operator==(const Error& a, const Error& b) { return a.message == b.message; }
};

}  // namespace kit
