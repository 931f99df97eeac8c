// The lines an Ohaus balance prints: "  12.345 g ?\r\n" - weight, unit, an optional
// stability mark and an optional content code, separated by white space.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hal_drivers/line_buffer.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/text.hpp"

namespace hal_drivers::balance::ohaus {

enum class Units : std::uint8_t { Grams, Kilograms, Carats, Newtons, Ounces, Pounds };

// "g", "kg", "ct", "N", "oz", "lb", exact; anything else (or longer than 5 bytes) is none.
std::optional<Units> units_from(std::string_view text);
// The protocol's mass unit code: 0 g, 1 oz, 2 lb, 3 kg, 4 ct, 5 N.
std::uint8_t mass_units_code(Units units);

enum class OhausError : std::uint8_t { ParsingError, WriteError, UnknownUart, UnknownUnits };

struct Response {
  float weight = 0;
  Units units = Units::Grams;
  char32_t stability = 0;  // NUL when the line has none
  kt_protocol::Text<2> content;

  friend bool operator==(const Response&, const Response&) = default;
};

class Parser {
 public:
  // Appends the chunk; every complete line is parsed and the last reading returned.
  std::optional<Response> push_data_and_parse(std::string_view chunk);
  // Parses the buffer as one line (clearing it) once it holds a line end.
  std::optional<Response> parse();
  std::string_view buffer() const { return rx_buffer_.view(); }

 private:
  LineBuffer rx_buffer_;
};

}  // namespace hal_drivers::balance::ohaus

template <>
struct kit::EnumTraits<hal_drivers::balance::ohaus::Units> {
  using U = hal_drivers::balance::ohaus::Units;
  static constexpr std::string_view name = "Units";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<U>, 6> entries{{{U::Grams, "Grams"},
                                                        {U::Kilograms, "Kilograms"},
                                                        {U::Carats, "Carats"},
                                                        {U::Newtons, "Newtons"},
                                                        {U::Ounces, "Ounces"},
                                                        {U::Pounds, "Pounds"}}};
};

template <>
struct kit::EnumTraits<hal_drivers::balance::ohaus::OhausError> {
  using E = hal_drivers::balance::ohaus::OhausError;
  static constexpr std::string_view name = "OhausError";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 4> entries{{{E::ParsingError, "ParsingError"},
                                                        {E::WriteError, "WriteError"},
                                                        {E::UnknownUart, "UnknownUart"},
                                                        {E::UnknownUnits, "UnknownUnits"}}};
};
