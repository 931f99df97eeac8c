/*
 * Answers a request for a user's in-memory rows with one JSON-like object holding a device part
 * and a user part. Each part is cut by its own optional end and limit, and reports the start and
 * end actually used. Both read guards stay held until the whole answer is built.
 */
#include "kt_app_lib/db/recordable.hpp"

#include <algorithm>

namespace kt_app_lib::db::recordable {

using state::recordables::RecordableBuffer;

Window window(std::size_t len, const std::optional<web::params::UserParamRequest>& side) {
  const std::uint64_t limit = side && side->limit ? *side->limit : web::params::kDefaultLimit;
  const std::size_t end = side && side->end ? std::min<std::size_t>(*side->end, len) : len;
  // The comparison comes before the subtraction, which is unsigned and would wrap. With 100 rows,
  // no end and a limit of 30 the window is 70 to 100; with end 20 and the same limit it is 0 to
  // 20.
  const std::size_t start = limit > end ? 0 : end - static_cast<std::size_t>(limit);
  return {start, end};
}

namespace {
// ParamDataRef {"data", "end", "start"}.
kit::Value side_value(const RecordableBuffer::ReadGuard& buffer, const std::optional<web::params::UserParamRequest>& side) {
  const Window w = window(buffer.size(), side);
  kit::Array data;
  data.reserve(w.end - w.start);
  for (std::size_t i = w.start; i < w.end; ++i) data.push_back(buffer.row_value(i));
  return kit::Value(kit::Object{{"data", kit::Value(std::move(data))},
                                {"end", kit::Value(static_cast<std::uint64_t>(w.end))},
                                {"start", kit::Value(static_cast<std::uint64_t>(w.start))}});
}
}  // namespace

std::expected<kit::Value, error::Error> get_in_memory_recordables_from_request(
    const AppState& state, const common::user::UserId& user, const web::params::GetUserParamsFromDbRequestPayload& request) {
  const auto buffers = state->user_recordables(user).recordables();
  // Device buffer first; the guards are destroyed in reverse order (user first).
  const auto device = buffers.device();
  const auto user_rows = buffers.user();
  return kit::Value(kit::Object{{"device", side_value(device, request.params.device)},
                                {"request_id", kit::Value(request.request_id)},
                                {"user", side_value(user_rows, request.params.user)},
                                {"user_id", kit::Value(user.to_string())}});
}

}  // namespace kt_app_lib::db::recordable
