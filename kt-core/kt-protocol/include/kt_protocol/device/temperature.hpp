// The display icon of a temperature probe channel, held and written as a u8.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kit/enum.hpp"

namespace kt_protocol::device::temperature {

enum class Icon : std::uint8_t { DisplayOnly = 0, Probe = 1, Inline = 2 };

}  // namespace kt_protocol::device::temperature

template <>
struct kit::EnumTraits<kt_protocol::device::temperature::Icon> {
  using E = kt_protocol::device::temperature::Icon;
  static constexpr std::string_view name = "Icon";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 3> entries{
      {{E::DisplayOnly, "DisplayOnly"}, {E::Probe, "Probe"}, {E::Inline, "Inline"}}};
};
