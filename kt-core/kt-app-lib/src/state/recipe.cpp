// Recipe run control: starting a user's recipe child, pausing, e-stopping, resuming and
// killing it, and the registration of a recipe process.
//
// Every step takes the user's run-control lock first and holds it to its end. The
// recipe record's own lock is still taken per field access inside UserRecipe; the
// run-control lock only keeps two steps for one user from interleaving (a kill between
// another start's spawn and its record, a registration between a kill and a start).
// Nothing here takes the run-control lock while holding any other lock.
#include "kt_app_lib/state.hpp"

#include <fmt/format.h>

#include "common/device/mode.hpp"
#include "common/fs/beneath.hpp"
#include "common/system/settings/recipe.hpp"
#include "common/system/spawn.hpp"
#include "kit/log.hpp"
#include "kt_app_lib/db/log_event.hpp"
#include "kt_app_lib/handlers/response.hpp"

namespace kt_app_lib {

namespace {

using db::log_event::UserLogEvent;
using db::log_event::UserLogEventType;
using handlers::HandlerResponse;
using kt_types::recipe::RecipeStatus;

constexpr std::string_view kTarget = "kt_app_lib::state::recipe";

std::string_view mode_word(const UserId& user) {
  return common::mode::as_str(user.is_lab() ? common::mode::Mode::Lab : common::mode::Mode::Sim);
}

// The account an audit event is attributed to: only a numbered user.
std::optional<std::int32_t> audit_account(const std::optional<UserId>& app_user_id) {
  if (!app_user_id) return std::nullopt;
  const auto n = app_user_id->user_number();
  if (!n) return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

void push(HandlerResponse& response, std::int32_t account, UserLogEventType kind, std::string detail) {
  response.push_user_log_event(UserLogEvent{account, kind, std::move(detail)});
}

// "<kind text> in <mode> mode with PID <pid>", for a process that was found.
void push_signal_event(HandlerResponse& response, const std::optional<UserId>& app_user_id, const UserId& user,
                       UserLogEventType kind, std::optional<std::uint32_t> found,
                       std::optional<RecipeStatus> previous = std::nullopt) {
  const auto account = audit_account(app_user_id);
  if (!account || !found) return;
  auto detail = fmt::format("{} in {} mode with PID {}", db::log_event::text(kind), mode_word(user), *found);
  if (previous) detail += fmt::format(" from the {} state", kt_types::recipe::to_text(*previous));
  push(response, *account, kind, std::move(detail));
}

// The kill step, with the run-control lock held by the caller.
HandlerResponse kill_held(const std::optional<UserId>& app_user_id, const UserId& user, const UserAppState& state) {
  HandlerResponse response;
  const auto found = state.setup().recipe().kill_recipe();
  push_signal_event(response, app_user_id, user, UserLogEventType::KilledRecipe, found);
  state.setup().reset_recipe();
  return response;
}

// A run is not started while the free space of the application root's file system is
// under the reserve the program keeps for itself (the housekeeping worker ends the runs
// that go on then). A file system that cannot be measured starts the run: the reserve
// is a bound on what recipes take, not a condition of the host.
std::optional<error::Error> refuse_under_disk_reserve(const common::system::SystemSettings& settings) {
  namespace files = common::system::settings::recipe;
  const auto space = files::recipe_disk_space(settings);
  if (!space) {
    kit::log::warn(kTarget, "The disk reserve was not checked: {}", space.error().to_string());
    return std::nullopt;
  }
  if (!space->under_reserve()) return std::nullopt;
  return error::Error(common::error::Error::recipe(common::error::RecipeErrorCode::QueuingError,
                                                   "Recipe not started: " + files::disk_reserve_text(*space)));
}

}  // namespace

std::expected<HandlerResponse, error::Error> AppStateInner::queue_recipe(const std::optional<UserId>& app_user_id,
                                                                         const UserId& user,
                                                                         std::optional<std::string> code) {
  const auto state = user_state(user);
  std::lock_guard lock(state.run_control());
  HandlerResponse response = kill_held(app_user_id, user, state);
  const auto recipe = state.setup().recipe();
  if (code) recipe.set_code(std::move(code));

  const auto account = audit_account(app_user_id);
  if (account) {
    const auto name = recipe.get_name();
    push(response, *account, UserLogEventType::QueuedRecipe,
         fmt::format("queued recipe '{}' in {} mode", name ? *name : std::string("unknown"), mode_word(user)));
  }

  const auto stored = recipe.get_code();
  if (!stored) return response;
  namespace files = common::system::settings::recipe;
  const auto user_text = user.to_string();
  if (auto refused = refuse_under_disk_reserve(settings_)) return std::unexpected(std::move(*refused));
  auto command = files::to_queue_python_recipe_cmd(settings_, user_text, *stored);
  if (!command) return std::unexpected(error::Error(std::move(command.error())));
  auto output = files::user_recipe_stdout_stderr(settings_, user_text);
  if (!output) return std::unexpected(error::Error(std::move(output.error())));
  auto run_folder = files::make_recipe_run_folder(settings_, user_text);
  if (!run_folder) return std::unexpected(error::Error(std::move(run_folder.error())));
  // Until the run is started its folder is this start's: a start that fails removes it.
  struct Unclaimed {
    std::filesystem::path folder;
    ~Unclaimed() {
      if (!folder.empty()) (void)common::fs::beneath::remove_entry(folder);
    }
  } unclaimed{*run_folder};
  auto confinement = files::recipe_confinement(settings_, user_text, *run_folder);
  if (!confinement) return std::unexpected(error::Error(std::move(confinement.error())));

  common::system::SpawnRequest request;
  request.argv.reserve(command->args.size() + 1);
  request.argv.push_back(command->program);
  request.argv.insert(request.argv.end(), command->args.begin(), command->args.end());
  request.search_path = true;  // python_path may be a bare name ("python3")
  request.working_dir = command->working_dir;
  request.env = files::recipe_environment(*command, *run_folder);
  request.clear_env = true;
  request.remove_when_reaped = *run_folder;
  request.stdout_fd = output->out.get();
  request.stderr_fd = output->err.get();
  request.confinement = std::move(*confinement);
  request.recipe_user = user_text;
  request.limits = files::recipe_run_limits(settings_);
  std::optional<common::io::Error> spawn_error;
  auto pid = recipe.start_child([&]() -> std::expected<std::int32_t, std::error_code> {
    auto spawned = common::system::spawn_process(request);
    if (!spawned) {
      spawn_error = std::move(spawned.error());
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    return static_cast<std::int32_t>(*spawned);
  });
  if (!pid) return std::unexpected(error::Error(spawn_error ? std::move(*spawn_error) : common::io::Error::from(pid.error())));
  unclaimed.folder.clear();  // the run's now: removed when it is reaped

  if (account)
    push(response, *account, UserLogEventType::StartedRecipe,
         fmt::format("started recipe from queued state in {} mode with PID {}", mode_word(user), *pid));
  return response;
}

HandlerResponse AppStateInner::kill_recipe(const std::optional<UserId>& app_user_id, const UserId& user) {
  const auto state = user_state(user);
  std::lock_guard lock(state.run_control());
  return kill_held(app_user_id, user, state);
}

HandlerResponse AppStateInner::pause_recipe(const std::optional<UserId>& app_user_id, const UserId& user) {
  const auto state = user_state(user);
  std::lock_guard lock(state.run_control());
  HandlerResponse response;
  push_signal_event(response, app_user_id, user, UserLogEventType::PausedRecipe, state.setup().recipe().pause_recipe());
  return response;
}

HandlerResponse AppStateInner::estop_recipe(const std::optional<UserId>& app_user_id, const UserId& user) {
  const auto state = user_state(user);
  std::lock_guard lock(state.run_control());
  HandlerResponse response;
  push_signal_event(response, app_user_id, user, UserLogEventType::EstoppedRecipe,
                    state.setup().recipe().estop_recipe());
  return response;
}

HandlerResponse AppStateInner::resume_recipe(const std::optional<UserId>& app_user_id, const UserId& user,
                                             std::optional<RecipeStatus> previous) {
  const auto state = user_state(user);
  std::lock_guard lock(state.run_control());
  HandlerResponse response;
  push_signal_event(response, app_user_id, user, UserLogEventType::ResumedRecipe,
                    state.setup().recipe().resume_recipe(), previous);
  return response;
}

void AppStateInner::set_recipe_code(const UserId& user, std::optional<std::string> code) {
  setup(user).recipe().set_code(std::move(code));
}

void AppStateInner::set_recipe_name(const UserId& user, std::optional<std::string> name) {
  setup(user).recipe().set_name(std::move(name));
}

void AppStateInner::set_recipe_pid(const UserId& user, std::uint32_t pid) {
  const auto state = user_state(user);
  std::lock_guard lock(state.run_control());
  state.setup().recipe().assign_pid(pid);
}

std::expected<void, error::Error> AppStateInner::register_recipe_process(
    const UserId& user, std::uint32_t pid, const std::function<bool(std::uint32_t)>& owns_connection) {
  const auto state = user_state(user);
  std::lock_guard lock(state.run_control());
  const auto recipe = state.setup().recipe();
  const auto recorded = recipe.get_pid();
  // A recipe in a PID namespace of its own names itself by the id it sees there.
  if (recorded && *recorded <= 0x7FFFFFFFu && pid <= 0x7FFFFFFFu) {
    if (const auto outer = common::system::outer_pid(static_cast<pid_t>(*recorded), static_cast<pid_t>(pid)))
      pid = static_cast<std::uint32_t>(*outer);
  }
  // The recorded id counts only while it is still the process recorded: an id that has
  // since passed to another process must not inherit the recipe's signals.
  const bool ours = recorded == pid && [&] {
    const auto p = recipe.recorded_process();
    return p == kt_types::recipe::RecordedProcess::Running || p == kt_types::recipe::RecordedProcess::Stopped;
  }();
  if (!ours && !owns_connection(pid))
    return std::unexpected(error::Error::generic(
        fmt::format("process {} may not register for user {}: it is not the recipe process and does not hold the "
                    "registering connection",
                    pid, user.to_string())));

  if (settings_.force_kill_on_queue() && recorded != pid) {
    if (const auto killed = recipe.kill_recipe())
      kit::log::info(kTarget, "Killed recipe process {} of user {}: process {} registered", *killed,
                     user.to_string(), pid);
  }
  recipe.assign_pid(pid);
  state.setup().reset_recipe();
  return {};
}

}  // namespace kt_app_lib
