// The one step every action reader of this library repeats: the whole JSON action read
// with the payload type of its code, as the case of the reader's enum that names it.
#pragma once

#include <expected>
#include <utility>

#include "common/action/action.hpp"
#include "common/action/payloads.hpp"
#include "kit/enum.hpp"
#include "kit/value.hpp"

namespace kt_devices::detail {

template <class Enum, kit::CaseName Name, class Payload>
std::expected<Enum, common::action::error::Error> read_case(const kit::Value& json) {
  auto a = common::action::to_action<Payload>(json);
  if (!a) return std::unexpected(std::move(a.error()));
  return Enum(kit::Case<Name, common::action::Action<Payload>>{std::move(*a)});
}

}  // namespace kt_devices::detail
