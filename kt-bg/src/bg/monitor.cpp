// The recipe monitor: what became of every user's recipe process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fs/beneath.hpp"
#include "common/fs/files.hpp"
#include "common/system/settings/recipe.hpp"
#include "common/system/spawn.hpp"
#include "common/text/utf8.hpp"
#include "kit/log.hpp"
#include "kit/log_repeat.hpp"
#include "kt_bg/bg/worker.hpp"
#include "src/log_targets.hpp"

namespace kt_bg::bg {

namespace {

namespace stdfs = std::filesystem;
namespace recipe_files = common::system::settings::recipe;
using kt_app_lib::db::log_event::LogEvent;
using kt_app_lib::db::log_event::SystemLogEvent;
using kt_app_lib::db::log_event::SystemLogEventType;
using kt_types::recipe::RecipeStatus;
using kt_types::recipe::RecordedProcess;


// The newest file of the user's log folder; none when the folder cannot be read or holds
// no file. The recipe writes that folder: it is listed as common::fs::beneath lists one.
std::optional<recipe_files::FileInfo> newest_log(const stdfs::path& dir) {
  auto folder = common::fs::beneath::open_folder(dir);
  if (!folder) return std::nullopt;
  auto listed = common::fs::beneath::list(folder->get(), 1);
  if (!listed) return std::nullopt;
  const common::fs::beneath::Entry* newest = nullptr;
  for (const auto& e : *listed) {
    if (!e.meta.is_file()) continue;
    // On equal times the later one wins.
    if (newest == nullptr || !(e.meta.modified < newest->meta.modified)) newest = &e;
  }
  if (newest == nullptr) return std::nullopt;
  return recipe_files::FileInfo{newest->meta.size, common::fs::file_name_lossy(dir / newest->name),
                                recipe_files::system_time_to_seconds(newest->meta.modified)};
}

RecipeStatus new_status(RecordedProcess process, const std::optional<recipe_files::FileInfo>& std_err,
                        RecipeStatus recorded) {
  switch (process) {
    case RecordedProcess::None:
    case RecordedProcess::Running: return recorded;
    case RecordedProcess::Stopped: return recorded == RecipeStatus::Running ? RecipeStatus::Paused : recorded;
    case RecordedProcess::Gone:
      if (std_err && std_err->size > 0) return RecipeStatus::Failed;
      return recorded == RecipeStatus::Killed ? RecipeStatus::Killed : RecipeStatus::Complete;
  }
  return recorded;
}

// The last kStderrDetailCap bytes of the file, as text (bytes that are not UTF-8 replaced);
// a cut is marked at the front. None when the file is gone.
std::expected<std::optional<std::string>, std::string> read_stderr_tail(const stdfs::path& path) {
  const auto failed = [](const common::io::Error& e) {
    const std::string text = e.os_code() != 0 ? std::string(std::strerror(e.os_code())) : e.to_string();
    return std::unexpected("Io(\"" + text + "\")");
  };
  // The recipe writes this folder: the file is opened beneath it, never through a link,
  // never waiting on a FIFO.
  auto folder = common::fs::beneath::open_folder(path.parent_path());
  if (!folder) {
    if (folder.error().kind() == common::io::ErrorKind::NotFound) return std::nullopt;
    return failed(folder.error());
  }
  auto fd = common::fs::beneath::open(folder->get(), path.filename(), common::fs::beneath::Kind::File);
  if (!fd) {
    if (fd.error().kind() == common::io::ErrorKind::NotFound) return std::nullopt;
    return failed(fd.error());
  }
  auto meta = common::fs::beneath::stat(fd->get());
  if (!meta) return failed(meta.error());
  const std::uint64_t skipped = meta->size > kStderrDetailCap ? meta->size - kStderrDetailCap : 0;
  auto read = common::fs::beneath::read(fd->get(), skipped, meta->size - skipped);  // short when shrunk meanwhile
  if (!read) return failed(read.error());
  const std::string bytes = std::move(*read);
  if (skipped == 0) return common::text::utf8_lossy(bytes);
  // Start at a character boundary: skip continuation bytes cut in half.
  std::size_t at = 0;
  while (at < bytes.size() && at < 3 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) ++at;
  return "[first " + std::to_string(skipped + at) + " bytes cut] " + common::text::utf8_lossy(std::string_view(bytes).substr(at));
}

// The runs the memory bound ended, by user, waiting for their processes to be gone
// before their standard error is told why: nothing the run still wrote comes after the
// line. A note belongs to one run of one record (its run mark and recorded process).
struct MemoryNote {
  std::uint64_t run = 0;
  std::optional<std::uint32_t> pid;
  std::string line;
};

class MemoryNotes {
 public:
  void add(const std::string& user, MemoryNote note) {
    std::lock_guard lock(mutex_);
    notes_[user] = std::move(note);
  }
  // The note of `user`'s run, written once that run's processes are gone; dropped when
  // another run has started since.
  void write_when_gone(const std::string& user, const kt_types::recipe::UserRecipe& recipe, const stdfs::path& err) {
    std::optional<MemoryNote> note;
    {
      std::lock_guard lock(mutex_);
      const auto it = notes_.find(user);
      if (it == notes_.end()) return;
      if (recipe.run_mark().run != it->second.run || recipe.get_pid() != it->second.pid) {
        notes_.erase(it);
        return;
      }
      note = it->second;
    }
    if (recipe.recorded_process() != RecordedProcess::Gone) return;
    {
      std::lock_guard lock(mutex_);
      notes_.erase(user);
    }
    // The folder is this program's; the file is opened beneath it all the same, as the
    // reading side opens it.
    auto folder = common::fs::beneath::open_folder(err.parent_path());
    if (!folder) return;
    if (auto written = common::fs::beneath::append(folder->get(), err.filename().string(), note->line); !written)
      kit::log::error(kTarget, "Error monitor_recipe: cannot write to {}: {}", err.string(), written.error().to_string());
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, MemoryNote> notes_;
};

MemoryNotes& memory_notes() {
  static MemoryNotes notes;
  return notes;
}

constexpr std::uint64_t kBytesInMB = 1024 * 1024;

// Kills the run of `user` whose processes hold more memory than the bound
// (settings.recipe.memory_limit_mb), under the run-control lock and only while it is the
// run judged by `mark`; its standard error is told why once it is gone, so it ends
// "failed" with that line. Gives whether it killed.
bool kill_over_memory_bound(const kt_app_lib::UserAppState& user_state, const std::string& user,
                            const common::system::SystemSettings& settings, const kt_types::recipe::RunMark& mark) {
  const auto recipe = user_state.setup().recipe();
  const std::uint64_t bound = settings.recipe_memory_limit();
  for (const auto child : recipe.child_pids()) {
    const auto memory = common::system::run_memory(child);
    if (!memory || memory->bytes <= bound) continue;
    {
      std::lock_guard lock(user_state.run_control());
      if (recipe.run_mark().run != mark.run) return false;  // another start came first
      (void)recipe.kill_recipe();
      user_state.setup().reset_recipe();
    }
    const auto held = (memory->bytes + kBytesInMB - 1) / kBytesInMB;
    kit::log::warn(kTarget, "Killed recipe process {} of user {}: its run held {} MB of memory, over the bound of {} MB",
                   child, user, held, bound / kBytesInMB);
    memory_notes().add(user, MemoryNote{mark.run, recipe.get_pid(),
                                        fmt::format("The run was killed: its {} processes held {} MB of memory, more "
                                                    "than its bound of {} MB (settings.recipe.memory_limit_mb)\n",
                                                    memory->processes, held, bound / kBytesInMB)});
    return true;
  }
  return false;
}

}  // namespace

std::vector<LogEvent> monitor_recipes(const kt_app_lib::AppStateInner& state) {
  // A standard-error file that cannot be read fails again on every pass until its run is
  // reported: one line for it, then counts. Kept by user, as each user's file fails on
  // its own.
  static kit::log::Repeated unreadable_stderr(kTarget);
  const auto& settings = state.settings();
  std::vector<LogEvent> events;
  for (const auto& [user, user_state] : state.user()) {
    const auto recipe = user_state.setup().recipe();
    const auto user_text = user.to_string();
    memory_notes().write_when_gone(user_text, recipe, settings.user_recipe_stderr_file(user_text));
    recipe_files::RecipeFileData files{newest_log(settings.user_logs_path(user_text)),
                                       recipe_files::FileInfo::from_path(settings.user_recipe_stdout_file(user_text)),
                                       recipe_files::FileInfo::from_path(settings.user_recipe_stderr_file(user_text))};
    // Read before the process is looked at, so a run recorded meanwhile is not judged by
    // the process of the one before it.
    const auto mark = recipe.run_mark();
    // Reaps this record's own ended children first, so they count as gone, not zombies.
    const auto process = recipe.recorded_process();
    if ((process == RecordedProcess::Running || process == RecordedProcess::Stopped) &&
        kill_over_memory_bound(user_state, user_text, settings, mark))
      continue;  // told and reported once its processes are gone
    const auto status = new_status(process, files.std_err, mark.status);
    // One event per run, when its process is first seen gone and the run ended complete
    // or failed (also when the recipe reported that status itself): later changes of the
    // output files, or of the status of a run that has ended, write nothing more.
    const bool report = process == RecordedProcess::Gone && !mark.end_reported &&
                        (status == RecipeStatus::Complete || status == RecipeStatus::Failed);
    if (!report && !recipe.should_update(status, files)) continue;

    std::optional<SystemLogEvent> event;
    if (report) {
      const auto pid = recipe.get_pid();
      const std::string pid_text = pid ? std::to_string(*pid) : "?";
      const std::string mode = user.is_lab() ? "lab" : "sim";
      if (status == RecipeStatus::Failed) {
        auto text = read_stderr_tail(settings.user_recipe_stderr_file(user_text));
        const auto key = std::hash<std::string>{}(user_text);
        if (!text) {
          // Skip this user only; the status stays as it is, so the next pass tries again.
          unreadable_stderr.fail_for(key, "Error monitor_recipe: {}", text.error());
          continue;
        }
        unreadable_stderr.clear(key);
        event = SystemLogEvent{SystemLogEventType::RecipeFailed, std::nullopt};
        if (*text)
          event->detail = "recipe with PID " + pid_text + " failed in " + mode + " mode: " + **text;
      } else {
        event = SystemLogEvent{SystemLogEventType::RecipeCompleted,
                               "recipe with PID " + pid_text + " completed in " + mode + " mode"};
      }
    }
    // A status that the recipe control stored since it was read above wins; the next
    // pass works from it.
    if (recipe.update_status_and_file_data_if(mark, status, std::move(files), report) && event)
      events.emplace_back(std::move(*event));
  }
  return events;
}

std::vector<LogEvent> keep_disk_reserve(kt_app_lib::AppStateInner& state, bool& reached) {
  static kit::log::Repeated unmeasured(kTarget);
  const auto& settings = state.settings();
  const auto space = recipe_files::recipe_disk_space(settings);
  if (!space) {
    unmeasured.fail("The disk reserve was not checked: {}", space.error().to_string());
    return {};
  }
  unmeasured.clear();
  if (!space->under_reserve()) {
    if (reached) kit::log::info(kTarget, "Recipes may run again: the free space is back above the disk reserve");
    reached = false;
    return {};
  }
  const std::string why = recipe_files::disk_reserve_text(*space);
  std::vector<std::string> ended;
  for (const auto& [user, user_state] : state.user()) {
    const auto process = user_state.setup().recipe().recorded_process();
    if (process != RecordedProcess::Running && process != RecordedProcess::Stopped) continue;
    // Killed already, and not yet gone: told once.
    if (user_state.setup().recipe().get_status() == RecipeStatus::Killed) continue;
    const auto pid = user_state.setup().recipe().get_pid();
    (void)state.kill_recipe(std::nullopt, user);
    // After the kill, so that the line is the last the run's standard error holds.
    const auto user_text = user.to_string();
    if (auto told = recipe_files::append_to_user_recipe_stderr(settings, user_text, "Recipe ended: " + why); !told)
      kit::log::error(kTarget, "Could not tell user {} why the recipe ended: {}", user_text, told.error().to_string());
    kit::log::warn(kTarget, "Ended the recipe of user {}: {}", user_text, why);
    ended.push_back(pid ? std::to_string(*pid) : std::string("?"));
  }
  if (reached) return {};
  reached = true;
  std::string detail = why + "; new recipes are refused";
  if (!ended.empty()) detail += ", ended the recipes with PID " + fmt::format("{}", fmt::join(ended, ", "));
  return {LogEvent(SystemLogEvent{SystemLogEventType::DiskReserveReached, std::move(detail)})};
}

}  // namespace kt_bg::bg
