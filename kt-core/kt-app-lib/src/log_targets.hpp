// The log targets that several files of this component share (one definition each, so
// that files compiled together in one batch do not define them twice).
#pragma once

#include <string_view>

namespace kt_app_lib::db {
inline constexpr std::string_view kTarget = "kt_app_lib::db";
}  // namespace kt_app_lib::db
