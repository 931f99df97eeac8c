// The 16-byte socket form of a classic CAN frame, shared by the kernel socket and the
// in-memory bus so that both carry exactly what the kernel carries.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "kt_bg/comm/can/port.hpp"

namespace kt_bg::comm::can::detail {

std::array<std::uint8_t, 16> encode(const CanFrame& frame);
std::expected<CanFrame, common::io::Error> decode(std::span<const std::uint8_t> bytes);
// One non-blocking read of one frame from `fd`.
std::expected<CanFrame, common::io::Error> read_frame(int fd);

}  // namespace kt_bg::comm::can::detail
