// Whether a JSON text, given in pieces, is already in the form the writers give of the
// value that parse_json() and normalize() read from it, by dump() and by dump_ordered()
// alike: compact, object keys in byte order and each once (the form dump() stores),
// strings escaped as append_json_string() escapes them, numbers as the writer prints
// them. Such a text can be sent as it is stored, piece by piece, where a reply would
// otherwise read it into a value and write it again.
//
// The check is strict, not complete: a text it refuses may still be in that form (a key
// over kLongestKey bytes, nesting deeper than kDeepest, a number over kLongestNumber
// characters); a text it accepts always is. It holds the current key and the last key of
// each open object, never the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

class CompactJsonCheck {
 public:
  static constexpr std::size_t kLongestKey = 1024;
  static constexpr std::size_t kDeepest = 100;
  static constexpr std::size_t kLongestNumber = 40;

  // The text's next bytes; false once the text can no longer be in that form (it stays so).
  bool feed(std::string_view bytes);
  // At the end of the text: whether all of it was one value in that form.
  bool finish();

 private:
  enum class State : std::uint8_t {
    Value,         // a value must come
    ValueOrClose,  // after '['
    KeyOrClose,    // after '{'
    Key,           // after ',' in an object
    Colon,         // after a key
    After,         // after a value
    InString,
    InNumber,
    InLiteral,
    Done,
    Failed,
  };
  struct Open {
    bool object = false;
    std::string last_key;  // the object's key before the current one
    bool has_key = false;
  };

  bool step(unsigned char c);
  bool string_byte(unsigned char c);
  bool end_number();
  bool end_value();
  bool fail() {
    state_ = State::Failed;
    return false;
  }

  State state_ = State::Value;
  std::vector<Open> open_;
  // Within a string: a key's (decoded) bytes; an escape under way; UTF-8 continuation.
  bool in_key_ = false;
  std::string key_;
  std::uint8_t escape_ = 0;  // 0 none, 1 after '\\', 2..5 hex digits of \u00XX read so far + 2
  unsigned escaped_ = 0;
  std::uint8_t continuation_ = 0;  // bytes still to come of a UTF-8 sequence
  unsigned char low_ = 0x80, high_ = 0xBF;  // the range of the next continuation byte
  std::string number_;
  std::string_view literal_;  // what is left of "null", "true" or "false"
};

}  // namespace kit
