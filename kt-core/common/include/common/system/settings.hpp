// settings.toml: the static configuration of the instrument, as one document.
//
// Reading is strict and whole: a missing required table or key, a wrong type or a
// number out of range makes the whole file invalid, and the reader then uses the
// built-in document for every section (never section by section). Unknown keys are
// ignored at every level. Every record below the top level may also be given as an
// array of its values in field order.
//
// An optional value that is absent is unset, a state of its own: the document stores no
// fallback for it. The resolving accessors below give each consumer's fallback; note
// that an absent `default_record` counts as false although the built-in document holds
// true.
//
// Thread-safety: a SystemSettings is plain data; readers copy it freely. Every reader
// reads the file anew; the file changes only when the start-up read creates it and when
// the PAL worker rewrites it (read, set_pal_device, write). Every write and every
// read-modify-write (`rewrite`) holds one process-wide lock, so two writers never
// interleave and a rewrite never loses a change written meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"
#include "common/error.hpp"
#include "common/system/pal.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace common::system {

inline constexpr std::string_view kSettingsFileName = "settings.toml";
inline constexpr std::string_view kSecretMask = "XXXXXXXX";

// ---- servers ------------------------------------------------------------------------

struct ServerSettings {
  std::string ip;  // used as given, never parsed
  std::uint16_t port = 0;

  std::string bind_to() const;  // "ip:port"
  friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
  static constexpr auto kit_record() {
    return kit::record("ServerSettings", kit::field("ip", &ServerSettings::ip),
                       kit::field("port", &ServerSettings::port));
  }
};

struct Servers {
  ServerSettings http;
  ServerSettings ws;
  ServerSettings tcp;

  static Servers defaults();
  friend bool operator==(const Servers&, const Servers&) = default;
  static constexpr auto kit_record() {
    return kit::record("Servers", kit::field("http", &Servers::http), kit::field("ws", &Servers::ws),
                       kit::field("tcp", &Servers::tcp));
  }
};

// ---- settings.* sections ------------------------------------------------------------

struct AppSettings {
  std::optional<std::uint32_t> lab_recordable_limit;
  std::optional<std::uint32_t> sim_recordable_limit;
  std::optional<std::uint32_t> sim_tick_ms;
  std::optional<std::uint32_t> pid_tick_ms;
  std::optional<std::uint32_t> time_sync_interval_min;
  std::optional<std::uint32_t> time_sync_retry_min;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
  static constexpr auto kit_record() {
    return kit::record("AppSettings", kit::field("lab_recordable_limit", &AppSettings::lab_recordable_limit),
                       kit::field("sim_recordable_limit", &AppSettings::sim_recordable_limit),
                       kit::field("sim_tick_ms", &AppSettings::sim_tick_ms),
                       kit::field("pid_tick_ms", &AppSettings::pid_tick_ms),
                       kit::field("time_sync_interval_min", &AppSettings::time_sync_interval_min),
                       kit::field("time_sync_retry_min", &AppSettings::time_sync_retry_min));
  }
};

struct CanSettings {
  std::string interface;

  friend bool operator==(const CanSettings&, const CanSettings&) = default;
  static constexpr auto kit_record() {
    return kit::record("CanSettings", kit::field("interface", &CanSettings::interface));
  }
};

struct DatabaseSettings {
  std::uint32_t recordable_limit = 0;  // validated and kept; nothing reads it

  friend bool operator==(const DatabaseSettings&, const DatabaseSettings&) = default;
  static constexpr auto kit_record() {
    return kit::record("DatabaseSettings", kit::field("recordable_limit", &DatabaseSettings::recordable_limit));
  }
};

struct DeviceSettings {
  std::optional<bool> default_record;
  std::optional<std::uint8_t> round_trip_attempts;
  std::optional<bool> round_trip;
  std::uint64_t timeout_ms = 0;

  friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeviceSettings", kit::field("default_record", &DeviceSettings::default_record),
                       kit::field("round_trip_attempts", &DeviceSettings::round_trip_attempts),
                       kit::field("round_trip", &DeviceSettings::round_trip),
                       kit::field("timeout_ms", &DeviceSettings::timeout_ms));
  }
};

struct RecipeSettings {
  std::optional<bool> force_kill_on_queue;
  std::optional<bool> pause_on_queue;
  std::optional<std::string> python_path;  // "" is set (and names no program)
  // The free space of the application root's file system that runs may not take (MiB).
  std::optional<std::uint32_t> disk_reserve_mb;
  // The largest file a recipe process may write (MiB; 0: no cap).
  std::optional<std::uint32_t> file_size_limit_mb;
  // The size of each of a run's own /tmp, /var/tmp and /dev/shm (MiB).
  std::optional<std::uint32_t> scratch_size_mb;
  // What a run may take: the processes of its account, the memory of each process and
  // of the whole run (see run_limits.hpp).
  std::optional<std::uint32_t> process_limit;
  std::optional<std::uint32_t> memory_limit_mb;

  friend bool operator==(const RecipeSettings&, const RecipeSettings&) = default;
  static constexpr auto kit_record() {
    return kit::record("RecipeSettings", kit::field("force_kill_on_queue", &RecipeSettings::force_kill_on_queue),
                       kit::field("pause_on_queue", &RecipeSettings::pause_on_queue),
                       kit::field("python_path", &RecipeSettings::python_path),
                       kit::field("disk_reserve_mb", &RecipeSettings::disk_reserve_mb),
                       kit::field("file_size_limit_mb", &RecipeSettings::file_size_limit_mb),
                       kit::field("scratch_size_mb", &RecipeSettings::scratch_size_mb),
                       kit::field("process_limit", &RecipeSettings::process_limit),
                       kit::field("memory_limit_mb", &RecipeSettings::memory_limit_mb));
  }
};

// The `common` table and every `ports` entry. `port` and `block` mean something only
// in a port entry.
struct SerialInterfaceSettings {
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint64_t> discovery_delay_ms;
  std::optional<std::string> port;
  std::optional<std::uint64_t> rediscovery_duration_ms;
  std::optional<std::uint64_t> rediscovery_interval_ms;
  std::optional<bool> shared_bus;
  std::optional<std::uint64_t> transmit_interval_ms;
  std::optional<bool> block;

  friend bool operator==(const SerialInterfaceSettings&, const SerialInterfaceSettings&) = default;
  static constexpr auto kit_record() {
    using S = SerialInterfaceSettings;
    return kit::record("SerialInterfaceSettings", kit::field("baud_rate", &S::baud_rate),
                       kit::field("discovery_delay_ms", &S::discovery_delay_ms), kit::field("port", &S::port),
                       kit::field("rediscovery_duration_ms", &S::rediscovery_duration_ms),
                       kit::field("rediscovery_interval_ms", &S::rediscovery_interval_ms),
                       kit::field("shared_bus", &S::shared_bus),
                       kit::field("transmit_interval_ms", &S::transmit_interval_ms), kit::field("block", &S::block));
  }
};

struct SerialSettings {
  std::optional<SerialInterfaceSettings> common;
  std::optional<std::vector<SerialInterfaceSettings>> ports;  // file order kept; first match wins

  friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
  static constexpr auto kit_record() {
    return kit::record("SerialSettings", kit::field("common", &SerialSettings::common),
                       kit::field("ports", &SerialSettings::ports));
  }
};

struct WebSocketSettings {
  std::uint32_t live_interval_ms = 0;
  std::uint32_t recordable_interval_ms = 0;

  friend bool operator==(const WebSocketSettings&, const WebSocketSettings&) = default;
  static constexpr auto kit_record() {
    return kit::record("WebSocketSettings", kit::field("live_interval_ms", &WebSocketSettings::live_interval_ms),
                       kit::field("recordable_interval_ms", &WebSocketSettings::recordable_interval_ms));
  }
};

struct Settings {
  std::optional<AppSettings> app;  // absent: every application setting unset
  CanSettings can;
  DatabaseSettings db;
  DeviceSettings devices;
  RecipeSettings recipe;
  SerialSettings serial;
  WebSocketSettings ws;

  friend bool operator==(const Settings&, const Settings&) = default;
  static constexpr auto kit_record() {
    return kit::record("Settings", kit::field("app", &Settings::app), kit::field("can", &Settings::can),
                       kit::field("db", &Settings::db), kit::field("devices", &Settings::devices),
                       kit::field("recipe", &Settings::recipe), kit::field("serial", &Settings::serial),
                       kit::field("ws", &Settings::ws));
  }
};

// ---- deployment ---------------------------------------------------------------------

// The cookie key material. Written to settings.toml as held; everywhere else (JSON,
// debug text, hence every log line) shown only as "XXXXXXXX", set or not.
struct SecretKey {
  std::optional<std::string> value;
  friend bool operator==(const SecretKey&, const SecretKey&) = default;
};

struct Deployment {
  bool rpi = false;
  std::optional<std::uint32_t> serial_number;
  SecretKey secret_key;
  std::optional<std::string> systemctl_unit_name;

  friend bool operator==(const Deployment&, const Deployment&) = default;
  static constexpr auto kit_record() {
    // kDefault: an absent secret_key is unset, like the plain optionals.
    return kit::record("Deployment", kit::field("rpi", &Deployment::rpi),
                       kit::field("serial_number", &Deployment::serial_number),
                       kit::field("secret_key", &Deployment::secret_key, kit::kDefault),
                       kit::field("systemctl_unit_name", &Deployment::systemctl_unit_name));
  }
};

// ---- the document -------------------------------------------------------------------

// Where the process looks for and writes its settings. Tests pass their own.
struct Environment {
  // The directory the search starts in (the working directory).
  std::expected<std::filesystem::path, io::Error> search_start;
  // The directory of the running program: the application root when `root` is unset.
  std::filesystem::path program_dir;

  static Environment current();
};

struct SystemSettings {
  std::optional<std::string> root;  // application root; unset: the program's directory
  Servers servers;
  Settings settings;
  Deployment deployment;
  std::optional<Pal> pal_section;  // the `pal` table; see pal() for the resolved form

  // The built-in document, always used whole.
  static SystemSettings defaults();

  // Start-up read, the only read that may create the file: a missing file is logged
  // ("Missing settings.toml file: ...") and the defaults are written next to the program
  // and returned; an invalid one is logged ("Invalid settings.toml file: ...") and the
  // defaults are returned, the file untouched. Fails only when the defaults cannot be
  // written.
  static std::expected<SystemSettings, error::Error> read_or_create_default();
  static std::expected<SystemSettings, error::Error> read_or_create_default(const Environment& env);
  // Plain read: never fails, never writes; any failure is logged and gives the defaults.
  static SystemSettings read();
  static SystemSettings read(const Environment& env);

  // Renders the document (TomlSer on failure, before any file is touched) and replaces
  // <app_root>/settings.toml atomically (StdIo on failure; the old file stays).
  std::expected<void, error::Error> write() const;
  std::expected<void, error::Error> write(const std::filesystem::path& program_dir) const;
  // The written form alone.
  std::expected<std::string, error::Error> to_toml() const;

  // Read, change, write, all under the settings lock: `change` edits a fresh plain read
  // (defaults when the file cannot be read) and returns whether there is anything to
  // write; the file is written to the application root beside `env.program_dir`. Gives
  // whether it wrote; a change or write error is returned and leaves the file as it was.
  using Change = std::function<std::expected<bool, error::Error>(SystemSettings&)>;
  static std::expected<bool, error::Error> rewrite(const Environment& env, const Change& change);

  // -- servers and paths --
  std::string http_bind_to() const { return servers.http.bind_to(); }
  std::string ws_bind_to() const { return servers.ws.bind_to(); }
  std::string tcp_bind_to() const { return servers.tcp.bind_to(); }
  // `root` as written (relative to the working directory when relative), else the
  // directory of the running program; empty (so paths are relative) when even that
  // cannot be determined.
  std::filesystem::path app_root() const;
  std::filesystem::path app_root(const std::filesystem::path& program_dir) const;
  std::filesystem::path static_root() const;
  std::filesystem::path database_path() const;
  std::string database_url() const;  // "sqlite:///" + database_path (lossy UTF-8)
  std::filesystem::path local_lib_path() const;
  std::filesystem::path local_logs_path() const;
  std::filesystem::path user_logs_path(std::string_view user) const;
  std::filesystem::path temp_user_path(std::string_view user) const;
  std::filesystem::path user_recipe_stdout_file(std::string_view user) const;
  std::filesystem::path user_recipe_stderr_file(std::string_view user) const;
  std::filesystem::path app_update_dir() const;
  std::filesystem::path app_update_extract_path() const;
  std::filesystem::path python_package_temp_dir() const;
  std::filesystem::path bin_path() const;
  std::filesystem::path backup_bin_path() const;

  std::string can_interface() const { return settings.can.interface; }
  std::optional<std::string> secret_key() const { return deployment.secret_key.value; }
  // A copy of the `pal` table, or one with nothing set when the table is absent.
  Pal pal() const { return pal_section.value_or(Pal{}); }

  // -- resolved values: each consumer's fallback for an unset key --
  std::uint32_t lab_recordable_limit() const;    // 10000000
  std::uint32_t sim_recordable_limit() const;    // 1000000
  std::chrono::milliseconds sim_tick() const;    // 100 ms; at least 1 ms
  std::chrono::milliseconds pid_tick() const;    // 100 ms; at least 1 ms
  std::chrono::seconds time_sync_interval() const;  // 720 min
  std::chrono::seconds time_sync_retry() const;     // 5 min
  bool default_record() const;                   // true only when set and true
  bool round_trip() const;                       // true only when set and true
  std::uint8_t round_trip_attempts() const;      // 5
  std::chrono::milliseconds device_timeout() const { return std::chrono::milliseconds(settings.devices.timeout_ms); }
  std::chrono::milliseconds live_interval() const;        // as given; at least 1 ms
  std::chrono::milliseconds recordable_interval() const;  // as given; at least 1 ms
  bool force_kill_on_queue() const;              // on unless set to false
  bool pause_on_queue() const;                   // on unless set to false
  std::string_view pause_on_queue_env() const { return pause_on_queue() ? "1" : "0"; }
  const std::optional<std::string>& python_path() const { return settings.recipe.python_path; }
  // Bytes, for a file system of `total_bytes`: as set, else the smaller of 5 % and 256 MiB.
  std::uint64_t recipe_disk_reserve(std::uint64_t total_bytes) const;
  std::optional<std::uint64_t> recipe_file_size_limit() const;  // 1 GiB; none when set to 0
  std::uint64_t recipe_scratch_size() const;                     // bytes; 64 MiB
  std::uint32_t recipe_process_limit() const;     // 256; at least 1
  std::uint64_t recipe_memory_limit() const;      // in bytes: half of physical memory; at least 1 MiB
  std::chrono::milliseconds pal_event_interval() const;   // 1 ms; at least 1 ms
  std::chrono::milliseconds pal_status_interval() const;  // 50 ms; at least 1 ms

  // -- serial, per port name (exact byte match; the first matching entry wins and
  //    then replaces `common` for that port as a whole) --
  std::uint32_t serial_baud_rate(std::string_view port) const;                          // 115200
  std::uint64_t serial_initialization_delay_ms(std::string_view port) const;            // 1000
  std::uint64_t serial_rediscovery_duration_ms(std::string_view port) const;            // 50
  std::optional<std::uint64_t> serial_rediscovery_interval_ms(std::string_view port) const;  // may be unset
  std::uint64_t serial_transmit_interval_ms(std::string_view port) const;               // 5
  std::optional<bool> serial_shared_bus(std::string_view port) const;                   // may be unset
  bool serial_port_is_blocked(std::string_view port) const;  // a port entry's block; never `common`'s
  // The entry for the port, if any (the first one naming it).
  const SerialInterfaceSettings* serial_port_entry(std::string_view port) const;

  friend bool operator==(const SystemSettings&, const SystemSettings&) = default;
  static constexpr auto kit_record() {
    return kit::record("SystemSettings", kit::field("root", &SystemSettings::root),
                       kit::field("servers", &SystemSettings::servers),
                       kit::field("settings", &SystemSettings::settings),
                       kit::field("deployment", &SystemSettings::deployment),
                       kit::field("pal", &SystemSettings::pal_section));
  }
};

// ---- locating and reading -----------------------------------------------------------

// The first `file_name` that is a regular file (symbolic links followed), looking in
// `dir` and then each parent up to the file-system root. A directory of that name is
// passed over. Not-found anywhere: kind NotFound, text "path not found". Any other
// failure to query a candidate (permission denied, a link loop) ends the search.
std::expected<std::filesystem::path, io::Error> find(const std::filesystem::path& dir, std::string_view file_name);

// The whole reading step from a start directory: locate, read (UTF-8 checked), parse
// and build. Parse and shape errors are kind Other with the TOML reader's message.
std::expected<SystemSettings, io::Error> read_settings_file(
    const std::expected<std::filesystem::path, io::Error>& search_start);

// Parse and build from text (the reader's message on failure, with the key path).
std::expected<SystemSettings, kit::Error> parse_settings(std::string_view toml_text);

}  // namespace common::system

template <>
struct kit::Codec<common::system::SecretKey> {
  static Status read(const Value& v, common::system::SecretKey& out) {
    if (v.is_null()) {
      out.value.reset();
      return {};
    }
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    out.value = v.as_string();
    return {};
  }
  static Value write(const common::system::SecretKey&) { return Value(common::system::kSecretMask); }
  static void debug(std::string& out, const common::system::SecretKey&) {
    debug_string(out, common::system::kSecretMask);
  }
};
