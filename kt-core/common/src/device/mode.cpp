/*
 * Converts the mode between its enum and the words "lab" and "sim". Matching is exact and
 * case-sensitive, missing text is an error, and the JSON codec uses the same parse.
 */
#include "common/device/mode.hpp"

namespace common::mode {

// Every value other than Lab reads as "sim".
std::string_view as_str(Mode mode) { return mode == Mode::Lab ? "lab" : "sim"; }

std::expected<Mode, error::Error> parse(std::string_view text) {
  if (text == "lab") return Mode::Lab;
  if (text == "sim") return Mode::Sim;
  return std::unexpected(error::Error());
}

std::expected<Mode, error::Error> from_optional(std::optional<std::string_view> text) {
  if (!text) return std::unexpected(error::Error());
  return parse(*text);
}

}  // namespace common::mode

namespace kit {

Status Codec<common::mode::Mode>::read(const Value& v, common::mode::Mode& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "mode as a string"));
  auto parsed = common::mode::parse(v.as_string());
  if (!parsed) return std::unexpected(custom("InvalidMode"));
  // Assigned only on success, so a failed read keeps the previous mode.
  out = *parsed;
  return {};
}

}  // namespace kit
