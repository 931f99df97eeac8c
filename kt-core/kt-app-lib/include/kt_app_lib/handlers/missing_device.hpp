// The handler for a lab device that stopped answering: the lab's browsers are told with
// a "missing_lab_device" response. Removing the device is the device service's own work.
#pragma once

#include <cstdint>
#include <expected>

#include "kt_app_lib/error.hpp"
#include "kt_app_lib/handlers/response.hpp"
#include "kt_app_lib/state.hpp"

namespace kt_app_lib::handlers {

// Sends ["missing_lab_device", "{\"device_id\":<id>,\"user_id\":\"L\"}"] to the lab's
// room; the bus error when nothing listens.
std::expected<HandlerResponse, error::Error> handle_missing_lab_device(std::uint8_t device_id, const AppState& state);

}  // namespace kt_app_lib::handlers
