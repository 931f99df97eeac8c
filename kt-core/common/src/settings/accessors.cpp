// The accessors of SystemSettings: derived paths, resolved fallbacks and the per-port
// serial values.
#include "common/system/settings.hpp"

#include <algorithm>

#include "common/system/run_limits.hpp"
#include "common/text/utf8.hpp"
#include "kit/log.hpp"

namespace common::system {
namespace {

// Timers need a positive period; a 0 from the file runs them as fast as allowed
// instead of stopping the loop that owns them.
std::chrono::milliseconds period(std::uint64_t ms) {
  return std::chrono::milliseconds(std::max<std::uint64_t>(ms, 1));
}

}  // namespace

// ---- paths --------------------------------------------------------------------------

std::filesystem::path SystemSettings::app_root() const { return app_root(Environment::current().program_dir); }

// A configured root replaces program_dir outright and is not joined to it, so a relative root
// resolves against the working directory of the process.
std::filesystem::path SystemSettings::app_root(const std::filesystem::path& program_dir) const {
  return root ? std::filesystem::path(*root) : program_dir;
}

// The app_root() without arguments builds Environment::current() on each call, which looks up the
// working directory and the /proc/self/exe link even when a root is configured. Code that needs
// many of these paths in a loop does better to keep the result.
std::filesystem::path SystemSettings::static_root() const { return app_root() / "static"; }
std::filesystem::path SystemSettings::database_path() const { return app_root() / "local" / "app.db"; }
std::string SystemSettings::database_url() const { return "sqlite:///" + common::text::utf8_lossy(database_path().string()); }
std::filesystem::path SystemSettings::local_lib_path() const { return app_root() / "local" / "lib"; }
std::filesystem::path SystemSettings::local_logs_path() const { return app_root() / "local" / "logs"; }
std::filesystem::path SystemSettings::user_logs_path(std::string_view user) const {
  return local_logs_path() / user;
}
std::filesystem::path SystemSettings::temp_user_path(std::string_view user) const {
  return app_root() / "temp" / user;
}
// Both output files sit directly in temp_user_path(), so they share the directory of their user;
// these accessors only compute names and create nothing.
std::filesystem::path SystemSettings::user_recipe_stdout_file(std::string_view user) const {
  return temp_user_path(user) / "recipe.stdout";
}
std::filesystem::path SystemSettings::user_recipe_stderr_file(std::string_view user) const {
  return temp_user_path(user) / "recipe.stderr";
}
std::filesystem::path SystemSettings::app_update_dir() const { return app_root() / "temp" / ".update"; }
std::filesystem::path SystemSettings::app_update_extract_path() const { return app_update_dir() / "extracted"; }
std::filesystem::path SystemSettings::python_package_temp_dir() const { return app_root() / "temp" / ".python"; }
std::filesystem::path SystemSettings::bin_path() const { return app_root() / "app"; }
std::filesystem::path SystemSettings::backup_bin_path() const {
  return (app_root() / "app").replace_extension("bkup");
}

// ---- resolved values ----------------------------------------------------------------

namespace {
// The fallback covers two cases, a document without the app table and a table without the key. A
// configured 0 is a value and is returned as it is. Both returns must deduce the same type, so
// this compiles only for fields that hold a std::uint32_t.
template <class F>
auto app_value(const SystemSettings& s, F field, std::uint32_t fallback) {
  if (s.settings.app && (*s.settings.app).*field) return *((*s.settings.app).*field);
  return fallback;
}
}  // namespace

std::uint32_t SystemSettings::lab_recordable_limit() const {
  return app_value(*this, &AppSettings::lab_recordable_limit, 10000000);
}
std::uint32_t SystemSettings::sim_recordable_limit() const {
  return app_value(*this, &AppSettings::sim_recordable_limit, 1000000);
}
// An unset key gives 100 ms; a configured 0 passes through app_value() unchanged and is raised to
// 1 ms by period().
std::chrono::milliseconds SystemSettings::sim_tick() const {
  return period(app_value(*this, &AppSettings::sim_tick_ms, 100));
}
std::chrono::milliseconds SystemSettings::pid_tick() const {
  return period(app_value(*this, &AppSettings::pid_tick_ms, 100));
}
// Minutes times 60 in 64 bits: no value of the key overflows.
std::chrono::seconds SystemSettings::time_sync_interval() const {
  // The widening has to come before the multiplication: the largest 32-bit value times 60 is
  // 257698037700, far beyond 32 bits. Unset gives 720 * 60 = 43200 seconds. period() is not
  // applied here, so a configured 0 stays a zero interval.
  return std::chrono::seconds(std::int64_t{app_value(*this, &AppSettings::time_sync_interval_min, 720)} * 60);
}
std::chrono::seconds SystemSettings::time_sync_retry() const {
  return std::chrono::seconds(std::int64_t{app_value(*this, &AppSettings::time_sync_retry_min, 5)} * 60);
}
// The devices table is a plain member, not an optional one like app, so only the key itself can be
// missing.
bool SystemSettings::default_record() const { return settings.devices.default_record.value_or(false); }
bool SystemSettings::round_trip() const { return settings.devices.round_trip.value_or(false); }
std::uint8_t SystemSettings::round_trip_attempts() const {
  return settings.devices.round_trip_attempts.value_or(5);
}
// The ws intervals are plain numbers with no fallback at this point; the only correction is the
// raise of 0 to 1 ms.
std::chrono::milliseconds SystemSettings::live_interval() const { return period(settings.ws.live_interval_ms); }
std::chrono::milliseconds SystemSettings::recordable_interval() const {
  return period(settings.ws.recordable_interval_ms);
}
// Unset counts as true for both queue flags, which matches what defaults() writes, so a document
// that lacks the keys behaves like a newly created one.
bool SystemSettings::force_kill_on_queue() const { return settings.recipe.force_kill_on_queue.value_or(true); }
bool SystemSettings::pause_on_queue() const { return settings.recipe.pause_on_queue.value_or(true); }

// A configured value wins as it stands, including 0 (no reserve), and is not compared with
// total_bytes. Otherwise the reserve is a twentieth of the disk, capped at 256 MiB: a 4 GiB disk
// reserves about 205 MiB, and from 5 GiB upwards the cap applies.
std::uint64_t SystemSettings::recipe_disk_reserve(std::uint64_t total_bytes) const {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (const auto set = settings.recipe.disk_reserve_mb) return std::uint64_t{*set} * kMiB;
  return std::min<std::uint64_t>(total_bytes / 20, 256 * kMiB);
}

std::uint64_t SystemSettings::recipe_scratch_size() const {
  // Widened before multiplying, since 4096 MiB is exactly 2^32 bytes and would wrap to 0 in 32
  // bits.
  return std::uint64_t{settings.recipe.scratch_size_mb.value_or(64)} * 1024 * 1024;
}

// An explicit 0 turns the limit off and comes back as nullopt, never as a limit of zero bytes. A
// missing key is different: it gives 1024 MiB, or 1073741824 bytes.
std::optional<std::uint64_t> SystemSettings::recipe_file_size_limit() const {
  const std::uint32_t mib = settings.recipe.file_size_limit_mb.value_or(1024);
  if (mib == 0) return std::nullopt;
  return std::uint64_t{mib} * 1024 * 1024;
}

std::uint32_t SystemSettings::recipe_process_limit() const {
  // The floor of 1 applies to a configured 0, which here does not mean "unlimited" as it does for
  // the file size limit.
  return std::max<std::uint32_t>(1, settings.recipe.process_limit.value_or(kDefaultRecipeProcessLimit));
}
std::uint64_t SystemSettings::recipe_memory_limit() const {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const auto& mb = settings.recipe.memory_limit_mb;
  // The 1 MiB floor guards both sources, a configured 0 as well as the computed half of physical
  // memory.
  return std::max<std::uint64_t>(kMiB, mb ? std::uint64_t{*mb} * kMiB : half_of_physical_memory());
}
// The PAL worker reads these once at start; a configured 0 is raised to 1 ms and said so.
std::chrono::milliseconds pal_period(const std::optional<std::uint64_t>& ms, std::uint64_t fallback,
                                     std::string_view key) {
  // This line only logs; period() below does the raising. An absent key takes the fallback without
  // a warning.
  if (ms && *ms == 0) kit::log::warn("common::system", "pal.{} of 0 ms cannot drive a timer; using 1 ms", key);
  return period(ms.value_or(fallback));
}
std::chrono::milliseconds SystemSettings::pal_event_interval() const {
  // A document without a pal section is treated like a section without the key.
  return pal_period(pal_section ? pal_section->event_interval_ms : std::nullopt, 1, "event_interval_ms");
}
std::chrono::milliseconds SystemSettings::pal_status_interval() const {
  return pal_period(pal_section ? pal_section->status_interval_ms : std::nullopt, 50, "status_interval_ms");
}

// ---- serial -------------------------------------------------------------------------

const SerialInterfaceSettings* SystemSettings::serial_port_entry(std::string_view port) const {
  // The first entry whose port equals the argument exactly wins, and entries without a port are
  // skipped. The returned pointer refers into this object's settings, so it must not outlive them
  // or a change to the ports list.
  const auto& ports = settings.serial.ports;
  if (!ports) return nullptr;
  for (const auto& entry : *ports)
    if (entry.port && *entry.port == port) return &entry;
  return nullptr;
}

namespace {
// The entry's field when an entry names the port (its own fallback otherwise: the
// common table is not consulted for that port), else the common table's field.
template <class T>
std::optional<T> serial_value(const SystemSettings& s, std::string_view port,
                              std::optional<T> SerialInterfaceSettings::*field) {
  // Finding an entry ends the lookup even if its field is unset. With a common baud rate of 9600
  // and an entry for the port that sets none, serial_baud_rate() returns 115200, not 9600.
  if (const auto* entry = s.serial_port_entry(port)) return entry->*field;
  if (s.settings.serial.common) return (*s.settings.serial.common).*field;
  return std::nullopt;
}
}  // namespace

std::uint32_t SystemSettings::serial_baud_rate(std::string_view port) const {
  return serial_value(*this, port, &SerialInterfaceSettings::baud_rate).value_or(115200);
}
std::uint64_t SystemSettings::serial_initialization_delay_ms(std::string_view port) const {
  // The value comes from the discovery_delay_ms key, although the accessor speaks of
  // initialization.
  return serial_value(*this, port, &SerialInterfaceSettings::discovery_delay_ms).value_or(1000);
}
std::uint64_t SystemSettings::serial_rediscovery_duration_ms(std::string_view port) const {
  return serial_value(*this, port, &SerialInterfaceSettings::rediscovery_duration_ms).value_or(50);
}
// No fallback is applied, so the caller sees nullopt and has to decide what an unset interval
// means.
std::optional<std::uint64_t> SystemSettings::serial_rediscovery_interval_ms(std::string_view port) const {
  return serial_value(*this, port, &SerialInterfaceSettings::rediscovery_interval_ms);
}
std::uint64_t SystemSettings::serial_transmit_interval_ms(std::string_view port) const {
  return serial_value(*this, port, &SerialInterfaceSettings::transmit_interval_ms).value_or(5);
}
// Left optional so that "not configured" stays distinct from an explicit false.
std::optional<bool> SystemSettings::serial_shared_bus(std::string_view port) const {
  return serial_value(*this, port, &SerialInterfaceSettings::shared_bus);
}
// Only the port's own entry can block it; a block flag in the common table is not looked at, and a
// port without an entry is not blocked.
bool SystemSettings::serial_port_is_blocked(std::string_view port) const {
  const auto* entry = serial_port_entry(port);
  return entry && entry->block.value_or(false);
}

}  // namespace common::system
