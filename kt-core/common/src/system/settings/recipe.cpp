#include "common/system/settings/recipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <ranges>

#include <fmt/format.h>

#include "common/device/user.hpp"
#include "common/fs/app.hpp"
#include "common/fs/beneath.hpp"
#include "common/system/settings/logs.hpp"
#include "common/text/utf8.hpp"

extern char** environ;

namespace common::system::settings::recipe {
namespace {

namespace stdfs = std::filesystem;

io::Error invalid_input(std::string message) { return io::Error::custom(io::ErrorKind::InvalidInput, std::move(message)); }

error::Error queuing_error(std::string message) {
  return error::Error::recipe(error::RecipeErrorCode::QueuingError, std::move(message));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Whether `path` begins, component by component, with `lib` and goes on to name an entry
// below it without ".." (the form of the paths in the library tree).
bool lexically_below(const stdfs::path& path, const stdfs::path& lib) {
  if (has_nul(path.native())) return false;
  std::vector<stdfs::path> parts;
  std::vector<stdfs::path> base;
  for (const auto& part : path)
    if (!part.empty()) parts.push_back(part);
  for (const auto& part : lib)
    if (!part.empty()) base.push_back(part);
  if (parts.size() <= base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return false;
  const auto rest = std::ranges::subrange(parts.begin() + static_cast<std::ptrdiff_t>(base.size()), parts.end());
  return std::ranges::none_of(rest, [](const stdfs::path& p) { return p == ".."; }) &&
         std::ranges::any_of(rest, [](const stdfs::path& p) { return p != "."; });
}

// The settings file this program reads, found as at start.
std::optional<stdfs::path> find_settings_file() {
  const auto env = Environment::current();
  if (!env.search_start) return std::nullopt;
  auto found = find(*env.search_start, kSettingsFileName);
  if (!found) return std::nullopt;
  return std::move(*found);
}

bool is_missing(const io::Error& e) { return e.kind() == io::ErrorKind::NotFound || e.os_code() == ENOTDIR; }

// The output file `path`, emptied (or made), from its folder's descriptor: a link, a
// FIFO or a device in its place is refused, never written through nor waited on.
std::expected<fs::UniqueFd, io::Error> open_output(const stdfs::path& path) {
  auto folder = fs::beneath::open_folder(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  return fs::beneath::rewrite(folder->get(), path.filename());
}

// The file `path` of a folder that the recipe can write, opened as common::fs::beneath
// does: the folder by its own path, the file's name below it never followed. None when
// there is no such file.
std::expected<std::optional<fs::UniqueFd>, io::Error> open_run_file(const stdfs::path& path) {
  auto folder = fs::beneath::open_folder(path.parent_path());
  if (!folder) {
    if (is_missing(folder.error())) return std::nullopt;
    return std::unexpected(folder.error());
  }
  auto file = fs::beneath::open(folder->get(), path.filename(), fs::beneath::Kind::File);
  if (!file) {
    if (is_missing(file.error())) return std::nullopt;
    return std::unexpected(file.error());
  }
  return std::optional<fs::UniqueFd>(std::move(*file));
}

// The log file `name` of the user's log folder, opened; none when it does not exist. A
// link there is refused like a name outside the folder, never followed.
std::expected<std::optional<fs::UniqueFd>, io::Error> user_log_file(const SystemSettings& settings,
                                                                    std::string_view user, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || has_nul(name))
    return std::unexpected(invalid_input("log file name must be a plain file name"));
  auto file = open_run_file(settings.user_logs_path(user) / name);
  if (!file && file.error().os_code() == ELOOP)
    return std::unexpected(invalid_input("log file lies outside the user's log folder"));
  return file;
}

std::expected<std::optional<OffsetRead>, error::Error> read_entry(const std::optional<FileInfo>& asked,
                                                                  const stdfs::path& path) {
  if (!asked) return std::nullopt;
  return read_offset_file(path, asked->size);
}

// What read_offset_file answers for the open file `fd` named `name`.
std::expected<OffsetRead, error::Error> read_offset_fd(int fd, const stdfs::path& name, std::uint64_t offset,
                                                       std::uint64_t limit) {
  auto meta = fs::beneath::stat(fd);
  if (!meta) return std::unexpected(meta.error());
  FileInfo info;
  if (std::string n = fs::file_name_lossy(name); !n.empty()) info.name = std::move(n);
  info.size = meta->size;
  info.modified = system_time_to_seconds({meta->modified.seconds, 0});

  // Never past the size measured: what is appended while this runs belongs to the next
  // read, which starts where this one's text ends; so does what lies past the limit.
  const std::uint64_t end = info.size;
  std::string text;
  if (offset < end) {
    auto got = fs::beneath::read(fd, offset, std::min(end - offset, limit));  // short when emptied meanwhile
    if (!got) return std::unexpected(got.error());
    text = std::move(*got);
  }
  const std::size_t complete = text::utf8_complete_prefix(text);
  if (complete == std::string::npos) return std::unexpected(io::Error::invalid_utf8());
  text.resize(complete);
  info.size = offset < end ? offset + text.size() : end;
  return OffsetRead{std::move(info), std::move(text)};
}

}  // namespace

// ---- the command --------------------------------------------------------------------

std::size_t max_argument_bytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(page > 0 ? page : 4096) * 32 - 1;
}

std::expected<RecipeCommand, error::Error> to_queue_python_recipe_cmd(const SystemSettings& settings,
                                                                      std::string_view user, std::string_view code) {
  const stdfs::path lib = settings.local_lib_path();
  const stdfs::path logs = settings.user_logs_path(user);
  if (auto made = fs::create_dir_all(lib); !made) return std::unexpected(made.error());
  if (auto made = fs::create_dir_all(logs); !made) return std::unexpected(made.error());
  auto working_dir = fs::canonicalize(lib);
  if (!working_dir) return std::unexpected(working_dir.error());

  const auto& python = settings.python_path();
  if (!python) return std::unexpected(queuing_error("python path not set"));
  // The kernel refuses a longer argument, and a NUL would silently cut the code short.
  if (code.size() > max_argument_bytes())
    return std::unexpected(queuing_error(fmt::format("recipe code is {} bytes; a recipe may hold at most {} bytes",
                                                     code.size(), max_argument_bytes())));
  if (has_nul(code)) return std::unexpected(queuing_error("recipe code contains a NUL byte"));

  RecipeCommand command;
  command.program = *python;
  command.args = {"-c", std::string(code)};
  command.working_dir = std::move(*working_dir);
  command.env = {
      {"KT_USER_ID", std::string(user)},
      {"KT_TCP_ADDRESS", settings.servers.tcp.ip},
      {"KT_TCP_PORT", std::to_string(settings.servers.tcp.port)},
      {"KT_PAUSE_ON_QUEUE", std::string(settings.pause_on_queue_env())},
      {"KT_LOG_PATH", logs.string()},
  };
  if (settings.deployment.serial_number)
    command.env.emplace_back("KT_SERIAL_NUMBER", std::to_string(*settings.deployment.serial_number));
  command.env.emplace_back("PYTHONUNBUFFERED", "TRUE");
  return command;
}

std::filesystem::path recipe_run_folders_path(const SystemSettings& settings) {
  return settings.app_root() / "temp" / ".run";
}

std::expected<std::filesystem::path, error::Error> make_recipe_run_folder(const SystemSettings& settings,
                                                                          std::string_view user) {
  const stdfs::path user_runs = recipe_run_folders_path(settings) / user;
  if (auto made = fs::create_dir_all(user_runs); !made) return std::unexpected(made.error());
  auto folder = fs::beneath::open_folder(user_runs);
  if (!folder) return std::unexpected(folder.error());
  std::random_device random;
  // A name no run had: the folder of a run that is still being reaped (its init may end
  // after the next run started) is that run's alone, and goes when it is reaped.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = fmt::format("{:016x}", (std::uint64_t{random()} << 32) | random());
    if (::mkdirat(folder->get(), name.c_str(), 0700) == 0) return user_runs / name;
    if (errno != EEXIST) return std::unexpected(io::Error::os(errno));
  }
  return std::unexpected(io::Error::os(EEXIST));
}

std::size_t remove_stale_run_folders(const SystemSettings& settings) {
  auto folder = fs::beneath::open_folder(recipe_run_folders_path(settings));
  if (!folder) return 0;
  auto listed = fs::beneath::list(folder->get(), 1);
  if (!listed) return 0;
  std::size_t removed = 0;
  for (const auto& entry : *listed)
    if (fs::beneath::remove(folder->get(), entry.name)) ++removed;
  return removed;
}

std::vector<std::pair<std::string, std::string>> recipe_environment(const RecipeCommand& command,
                                                                    const stdfs::path& run_folder) {
  // Nothing else of this program's environment: it may hold the administrator's
  // password, the registration code and whatever a .env file set.
  std::vector<std::pair<std::string, std::string>> out{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (name == "LANG" || name == "TZ" || name.starts_with("LC_"))
      out.emplace_back(std::string(name), std::string(text.substr(equals + 1)));
  }
  out.emplace_back("HOME", run_folder.string());
  out.emplace_back("TMPDIR", run_folder.string());
  out.insert(out.end(), command.env.begin(), command.env.end());
  return out;
}

std::expected<DiskSpace, error::Error> recipe_disk_space(const SystemSettings& settings) {
  struct statvfs st {};
  const auto root = settings.app_root();
  if (::statvfs(root.empty() ? "." : root.c_str(), &st) != 0) return std::unexpected(error::Error(io::Error::os(errno)));
  DiskSpace out;
  out.free = std::uint64_t{st.f_bavail} * st.f_frsize;
  out.total = std::uint64_t{st.f_blocks} * st.f_frsize;
  out.reserve = settings.recipe_disk_reserve(out.total);
  return out;
}

std::string disk_reserve_text(const DiskSpace& space) {
  const auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
  return fmt::format("the application root's file system has {:.1f} MiB free, under the reserve of {:.1f} MiB that "
                     "recipes may not take",
                     mib(space.free), mib(space.reserve));
}

std::expected<void, error::Error> append_to_user_recipe_stderr(const SystemSettings& settings, std::string_view user,
                                                               std::string_view line) {
  const auto path = settings.user_recipe_stderr_file(user);
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(error::Error(io::Error::os(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error::Error(io::Error::os(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(error::Error(io::Error::os(EINVAL)));
  const std::string text = std::string(line) + "\n";
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return std::unexpected(error::Error(io::Error::os(errno)));
  if (static_cast<std::size_t>(n) != text.size()) return std::unexpected(error::Error(io::Error::os(ENOSPC)));
  return {};
}

std::expected<Confinement, error::Error> recipe_confinement(const SystemSettings& settings, std::string_view user,
                                                            const stdfs::path& run_folder) {
  auto policy = recipe_confinement_policy();
  if (!policy) return std::unexpected(queuing_error(policy.error().to_string()));
  auto id = common::user::UserId::parse(user);
  if (!id) return std::unexpected(std::move(id.error()));
  auto run_as = recipe_account(*policy, id->user_number());
  if (!run_as) return std::unexpected(queuing_error(run_as.error().to_string()));
  Confinement out{.mechanism = policy->mechanism, .run_as = *run_as, .own_pid_namespace = policy->pid_namespace};
  out.kept = {settings.user_logs_path(user), run_folder};
  out.scratch_size = settings.recipe_scratch_size();
  out.read_only = {settings.local_lib_path()};
  for (const auto& folder : {settings.user_logs_path(user), settings.local_lib_path()})
    if (auto made = fs::create_dir_all(folder); !made) return std::unexpected(made.error());
  out.hidden.push_back(settings.app_root());
  if (auto in_use = find_settings_file()) out.hidden.push_back(std::move(*in_use));
  if (auto program = system::power::current_exe()) out.hidden.push_back(std::move(*program));
  return out;
}

RunLimits recipe_run_limits(const SystemSettings& settings) {
  return RunLimits{.processes = settings.recipe_process_limit(),
                   .memory_bytes = settings.recipe_memory_limit(),
                   .file_bytes = settings.recipe_file_size_limit().value_or(0)};
}

namespace {

// Gives the folder open at `fd`, and everything below it owned by `from`, to this
// program's own account; walked from descriptors, each entry opened where it lies
// without following a link (a link is left as it is), at most kMaxDepth levels and
// kMaxEntries entries. The folder is taken first, so its writer can add nothing more
// while the walk goes on.
std::size_t reclaim_tree(int fd, const RunAs& from, std::uint32_t depth, std::size_t& budget) {
  std::size_t given = 0;
  const auto take = [&](int entry) {
    struct stat st {};
    if (::fstat(entry, &st) != 0 || st.st_uid != from.uid) return;
    if (::fchown(entry, ::geteuid(), ::getegid()) == 0) ++given;
  };
  take(fd);
  if (depth == 0) return given;
  auto listed = fs::beneath::list(fd, 1);
  if (!listed) return given;
  for (const auto& e : *listed) {
    if (budget == 0) break;
    --budget;
    auto entry = fs::beneath::open(fd, std::vector<std::string>{e.name},
                                   e.meta.is_dir() ? fs::beneath::Kind::Directory : fs::beneath::Kind::File);
    if (!entry) continue;  // gone, or swapped for a link meanwhile
    if (e.meta.is_dir()) given += reclaim_tree(entry->get(), from, depth - 1, budget);
    else take(entry->get());
  }
  return given;
}

}  // namespace

std::size_t reclaim_recipe_folders(const SystemSettings& settings, const RunAs& recipe_account) {
  if (::geteuid() != 0 || recipe_account.uid == ::geteuid()) return 0;
  std::size_t given = 0;
  std::size_t budget = fs::beneath::kMaxEntries;
  if (auto lib = fs::beneath::open_folder(settings.local_lib_path()))
    given += reclaim_tree(lib->get(), recipe_account, fs::beneath::kMaxDepth, budget);
  // Each user's output folder: temp/<user>, not the program's own temp/.<name> ones.
  auto temp = fs::beneath::open_folder(settings.app_root() / "temp");
  if (!temp) return given;
  auto listed = fs::beneath::list(temp->get(), 1);
  if (!listed) return given;
  for (const auto& e : *listed) {
    if (!e.meta.is_dir() || e.name.starts_with(".")) continue;
    auto folder = fs::beneath::open(temp->get(), std::vector<std::string>{e.name}, fs::beneath::Kind::Directory);
    if (folder) given += reclaim_tree(folder->get(), recipe_account, 1, budget);
  }
  return given;
}

// ---- output files -------------------------------------------------------------------

std::expected<RecipeOutputFiles, error::Error> user_recipe_stdout_stderr(const SystemSettings& settings,
                                                                         std::string_view user) {
  // A failure here shows as the failure to open the files.
  (void)fs::create_dir_all(settings.temp_user_path(user));
  auto out = open_output(settings.user_recipe_stdout_file(user));
  if (!out) return std::unexpected(out.error());
  auto err = open_output(settings.user_recipe_stderr_file(user));
  if (!err) return std::unexpected(err.error());
  return RecipeOutputFiles{std::move(*out), std::move(*err)};
}

std::expected<std::optional<std::string>, error::Error> read_user_recipe_stderr(const SystemSettings& settings,
                                                                                std::string_view user) {
  auto file = open_run_file(settings.user_recipe_stderr_file(user));
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::nullopt;
  // Up to its size when opened: a recipe still writing would otherwise keep this going.
  auto meta = fs::beneath::stat((*file)->get());
  if (!meta) return std::unexpected(meta.error());
  auto text = fs::beneath::read((*file)->get(), 0, meta->size);
  if (!text) return std::unexpected(text.error());
  if (!text::valid_utf8(*text)) return std::unexpected(io::Error::invalid_utf8());
  return std::optional<std::string>(std::move(*text));
}

// ---- incremental reading ------------------------------------------------------------

std::uint64_t system_time_to_seconds(const kit::time::Instant& t) {
  return t.seconds < 0 ? 0 : static_cast<std::uint64_t>(t.seconds);
}

std::optional<FileInfo> FileInfo::from_path(const stdfs::path& path) {
  // Measured as the entry itself, from its folder: a link or a FIFO there has no measure.
  auto folder = fs::beneath::open_folder(path.parent_path());
  if (!folder) return std::nullopt;
  auto meta = fs::metadata_at(folder->get(), path.filename());
  if (!meta || !meta->is_file()) return std::nullopt;
  FileInfo info;
  info.size = meta->size;
  if (std::string name = fs::file_name_lossy(path); !name.empty()) info.name = std::move(name);
  info.modified = system_time_to_seconds(meta->modified);
  return info;
}

std::expected<std::optional<OffsetRead>, error::Error> read_offset_file(stdfs::path path, std::uint64_t offset,
                                                                        std::uint64_t limit) {
  auto file = open_run_file(path);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::nullopt;
  auto read = read_offset_fd((*file)->get(), path, offset, limit);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<OffsetRead>(std::move(*read));
}

std::expected<UpdatedRecipeFileData, error::Error> update_user_recipe_file_data(const SystemSettings& settings,
                                                                                std::string_view user,
                                                                                const RecipeFileData& request) {
  UpdatedRecipeFileData answer;
  if (request.log && request.log->name) {
    auto file = user_log_file(settings, user, *request.log->name);
    if (!file) return std::unexpected(file.error());
    if (*file) {
      auto log = read_offset_fd((*file)->get(), *request.log->name, request.log->size, kOffsetReadLimit);
      if (!log) return std::unexpected(std::move(log.error()));
      answer.data.log = std::move(log->info);
      answer.log = std::move(log->text);
    }
  }
  auto out = read_entry(request.std_out, settings.user_recipe_stdout_file(user));
  if (!out) return std::unexpected(std::move(out.error()));
  auto err = read_entry(request.std_err, settings.user_recipe_stderr_file(user));
  if (!err) return std::unexpected(std::move(err.error()));
  if (*out) {
    answer.data.std_out = std::move((*out)->info);
    answer.std_out = std::move((*out)->text);
  }
  if (*err) {
    answer.data.std_err = std::move((*err)->info);
    answer.std_err = std::move((*err)->text);
  }
  return answer;
}

// ---- the library folder -------------------------------------------------------------

namespace {

io::Error outside_library() { return invalid_input("library path must stay below the library folder"); }

// `tree` without the temporary files of uploads in progress (or cut short by a stop).
fs::DirectoryInfo without_uploads(fs::DirectoryInfo tree) {
  if (!tree.children) return tree;
  std::erase_if(*tree.children, [](const fs::DirectoryInfo& c) { return fs::beneath::is_temporary_name(c.name); });
  for (auto& child : *tree.children) child = without_uploads(std::move(child));
  return tree;
}

}  // namespace

std::expected<fs::DirectoryInfo, error::Error> get_local_lib_hierarchy(const SystemSettings& settings) {
  auto tree = fs::get_directory_hierarchy(settings.local_lib_path());
  if (!tree) return std::unexpected(std::move(tree.error()));
  return fs::filter_directory_info(without_uploads(std::move(*tree)), {".pyc"}, {"__pycache__"});
}

LibraryUpload::LibraryUpload(fs::UniqueFd dir, fs::UniqueFd file, std::string name, std::string temp)
    : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)), temp_(std::move(temp)) {}

LibraryUpload::~LibraryUpload() {
  if (dir_.valid() && !temp_.empty()) (void)::unlinkat(dir_.get(), temp_.c_str(), 0);
}

std::expected<LibraryUpload, error::Error> LibraryUpload::begin(const SystemSettings& settings,
                                                                const stdfs::path& relative) {
  auto parts = fs::beneath::components(relative);
  if (!parts) return std::unexpected(outside_library());
  const stdfs::path lib = settings.local_lib_path();
  if (auto made = fs::create_dir_all(lib); !made) return std::unexpected(made.error());
  auto folder = fs::beneath::open_folder(lib);
  if (!folder) return std::unexpected(folder.error());
  // Missing folders are made one by one from the library's descriptor; a link on the
  // way ends the walk, so nothing is ever made or written outside the folder.
  auto parent = fs::beneath::parent(folder->get(), relative, true);
  if (!parent) {
    if (parent.error().os_code() == ELOOP || parent.error().kind() == io::ErrorKind::InvalidInput)
      return std::unexpected(outside_library());
    return std::unexpected(parent.error());
  }
  // The rename would replace a link in the file's place, not write through it; refused
  // all the same, as an upload has always been.
  if (auto there = fs::metadata_at(parent->dir.get(), parent->name); there && there->type == fs::Metadata::Type::Symlink)
    return std::unexpected(outside_library());
  // A random name, made new: another upload of the same file, or whatever stands at a
  // name (a folder, a link), never shares it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = fs::beneath::temporary_name(parent->name);
    auto file = fs::beneath::create(parent->dir.get(), temp);
    if (file) return LibraryUpload(std::move(parent->dir), std::move(*file), std::move(parent->name), std::move(temp));
    if (file.error().os_code() != EEXIST) return std::unexpected(file.error());
  }
  return std::unexpected(io::Error::os(EEXIST));
}

std::expected<void, error::Error> LibraryUpload::write(std::string_view bytes) {
  if (auto w = fs::write_all(file_.get(), bytes); !w) return std::unexpected(w.error());
  return {};
}

std::expected<void, error::Error> LibraryUpload::commit() {
  if (auto c = file_.close_checked(); !c) return std::unexpected(c.error());
  // The temporary file was made by this upload in the folder held open since: the
  // rename puts it in place whole, or leaves the old file as it was.
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0)
    return std::unexpected(io::Error::os(errno));
  temp_.clear();
  return {};
}

std::size_t remove_stale_library_uploads(const SystemSettings& settings) {
  auto folder = fs::beneath::open_folder(settings.local_lib_path());
  if (!folder) return 0;
  auto listed = fs::beneath::list(folder->get());
  if (!listed) return 0;
  std::size_t removed = 0;
  // Walked from descriptors: each folder reopened from its parent as listed.
  auto sweep = [&](auto& self, int dir, std::vector<fs::beneath::Entry>& entries) -> void {
    for (auto& e : entries) {
      if (fs::beneath::is_temporary_name(e.name)) {
        if (fs::beneath::remove(dir, e.name)) ++removed;
        continue;
      }
      if (!e.meta.is_dir() || e.children.empty()) continue;
      auto sub = fs::beneath::open(dir, std::vector<std::string>{e.name}, fs::beneath::Kind::Directory);
      if (sub) self(self, sub->get(), e.children);
    }
  };
  sweep(sweep, folder->get(), *listed);
  return removed;
}

std::expected<void, error::Error> delete_from_local_lib(const SystemSettings& settings, bool all,
                                                        const std::optional<std::vector<stdfs::path>>& paths) {
  const stdfs::path lib = settings.local_lib_path();
  if (!all && !paths) return {};
  auto folder = fs::beneath::open_folder(lib);
  if (!folder) {
    if (!all && is_missing(folder.error())) return {};  // nothing listed can be there
    return std::unexpected(folder.error());
  }
  if (all) {
    if (auto emptied = fs::beneath::remove_contents(folder->get()); !emptied)
      return std::unexpected(emptied.error());
    return {};
  }

  for (const auto& path : *paths) {
    if (!lexically_below(path, lib)) continue;
    const stdfs::path relative = path.lexically_relative(lib);
    if (!fs::beneath::components(relative)) continue;  // the folder itself, through "."
    // The folder that holds the entry is reached from the library's descriptor without
    // following a link; the entry is removed as it is there (a link as a link).
    auto holder = fs::beneath::parent(folder->get(), relative);
    if (!holder) {
      const auto& e = holder.error();
      if (fs::beneath::is_no_file(e)) continue;
      return std::unexpected(e);
    }
    if (auto removed = fs::beneath::remove(holder->dir.get(), holder->name); !removed)
      return std::unexpected(removed.error());
  }
  return {};
}

}  // namespace common::system::settings::recipe

namespace common::system::settings::logs {

std::expected<std::vector<fs::FileInfo>, error::Error> get_user_log_files(const SystemSettings& settings,
                                                                          std::string_view user) {
  return fs::find_files_in_directory(settings.user_logs_path(user), std::string(user));
}

}  // namespace common::system::settings::logs
