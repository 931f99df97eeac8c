// How a sensor member reads its vendor device's status frame (code 6): one entry per
// channel, each turned into the channel's value. Included by the members' sources only,
// which instantiate the frame decoder for their own status list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "kit/enum.hpp"
#include "kt_devices/sensor/family.hpp"
#include "kt_protocol/command/codec.hpp"

namespace kt_devices::sensor {

// The status list `Commands` of `frame` into `model`'s live values: entry i through
// `reading` (entry -> Result<std::optional<float>>) into channel i. An entry beyond the
// channels is an invalid index, and an entry `reading` refuses ends the reading with
// its error; the channels before either keep their new values.
template <class Commands, class Model, class Reading>
dev::Result<void> read_status(Model& model, kt_protocol::protocol::v1::CommandV1& frame, Reading reading) {
  auto list = kt_protocol::command::decode<Commands>(frame);
  if (!list) return std::unexpected(common::error::Error::protocol(std::move(list.error())));
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i >= model.size()) return std::unexpected(common::device::error::Error::invalid_index(model.size()));
    auto value = reading((*list)[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    model.inner.live[i].*Model::kValue = *value;
  }
  return {};
}

// A reading in a unit code into the member's own unit: the value times the unit's
// factor (`per_unit`), none without value or unit. A code without a factor is the
// member's device error `Member` with the text "<unknown>(<code>)".
template <kit::CaseName Member, class Entry>
dev::Result<std::optional<float>> in_units(const Entry& e, std::optional<float> (*per_unit)(std::uint8_t),
                                           std::string_view unknown) {
  if (!e.value || !e.unit) return std::optional<float>();
  const auto factor = per_unit(*e.unit);
  if (!factor)
    return std::unexpected(common::error::ProtocolDeviceError(
        kit::Case<Member, std::string>{std::string(unknown) + "(" + std::to_string(*e.unit) + ")"}));
  return std::optional<float>(*e.value * *factor);
}

}  // namespace kt_devices::sensor
