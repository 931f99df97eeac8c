/*
 * Checks reply text, narrows reply statuses, and gives request code the database pool, a leased
 * connection and the job queue handle from the app data. connection() goes through db(), so a
 * missing pool gives the same error from both.
 */
#include "kt_app_lib/web/response.hpp"

#include "common/text/utf8.hpp"
#include "kt_app_lib/web/request.hpp"

namespace kt_app_lib::web::response {

std::expected<std::string, error::Error> checked_body(std::string body) {
  if (!common::text::valid_utf8(body)) return std::unexpected(error::Error(kit::Error("reply text is not valid UTF-8")));
  return body;
}

// Only 400 and 404 pass through: a 500 given to render::text() goes out as 200.
unsigned reply_status(unsigned status) { return status == 400 || status == 404 ? status : 200; }

}  // namespace kt_app_lib::web::response

namespace kt_app_lib::web::request {

namespace render {
HttpResponse text(unsigned status, std::string body) {
  return HttpResponse{response::reply_status(status), "application/text", std::move(body)};
}
}  // namespace render

// The pointer is borrowed; the app data keeps ownership of the pool.
std::expected<db::ConnectionPool*, error::Error> db(const AppData& app) {
  if (!app.pool) return std::unexpected(error::Error::generic("Unable to retrieve DatabaseConnection."));
  return app.pool.get();
}

std::expected<db::ConnectionPool::Lease, error::Error> connection(const AppData& app) {
  auto pool = db(app);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto lease = (*pool)->acquire();
  // A failed acquire is wrapped in the same error type as a missing pool, so callers handle one
  // kind.
  if (!lease) return std::unexpected(error::Error(std::move(lease.error())));
  return std::move(*lease);
}

std::optional<jobs::JobQueueHandle> queue_handle(const AppData& app) { return app.queue; }

}  // namespace kt_app_lib::web::request
