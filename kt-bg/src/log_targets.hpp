// The log targets that several files of this component share (one definition each, so
// that files compiled together in one batch do not define them twice).
#pragma once

#include <string_view>

namespace kt_bg {
inline constexpr std::string_view kTarget = "kt_bg";
}  // namespace kt_bg

namespace kt_bg::bg {
inline constexpr std::string_view kTarget = "kt_bg::bg";
}  // namespace kt_bg::bg

namespace kt_bg::comm::can {
inline constexpr std::string_view kTarget = "kt_bg::comm::can";
}  // namespace kt_bg::comm::can

namespace kt_bg::device_hal {
inline constexpr std::string_view kTarget = "kt_bg::device_hal";
}  // namespace kt_bg::device_hal
