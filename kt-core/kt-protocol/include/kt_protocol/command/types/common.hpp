// The set_config shared by the balance, the pressure transducer, the pH probe and
// the pinch valve (code 1, both ways): the device name alone.
#pragma once

#include <optional>

#include "kit/record.hpp"
#include "kt_protocol/text.hpp"

namespace kt_protocol::command::types::common::set_config {

struct Commands {
  std::optional<Text<32>> name;

  friend bool operator==(const Commands&, const Commands&) = default;
  static constexpr auto kit_record() { return kit::record("Commands", kit::field("name", &Commands::name)); }
};

}  // namespace kt_protocol::command::types::common::set_config
