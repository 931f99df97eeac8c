// TOML documents to kit::Value, so that settings are read by the same strict reader
// as JSON. TOML has no repeated keys (the parser refuses them), no null and no
// unsigned integers; dates and times become their TOML text.
//
// toml++ 3.3 is given only text that has passed Screen below: the library recurses
// once per part of a dotted key or table header (a long key overflows the stack),
// reaches __builtin_unreachable when it asks whether some non-ASCII code points
// (Latin-1 letters, Greek, Cyrillic, kana...) are whitespace, and assumes (undefined
// behaviour in a release build) that a table header starts with a key character.
#include <toml++/toml.h>

#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/serde.hpp"

namespace kit {
namespace {

constexpr std::size_t kMaxTomlDepth = 128;

std::expected<Value, Error> convert(const toml::node& node, std::size_t depth) {
  if (depth > kMaxTomlDepth) return std::unexpected(Error("recursion limit exceeded"));
  if (auto t = node.as_table()) {
    Object o;
    o.reserve(t->size());
    for (const auto& [key, child] : *t) {
      auto v = convert(child, depth + 1);
      if (!v) return v;
      o.emplace_back(std::string(key.str()), std::move(*v));
    }
    return Value(std::move(o));
  }
  if (auto a = node.as_array()) {
    Array out;
    out.reserve(a->size());
    for (const auto& child : *a) {
      auto v = convert(child, depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  if (auto s = node.as_string()) return Value(s->get());
  if (auto i = node.as_integer()) return Value(static_cast<std::int64_t>(i->get()));
  if (auto f = node.as_floating_point()) return Value(f->get());
  if (auto b = node.as_boolean()) return Value(b->get());
  std::ostringstream text;  // date, time or date-time
  node.visit([&](const auto& n) { text << n; });
  return Value(text.str());
}

// Walks the text as TOML's lexer does, knowing only strings, comments, brackets, dots
// and `=`, and refuses what toml++ must never see:
// - a control character other than TAB, LF and CR (never valid raw in TOML);
// - a table header whose first character cannot start a key;
// - a closing bracket that does not match the innermost open one;
// - a string glued to the value before it (`1"x"`), and a character that no number,
//   date or time holds in what toml++ reads as one (`1{'x'`): it assumes a shape that
//   its first characters promised;
// - a non-ASCII character outside strings and comments (TOML allows it nowhere else:
//   bare keys are ASCII);
// - in a multi-line basic string, a non-ASCII character right after a backslash
//   (never a valid escape) or after a line-ending backslash's skipped whitespace (the
//   one valid form refused): toml++ asks there whether it is whitespace;
// - nesting deeper than the kit's limit, where each key part, table header part and
//   bracket counts one level.
// Anything else that is not TOML is left to toml++, which reports it; after such an
// error the walk resynchronises and still screens the rest of the text.
//
// toml++ also refuses a float of more than 128 characters ("exceeds length limit"),
// which the toml crate writes for large and for precise small values (1e300 as its
// 301 digits and ".0"). The walk notes each such float with its value's shortest form,
// to be put in its place (padded with spaces, so that positions stay) before toml++
// reads the text.
class Screen {
 public:
  struct Rewrite {
    std::size_t at;
    std::string text;  // as long as the token it stands for
  };

  explicit Screen(std::string_view text) : text_(text) {}

  const std::vector<Rewrite>& rewrites() const { return rewrites_; }

  std::optional<Error> run() {
    if (at("\xEF\xBB\xBF")) i_ = 3;  // a byte order mark, which toml++ skips
    while (i_ < text_.size()) {
      const unsigned char c = byte();
      if (auto e = check_control(c)) return e;
      if (c >= 0x80) return fail("non-ASCII characters are allowed only in strings and comments");
      if (c == '\n') {
        line_start_ = true;
        dots_ = 0;
        if (open_.empty()) {
          level_ = table_;
          value_ = false;
        }
        advance();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        advance();
        continue;
      }
      const bool at_line_start = line_start_;
      line_start_ = false;
      const bool token_start = i_ == 0 || separator(text_[i_ - 1]);
      if (value_ && token_start && ((c >= '0' && c <= '9') || c == '+' || c == '-')) {
        if (auto e = bare_value()) return e;
        continue;
      }
      switch (c) {
        case '#':
          if (auto e = comment()) return e;
          continue;
        case '"':
        case '\'':
          // Never valid, and toml++ may read on into the string (see bare_value()).
          if (value_ && !token_start) return fail("expected a separator before a string");
          if (auto e = string(static_cast<char>(c))) return e;
          continue;
        case '.':
          ++dots_;
          if (level_ + dots_ + 1 > kMaxTomlDepth) return fail("recursion limit exceeded");
          break;
        case '=':
          value_level_ = level_ + dots_ + 1;
          dots_ = 0;
          value_ = true;
          break;
        case ',':
          dots_ = 0;
          if (!open_.empty()) value_ = open_.back().array;
          break;
        case '[':
          if (at_line_start && open_.empty() && !header_) {
            header_ = true;
            value_ = false;
            header_array_ = i_ + 1 < text_.size() && text_[i_ + 1] == '[';
            level_ = 0;  // a header names its table from the root
            dots_ = 0;
            advance(header_array_ ? 2 : 1);
            while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t')) advance();
            // Other control characters and non-ASCII ones get their own error below.
            if (i_ < text_.size() && !key_start(text_[i_]) && text_[i_] != ']' &&
                (byte() >= 0x20 || text_[i_] == '\n' || text_[i_] == '\r') && byte() < 0x7F)
              return fail("a table header must start with a key");
            continue;
          }
          [[fallthrough]];
        case '{':
          if (auto e = open(c == '[')) return e;
          break;
        case ']':
          if (header_) {
            header_ = false;
            table_ = dots_ + (header_array_ ? 2 : 1);  // an array of tables adds a level
            level_ = table_;
            dots_ = 0;
            if (header_array_ && i_ + 1 < text_.size() && text_[i_ + 1] == ']') advance();
            break;
          }
          [[fallthrough]];
        case '}':
          // toml++ takes a `}` inside an array for the start of a value.
          if (!open_.empty() && open_.back().array != (c == ']')) return fail("mismatched bracket");
          if (!open_.empty()) {
            level_ = open_.back().level;
            value_level_ = open_.back().value_level;
            open_.pop_back();
          }
          dots_ = 0;
          value_ = true;  // the rest of the value that held it
          break;
        default: break;
      }
      advance();
    }
    return std::nullopt;
  }

 private:
  struct Open {
    std::size_t level;
    std::size_t value_level;
    bool array;
  };

  // An inline table's keys are one level below the key it is the value of; an
  // array's elements one level below the array.
  std::optional<Error> open(bool array) {
    open_.push_back({level_, value_level_, array});
    value_ = array;  // an inline table starts with a key
    level_ = value_level_;
    value_level_ = level_ + 1;
    dots_ = 0;
    if (value_level_ > kMaxTomlDepth) return fail("recursion limit exceeded");
    return std::nullopt;
  }

  unsigned char byte() const { return static_cast<unsigned char>(text_[i_]); }

  std::optional<Error> check_control(unsigned char c) const {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
      return fail("control characters other than TAB are not allowed");
    return std::nullopt;
  }

  // A number, date or time. toml++ reads it up to the next character that may end a
  // value, whatever comes before (quotes, brackets), asking of each one whether it is
  // whitespace; a date and a time parted by a space are read as one.
  std::optional<Error> bare_value() {
    const std::size_t start = i_;
    for (;;) {
      while (i_ < text_.size() && !ends_value(text_[i_])) {
        if (auto e = check_control(byte())) return e;
        if (byte() >= 0x80) return fail("non-ASCII characters are allowed only in strings and comments");
        const char c = text_[i_];
        const bool fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                          c == '+' || c == '-' || c == '.' || c == ':';
        // A `T` parts a date from its time, and toml++ assumes a digit after it.
        const bool lone_t = (c == 'T' || c == 't') &&
                            (i_ + 1 >= text_.size() || text_[i_ + 1] < '0' || text_[i_ + 1] > '9');
        if (!fits || lone_t) return fail("unexpected character in a number, date or time");
        advance();
      }
      if (i_ + 1 < text_.size() && text_[i_] == ' ' && text_[i_ + 1] >= '0' && text_[i_ + 1] <= '9') {
        advance(2);
        // toml++ takes the digit after the space and reads on, assuming one more.
        if (i_ >= text_.size() || ends_value(text_[i_])) return fail("incomplete time after a date");
        continue;
      }
      note_long_float(start);
      return std::nullopt;
    }
  }

  // toml++ holds at most this many characters of a float (sign and underscores apart).
  static constexpr std::size_t kTomlFloatChars = 128;

  void note_long_float(std::size_t start) {
    const std::string_view token = text_.substr(start, i_ - start);
    if (token.size() <= kTomlFloatChars) return;
    std::string plain;  // without underscores
    if (!toml_float(token, plain)) return;
    const bool negative = plain[0] == '-';
    if (plain[0] == '-' || plain[0] == '+') plain.erase(0, 1);
    if (plain.size() <= kTomlFloatChars) return;
    double value = 0;
    const auto res = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    // Beyond the range of a double: left to toml++, which refuses it.
    if (res.ec != std::errc() || res.ptr != plain.data() + plain.size()) return;
    std::string text = negative ? "-" : "";
    append_f64(text, value);  // a TOML float too: "1e300", "1.5e-300", "0.001", "0.0"
    text.resize(token.size(), ' ');
    rewrites_.push_back({start, std::move(text)});
  }

  // Whether `t` is a TOML decimal float: [+-] (0 | [1-9] digits) (exp | frac [exp]),
  // where digits may be parted by single underscores; `plain` gets it without them.
  static bool toml_float(std::string_view t, std::string& plain) {
    std::size_t i = 0;
    auto digits = [&](bool leading_zero_ok) {
      const std::size_t first = i;
      if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
      if (!leading_zero_ok && t[i] == '0' && i + 1 < t.size() && (t[i + 1] == '_' || (t[i + 1] >= '0' && t[i + 1] <= '9')))
        return false;
      while (i < t.size()) {
        if (t[i] >= '0' && t[i] <= '9') {
          plain += t[i++];
        } else if (t[i] == '_' && i > first && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
          ++i;
        } else {
          break;
        }
      }
      return true;
    };
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) plain += t[i++];
    if (!digits(false)) return false;
    bool fraction_or_exponent = false;
    if (i < t.size() && t[i] == '.') {
      plain += t[i++];
      if (!digits(true)) return false;
      fraction_or_exponent = true;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      plain += t[i++];
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) plain += t[i++];
      if (!digits(true)) return false;
      fraction_or_exponent = true;
    }
    return fraction_or_exponent && i == t.size();
  }

  static bool ends_value(char c) { return blank(c) || c == ']' || c == '}' || c == ',' || c == '#'; }

  std::optional<Error> comment() {
    while (i_ < text_.size() && text_[i_] != '\n') {
      if (auto e = check_control(byte())) return e;
      advance();
    }
    return std::nullopt;
  }

  bool at(std::string_view s) const { return text_.substr(i_, s.size()) == s; }
  static bool key_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '"' || c == '\'';
  }
  // What may come right before a string in a value.
  static bool separator(char c) { return blank(c) || c == '=' || c == '[' || c == ','; }
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // From the opening quote to past the closing one. A single-line string that meets
  // the end of its line ends there (toml++ refuses it).
  std::optional<Error> string(char quote) {
    const bool basic = quote == '"';
    const bool multi = at(basic ? R"(""")" : "'''");
    advance(multi ? 3 : 1);
    while (i_ < text_.size()) {
      const unsigned char c = byte();
      if (auto e = check_control(c)) return e;
      if (c == static_cast<unsigned char>(quote)) {
        if (!multi) {
          advance();
          return std::nullopt;
        }
        std::size_t run = 0;
        for (; i_ < text_.size() && text_[i_] == quote; advance()) ++run;
        if (run >= 3) return std::nullopt;  // the last three close it, earlier ones are content
        continue;
      }
      if (c == '\n' && !multi) return std::nullopt;
      advance();
      if (c != '\\' || !basic || i_ >= text_.size()) continue;
      // The escaped character.
      const unsigned char next = byte();
      if (multi && next >= 0x80) return fail("a backslash in a multi-line string must be followed by ASCII");
      if (multi && blank(static_cast<char>(next))) {
        while (i_ < text_.size() && blank(text_[i_])) advance();
        if (i_ < text_.size() && byte() >= 0x80) return fail("a line-ending backslash must be followed by ASCII");
        continue;
      }
      if (next == '\n') continue;  // the newline ends a single-line string
      if (auto e = check_control(next)) return e;
      advance();
    }
    return std::nullopt;
  }

  void advance(std::size_t n = 1) {
    for (std::size_t k = 0; k < n && i_ < text_.size(); ++k, ++i_) {
      if (text_[i_] == '\n') {
        ++line_;
        column_ = 1;
      } else if ((byte() & 0xC0) != 0x80) {
        ++column_;  // columns count characters, as toml++'s do
      }
    }
  }

  Error fail(std::string_view what) const {
    return Error(std::string(what) + " at line " + std::to_string(line_) + " column " + std::to_string(column_));
  }

  std::string_view text_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  bool line_start_ = true;
  bool header_ = false;
  bool header_array_ = false;
  bool value_ = false;  // in a value (after `=`, or in an array), not in a key
  std::size_t table_ = 0;        // depth of the current [table]'s keys
  std::size_t level_ = 0;        // depth the current key is relative to
  std::size_t value_level_ = 1;  // depth of the value after the last `=`
  std::size_t dots_ = 0;         // dots since the current key or value began
  std::vector<Open> open_;
  std::vector<Rewrite> rewrites_;
};

}  // namespace

std::expected<Value, Error> parse_toml(std::string_view text) {
  Screen screen(text);
  if (auto refused = screen.run()) return std::unexpected(std::move(*refused));
  std::string rewritten;
  if (!screen.rewrites().empty()) {
    rewritten = std::string(text);
    for (const auto& r : screen.rewrites()) rewritten.replace(r.at, r.text.size(), r.text);
    text = rewritten;
  }
  try {
    toml::table table = toml::parse(text);
    return convert(table, 0);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(Error(std::string(e.description()) + " at line " + std::to_string(where.line) +
                                 " column " + std::to_string(where.column)));
  }
}

}  // namespace kit
