#include "kt_util/unescape.hpp"

#include "common/text/utf8.hpp"
#include "int_parse.hpp"

namespace kt_util::unescape {
namespace {

// Inside one kind of quotes the other kind is ordinary text: "it's" in double quotes keeps its
// apostrophe.
enum class Mode : std::uint8_t { Plain, SingleQuoted, DoubleQuoted };

// The character written for a backslash escape inside double quotes, or 0 when the
// character after the backslash is not an escape ('u' is handled by the caller).
char escaped(char c) {
  switch (c) {
    case ' ':
    case '"':
    case '$':
    case '\'':
    case '\\':
    case '`':
      return c;
    case 'a': return '\a';
    case 'b': return '\b';
    case 't': return '\t';
    case 'n': return '\n';
    case 'v': return '\v';
    case 'f': return '\f';
    case 'r': return '\r';
    case 'e':
    case 'E': return '\x1b';
    default: return 0;
  }
}

// Walks `text` one character (UTF-8 sequence) at a time, counting positions.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}
  bool done() const { return rest_.empty(); }
  std::size_t index() const { return index_; }
  // Needs input left, so callers test done() first. index_ grows by one per character, not per
  // byte: after a two-byte letter it is 1.
  std::string_view next() {
    const std::size_t n = common::text::char_length(rest_);
    const std::string_view c = rest_.substr(0, n);
    rest_.remove_prefix(n);
    ++index_;
    return c;
  }

 private:
  std::string_view rest_;
  std::size_t index_ = 0;
};

// After "\u": "{hex}" (the closing brace may be missing at the end of the input).
std::expected<std::uint32_t, ParseUnicodeError> unicode_escape(Cursor& cursor) {
  if (cursor.done() || cursor.next() != "{") return std::unexpected(ParseUnicodeError(kit::Case<"BraceNotFound">{}));
  std::string digits;
  // Takes whatever comes before the brace and leaves the digit check to parse_u32. With the brace
  // missing, a closing quote lands in the digits too and makes the parse fail.
  while (!cursor.done()) {
    const std::string_view c = cursor.next();
    if (c == "}") break;
    digits += c;
  }
  const auto value = kt_util::detail::parse_u32(digits, 16);
  if (!value)
    return std::unexpected(ParseUnicodeError(
        ParseHexFailed{ParseIntError{static_cast<IntErrorKind>(value.error())}, std::move(digits)}));
  // Surrogates and values above 0x10FFFF are not Unicode characters; stopping them here keeps them
  // from append_utf8.
  if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF))
    return std::unexpected(ParseUnicodeError(ParseUnicodeFailed{*value}));
  return *value;
}

}  // namespace

// unicode_escape casts one enum to the other by number, so their numbering must agree.
static_assert(static_cast<int>(IntErrorKind::PosOverflow) == static_cast<int>(kt_util::detail::IntErrorKind::PosOverflow));

std::string ParseIntError::to_string() const {
  switch (kind) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
  }
  return "invalid integer";
}

std::string ParseUnicodeError::to_string() const {
  if (const auto* e = get_if<kit::Case<"ParseHexFailed", ParseHexFailed>>())
    return "could not parse " + e->value.string + " as u32 hex: " + e->value.source.to_string();
  if (const auto* e = get_if<kit::Case<"ParseUnicodeFailed", ParseUnicodeFailed>>())
    return "could not parse " + std::to_string(e->value.value) + " as a unicode char";
  return "expected '{' character in unicode escape";
}

std::string UnescapeError::to_string() const {
  if (const auto* e = get_if<kit::Case<"InvalidEscape", InvalidEscape>>())
    return "invalid escape " + e->value.escape + " at " + std::to_string(e->value.index) + " in " +
           e->value.string;
  // With InvalidEscape ruled out the pointer is used unchecked; a further error case would need
  // its own branch above.
  const auto& u = get_if<kit::Case<"InvalidUnicode", InvalidUnicode>>()->value;
  return "\\u could not be parsed at " + std::to_string(u.index) + " in " + u.string + ": " +
         u.source.to_string();
}

// Quoted and bare pieces join without a gap: a"b"'c' gives abc. A quote still open at the end of
// the input is accepted.
std::expected<std::string, UnescapeError> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Mode mode = Mode::Plain;
  Cursor cursor(text);
  while (!cursor.done()) {
    const std::size_t at = cursor.index();
    const std::string_view c = cursor.next();
    switch (mode) {
      case Mode::Plain:
        if (c == "\"") mode = Mode::DoubleQuoted;
        else if (c == "'") mode = Mode::SingleQuoted;
        else out += c;
        break;
      case Mode::SingleQuoted:
        if (c == "'") mode = Mode::Plain;
        else out += c;
        break;
      case Mode::DoubleQuoted: {
        if (c == "\"") {
          mode = Mode::Plain;
          break;
        }
        if (c != "\\") {
          out += c;
          break;
        }
        if (cursor.done())
          return std::unexpected(UnescapeError(InvalidEscape{"\\", at, std::string(text)}));
        // Errors point at the character after the backslash: in "a\q" the opening quote is 0 and q
        // is 3. Only a backslash that ends the input is reported at its own position.
        const std::size_t escape_at = cursor.index();
        const std::string_view e = cursor.next();
        if (e == "u") {
          auto code_point = unicode_escape(cursor);
          if (!code_point)
            return std::unexpected(
                UnescapeError(InvalidUnicode{std::move(code_point.error()), escape_at, std::string(text)}));
          common::text::append_utf8(out, *code_point);
          break;
        }
        const char written = e.size() == 1 ? escaped(e[0]) : 0;
        if (written == 0)
          return std::unexpected(
              UnescapeError(InvalidEscape{"\\" + std::string(e), escape_at, std::string(text)}));
        out += written;
        break;
      }
    }
  }
  return out;
}

}  // namespace kt_util::unescape
