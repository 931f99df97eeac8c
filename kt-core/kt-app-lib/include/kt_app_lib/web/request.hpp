// What a route body reaches through its request: the shared services the HTTP server
// registers as application data. The server builds one AppData and hands it to every
// route; the data layer takes it where it needs the job queue or the deployment
// secrets.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/jobs/queue.hpp"
#include "kt_app_lib/web/request/failed_checks.hpp"
#include "kt_app_lib/web/parse_gate.hpp"

namespace kt_app_lib::web::request {

struct AppData {
  std::shared_ptr<db::ConnectionPool> pool;
  std::optional<jobs::JobQueueHandle> queue;
  std::shared_ptr<const db::Secrets> secrets;
  // The registration access-code checks of each client address.
  std::shared_ptr<FailedChecks> access_code_checks = std::make_shared<FailedChecks>();
  // The routes that read an upload into memory take a slot here first.
  std::shared_ptr<parse_gate::ParseGate> parses = std::make_shared<parse_gate::ParseGate>();
};

// The shared pool, or Generic "Unable to retrieve DatabaseConnection.".
std::expected<db::ConnectionPool*, error::Error> db(const AppData& app);
// A connection of the shared pool for one request; the pool's error when none is free.
std::expected<db::ConnectionPool::Lease, error::Error> connection(const AppData& app);
// A copy of the registered queue handle, or none.
std::optional<jobs::JobQueueHandle> queue_handle(const AppData& app);

}  // namespace kt_app_lib::web::request
