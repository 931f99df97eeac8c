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
    if (auto pushed = queue->push(jobs::Job{std::string(jobs::kSysLog), events.front().to_json()}); !pushed)
      return pushed;
    events.pop_front();
  }
  return {};
}

}  // namespace kt_app_lib::handlers
