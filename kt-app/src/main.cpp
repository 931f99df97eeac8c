// The process entry: environment, logging, settings, the launch step of an update,
// the shared state, the three threads and the supervisor.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/fs/app.hpp"
#include "common/system/confine.hpp"
#include "common/system/limits.hpp"
#include "common/system/run_limits.hpp"
#include "common/system/settings/recipe.hpp"
#include "kit/env.hpp"
#include "kit/heap.hpp"
#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_app/api/api.hpp"
#include "kt_app/launch.hpp"
#include "kt_app/supervisor.hpp"
#include "kt_bg/lib.hpp"
#include "kt_db/bootstrap.hpp"
#include "kt_ws/access.hpp"
#include "kt_ws/server.hpp"
#include "kt_app_lib/server/server.hpp"

namespace {

namespace asio = boost::asio;
constexpr std::size_t kBusCapacity = 4096;
constexpr std::chrono::milliseconds kStartDutiesWait{10'000};

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// Runs `io` on one thread per core until it runs out of work.
void run_threads(asio::io_context& io) {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
}

int run_controller(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  // A runtime or a thread that cannot be made ends the process with a report.
  try {
    return run_controller(argc, argv);
  } catch (const std::system_error& e) {
    fatal(std::string("Failed building the Runtime: ") + e.what());
  }
}

namespace {

int run_controller(int argc, char** argv) {
  kit::heap::keep_freed_memory();
  kit::heap::bound_arenas();
  kit::env::load_dotenv();
  kit::log::init_from_env();
  // Every connection is a descriptor; the servers size their connection caps from this.
  if (auto raised = common::system::raise_descriptor_limit(); !raised)
    kit::log::warn("app", "Cannot raise the open file limit: {}", raised.error().to_string());

  auto settings = common::system::SystemSettings::read_or_create_default();
  if (!settings) fatal("Cannot read or create settings.toml: " + kit::debug(settings.error()));
  common::system::announce_recipe_confinement();
  // The OOM killer takes recipes first (they run at the highest score) and this program
  // last; its recipes' inits and host programs start from its score.
  if (auto lowered = common::system::lower_own_oom_score(); !lowered)
    kit::log::warn("app", "Cannot lower this program's OOM score: {}", lowered.error().to_string());
  // Library uploads that a stop cut short left their temporary files; none runs yet.
  if (const auto stale = common::system::settings::recipe::remove_stale_library_uploads(*settings); stale > 0)
    kit::log::info("app", "Removed {} unfinished library uploads", stale);
  // Nor does a run: what ended runs left in their temporary folders goes.
  (void)common::system::settings::recipe::remove_stale_run_folders(*settings);
  // An earlier release gave the library and the output folders to `nobody`, the one
  // account its recipes ran as; they are the program's again.
  if (const auto nobody = common::system::lookup_account("nobody")) {
    if (const auto given = common::system::settings::recipe::reclaim_recipe_folders(*settings, *nobody); given > 0)
      kit::log::info("app", "Took back {} library and output entries from the account nobody", given);
  }
  // A recipe's orphaned processes come to this program instead of init, so the recipe
  // port can still tell they are a recipe's; the housekeeping worker reaps the ended ones
  // on its recipe monitor's tick, apart from the children that spawn_process started,
  // whose owners wait for them.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    kit::log::warn("app", "Cannot adopt orphaned recipe processes: {}", std::strerror(errno));

  const std::vector<std::string> args(argv, argv + argc);
  bool database_ready = false;  // a plain start whose database was created or verified
  app::LaunchHooks launch_hooks{
      .current_exe = [] { return common::system::power::current_exe(); },
      .create_database = [&database_ready] { database_ready = kt_db::maybe_create_database().has_value(); },
  };
  // The program file stays in place through every step of an update (the backup is a
  // second name of it), so a relaunch that fails leaves a program to start.
  if (auto target = app::on_launch(*settings, args, launch_hooks)) app::restart(*target);

  auto state = kt_app_lib::new_app_state(kBusCapacity);
  kt_app_lib::assign_build_info(state, {"0.1.0", "v0.0.8"});

  // The main runtime and its interrupt watch exist before the threads start: an
  // interrupt from now on reaches the supervisor.
  asio::io_context main_io;
  asio::signal_set interrupt(main_io, SIGINT);

  app::ManagerData manager{state, {}, {}, {}};
  manager.threads.emplace_back([state] {
    asio::io_context hal_io;
    asio::co_spawn(
        hal_io,
        [](kt_app_lib::AppState state) -> asio::awaitable<void> {
          if (auto ran = co_await kt_bg::run(std::move(state)); !ran)
            kit::log::error("app", "Error spawning HAL thread: {}", kit::debug(ran.error()));
        }(state),
        asio::detached);
    run_threads(hal_io);
  });
  // The servers accept only once the reserved accounts exist: a login in the first
  // moments would otherwise be refused as unknown. A database the worker cannot open
  // does not hold them back for long; they report it themselves.
  if (!state->wait_for_start_duties(kStartDutiesWait))
    kit::log::warn("app", "The start duties are not over after {} s; the servers start without them",
                   std::chrono::duration_cast<std::chrono::seconds>(kStartDutiesWait).count());
  manager.threads.emplace_back([state, h = manager.http] {
    kt_app_lib::server::server::Server server;
    // A failed start is logged by the server; the rest of the process goes on.
    (void)server.register_state(state).configure(app::api::configure).run(h);
  });
  manager.threads.emplace_back([state, h = manager.ws] {
    // Browsers open the socket with the HTTP server's session cookie (the same key).
    kt_ws::server::Options options;
    options.sessions =
        std::make_shared<kt_ws::access::CookieSessions>(state->cookie_key(), state->settings().database_path());
    kt_ws::server::Server::run(state, h, std::move(options));
  });
  // This start has succeeded: the backup program of an update is no longer needed.
  if (database_ready) app::delete_outdated_backup(settings->backup_bin_path());
  settings = common::system::SystemSettings{};  // the state keeps its own copy

  auto channels = state->channels();  // subscribed only now: earlier events are not seen
  app::SupervisorHooks hooks{
      .grace = std::chrono::milliseconds(1000),
      .current_exe = [] { return common::system::power::current_exe(); },
      .relaunch = [](const app::RelaunchTarget& t) { app::restart(t); },
      .fail = [](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
      },
  };
  // Moved, not copied: a copy would subscribe a second receiver that nobody reads.
  app::spawn_supervisor(main_io, manager, std::move(channels), interrupt, hooks);
  run_threads(main_io);

  // The threads are not joined: they end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
