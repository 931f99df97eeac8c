// JSON text to kit::Value, read the way serde_json reads it: the same grammar, the same
// error texts and the same " at line L column C" positions, so that a message a user
// sees names the spot serde_json would name. Objects keep repeated keys (the record
// reader refuses them); numbers keep their kind (non-negative integer, negative
// integer, float; "-0" is the float -0.0); floats are correctly rounded.
//
// Positions: lines count from 1 and only '\n' starts one; a column counts the bytes of
// its line up to and including the byte where the error was found, or up to the last
// byte at the end of the text. No error text copies any of the input.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "kit/serde.hpp"

namespace kit {
namespace {

enum class Code : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  ExpectedNumericKey,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
  TooManyValues,
};

const char* text_of(Code code) {
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::ExpectedDoubleQuote: return "expected `\"`";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::ExpectedNumericKey: return "invalid value: expected key to be a number in quotes";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
    case Code::TooManyValues: return "too many values";
  }
  return "invalid JSON";
}

// Deeper documents are refused before they can exhaust the stack of the recursive
// reader and of Value's destructor: the 128th nested array or object fails.
constexpr int kMaxDepth = 128;

constexpr bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
constexpr bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Bytes that end the plain run of a string: the quote, the backslash and the control
// characters.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](std::size_t k) { return (s[i + k] & 0xC0) == 0x80; };
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (i + 2 > n || !cont(1)) return false;
      i += 2;
    } else if (c < 0xF0) {
      if (i + 3 > n || !cont(1) || !cont(2)) return false;
      if ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] > 0x9F)) return false;
      i += 3;
    } else if (c < 0xF5) {
      if (i + 4 > n || !cont(1) || !cont(2) || !cont(3)) return false;
      if ((c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// An error inside a map key that stands for a number, `offset` bytes after its opening
// quote.
Error key_error(Code code, std::size_t offset) {
  Error e(text_of(code));
  detail::place_in_key(e, offset);
  return e;
}

// The line and column serde_json gives the byte at `index` of `text` (see above).
std::pair<std::uint32_t, std::uint32_t> position_of(const unsigned char* text, std::size_t index) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(index - line_start)};
}

// Where one value of a document lies: found by its place in document order (the
// document itself is 0, then each value as its first byte comes), the way a data
// error's value is found again in the text it was read from.
struct Probe {
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
  std::size_t ordinal = 0;
  std::size_t member = 0;  // whose key's end to note when the value is an object
  std::size_t begin = npos;
  std::size_t end = npos;
  std::size_t key_begin = npos;  // its opening quote
  std::size_t key_end = npos;
};

class Parser {
 public:
  explicit Parser(std::string_view text, std::size_t max_values = std::numeric_limits<std::size_t>::max())
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        max_values_(max_values) {}

  // Reads the document to fill `probe`, keeping none of its values.
  void find(Probe& probe) {
    probe_ = &probe;
    Value root;
    (void)value(root);
  }

  std::expected<Value, Error> document() {
    Value root;
    if (!value(root)) return std::unexpected(error_);
    skip_whitespace();
    if (p_ != end_) {
      peek_error(Code::TrailingCharacters);
      return std::unexpected(error_);
    }
    return root;
  }

  // The number at the start of a map key. serde_json reads it inside the quotes, so
  // where this text ends its reader meets the closing quote, one byte further.
  std::expected<detail::NumberKey, Error> number_key() {
    if (p_ == end_ || !(is_digit(*p_) || *p_ == '-')) return std::unexpected(key_error(Code::ExpectedNumericKey, 0));
    detail::NumberKey key;
    bool ok = true;
    if (*p_ == '-') {
      ++p_;
      ok = number(false, key.number);
    } else {
      ok = number(true, key.number);
    }
    if (!ok) {
      if (code_ == Code::EofWhileParsingValue) return std::unexpected(key_error(Code::InvalidNumber, offset() + 1));
      return std::unexpected(key_error(code_, fail_index_));
    }
    key.length = offset();
    return key;
  }

 private:
  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  int remaining_depth_ = kMaxDepth;
  const std::size_t max_values_;
  std::size_t values_ = 0;
  Code code_{};
  std::size_t fail_index_ = 0;
  Error error_;
  Probe* probe_ = nullptr;       // set: the values are dropped as they are read
  bool probing_object_ = false;  // the object being opened is the probe's

  // The error at the byte last consumed.
  bool error(Code code) { return fail(code, static_cast<std::size_t>(p_ - begin_)); }
  // The error at the byte looked at but not consumed (the last byte at the end).
  bool peek_error(Code code) {
    const auto at = static_cast<std::size_t>(p_ - begin_);
    return fail(code, std::min(static_cast<std::size_t>(end_ - begin_), at + 1));
  }
  bool fail(Code code, std::size_t index) {
    code_ = code;
    fail_index_ = index;
    const auto [line, column] = position_of(begin_, index);
    const std::string what = code == Code::TooManyValues ? "more than " + std::to_string(max_values_) + " values"
                                                         : std::string(text_of(code));
    error_ = Error::at(what, line, column);
    return false;
  }

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  void skip_whitespace() {
    while (p_ != end_ && is_whitespace(*p_)) ++p_;
  }

  bool value(Value& out) {
    skip_whitespace();
    if (p_ == end_) return peek_error(Code::EofWhileParsingValue);
    const std::size_t ordinal = values_;
    // A byte that starts no value is that error, whatever the count.
    if (values_++ == max_values_ && std::strchr("ntf-0123456789\"[{", *p_) != nullptr && *p_ != '\0')
      return peek_error(Code::TooManyValues);
    if (probe_ == nullptr || probe_->ordinal != ordinal) return value_at(out);
    probe_->begin = offset();
    probing_object_ = *p_ == '{';
    const bool ok = value_at(out);
    probe_->end = offset();
    return ok;
  }

  // The value whose first byte is at p_.
  bool value_at(Value& out) {
    switch (*p_) {
      case 'n':
        ++p_;
        out = Value();
        return ident("ull");
      case 't':
        ++p_;
        out = Value(true);
        return ident("rue");
      case 'f':
        ++p_;
        out = Value(false);
        return ident("alse");
      case '-':
        ++p_;
        return number(false, out);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number(true, out);
      case '"': {
        ++p_;
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[': {
        if (--remaining_depth_ == 0) return peek_error(Code::RecursionLimitExceeded);
        ++p_;
        out = Value(Array{});
        if (!array(out.as_array())) return false;
        ++remaining_depth_;
        return true;
      }
      case '{': {
        if (--remaining_depth_ == 0) return peek_error(Code::RecursionLimitExceeded);
        ++p_;
        out = Value(Object{});
        if (!object(out.as_object())) return false;
        ++remaining_depth_;
        return true;
      }
      default:
        return peek_error(Code::ExpectedSomeValue);
    }
  }

  bool ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (p_ == end_) return error(Code::EofWhileParsingValue);
      if (*p_++ != static_cast<unsigned char>(*rest)) return error(Code::ExpectedSomeIdent);
    }
    return true;
  }

  // After '['.
  bool array(Array& items) {
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (p_ == end_) return peek_error(Code::EofWhileParsingList);
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (!first) {
        if (*p_ != ',') return peek_error(Code::ExpectedListCommaOrEnd);
        ++p_;
        skip_whitespace();
        if (p_ == end_) return peek_error(Code::EofWhileParsingValue);
        if (*p_ == ']') return peek_error(Code::TrailingComma);
      }
      if (probe_ != nullptr) {
        Value dropped;
        if (!value(dropped)) return false;
      } else if (!value(items.emplace_back())) {
        return false;
      }
    }
  }

  // After '{'.
  bool object(Object& members) {
    const bool probed = std::exchange(probing_object_, false);
    std::pair<std::string, Value> dropped;
    std::size_t index = 0;
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (p_ == end_) return peek_error(Code::EofWhileParsingObject);
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (!first) {
        if (*p_ != ',') return peek_error(Code::ExpectedObjectCommaOrEnd);
        ++p_;
        skip_whitespace();
        if (p_ == end_) return peek_error(Code::EofWhileParsingValue);
      }
      if (*p_ == '}') return peek_error(Code::TrailingComma);
      if (*p_ != '"') return peek_error(Code::KeyMustBeAString);
      if (probed && index == probe_->member) probe_->key_begin = offset();
      ++p_;
      auto& member = probe_ != nullptr ? dropped : members.emplace_back();
      member.first.clear();
      if (!string(member.first)) return false;
      if (probed && index == probe_->member) probe_->key_end = offset();
      ++index;
      skip_whitespace();
      if (p_ == end_) return peek_error(Code::EofWhileParsingObject);
      if (*p_ != ':') return peek_error(Code::ExpectedColon);
      ++p_;
      if (!value(member.second)) return false;
    }
  }

  // After the opening quote. The text is checked as UTF-8 once it is complete, so a
  // control character or a bad escape later in the string is reported first.
  bool string(std::string& out) {
    const unsigned char* run = p_;
    for (;;) {
      while (p_ != end_ && !kStringStop[*p_]) ++p_;
      if (p_ == end_) return error(Code::EofWhileParsingString);
      const unsigned char c = *p_;
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        if (!valid_utf8(reinterpret_cast<const unsigned char*>(out.data()), out.size()))
          return error(Code::InvalidUnicodeCodePoint);
        return true;
      }
      if (c != '\\') {
        ++p_;
        return error(Code::ControlCharacterWhileParsingString);
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      ++p_;
      if (!escape(out)) return false;
      run = p_;
    }
  }

  // After a backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return error(Code::EofWhileParsingString);
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return unicode_escape(out);
      default: return error(Code::InvalidEscape);
    }
  }

  // Four hex digits; they are consumed before they are checked.
  bool hex4(std::uint32_t& n) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return error(Code::EofWhileParsingString);
    }
    n = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(*p_++);
      ok = ok && h >= 0;
      n = (n << 4) | static_cast<std::uint32_t>(h & 0xF);
    }
    return ok || error(Code::InvalidEscape);
  }

  // After "\u": a code point, or a surrogate pair written as two escapes.
  bool unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    for (const unsigned char expected : {'\\', 'u'}) {
      if (p_ == end_) return error(Code::EofWhileParsingString);
      if (*p_++ != expected) return error(Code::UnexpectedEndOfHexEscape);
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
    append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00));
    return true;
  }

  // At the first digit; '-' already consumed when !positive. Integers that fit stay
  // integers; everything else (fraction, exponent, more digits than 64 bits hold) is
  // read as a correctly rounded double.
  bool number(bool positive, Value& out) {
    const unsigned char* start = positive ? p_ : p_ - 1;
    if (p_ == end_) return error(Code::EofWhileParsingValue);
    const unsigned char first = *p_++;
    std::uint64_t significand = 0;
    bool wide = false;            // more digits than a u64 holds
    bool nonzero = first != '0';  // some digit of the significand is not zero
    int magnitude = 0;            // decimal order of the significand (for range errors)
    if (first == '0') {
      if (p_ != end_ && is_digit(*p_)) return peek_error(Code::InvalidNumber);
    } else if (is_digit(first)) {
      significand = first - '0';
      magnitude = 1;
      while (p_ != end_ && is_digit(*p_)) {
        const unsigned digit = *p_ - '0';
        if (!wide && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) wide = true;
        if (!wide) significand = significand * 10 + digit;
        if (magnitude < std::numeric_limits<int>::max()) ++magnitude;
        ++p_;
      }
    } else {
      return error(Code::InvalidNumber);
    }
    bool is_float = wide;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const unsigned char* fraction = p_;
      while (p_ != end_ && is_digit(*p_)) {
        if (*p_ != '0') {
          nonzero = true;
        } else if (!nonzero && magnitude > std::numeric_limits<int>::min()) {
          --magnitude;  // a leading zero of the fraction
        }
        ++p_;
      }
      if (p_ == fraction) return peek_error(p_ == end_ ? Code::EofWhileParsingValue : Code::InvalidNumber);
      is_float = true;
    }
    std::int64_t exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative_exponent = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
      if (p_ == end_) return error(Code::EofWhileParsingValue);
      if (!is_digit(*p_++)) return error(Code::InvalidNumber);
      std::int32_t e = p_[-1] - '0';
      while (p_ != end_ && is_digit(*p_)) {
        const std::int32_t digit = *p_++ - '0';
        if (e > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
          // An exponent beyond 32 bits: infinity is an error, anything else is zero.
          if (nonzero && !negative_exponent) return error(Code::NumberOutOfRange);
          while (p_ != end_ && is_digit(*p_)) ++p_;
          out = Value(positive ? 0.0 : -0.0);
          return true;
        }
        e = e * 10 + digit;
      }
      exponent = negative_exponent ? -std::int64_t{e} : std::int64_t{e};
      is_float = true;
    }
    if (!is_float) {
      if (positive) out = Value(significand);
      else if (significand == 0) out = Value(-0.0);
      else if (significand <= std::uint64_t{1} << 63) out = Value(static_cast<std::int64_t>(0 - significand));
      else out = Value(-static_cast<double>(significand));
      return true;
    }
    double d = 0;
    const auto r = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large is an error; too small to tell from zero reads as zero.
      if (magnitude + exponent > 0) return error(Code::NumberOutOfRange);
      d = positive ? 0.0 : -0.0;
    }
    out = Value(d);
    return true;
  }
};

}  // namespace

std::expected<Value, Error> parse_json(std::string_view text) { return Parser(text).document(); }

std::expected<Value, Error> parse_json(std::string_view text, std::size_t max_values) {
  return Parser(text, max_values).document();
}

namespace detail {
std::expected<NumberKey, Error> read_number_key(std::string_view key) { return Parser(key).number_key(); }

Error unclosed_number_key(std::size_t length) {
  return key_error(Code::ExpectedDoubleQuote, length + 1);  // the byte looked at
}

namespace {
// The place of `node` in the document order of `v`'s values, counting from `next`.
bool ordinal_of(const Value& v, const Value* node, std::size_t& next) {
  if (&v == node) return true;
  ++next;
  if (v.is_array()) {
    for (const auto& item : v.as_array())
      if (ordinal_of(item, node, next)) return true;
  } else if (v.is_object()) {
    for (const auto& member : v.as_object())
      if (ordinal_of(member.second, node, next)) return true;
  }
  return false;
}
}  // namespace

Error place_in_text(Error e, const Value& root, std::string_view text) {
  using Edge = Error::Place::Edge;
  using Then = Error::Place::Then;
  const Error::Place place = std::exchange(e.place, {});
  if (e.line != 0) return e;
  if (place.node == nullptr && place.by_container) return e;  // nothing around the document
  const Value* node = place.node != nullptr ? place.node : &root;
  std::size_t ordinal = 0;
  if (!ordinal_of(root, node, ordinal)) return e;
  Probe probe;
  probe.ordinal = ordinal;
  probe.member = place.member;
  Parser(text).find(probe);
  std::size_t index = Probe::npos;
  switch (place.edge) {
    case Edge::After: index = probe.end; break;
    case Edge::Before: index = probe.begin; break;
    case Edge::FirstByte: index = probe.begin == Probe::npos ? Probe::npos : std::min(probe.begin + 1, text.size()); break;
    case Edge::AfterKey: index = probe.key_end; break;
    case Edge::InKey: index = probe.key_begin == Probe::npos ? Probe::npos : probe.key_begin + 1 + place.offset; break;
  }
  if (index == Probe::npos) return e;
  if (place.then != Then::Stay) {
    const auto skip_whitespace = [&] {
      while (index < text.size() && is_whitespace(static_cast<unsigned char>(text[index]))) ++index;
    };
    skip_whitespace();
    if (index < text.size() && (text[index] == '}' || text[index] == ']')) {
      ++index;
    } else if (index < text.size() && text[index] == ',' && place.then == Then::LeaveArray) {
      ++index;
      skip_whitespace();
    }
  }
  if (!place.text_message.empty()) e.message = place.text_message;
  const auto [line, column] = position_of(reinterpret_cast<const unsigned char*>(text.data()), index);
  Error placed = Error::at(e.message, line, column);
  placed.path = std::move(e.path);
  return placed;
}
}  // namespace detail

}  // namespace kit
