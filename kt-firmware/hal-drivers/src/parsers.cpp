/*
 * Parses the text lines of a balance and of a pressure monitor. Both parsers collect chunks in a
 * line buffer through push_lines, which is handed parse() as its callback. A parse() without a
 * line end returns nothing and leaves the buffer alone; with one it splits the line, checks the
 * pieces, and empties the buffer whatever the outcome. The helpers work on views into that buffer,
 * so it must not be cleared before the values are taken out.
 */
#include <charconv>
#include <vector>

#include "hal_drivers/balance/ohaus.hpp"
#include "hal_drivers/pressure/scilog.hpp"

namespace hal_drivers {
namespace {

// A decimal number the way the instruments' lines hold it: an optional sign, digits, a
// point, an exponent; the whole text must be the number.
std::optional<float> parse_f32(std::string_view text) {
  // from_chars takes no leading '+', so it is dropped here. "+-1" keeps its plus and is therefore
  // refused rather than read as -1.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters fail as well: "1.5g" stops at the 'g' and gives nothing.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    // Trailing white space leaves an empty run at the end, which must not become a token.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Unlike split_whitespace, this keeps empty pieces: n separators give n + 1 fields, so "1..2"
// split at '.' gives three. The field count checks rely on that.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string_view trim(std::string_view s) {
  // Unicode white space in these lines is only ever ASCII; the bytes are trimmed as such.
  while (!s.empty() && (is_ascii_space(s.front()) || s.front() == '\v')) s.remove_prefix(1);
  while (!s.empty() && (is_ascii_space(s.back()) || s.back() == '\v')) s.remove_suffix(1);
  return s;
}

// Decodes the first UTF-8 character; s must not be empty, which holds for tokens from
// split_whitespace. The bytes C2 B0 give (2 << 6) | 0x30 = 0xB0. A sequence cut short falls
// through to the bare lead byte.
char32_t first_char(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return lead;
  if (lead < 0xE0 && s.size() >= 2) return ((lead & 0x1F) << 6) | (b(1) & 0x3F);
  if (lead < 0xF0 && s.size() >= 3) return ((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if (s.size() >= 4) return ((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return lead;
}

}  // namespace

namespace balance::ohaus {

std::optional<Units> units_from(std::string_view text) {
  if (text == "g") return Units::Grams;
  if (text == "kg") return Units::Kilograms;
  if (text == "ct") return Units::Carats;
  if (text == "N") return Units::Newtons;
  if (text == "oz") return Units::Ounces;
  if (text == "lb") return Units::Pounds;
  return std::nullopt;
}

std::uint8_t mass_units_code(Units units) {
  switch (units) {
    case Units::Grams: return 0;
    case Units::Ounces: return 1;
    case Units::Pounds: return 2;
    case Units::Kilograms: return 3;
    case Units::Carats: return 4;
    case Units::Newtons: return 5;
  }
  return 0;
}

std::optional<Response> Parser::push_data_and_parse(std::string_view chunk) {
  return push_lines<Response>(rx_buffer_, chunk, [this](LineBuffer&) { return parse(); });
}

std::optional<Response> Parser::parse() {
  const std::string_view line = rx_buffer_.view();
  // Either line-end character completes a balance line, so a lone '\r' is enough.
  if (line.find_first_of("\n\r") == std::string_view::npos) return std::nullopt;
  const auto tokens = split_whitespace(line);
  std::optional<Response> out;
  if (tokens.size() >= 2) {
    const std::string_view weight = tokens[0];
    std::optional<float> value;
    // A weight needs a decimal point and fewer than 12 characters; "12" is refused, "12.0" is
    // read.
    if (weight.size() < 12 && weight.find('.') != std::string_view::npos) value = parse_f32(weight);
    const auto units = tokens[1].size() > 5 ? std::nullopt : units_from(tokens[1]);
    if (value && units) {
      Response r;
      r.weight = *value;
      r.units = *units;
      // Stability and content are optional extras: a line with only weight and units is accepted,
      // and a fourth token longer than two characters is ignored.
      if (tokens.size() >= 3) r.stability = first_char(tokens[2]);
      if (tokens.size() >= 4 && tokens[3].size() <= 2) r.content = kt_protocol::Text<2>::from(tokens[3]).value_or(kt_protocol::Text<2>{});
      out = r;
    }
  }
  rx_buffer_.clear();
  return out;
}

}  // namespace balance::ohaus

namespace pressure::transducer::scilog {

std::optional<Response> Parser::push_data_and_parse(std::string_view chunk) {
  return push_lines<Response>(rx_buffer_, chunk, [this](LineBuffer&) { return parse(); });
}

std::optional<Response> Parser::parse() {
  const std::string_view line = rx_buffer_.view();
  if (line.find('\n') == std::string_view::npos) return std::nullopt;
  // The checks sit in a lambda so that each early return still reaches the clear() below;
  // otherwise a bad line would stay in the buffer and spoil the next one.
  const auto result = [&]() -> std::optional<Response> {
    const auto fields = split(line, ',');
    if (fields.size() != 6) return std::nullopt;
    if (fields[0].find(':') == std::string_view::npos || fields[0].size() > 8) return std::nullopt;
    Response r;
    r.timestamp = kt_protocol::Text<8>::from(fields[0]).value_or(kt_protocol::Text<8>{});
    // Characters after the point in each pressure. The three must agree: 1.23, 4.56, 7.89 gives 2,
    // 2, 2, while a value that lost a digit makes the counts differ and the line is refused.
    std::array<std::size_t, 3> decimals{};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string_view field = fields[1 + i];
      if (field.find('.') == std::string_view::npos) return std::nullopt;
      const auto parts = split(field, '.');
      // A field with two points or nothing before its point keeps an empty pressure and a count of
      // 0.
      if (parts.size() == 2 && !parts[0].empty()) {
        r.pressures[i] = parse_f32(trim(field));
        decimals[i] = parts[1].size();
      }
    }
    if (decimals[0] != decimals[1] || decimals[1] != decimals[2]) return std::nullopt;
    return r;
  }();
  rx_buffer_.clear();
  return result;
}

}  // namespace pressure::transducer::scilog
}  // namespace hal_drivers
