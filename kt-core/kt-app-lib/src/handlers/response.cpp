#include "kt_app_lib/handlers/response.hpp"

#include "kit/log.hpp"

namespace kt_app_lib::handlers {

std::expected<void, error::Error> HandlerResponse::queue_log_events(const std::optional<jobs::JobQueueHandle>& queue) {
  if (events.empty()) return {};
  if (!queue) {
    kit::log::error("kt_app_lib::handlers", "No job queue: {} audit events not written", events.size());
    events.clear();
    return {};
  }
  while (!events.empty()) {
    if (auto pushed = queue->push(jobs::Job{std::string(jobs::kSysLog), events.front().to_json()}); !pushed) {
      // The queue stayed full or is stopping: unless the caller finds another way,
      // these rows will not be written, so their content goes to the log.
      for (const auto& e : events)
        kit::log::error("kt_app_lib::handlers", "Audit event not queued ({}): {}", pushed.error().debug(), e.to_json());
      return pushed;
    }
    events.pop_front();
  }
  return {};
}

}  // namespace kt_app_lib::handlers
