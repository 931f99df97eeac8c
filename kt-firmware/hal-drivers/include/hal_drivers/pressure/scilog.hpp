// The lines a SciLog pressure monitor prints for its three transducers:
// "10:15:02, 1.23, 4.56, 7.89, 0, 0\r\n" - time of day, three pressures, two more fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "hal_drivers/line_buffer.hpp"
#include "kit/enum.hpp"
#include "kt_protocol/text.hpp"

namespace hal_drivers::pressure::transducer::scilog {

enum class SciLogError : std::uint8_t { ParsingError, WriteError, UnknownUart };

// A parsed line with an empty entry in pressures is still a valid line: "--.--" has a point and
// two places but is no number, so only that channel is lost.
struct Response {
  std::array<std::optional<float>, 3> pressures;
  kt_protocol::Text<8> timestamp;
  friend bool operator==(const Response&, const Response&) = default;
};

class Parser {
 public:
  std::optional<Response> push_data_and_parse(std::string_view chunk);
  // Returns nothing and keeps the buffer while no '\n' has arrived; once one has, the buffer is
  // emptied whether or not the line was accepted.
  std::optional<Response> parse();
  std::string_view buffer() const { return rx_buffer_.view(); }

 private:
  LineBuffer rx_buffer_;
};

}  // namespace hal_drivers::pressure::transducer::scilog

// Stands outside hal_drivers because a specialisation must be declared in a namespace that
// encloses kit's template.
template <>
struct kit::EnumTraits<hal_drivers::pressure::transducer::scilog::SciLogError> {
  using E = hal_drivers::pressure::transducer::scilog::SciLogError;
  static constexpr std::string_view name = "SciLogError";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 3> entries{
      {{E::ParsingError, "ParsingError"}, {E::WriteError, "WriteError"}, {E::UnknownUart, "UnknownUart"}}};
};
