// The recordables query: a window of a user's two in-memory recordable buffers.
//
// The reply (ParamsResponseRef) is built as a generic JSON value, so its keys come out
// sorted: {"device": {"data", "end", "start"}, "request_id", "user": {...}, "user_id"}.
// Both buffers are read under their read locks, the device buffer's taken first and
// released last; the rows go straight from the buffers into the reply.
#pragma once

#include <cstddef>
#include <expected>

#include "common/device/user.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_app_lib/web/params.hpp"

namespace kt_app_lib::db::recordable {

// The window [start, end) of one buffer: end is the request's end (at most the length,
// the length when absent), start is end minus the limit (50000 when absent), not below 0.
struct Window {
  std::size_t start = 0;
  std::size_t end = 0;
};
Window window(std::size_t len, const std::optional<web::params::UserParamRequest>& side);

std::expected<kit::Value, error::Error> get_in_memory_recordables_from_request(
    const AppState& state, const common::user::UserId& user, const web::params::GetUserParamsFromDbRequestPayload& request);

}  // namespace kt_app_lib::db::recordable
