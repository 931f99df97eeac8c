#include "kt_types/recipe.hpp"

#include <mutex>
#include <shared_mutex>

namespace kit {

Status Codec<kt_types::recipe::InputType>::read(const Value& v, kt_types::recipe::InputType& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = enum_from_name<kt_types::recipe::InputType>(v.as_string()).value_or(kt_types::recipe::InputType::TextInput);
  return {};
}

void Codec<kt_types::recipe::InputType>::debug(std::string& out, kt_types::recipe::InputType t) {
  out += EnumTraits<kt_types::recipe::InputType>::debug_names[static_cast<std::size_t>(t)];
}

}  // namespace kit

namespace kt_types::recipe {

std::optional<RecipeStatus> status_from_text(std::string_view text) {
  return kit::enum_from_name<RecipeStatus>(text);
}

struct UserRecipe::Inner {
  explicit Inner(ProcessTable& table) : processes(table) {}
  // The owned children are killed and reaped with the record: a recipe must not outlive
  // the program that serves it, and nothing else would collect its exit.
  ~Inner() {
    std::lock_guard lock(children_mutex);
    for (const auto& child : children) {
      (void)processes.signal_run(child.pid, Signal::Kill);
      if (processes.start_time(child.pid) == child.stamp) processes.signal(child.pid, Signal::Kill);
      processes.reap(child.pid, true);
    }
  }

  struct Child {
    std::int32_t pid;
    std::optional<std::uint64_t> stamp;
  };

  ProcessTable& processes;

  mutable std::shared_mutex mutex;  // guards recipe, stamp, run and end_reported
  Recipe recipe;
  // The start time of the recorded process when its id was recorded; none when no such
  // process existed or the id is one that is never signalled.
  std::optional<std::uint64_t> stamp;
  // Counts the processes recorded, so the monitor can tell that a run it judged has
  // been replaced meanwhile; and whether the end of the current run was reported.
  std::uint64_t run = 0;
  bool end_reported = false;

  // A new process is recorded: a new run. Called with `mutex` held for writing.
  void record(std::uint32_t pid, std::optional<std::uint64_t> start) {
    recipe.pid = pid;
    stamp = start;
    ++run;
    end_reported = false;
  }

  // Guards `children`. Held across the identity check and the signal, and across a
  // reap, so an owned child's id cannot be released (and reused) between the two.
  std::mutex children_mutex;
  std::vector<Child> children;
};

namespace {

// Ids never signalled: 0 and negative ones address process groups, 1 is init, and our
// own would stop or kill the controller.
bool refused(std::uint32_t pid, const ProcessTable& processes) {
  return pid <= 1 || pid > 0x7FFFFFFFu || static_cast<std::int32_t>(pid) == processes.own_pid();
}

}  // namespace

UserRecipe::UserRecipe(ProcessTable& processes) : inner_(std::make_shared<Inner>(processes)) {}

kit::Value UserRecipe::to_live() const {
  std::shared_lock lock(inner_->mutex);
  const Recipe& r = inner_->recipe;
  return kit::Value(kit::Object{{"status", kit::to_value(r.status)},
                                {"prompt", kit::to_value(r.prompt)},
                                {"input", kit::to_value(r.input)},
                                {"data", kit::to_value(r.file_data)}});
}

Recipe UserRecipe::to_recipe() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->recipe;
}

std::pair<std::string, bool> UserRecipe::to_recipe_status_data() const {
  std::shared_lock lock(inner_->mutex);
  const RecipeStatus s = inner_->recipe.status;
  return {std::string(to_text(s)), is_active(s)};
}

void UserRecipe::assign_pid(std::uint32_t pid) const {
  // Read outside the record's lock: /proc is the kernel's, not ours.
  std::optional<std::uint64_t> stamp;
  if (!refused(pid, inner_->processes)) stamp = inner_->processes.start_time(static_cast<std::int32_t>(pid));
  std::unique_lock lock(inner_->mutex);
  inner_->record(pid, stamp);
}

std::optional<std::uint32_t> UserRecipe::get_pid() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->recipe.pid;
}

bool UserRecipe::should_update(RecipeStatus status, const RecipeFileData& data) const {
  std::shared_lock lock(inner_->mutex);
  return status != inner_->recipe.status || data != inner_->recipe.file_data;
}

bool UserRecipe::update_status(std::string_view text) const {
  const auto status = status_from_text(text);
  if (!status) return false;
  std::unique_lock lock(inner_->mutex);
  inner_->recipe.status = *status;
  return true;
}

void UserRecipe::update_status_and_file_data(RecipeStatus status, RecipeFileData data) const {
  RecipeFileData old;  // dropped after the lock is released
  std::unique_lock lock(inner_->mutex);
  inner_->recipe.status = status;
  old = std::exchange(inner_->recipe.file_data, std::move(data));
}

RunMark UserRecipe::run_mark() const {
  std::shared_lock lock(inner_->mutex);
  return {inner_->recipe.status, inner_->run, inner_->end_reported};
}

bool UserRecipe::update_status_and_file_data_if(const RunMark& mark, RecipeStatus status, RecipeFileData data,
                                                bool end_reported) const {
  RecipeFileData old;  // dropped after the lock is released
  std::unique_lock lock(inner_->mutex);
  if (inner_->recipe.status != mark.status || inner_->run != mark.run) return false;
  inner_->recipe.status = status;
  if (end_reported) inner_->end_reported = true;
  old = std::exchange(inner_->recipe.file_data, std::move(data));
  return true;
}

RecipeStatus UserRecipe::get_status() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->recipe.status;
}

void UserRecipe::reset() const {
  clear_prompt();
  clear_input();
}

bool UserRecipe::signal_recorded(std::uint32_t pid, std::optional<std::uint64_t> stamp, Signal signal) const {
  std::lock_guard lock(inner_->children_mutex);
  bool delivered = false;
  // Gone, the id reused, or ended and not yet collected by its run's init (a zombie
  // still "takes" a signal): not signalled.
  const auto now = inner_->processes.stat(static_cast<std::int32_t>(pid));
  if (!refused(pid, inner_->processes) && stamp && now && now->start_time == *stamp && now->state != 'Z' &&
      now->state != 'X')
    delivered = inner_->processes.signal(static_cast<std::int32_t>(pid), signal);
  // Then every process of the runs this record owns, detached ones included (an owned
  // child is not reaped yet, so its run is still the one started).
  for (const auto& child : inner_->children) (void)inner_->processes.signal_run(child.pid, signal);
  return delivered;
}

std::optional<std::uint32_t> UserRecipe::signal_and_set(Signal signal, RecipeStatus status,
                                                        bool set_when_gone) const {
  // An ended child is collected first: unreaped, it would still take the signal.
  reap_children();
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> stamp;
  {
    std::shared_lock lock(inner_->mutex);
    pid = inner_->recipe.pid;
    stamp = inner_->stamp;
  }
  if (!pid) return std::nullopt;
  const bool found = signal_recorded(*pid, stamp, signal);
  if (found || set_when_gone) {
    std::unique_lock lock(inner_->mutex);
    inner_->recipe.status = status;
  }
  return found ? pid : std::nullopt;
}

std::optional<std::uint32_t> UserRecipe::modify_recipe(RecipeStatus target) const {
  return signal_and_set(Signal::Stop, target == RecipeStatus::Estopped ? RecipeStatus::Estopped : RecipeStatus::Paused,
                        false);
}

std::optional<std::uint32_t> UserRecipe::resume_recipe() const {
  return signal_and_set(Signal::Continue, RecipeStatus::Running, false);
}

std::optional<std::uint32_t> UserRecipe::kill_recipe() const {
  auto pid = signal_and_set(Signal::Kill, RecipeStatus::Killed, true);
  reap_children();  // collects the child now if it already died; the monitor otherwise
  return pid;
}

std::expected<std::uint32_t, std::error_code> UserRecipe::start_child(const SpawnFn& spawn) const {
  reap_children();
  std::int32_t pid = 0;
  std::optional<std::uint64_t> stamp;
  {
    std::lock_guard lock(inner_->children_mutex);
    auto spawned = spawn();
    if (!spawned) return std::unexpected(spawned.error());
    pid = *spawned;
    if (pid <= 1) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Unreaped, the child keeps its id (at worst as a zombie), so this is its own stamp.
    stamp = inner_->processes.start_time(pid);
    inner_->children.push_back({pid, stamp});
  }
  std::unique_lock lock(inner_->mutex);
  inner_->record(static_cast<std::uint32_t>(pid), stamp);
  inner_->recipe.status = RecipeStatus::Queued;
  return static_cast<std::uint32_t>(pid);
}

RecordedProcess UserRecipe::recorded_process() const {
  reap_children();
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> stamp;
  {
    std::shared_lock lock(inner_->mutex);
    pid = inner_->recipe.pid;
    stamp = inner_->stamp;
  }
  if (!pid) return RecordedProcess::None;
  if (refused(*pid, inner_->processes) || !stamp) return RecordedProcess::Gone;
  const auto stat = inner_->processes.stat(static_cast<std::int32_t>(*pid));
  if (!stat || stat->start_time != *stamp || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x')
    return RecordedProcess::Gone;
  // Only T is a stop by a signal (the pause); t (held by a tracer) is still the live run.
  return stat->state == 'T' ? RecordedProcess::Stopped : RecordedProcess::Running;
}

std::size_t UserRecipe::reap_children() const {
  std::lock_guard lock(inner_->children_mutex);
  auto& children = inner_->children;
  const auto before = children.size();
  std::erase_if(children, [&](const Inner::Child& c) {
    return inner_->processes.reap(c.pid, false) != ReapState::Running;
  });
  return before - children.size();
}

std::vector<std::int32_t> UserRecipe::child_pids() const {
  std::lock_guard lock(inner_->children_mutex);
  std::vector<std::int32_t> out;
  out.reserve(inner_->children.size());
  for (const auto& child : inner_->children) out.push_back(child.pid);
  return out;
}

void UserRecipe::set_code(std::optional<std::string> code) const {
  std::unique_lock lock(inner_->mutex);
  inner_->recipe.code = std::move(code);
}

std::optional<std::string> UserRecipe::get_code() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->recipe.code;
}

void UserRecipe::set_name(std::optional<std::string> name) const {
  std::unique_lock lock(inner_->mutex);
  inner_->recipe.name = std::move(name);
}

std::optional<std::string> UserRecipe::get_name() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->recipe.name;
}

void UserRecipe::set_prompt(Prompt prompt) const {
  std::unique_lock lock(inner_->mutex);
  inner_->recipe.prompt = std::move(prompt);
}

std::optional<Prompt> UserRecipe::get_prompt() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->recipe.prompt;
}

void UserRecipe::clear_prompt() const {
  std::unique_lock lock(inner_->mutex);
  inner_->recipe.prompt.reset();
}

void UserRecipe::set_input(Input input) const {
  std::unique_lock lock(inner_->mutex);
  inner_->recipe.input = std::move(input);
}

std::optional<Input> UserRecipe::get_input() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->recipe.input;
}

void UserRecipe::set_input_value(kit::Value value) const {
  std::unique_lock lock(inner_->mutex);
  if (inner_->recipe.input) inner_->recipe.input->set_value(std::move(value));
}

std::optional<kit::Value> UserRecipe::get_input_value() const {
  std::shared_lock lock(inner_->mutex);
  if (!inner_->recipe.input) return std::nullopt;
  return inner_->recipe.input->value;
}

std::optional<kit::Value> UserRecipe::take_input_value() const {
  std::unique_lock lock(inner_->mutex);
  auto& input = inner_->recipe.input;
  std::optional<kit::Value> value = input ? std::move(input->value) : std::nullopt;
  input.reset();
  return value;
}

void UserRecipe::clear_input() const {
  std::unique_lock lock(inner_->mutex);
  inner_->recipe.input.reset();
}

}  // namespace kt_types::recipe
