// The UART instrument driver types, resolved from a create-device request's type name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "kit/enum.hpp"
#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/config.hpp"

namespace rpi_hal::interface::device::uart::types {

enum class Type : std::uint8_t { Ohaus = 0, Zd4 = 1, Zfgapres = 2 };

// "ohaus", "zd4", "zfgapres" (exact, case-sensitive); any other name fails with
// InvalidPeriph carrying the name.
std::expected<Type, error::Error> try_from(const config::UartConfig& config);
std::string_view as_str(Type type);

}  // namespace rpi_hal::interface::device::uart::types

template <>
struct kit::EnumTraits<rpi_hal::interface::device::uart::types::Type> {
  using T = rpi_hal::interface::device::uart::types::Type;
  static constexpr std::string_view name = "Type";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<T>, 3> entries{
      {{T::Ohaus, "ohaus"}, {T::Zd4, "zd4"}, {T::Zfgapres, "zfgapres"}}};
  static constexpr std::array<std::string_view, 3> debug_names{"Ohaus", "Zd4", "Zfgapres"};
};
