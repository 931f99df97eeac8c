// The Kestrane optical-density probe's configuration action (code 0) and the
// calibration-point update made from it.
//
// Payload: SetConfigActionCommand<Value, Value>, all three members required; `stat` is
// not used; `config` carries the edits: one object per channel (0 to 2) whose members
// are named like tx[0], od[3], mcfarland[4] and hold numbers, e.g.
//   "config": [{"tx[0]": 120000, "od[0]": 0}, {}, {"mcfarland[4]": 4.0}]
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "common/action/set_config.hpp"
#include "kit/value.hpp"
#include "kt_protocol/command/types/optical_density.hpp"

namespace common::action::types::optical_density::kestrane::set_config {

namespace proto = ::kt_protocol::command::types::optical_density::kestrane;

using ActionCommand = ::common::action::SetConfigActionCommand<::kit::Value, ::kit::Value>;
using OptionalCalibrationPoint = proto::config::OptionalCalibrationPoint;

// 3 channels by 5 points; an absent cell leaves that point unchanged, and within a
// present cell an absent value leaves that value unchanged.
using CalibrationPointUpdate =
    std::array<std::array<std::optional<OptionalCalibrationPoint>, proto::set_config::kPoints>,
               proto::set_config::kChannels>;

// The edits of `config`'s elements (channel = element index; elements after the third
// are ignored, non-objects skipped). Members are visited in byte order of their names;
// the index is the text after the first "[" up to the next "[" or the end, cut before
// its first "]", an unsigned 32-bit decimal with an optional "+"; the value edited is
// `tx` when the name contains "tx", else `od` when it contains "od", else `mcfarland`
// when it contains "mcfarland". A number sets the value, anything else makes it absent.
// Indices of 5 or more are dropped. The first failure ("Invalid key format", "Invalid
// index format", "Unexpected key") fails the whole conversion.
std::expected<CalibrationPointUpdate, std::string> convert_to_calibration_point_update(const ::kit::Array& elements);

// The protocol set_config (code 1): the name from `base`, no stored calibration, and
// the update when `config` is an array that converts; a conversion error only leaves
// the update out.
proto::set_config::Commands to_commands(const ActionCommand& c);

}  // namespace common::action::types::optical_density::kestrane::set_config
