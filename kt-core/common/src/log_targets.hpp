// The log targets that several files of this component share (one definition each, so
// that files compiled together in one batch do not define them twice).
#pragma once

#include <string_view>

namespace common::fs::app {
inline constexpr std::string_view kTarget = "common::fs::app";
}  // namespace common::fs::app
