// What a request handler hands back: the audit events it produced, oldest first, and an
// optional reply for a recipe process.
#pragma once

#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "kt_app_lib/db/log_event.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/jobs/queue.hpp"

namespace kt_app_lib::handlers {

struct HandlerResponse {
  std::deque<db::log_event::LogEvent> events;
  std::optional<std::string> reply;

  void push_user_log_event(db::log_event::UserLogEvent e) { events.emplace_back(std::move(e)); }
  void push_system_log_event(db::log_event::SystemLogEvent e) { events.emplace_back(std::move(e)); }

  // Hands every event, oldest first, to the job queue as one job each, without waiting
  // for them to run, but waiting for room while the queue is full (so never on an I/O
  // thread). A refused job stops there with the error; the remaining events stay and
  // their content is logged at error level. Without a queue the events cannot be written: that is logged at error level
  // (with their number, nothing else) and the request goes on.
  std::expected<void, error::Error> queue_log_events(const std::optional<jobs::JobQueueHandle>& queue);
};

}  // namespace kt_app_lib::handlers
