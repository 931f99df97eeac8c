// The HTTP server as the load test meets it: a fresh application root (database, the
// reserved accounts, a static front end), the real route table and two extra routes
// that need a session and answer a small JSON object, the shape of most authenticated
// reads: GET /api/bench/me, a non-blocking route answered on the I/O thread, and
// GET /api/bench/me/worker, the same body run on a request worker as every route that
// reads the database is. Prints "PORT <n>" once listening; ends on SIGINT or SIGTERM.
//
//   http_bench_server <empty directory>      (KT_ADMIN_PASSWORD: the admin password; KT_LOG)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kit/log.hpp"
#include "kt_app/api/api.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/server/server.hpp"
#include "kt_db/bootstrap.hpp"

namespace http = kt_app_lib::server::http;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <empty directory>\n", argv[0]);
    return 2;
  }
  kit::log::init_from_env();  // KT_LOG, as the program reads it
  const std::filesystem::path root = std::filesystem::absolute(argv[1]);
  auto settings = common::system::SystemSettings::defaults();
  settings.root = root.string();
  settings.servers.http = {"127.0.0.1", 0};
  std::filesystem::create_directories(root / "static" / "spa");
  std::ofstream(root / "static" / "spa" / "index.html") << "<!doctype html><title>lab</title>";
  if (!kt_db::maybe_create_database(settings.database_path())) return 1;
  {
    auto conn = kt_app_lib::db::Connection::open(settings.database_path());
    if (!conn || !kt_app_lib::db::user::maybe_create_reserved_users(*conn, kt_app_lib::db::Secrets(root / "local")))
      return 1;
  }
  auto state = kt_app_lib::new_app_state(settings, 64);
  kt_app_lib::server::ServerShutdownHandle slot;

  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { boost::asio::co_spawn(io, slot.shutdown(), boost::asio::detached); });
  std::thread server([&] {
    kt_app_lib::server::server::Server s;
    s.register_state(state)
        .configure([](http::RouteConfig& config) {
          auto me = [](http::Context& ctx) -> http::Reply {
            auto user = ctx.session.user();
            if (!user) return std::unexpected(user.error());
            return kt_app_lib::web::HttpResponse{200, "application/json", user->to_json(), {}};
          };
          config.scope("/api/bench")
              .nonblocking_route(http::Method::Get, "/me", http::Access::Session, me)
              .route(http::Method::Get, "/me/worker", http::Access::Session, me);
        })
        .configure(app::api::configure)
        .on_listening([](std::uint16_t port) {
          std::printf("PORT %u\n", port);
          std::fflush(stdout);
        });
    if (!s.run(slot)) std::_Exit(1);
    io.stop();
  });
  io.run();
  server.join();
  return 0;
}
