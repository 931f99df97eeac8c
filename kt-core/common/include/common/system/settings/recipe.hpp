// The recipe process seen from the file system: the command that runs a user's recipe,
// the two files that receive its output, the incremental reading of a run's files, and
// the shared library folder that recipes import from.
//
// `user` is always the text of a user id ("L" for the lab, else the user's number).
// Every operation blocks on the file system and keeps no state; the files are shared,
// without locks, with the recipe process that writes them and the recipe monitor that
// measures them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/fs/fd.hpp"
#include "common/fs/files.hpp"
#include "common/system/confine.hpp"
#include "common/system/run_limits.hpp"
#include "common/system/settings.hpp"
#include "kit/record.hpp"
#include "kit/time.hpp"

namespace common::system::settings::recipe {

// One of a run's files as last measured. In a request, `size` is the position up to
// which the client has read.
struct FileInfo {
  std::uint64_t size = 0;
  std::optional<std::string> name;  // last path component, non-UTF-8 bytes replaced
  std::uint64_t modified = 0;       // whole seconds since the epoch; 0 before it

  // The measure of the regular file at `path`, in a folder a recipe can write: the entry
  // itself, never what a link there names; none for anything else or nothing.
  static std::optional<FileInfo> from_path(const std::filesystem::path& path);

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
  static constexpr auto kit_record() {
    return kit::record("FileInfo", kit::field("size", &FileInfo::size), kit::field("name", &FileInfo::name),
                       kit::field("modified", &FileInfo::modified));
  }
};

// The read positions of a run: a log file of the user's log folder and the two output
// files. (`stdout` and `stderr` are macros in C, hence the member names.)
struct RecipeFileData {
  std::optional<FileInfo> log;
  std::optional<FileInfo> std_out;
  std::optional<FileInfo> std_err;

  friend bool operator==(const RecipeFileData&, const RecipeFileData&) = default;
  static constexpr auto kit_record() {
    return kit::record("RecipeFileData", kit::field("log", &RecipeFileData::log),
                       kit::field("stdout", &RecipeFileData::std_out),
                       kit::field("stderr", &RecipeFileData::std_err));
  }
};

// The answer of an incremental read: the new positions and the text added since the old.
struct UpdatedRecipeFileData {
  RecipeFileData data;
  std::optional<std::string> log;
  std::optional<std::string> std_out;
  std::optional<std::string> std_err;

  friend bool operator==(const UpdatedRecipeFileData&, const UpdatedRecipeFileData&) = default;
  static constexpr auto kit_record() {
    return kit::record("UpdatedRecipeFileData", kit::field("data", &UpdatedRecipeFileData::data),
                       kit::field("log", &UpdatedRecipeFileData::log),
                       kit::field("stdout", &UpdatedRecipeFileData::std_out),
                       kit::field("stderr", &UpdatedRecipeFileData::std_err));
  }
};

// A recipe process, described and not started. Run it without a shell: `program` with
// `args`, in `working_dir`, with the inherited environment plus `env` set in its order.
struct RecipeCommand {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::vector<std::pair<std::string, std::string>> env;

  friend bool operator==(const RecipeCommand&, const RecipeCommand&) = default;
};

// The longest text one program argument may hold (Linux: 32 pages, less the NUL).
std::size_t max_argument_bytes();

// The command that runs `code` for `user`: `python_path -c <code>` in the canonical
// library folder. Creates the library folder and the user's log folder (0755) first, so
// even "python path not set" (RecipeError QueuingError) leaves them in place. Code
// longer than max_argument_bytes(), or holding a NUL byte, cannot be passed as an
// argument and is refused with a QueuingError that says so.
std::expected<RecipeCommand, error::Error> to_queue_python_recipe_cmd(const SystemSettings& settings,
                                                                      std::string_view user, std::string_view code);

// The folder of the runs' private temporary folders: temp/.run. Each run gets one of its
// own below temp/.run/<user>, under a name no other run had (the recipe's HOME and
// TMPDIR), made empty (0700) by make_recipe_run_folder and removed when that run is
// reaped (SpawnRequest::remove_when_reaped). remove_stale_run_folders removes whatever
// is left there: at start, when no run goes on. Returns how many entries it removed.
std::filesystem::path recipe_run_folders_path(const SystemSettings& settings);
std::expected<std::filesystem::path, error::Error> make_recipe_run_folder(const SystemSettings& settings,
                                                                          std::string_view user);
std::size_t remove_stale_run_folders(const SystemSettings& settings);

// The whole environment of a recipe: a fixed PATH, this program's LANG, LC_* and TZ,
// HOME and TMPDIR (the run's folder), then the command's own variables.
std::vector<std::pair<std::string, std::string>> recipe_environment(const RecipeCommand& command,
                                                                    const std::filesystem::path& run_folder);

// What `user`'s recipe may reach (common/system/confine.hpp): the host's recipe policy
// (a PID namespace where offered; as root, the recipe account of that user), hiding the
// application root, the settings file in use and the program itself; keeping the user's
// log folder and the run's folder `run_folder` read-write and the library (the recipe's
// working folder) readable. temp/<user> stays the program's: the recipe writes its
// output through the descriptors it is given. An unusable policy, or a user with no
// recipe account, is the error.
std::expected<Confinement, error::Error> recipe_confinement(const SystemSettings& settings, std::string_view user,
                                                            const std::filesystem::path& run_folder);

// What a run of any user may take (run_limits.hpp): settings.recipe.process_limit and
// memory_limit_mb as recipe_process_limit and recipe_memory_limit resolve them.
RunLimits recipe_run_limits(const SystemSettings& settings);

// An earlier release ran every recipe as one account (`nobody`) and gave it the library
// and the users' output folders. When this program runs as root, this gives local/lib
// and temp/<user> back, with whatever lies in them that `recipe_account` owns (the whole
// library tree; each output folder and its files), to this program's own account, so
// that no process of that account can plant library modules or output files any more.
// Walked from descriptors, no link followed; a link is left as it is. Returns how many
// entries changed hands. Called at start, before any recipe runs.
std::size_t reclaim_recipe_folders(const SystemSettings& settings, const RunAs& recipe_account);

// The free space of the application root's file system (statvfs: what an account
// without the file system's own reserved blocks may still take) against the reserve runs
// may not take (SystemSettings::recipe_disk_reserve). Runs go on, and start, only while
// the free space is at least the reserve.
struct DiskSpace {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  std::uint64_t reserve = 0;
  bool under_reserve() const { return free < reserve; }
};
std::expected<DiskSpace, error::Error> recipe_disk_space(const SystemSettings& settings);
// "the application root's file system has 2.0 MiB free, under the reserve of 4.0 MiB that
// recipes may not take"
std::string disk_reserve_text(const DiskSpace& space);

// Appends `line` (and a line end) to the user's "recipe.stderr", the file the recipe's
// standard error goes to, so that the end of a run the program decided is told where
// its own errors are. The folder is the program's; a link in the file's place is refused.
std::expected<void, error::Error> append_to_user_recipe_stderr(const SystemSettings& settings, std::string_view user,
                                                               std::string_view line);

// The user's two output files, "recipe.stdout" and "recipe.stderr" of temp/<user>,
// opened for writing and emptied (created 0644; the folder 0755). Close-on-exec: give
// them to the child as its standard output and error. A symbolic link in their place is
// refused, so a start never truncates a file elsewhere.
struct RecipeOutputFiles {
  fs::UniqueFd out;
  fs::UniqueFd err;
};
std::expected<RecipeOutputFiles, error::Error> user_recipe_stdout_stderr(const SystemSettings& settings,
                                                                         std::string_view user);

// The whole "recipe.stderr" of the user, opened as read_offset_file opens it; none when
// it does not exist.
std::expected<std::optional<std::string>, error::Error> read_user_recipe_stderr(const SystemSettings& settings,
                                                                                std::string_view user);

// The most one read_offset_file call returns (1 MiB): a run that printed more hands
// the rest over in later reads, so one poll never holds a whole huge output in memory.
inline constexpr std::uint64_t kOffsetReadLimit = 1024 * 1024;

// A file's measure and its text from `offset`: the bytes from `offset` up to the size
// measured before reading, at most `limit` of them, less a character cut off at the end
// (the writer is in the middle of it, or the limit fell inside it). `info.size` is where
// the next read starts: right after the text returned, or the file's size when `offset`
// lies past it (a new run emptied the file). Text appended meanwhile, or left over by
// the limit, comes with the next read, never twice. An offset inside a character, or
// bytes that are not UTF-8, fail with kind InvalidData. `path` lies in a folder a recipe
// can write: the folder is opened by its path, the file below it as fs::beneath opens
// one, so a link there fails (ELOOP) and a FIFO or device node fails without waiting
// (NotAFile). None when there is no such file. `limit` must be at least 4 (one
// character), or a read may not advance.
struct OffsetRead {
  FileInfo info;
  std::string text;
};
std::expected<std::optional<OffsetRead>, error::Error> read_offset_file(std::filesystem::path path,
                                                                        std::uint64_t offset,
                                                                        std::uint64_t limit = kOffsetReadLimit);

// The incremental read of the recipe data route: each file asked for in `request` read
// from its position with read_offset_file, at most kOffsetReadLimit bytes of each. The log file is named by `request.log.name`,
// a plain file name in the user's log folder: a name with a separator, ".", "..", or
// a link in that folder fails with kind InvalidInput and nothing is read. Any failure fails the whole answer.
std::expected<UpdatedRecipeFileData, error::Error> update_user_recipe_file_data(const SystemSettings& settings,
                                                                                std::string_view user,
                                                                                const RecipeFileData& request);

// Whole seconds since the epoch; 0 for an instant before it.
std::uint64_t system_time_to_seconds(const kit::time::Instant& t);

// ---- the library folder (local/lib) -------------------------------------------------

// The library tree without compiled files (".pyc") and "__pycache__" folders, at every
// depth, as fs::beneath::list walks it (at most kMaxDepth levels and kMaxEntries entries;
// links and special files left out) and without the temporary files of uploads. A
// missing folder is an error.
std::expected<fs::DirectoryInfo, error::Error> get_local_lib_hierarchy(const SystemSettings& settings);

// One upload of the library file at `relative`: written to a temporary file of its own
// in the file's folder (a name the library tree never shows, see
// fs::beneath::temporary_name), and put in place whole by one rename on commit(), so that
// a recipe never imports a half-written file, a failed upload leaves the old file as it
// was, and of two uploads of one name the last to finish wins whole. Dropped without
// commit(), the temporary file is removed. `relative` must stay strictly below the
// folder: an empty or absolute path, a ".." component, a link on the way or in the
// file's own place fail with kind InvalidInput, and nothing is written. Missing folders
// are made 0755 and the file 0644 (less the umask). Not for sharing between threads.
class LibraryUpload {
 public:
  static std::expected<LibraryUpload, error::Error> begin(const SystemSettings& settings,
                                                          const std::filesystem::path& relative);
  LibraryUpload(LibraryUpload&&) = default;
  LibraryUpload& operator=(LibraryUpload&&) = delete;
  ~LibraryUpload();

  std::expected<void, error::Error> write(std::string_view bytes);
  std::expected<void, error::Error> commit();

 private:
  LibraryUpload(fs::UniqueFd dir, fs::UniqueFd file, std::string name, std::string temp);
  fs::UniqueFd dir_;
  fs::UniqueFd file_;
  std::string name_;
  std::string temp_;  // empty once renamed into place
};

// Removes the temporary files of library uploads that a stop cut short. Only while no
// upload runs (at start). Gives how many were removed.
std::size_t remove_stale_library_uploads(const SystemSettings& settings);

// With `all`: empties the library folder (the folder stays). Else deletes each listed
// path, in order, that lies strictly below the folder as `local_lib_path` derives it (the
// form of the paths in the library tree), holds no "..", and whose folders are reached
// from the library folder without a link (fs::beneath); other paths are skipped without
// error. A folder goes with
// everything below it; a link is removed, never followed; a path already gone counts as
// deleted. The first failure ends the call; deletions done stay done.
std::expected<void, error::Error> delete_from_local_lib(const SystemSettings& settings, bool all,
                                                        const std::optional<std::vector<std::filesystem::path>>& paths);

}  // namespace common::system::settings::recipe
