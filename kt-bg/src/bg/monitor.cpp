// The recipe monitor: what became of every user's recipe process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fs/files.hpp"
#include "common/system/settings/recipe.hpp"
#include "common/text/utf8.hpp"
#include "kit/log.hpp"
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
// no file.
std::optional<recipe_files::FileInfo> newest_log(const stdfs::path& dir) {
  std::error_code ec;
  std::vector<common::fs::EntryMetadata> entries;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto meta = common::fs::metadata(it->path());
    if (meta && meta->is_file()) entries.emplace_back(*it, *meta);
  }
  auto newest = common::fs::find_newest_file(entries);
  if (!newest) return std::nullopt;
  return recipe_files::FileInfo{newest->second.size, common::fs::file_name_lossy(newest->first.path()),
                                recipe_files::system_time_to_seconds(newest->second.modified)};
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(std::string("Io(\"") + std::strerror(errno) + "\")");
  }
  struct ::stat st{};
  std::string bytes;
  std::uint64_t skipped = 0;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    skipped = size > kStderrDetailCap ? size - kStderrDetailCap : 0;
    bytes.resize(static_cast<std::size_t>(size - skipped));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const auto n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(skipped + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;  // shrunk meanwhile
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (error != 0) return std::unexpected(std::string("Io(\"") + std::strerror(error) + "\")");
  if (skipped == 0) return common::text::utf8_lossy(bytes);
  // Start at a character boundary: skip continuation bytes cut in half.
  std::size_t at = 0;
  while (at < bytes.size() && at < 3 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) ++at;
  return "[first " + std::to_string(skipped + at) + " bytes cut] " + common::text::utf8_lossy(std::string_view(bytes).substr(at));
}

}  // namespace

std::vector<LogEvent> monitor_recipes(const kt_app_lib::AppStateInner& state) {
  const auto& settings = state.settings();
  std::vector<LogEvent> events;
  for (const auto& [user, user_state] : state.user()) {
    const auto recipe = user_state.setup().recipe();
    const auto user_text = user.to_string();
    recipe_files::RecipeFileData files{newest_log(settings.user_logs_path(user_text)),
                                       recipe_files::FileInfo::from_path(settings.user_recipe_stdout_file(user_text)),
                                       recipe_files::FileInfo::from_path(settings.user_recipe_stderr_file(user_text))};
    // Read before the process is looked at, so a run recorded meanwhile is not judged by
    // the process of the one before it.
    const auto mark = recipe.run_mark();
    // Reaps this record's own ended children first, so they count as gone, not zombies.
    const auto process = recipe.recorded_process();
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
        if (!text) {
          // Skip this user only; the status stays as it is, so the next pass tries again.
          kit::log::error(kTarget, "Error monitor_recipe: {}", text.error());
          continue;
        }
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

}  // namespace kt_bg::bg
