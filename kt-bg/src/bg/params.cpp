// Stored parameters into the recordable buffers, the buffers' limits, and clearing.
#include <utility>
#include <vector>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_bg/bg/worker.hpp"
#include "src/log_targets.hpp"

namespace kt_bg::bg {

namespace {

// Only a starting capacity for each vector, for each user and pass; longer input still fits, at
// the cost of a reallocation.
constexpr std::size_t kRowReserve = 1000;

using kt_entity::recordable::ModelSmallNamed;

// The limit applies to device and user rows separately, not to their sum. With a limit of 100, 130
// device rows and 80 user rows, only limit_device runs and its count is the result.
std::uint32_t trim(const kt_app_lib::state::recordables::UserRecordableStateInner& buffers, std::uint32_t limit) {
  // A buffer within its limit is only measured, never locked for writing.
  std::uint32_t removed = 0;
  if (buffers.device_len() > limit) removed += buffers.limit_device(limit);
  if (buffers.user_len() > limit) removed += buffers.limit_user(limit);
  return removed;
}

}  // namespace

// Drains what each user has stored since the last pass. Names and device ids stay as keys with
// empty series; only the values leave.
void store_params(kt_app_lib::AppStateInner& state) {
  for (const auto& [user, user_state] : state.user()) {
    std::vector<ModelSmallNamed> device_rows, user_rows;
    device_rows.reserve(kRowReserve);
    user_rows.reserve(kRowReserve);
    {
      // The braces end this write access before the user params are opened and before the insert
      // below, so neither is held during the other steps.
      auto stored = user_state.setup().stored_device_params().write();
      for (auto& [device_id, names] : *stored)
        for (auto& [name, series] : names) {
          // The value is moved out, so the series must be cleared under the same write access;
          // otherwise the next pass would store emptied values again.
          for (auto& [t, value] : series) device_rows.push_back(ModelSmallNamed{device_id, name, t, std::move(value)});
          series.clear();
        }
    }
    {
      auto stored = user_state.setup().stored_user_params().write();
      for (auto& [name, series] : *stored) {
        for (auto& [t, value] : series) user_rows.push_back(ModelSmallNamed{std::nullopt, name, t, std::move(value)});
        series.clear();
      }
    }
    state.user_recordables(user).recordables().insert(std::move(device_rows), std::move(user_rows));
  }
}

// The sim limit holds for each sim user, not for all of them together. The lab is handled by its
// own id first and skipped in the loop, so it is neither cut to the sim limit nor counted twice.
Trimmed limit_recordables(kt_app_lib::AppStateInner& state) {
  Trimmed trimmed;
  const auto& settings = state.settings();
  trimmed.lab = trim(state.user_recordables(common::user::UserId::lab()).recordables(), settings.lab_recordable_limit());
  const auto sim_limit = settings.sim_recordable_limit();
  for (const auto& [user, buffers] : state.recordables())
    if (!user.is_lab()) trimmed.sim += trim(buffers.recordables(), sim_limit);
  kit::log::debug(kTarget, "Deleted {} lab recordables and {} sim recordables.", trimmed.lab, trimmed.sim);
  return trimmed;
}

void clear_device_recordables(kt_app_lib::AppStateInner& state,
                              const kt_events::events::ClearDeviceRecordableMessage& message) {
  const auto count = state.clear_stored_device_recordables(message.user_id, message.message);
  kit::log::debug(kTarget, "Deleted {} device recordables for user_id: {}", count, kit::debug(message.user_id));
}

void clear_user_recordables(kt_app_lib::AppStateInner& state, const kt_events::events::ClearUserRecordableMessage& message) {
  const bool all = message.all.value_or(false);
  // Stored params go first: any left here would be moved into the buffers by the next store_params
  // and reappear after the clear. The logged count covers the buffers only.
  state.setup(message.user_id).clear_stored_user_params(all, message.params);
  const auto count = state.clear_stored_user_recordables(message.user_id, all, message.params);
  kit::log::debug(kTarget, "Deleted {} user recordables for user_id: {}", count, kit::debug(message.user_id));
}

}  // namespace kt_bg::bg
