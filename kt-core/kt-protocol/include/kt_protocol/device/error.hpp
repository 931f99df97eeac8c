// The per-device protocol errors, one case per device family: a command or reply that
// the family's conversions refused. The common error carries it as `ProtocolDevice`
// without showing its detail.
#pragma once

#include <string>

#include "kit/enum.hpp"
#include "kt_protocol/device/pump.hpp"

namespace kt_protocol::device {

// The pump family's reasons are typed; the other families' reasons are their texts
// until their device models define them.
struct Error : kit::Enum<kit::Case<"Pressure", std::string>, kit::Case<"Pump", pump::Error>,
                         kit::Case<"MassFlow", std::string>, kit::Case<"Balance", std::string>,
                         kit::Case<"Valve", std::string>> {
  using Enum::Enum;
};

}  // namespace kt_protocol::device
