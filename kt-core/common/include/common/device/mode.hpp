// Mode: whether a run or a model acts on the real lab ("lab") or on simulated devices
// ("sim").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "kit/enum.hpp"
#include "kit/serde.hpp"

namespace common::mode {

enum class Mode : std::uint8_t { Lab, Sim };

// "lab" or "sim".
std::string_view as_str(Mode mode);
// Exactly "lab" or "sim" (lower case, no trimming); anything else is InvalidMode.
std::expected<Mode, error::Error> parse(std::string_view text);
// Absent is InvalidMode.
std::expected<Mode, error::Error> from_optional(std::optional<std::string_view> text);

}  // namespace common::mode

template <>
struct kit::EnumTraits<common::mode::Mode> {
  using E = common::mode::Mode;
  static constexpr std::string_view name = "Mode";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 2> entries{{{E::Lab, "lab"}, {E::Sim, "sim"}}};
  static constexpr std::array<std::string_view, 2> debug_names{"Lab", "Sim"};
};

namespace kit {

// Reading takes only a string: a text that is no mode is the custom error
// "InvalidMode", any other type an invalid-type error expecting "mode as a string".
template <>
struct Codec<common::mode::Mode> {
  static Status read(const Value& v, common::mode::Mode& out);
  static Value write(common::mode::Mode m) { return Value(common::mode::as_str(m)); }
  static void debug(std::string& out, common::mode::Mode m) { out += m == common::mode::Mode::Lab ? "Lab" : "Sim"; }
};

}  // namespace kit
