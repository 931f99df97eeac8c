// The log targets that several files of this component share (one definition each, so
// that files compiled together in one batch do not define them twice).
#pragma once

#include <string_view>

namespace kt_ws {
inline constexpr std::string_view kLog = "kt_ws::server";
}  // namespace kt_ws
