#include "common/system/settings/recipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ranges>

#include <fmt/format.h>

#include "common/device/user.hpp"
#include "common/fs/app.hpp"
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

std::expected<void, io::Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::os(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<fs::UniqueFd, io::Error> open_output(const stdfs::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE,
                         static_cast<mode_t>(fs::kFileMode)));
  if (!fd.valid()) return std::unexpected(io::Error::os(errno));
  return fd;
}

// The log file `name` of the user's log folder, resolved; none when it does not exist.
std::expected<std::optional<stdfs::path>, io::Error> user_log_file(const SystemSettings& settings,
                                                                   std::string_view user, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || has_nul(name))
    return std::unexpected(invalid_input("log file name must be a plain file name"));
  const stdfs::path dir = settings.user_logs_path(user);
  auto file = fs::canonicalize(dir / name);
  if (!file) {
    if (is_missing(file.error())) return std::nullopt;
    return std::unexpected(file.error());
  }
  auto folder = fs::canonicalize(dir);
  if (!folder) return std::unexpected(folder.error());
  if (file->parent_path() != *folder) return std::unexpected(invalid_input("log file lies outside the user's log folder"));
  return std::optional<stdfs::path>(std::move(*file));
}

std::expected<std::optional<OffsetRead>, error::Error> read_entry(const std::optional<FileInfo>& asked,
                                                                  const stdfs::path& path) {
  if (!asked) return std::nullopt;
  return read_offset_file(path, asked->size);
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

std::filesystem::path recipe_run_temp_path(const SystemSettings& settings, std::string_view user) {
  return settings.app_root() / "temp" / ".run" / user;
}

std::vector<std::pair<std::string, std::string>> recipe_environment(const SystemSettings& settings,
                                                                    std::string_view user,
                                                                    const RecipeCommand& command) {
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
  const std::string temp = recipe_run_temp_path(settings, user).string();
  out.emplace_back("HOME", temp);
  out.emplace_back("TMPDIR", temp);
  out.insert(out.end(), command.env.begin(), command.env.end());
  return out;
}

std::expected<Confinement, error::Error> recipe_confinement(const SystemSettings& settings, std::string_view user) {
  auto policy = recipe_confinement_policy();
  if (!policy) return std::unexpected(queuing_error(policy.error().to_string()));
  auto id = common::user::UserId::parse(user);
  if (!id) return std::unexpected(std::move(id.error()));
  auto run_as = recipe_account(*policy, id->user_number());
  if (!run_as) return std::unexpected(queuing_error(run_as.error().to_string()));
  Confinement out{.mechanism = policy->mechanism, .run_as = *run_as, .own_pid_namespace = policy->pid_namespace};
  // A fresh temporary folder per run: nothing of an earlier run (nor of a recipe that
  // ran under another identity) is left in it.
  const stdfs::path temp = recipe_run_temp_path(settings, user);
  std::error_code ec;
  stdfs::remove_all(temp, ec);  // links removed, never followed
  if (ec) return std::unexpected(io::Error::from(ec));
  if (auto made = fs::create_dir_all(temp.parent_path()); !made) return std::unexpected(made.error());
  if (::mkdir(temp.c_str(), 0700) != 0) return std::unexpected(io::Error::os(errno));
  out.kept = {settings.user_logs_path(user), temp};
  out.read_only = {settings.local_lib_path()};
  for (const auto& folder : {settings.user_logs_path(user), settings.local_lib_path()})
    if (auto made = fs::create_dir_all(folder); !made) return std::unexpected(made.error());
  out.hidden.push_back(settings.app_root());
  if (auto in_use = find_settings_file()) out.hidden.push_back(std::move(*in_use));
  if (auto program = system::power::current_exe()) out.hidden.push_back(std::move(*program));
  return out;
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
  const stdfs::path path = settings.user_recipe_stderr_file(user);
  if (!fs::metadata(path)) return std::nullopt;
  auto text = fs::read_file_from_seek(path, 0);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// ---- incremental reading ------------------------------------------------------------

std::uint64_t system_time_to_seconds(const kit::time::Instant& t) {
  return t.seconds < 0 ? 0 : static_cast<std::uint64_t>(t.seconds);
}

std::optional<FileInfo> FileInfo::from_path(const stdfs::path& path) {
  auto meta = fs::metadata(path);
  if (!meta) return std::nullopt;
  FileInfo info;
  info.size = meta->size;
  if (std::string name = fs::file_name_lossy(path); !name.empty()) info.name = std::move(name);
  info.modified = system_time_to_seconds(meta->modified);
  return info;
}

std::expected<std::optional<OffsetRead>, error::Error> read_offset_file(stdfs::path path, std::uint64_t offset,
                                                                        std::uint64_t limit) {
  auto info = FileInfo::from_path(path);
  if (!info) return std::nullopt;
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE));
  if (!fd.valid()) return std::unexpected(io::Error::os(errno));
  // Measured on the file opened, in case the name was given to a new file meanwhile.
  struct stat64 st {};
  if (::fstat64(fd.get(), &st) != 0) return std::unexpected(io::Error::os(errno));
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->modified = system_time_to_seconds({static_cast<std::int64_t>(st.st_mtim.tv_sec), 0});

  // Never past the size measured: what is appended while this runs belongs to the next
  // read, which starts where this one's text ends; so does what lies past the limit.
  const std::uint64_t end = info->size;
  std::string text;
  if (offset < end) {
    text.resize(static_cast<std::size_t>(std::min(end - offset, limit)));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread64(fd.get(), text.data() + got, text.size() - got, static_cast<off64_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io::Error::os(errno));
      }
      if (n == 0) break;  // emptied meanwhile by a new run
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  const std::size_t complete = text::utf8_complete_prefix(text);
  if (complete == std::string::npos)
    return std::unexpected(io::Error::invalid_utf8());
  text.resize(complete);
  info->size = offset < end ? offset + text.size() : end;
  return std::optional<OffsetRead>(OffsetRead{std::move(*info), std::move(text)});
}

std::expected<UpdatedRecipeFileData, error::Error> update_user_recipe_file_data(const SystemSettings& settings,
                                                                                std::string_view user,
                                                                                const RecipeFileData& request) {
  UpdatedRecipeFileData answer;
  if (request.log && request.log->name) {
    auto path = user_log_file(settings, user, *request.log->name);
    if (!path) return std::unexpected(path.error());
    if (*path) {
      auto log = read_offset_file(**path, request.log->size);
      if (!log) return std::unexpected(std::move(log.error()));
      if (*log) {
        answer.data.log = std::move((*log)->info);
        answer.log = std::move((*log)->text);
      }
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

std::expected<fs::DirectoryInfo, error::Error> get_local_lib_hierarchy(const SystemSettings& settings) {
  auto tree = fs::get_directory_hierarchy(settings.local_lib_path());
  if (!tree) return std::unexpected(std::move(tree.error()));
  return fs::filter_directory_info(std::move(*tree), {".pyc"}, {"__pycache__"});
}

std::expected<void, error::Error> write_file_to_local_lib(const SystemSettings& settings, const stdfs::path& relative,
                                                          std::string_view bytes) {
  const auto refused = [] { return std::unexpected(invalid_input("library path must stay below the library folder")); };
  if (relative.empty() || relative.is_absolute() || has_nul(relative.native())) return refused();
  for (const auto& part : relative)
    if (part == "..") return refused();
  const stdfs::path name = relative.filename();
  if (name.empty() || name == ".") return refused();

  const stdfs::path lib = settings.local_lib_path();
  if (auto made = fs::create_dir_all(lib); !made) return std::unexpected(made.error());
  auto base = fs::canonicalize(lib);
  if (!base) return std::unexpected(base.error());

  // A folder on the way may be a link: check where the deepest existing one leads
  // before creating anything below it, and the whole chain once created.
  const stdfs::path parent = (lib / relative).parent_path();
  stdfs::path existing = parent;
  while (!fs::metadata(existing) && existing != lib) existing = existing.parent_path();
  auto resolved = fs::canonicalize(existing);
  if (!resolved) return std::unexpected(resolved.error());
  if (!fs::lies_within(*resolved, *base)) return refused();
  if (auto made = fs::create_dir_all(parent); !made) return std::unexpected(made.error());
  resolved = fs::canonicalize(parent);
  if (!resolved) return std::unexpected(resolved.error());
  if (!fs::lies_within(*resolved, *base)) return refused();

  const stdfs::path target = *resolved / name;
  fs::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE,
                         static_cast<mode_t>(fs::kFileMode)));
  if (!fd.valid()) return std::unexpected(io::Error::os(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return std::unexpected(w.error());
  if (auto c = fd.close_checked(); !c) return std::unexpected(c.error());
  return {};
}

std::expected<void, error::Error> delete_from_local_lib(const SystemSettings& settings, bool all,
                                                        const std::optional<std::vector<stdfs::path>>& paths) {
  const stdfs::path lib = settings.local_lib_path();
  if (all) {
    std::error_code ec;
    for (stdfs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec)) {
      stdfs::remove_all(it->path(), ec);  // links removed, never followed
      if (ec) break;
    }
    if (ec) return std::unexpected(io::Error::from(ec));
    return {};
  }
  if (!paths) return {};

  std::optional<stdfs::path> base;  // resolved once, when a path needs it
  for (const auto& path : *paths) {
    if (!lexically_below(path, lib)) continue;

    // Then with links resolved: the folder that holds the entry must lie in the library.
    stdfs::path trimmed = path;
    while (!trimmed.has_filename() || trimmed.filename() == ".") trimmed = trimmed.parent_path();
    auto holder = fs::canonicalize(trimmed.parent_path());
    if (!holder) {
      if (is_missing(holder.error())) continue;  // already gone
      return std::unexpected(holder.error());
    }
    if (!base) {
      auto resolved = fs::canonicalize(lib);
      if (!resolved) return std::unexpected(resolved.error());
      base = std::move(*resolved);
    }
    if (!fs::lies_within(*holder, *base)) continue;
    const stdfs::path target = *holder / trimmed.filename();
    if (target == *base) continue;  // the folder itself, reached through "." components

    auto meta = fs::metadata(target);
    if (!meta) continue;  // gone, or a dangling link: nothing that deletes by following
    if (meta->is_dir()) {
      if (auto removed = fs::delete_dir(target); !removed) return std::unexpected(removed.error());
    } else if (auto removed = fs::delete_file(target); !removed) {
      return std::unexpected(removed.error());
    }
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
