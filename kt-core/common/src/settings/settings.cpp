// Locating, reading, writing and the built-in document of settings.toml.
#include "common/system/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "common/fs/fd.hpp"
#include "common/settings/toml.hpp"
#include "common/system/fs.hpp"
#include "common/text/utf8.hpp"
#include "kit/log.hpp"

namespace common::system {
namespace {

// The settings lock: held by every write of the file (creation included) and across a
// whole rewrite. Writes are rare and short, so one plain mutex serves the process.
std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

std::expected<void, error::Error> write_unlocked(const SystemSettings& s, const std::filesystem::path& program_dir) {
  auto text = s.to_toml();
  if (!text) return std::unexpected(std::move(text.error()));
  // Replaced, not truncated in place: the file holds the cookie secret (so 0600) and a
  // crash or a full disk must leave the old document, never a partial or empty one.
  if (auto r = fs::replace_file(s.app_root(program_dir) / kSettingsFileName, *text); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

constexpr std::string_view kTarget = "common::system";
// settings.toml is a few kilobytes; anything near this is not a settings file, and
// reading it whole must not exhaust a small device's memory.
constexpr std::size_t kMaxSettingsBytes = 4 * 1024 * 1024;

std::expected<std::string, io::Error> read_whole(const std::filesystem::path& path) {
  const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(io::Error::os(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::os(errno));
    }
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxSettingsBytes)
      return std::unexpected(io::Error::custom(io::ErrorKind::InvalidData, "settings file too large"));
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// ---- the TOML form: records walked in field order, unset values left out ------------

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
kit::Value toml_form(const T& value);

template <class T>
kit::Value toml_form_impl(const T& value) {
  if constexpr (std::is_same_v<T, SecretKey>) {
    // The file keeps the key as configured; unset stays absent.
    return value.value ? kit::Value(*value.value) : kit::Value();
  } else if constexpr (std::is_same_v<T, PalDevices>) {
    kit::Object o;
    for (const auto& [periph, device] : value) o.emplace_back(std::string(periph.name()), toml_form(device));
    return kit::Value(std::move(o));
  } else if constexpr (is_optional<T>::value) {
    return value ? toml_form(*value) : kit::Value();
  } else if constexpr (is_vector<T>::value) {
    kit::Array a;
    for (const auto& item : value) a.push_back(toml_form(item));
    return kit::Value(std::move(a));
  } else if constexpr (kit::Described<T>) {
    kit::Object o;
    kit::for_each_field<T>([&](const auto& f, auto) { o.emplace_back(std::string(f.name), toml_form(f.get(value))); });
    return kit::Value(std::move(o));
  } else {
    return kit::to_value(value);  // scalars and JSON values as they are
  }
}

template <class T>
kit::Value toml_form(const T& value) {
  return toml_form_impl(value);
}

void log_failure(std::string_view what, const io::Error& e) {
  kit::log::error(kTarget, "{} settings.toml file: {}", what, e.debug());
}

}  // namespace

// ---- defaults -----------------------------------------------------------------------

std::string ServerSettings::bind_to() const { return ip + ":" + std::to_string(port); }

Servers Servers::defaults() {
  return {{"127.0.0.1", 5000}, {"127.0.0.1", 8080}, {"127.0.0.1", 59000}};
}

SystemSettings SystemSettings::defaults() {
  SystemSettings s;
  s.servers = Servers::defaults();
  s.settings.app = AppSettings{};
  s.settings.can.interface = "can0";
  s.settings.db.recordable_limit = 1000000;
  s.settings.devices = {true, 5, false, 2000};
  s.settings.recipe.force_kill_on_queue = true;
  s.settings.recipe.pause_on_queue = true;
  s.settings.recipe.python_path = std::string();
  SerialInterfaceSettings common;
  common.baud_rate = 115200;
  common.discovery_delay_ms = 1000;
  common.rediscovery_duration_ms = 50;
  common.transmit_interval_ms = 5;
  s.settings.serial.common = common;
  s.settings.ws = {100, 100};
  s.deployment.rpi = false;
  return s;
}

// ---- locating and reading -----------------------------------------------------------

Environment Environment::current() {
  Environment env;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) env.search_start = std::unexpected(io::Error::from(ec));
  else env.search_start = std::move(cwd);
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) env.program_dir = exe.parent_path();
  return env;
}

std::expected<std::filesystem::path, io::Error> find(const std::filesystem::path& dir, std::string_view file_name) {
  std::filesystem::path current = dir;
  for (;;) {
    std::filesystem::path candidate = current / file_name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return candidate;
    } else if (io::kind_of_errno(errno) != io::ErrorKind::NotFound) {
      return std::unexpected(io::Error::os(errno));
    }
    // The root is its own parent; a relative start ends at its first component.
    const std::filesystem::path parent = current.parent_path();
    if (parent == current || parent.empty())
      return std::unexpected(io::Error::custom(io::ErrorKind::NotFound, "path not found"));
    current = current.parent_path();
  }
}

std::expected<SystemSettings, kit::Error> parse_settings(std::string_view toml_text) {
  auto doc = kit::parse_toml(toml_text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return kit::from_value<SystemSettings>(*doc);
}

std::expected<SystemSettings, io::Error> read_settings_file(
    const std::expected<std::filesystem::path, io::Error>& search_start) {
  if (!search_start) return std::unexpected(search_start.error());
  auto path = find(*search_start, kSettingsFileName);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = read_whole(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!common::text::valid_utf8(*text))
    return std::unexpected(io::Error::invalid_utf8());
  auto settings = parse_settings(*text);
  if (!settings) return std::unexpected(io::Error::custom(io::ErrorKind::Other, settings.error().with_path()));
  return std::move(*settings);
}

std::expected<SystemSettings, error::Error> SystemSettings::read_or_create_default() {
  return read_or_create_default(Environment::current());
}

namespace {

// The start-up read and the creation of a missing file.
std::expected<SystemSettings, error::Error> read_or_create(const Environment& env) {
  auto read = read_settings_file(env.search_start);
  if (read) return std::move(*read);
  if (read.error().kind() != io::ErrorKind::NotFound) {
    log_failure("Invalid", read.error());
    return SystemSettings::defaults();
  }
  log_failure("Missing", read.error());
  SystemSettings created = SystemSettings::defaults();
  auto text = created.to_toml();
  if (!text) return std::unexpected(std::move(text.error()));
  // The defaults go beside the program, which the search from the working directory
  // may never have looked at: a file there is an operator's (with its secret key and
  // deployment flags) and is read, never replaced.
  const auto path = created.app_root(env.program_dir) / kSettingsFileName;
  auto made = [&] {
    std::lock_guard lock(file_lock());
    return fs::create_file(path, *text);
  }();
  if (made) return created;
  if (made.error().kind() != io::ErrorKind::AlreadyExists) return std::unexpected(std::move(made.error()));
  auto existing = read_settings_file(path.parent_path());
  if (existing) return std::move(*existing);
  log_failure("Invalid", existing.error());
  return created;
}

}  // namespace

std::expected<SystemSettings, error::Error> SystemSettings::read_or_create_default(const Environment& env) {
  auto settings = read_or_create(env);
  // A start killed while it wrote the file (or a rewrite killed half way) leaves its
  // temporary file beside it; nothing else writes the file yet, so all of them are stale.
  const auto root = settings ? settings->app_root(env.program_dir) : defaults().app_root(env.program_dir);
  std::lock_guard lock(file_lock());
  if (const auto n = fs::remove_stale_temporaries(root / kSettingsFileName); n > 0)
    kit::log::info(kTarget, "Removed {} stale temporary settings files", n);
  return settings;
}

SystemSettings SystemSettings::read() { return read(Environment::current()); }

SystemSettings SystemSettings::read(const Environment& env) {
  auto read = read_settings_file(env.search_start);
  if (read) return std::move(*read);
  log_failure("Invalid", read.error());
  return defaults();
}

// ---- writing ------------------------------------------------------------------------

std::expected<std::string, error::Error> SystemSettings::to_toml() const {
  auto text = toml::to_string(toml_form(*this));
  if (!text) return std::unexpected(error::TomlSerError{std::move(text.error().message)});
  return std::move(*text);
}

std::expected<void, error::Error> SystemSettings::write() const {
  return write(Environment::current().program_dir);
}

std::expected<void, error::Error> SystemSettings::write(const std::filesystem::path& program_dir) const {
  std::lock_guard lock(file_lock());
  return write_unlocked(*this, program_dir);
}

std::expected<bool, error::Error> SystemSettings::rewrite(const Environment& env, const Change& change) {
  std::lock_guard lock(file_lock());
  SystemSettings settings = read(env);
  auto changed = change(settings);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return false;
  if (auto w = write_unlocked(settings, env.program_dir); !w) return std::unexpected(std::move(w.error()));
  return true;
}

}  // namespace common::system
