// Interface: the six ways a device is reached. Stored in one byte and written in JSON
// as its number (0 to 5).
#pragma once

#include <array>
#include <cstdint>

#include "kit/enum.hpp"

namespace common::interface {

enum class Interface : std::uint8_t {
  Sim = 0,       // simulated
  Can = 1,       // a node on the CAN bus
  Ethernet = 2,  // reached over Ethernet
  Serial = 3,    // a USB serial board
  Virtual = 4,   // a virtual device grouping child devices
  Pal = 5,       // driven through the Raspberry Pi peripheral layer
};

}  // namespace common::interface

// Reading: an unsigned 8-bit integer; 0 to 5, anything else is
// "invalid value: 6, expected one of: 0, 1, 2, 3, 4, 5".
template <>
struct kit::EnumTraits<common::interface::Interface> {
  using E = common::interface::Interface;
  static constexpr std::string_view name = "Interface";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 6> entries{{{E::Sim, "Sim"},
                                                        {E::Can, "Can"},
                                                        {E::Ethernet, "Ethernet"},
                                                        {E::Serial, "Serial"},
                                                        {E::Virtual, "Virtual"},
                                                        {E::Pal, "Pal"}}};
};
