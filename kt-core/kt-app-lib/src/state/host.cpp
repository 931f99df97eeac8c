// AppState's host services: the update progress and upload, Wi-Fi and adapters, the
// system page, reboot and power-off, and Python packages.
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "common/fs/beneath.hpp"
#include "common/fs/files.hpp"
#include "common/fs/python.hpp"
#include "common/text/utf8.hpp"
#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/data_row.hpp"
#include "kt_app_lib/web/system.hpp"
#include "kt_app_lib/web/upload.hpp"
#include "kt_util/network/rpi.hpp"

namespace kt_app_lib {

namespace {

constexpr std::string_view kTarget = "kt_app_lib::state::app";
// Used for the network scan alone; the connect and adapter calls below are not given an interface
// name.
constexpr std::string_view kWifiInterface = "wlan1";
// pip may build a package from source; a run that takes longer has hung.
constexpr std::chrono::minutes kPipTimeout{15};

error::Error busy() { return error::Error::generic("An application update is being unpacked; try again when it has ended."); }

// A runner's failure as the I/O error it stands for.
common::io::Error io_error(const kt_util::CommandError& e) {
  // An error code from the system says most, so it wins over the kind. Without one, a timeout
  // keeps its own kind and the rest become Other with the runner's text.
  if (e.code) return common::io::Error::from(e.code);
  const auto kind = e.kind == kt_util::CommandError::Kind::TimedOut ? common::io::ErrorKind::TimedOut
                                                                     : common::io::ErrorKind::Other;
  return common::io::Error::custom(kind, e.to_string());
}

error::Error python_path_not_set() { return common::error::Error::custom("Python path not set."); }

}  // namespace

// ---- status and the update ------------------------------------------------------------

std::optional<common::fs::app::AppUpdateStatus> AppStateInner::application_update() const {
  std::shared_lock lock(application_update_mutex_);
  return application_update_;
}

// The two parts are read under different locks, one after the other, so they are not a snapshot of
// a single moment. The block ends the first lock before build_info takes the second.
kit::Value AppStateInner::status_json() const {
  kit::Object o;
  {
    std::shared_lock lock(application_update_mutex_);
    o.emplace_back("application_update", kit::to_value(application_update_));
  }
  o.emplace_back("build_info", kit::to_value(build_info()));
  return kit::Value(std::move(o));
}

void AppStateInner::clear_application_update() {
  std::unique_lock lock(application_update_mutex_);
  application_update_.reset();
}

// Starts a new upload: refuses while an unpacking is counted, checks the room, forgets the old
// progress and empties the staging folder. It must come before the first chunk, since the append
// methods only add to the archive.
std::expected<void, error::Error> AppStateInner::begin_application_update_upload(std::int64_t declared_size) {
  std::lock_guard guard(update_upload_mutex_);
  if (update_extractions_ > 0) return std::unexpected(busy());
  // A size of zero or less skips the early check; the chunks are still written with
  // update_limits_.
  if (declared_size > 0) {
    // Refused whole before the staged update is touched. Measured with the old staging
    // folder still in place, so a staged update leaves less room for the next one.
    if (auto room = common::fs::app::check_update_room(settings_, static_cast<std::uint64_t>(declared_size),
                                                       update_limits_);
        !room)
      return std::unexpected(room.error());
  }
  clear_application_update();
  if (auto r = common::fs::app::clear_and_create_upload_app_path(settings_); !r) return std::unexpected(r.error());
  return {};
}

// The upload mutex is held during the write, so two chunks cannot mix their bytes and no unpacking
// can be counted halfway through one. The order of the chunks is up to the caller.
std::expected<void, error::Error> AppStateInner::append_application_update_chunk(std::string_view bytes) {
  std::lock_guard guard(update_upload_mutex_);
  if (update_extractions_ > 0) return std::unexpected(busy());
  if (auto r = common::fs::app::append_to_app_update_archive(settings_, bytes, update_limits_); !r)
    return std::unexpected(r.error());
  return {};
}

std::expected<void, error::Error> AppStateInner::append_application_update_chunk(web::upload::Spool& chunk) {
  // The lock covers the whole spool, not each piece, so the pieces of one chunk stay together in
  // the archive even when another request appends at the same time.
  std::lock_guard guard(update_upload_mutex_);
  if (update_extractions_ > 0) return std::unexpected(busy());
  return chunk.each([&](std::string_view bytes) -> std::expected<void, error::Error> {
    if (auto r = common::fs::app::append_to_app_update_archive(settings_, bytes, update_limits_); !r)
      return std::unexpected(r.error());
    return {};
  });
}

void AppStateInner::use_update_staging_limits(const common::fs::app::StagingLimits& limits) {
  // Takes the upload mutex because the room check and the chunk writes read these limits under it.
  std::lock_guard guard(update_upload_mutex_);
  update_limits_ = limits;
}

namespace {

// One unpacking counted from its start (chunks are refused from then on) to its end.
class CountedExtraction {
 public:
  // Locks the mutex itself, so the caller must not hold it already. The lock is released after the
  // count goes up: it is the count, not the mutex, that keeps chunks out during the long
  // unpacking.
  CountedExtraction(std::mutex& mutex, std::uint32_t& count) : mutex_(mutex), count_(count) {
    std::lock_guard guard(mutex_);
    ++count_;
  }
  // Runs on every way out of the unpacking, so a failed one does not leave uploads refused for
  // good.
  ~CountedExtraction() {
    std::lock_guard guard(mutex_);
    --count_;
  }
  CountedExtraction(const CountedExtraction&) = delete;
  CountedExtraction& operator=(const CountedExtraction&) = delete;

 private:
  // References into the application state, which therefore has to outlive this object.
  std::mutex& mutex_;
  std::uint32_t& count_;
};

}  // namespace

std::expected<void, common::update::AppUpdateError> AppStateInner::extract_application_update(
    std::uint64_t max_unpacked_bytes) {
  // Counted before the wait for the extraction mutex, so a queued unpacking blocks uploads as
  // well. With one running and one waiting the count is 2, and chunks are accepted again once it
  // is back to 0.
  CountedExtraction counted(update_upload_mutex_, update_extractions_);
  return run_application_update_extraction(max_unpacked_bytes);
}

// Does the unpacking for both the direct call and the background thread, and expects the caller to
// hold a CountedExtraction. Progress goes through publish to application_update_, where the status
// readers find it.
std::expected<void, common::update::AppUpdateError> AppStateInner::run_application_update_extraction(
    std::uint64_t max_unpacked_bytes) {
  // A second unpacking waits for the first.
  std::lock_guard guard(update_extract_mutex_);
  // Copies the status under the lock, so readers see a whole status and hold up the unpacking just
  // for the length of a copy.
  auto publish = [this](const common::fs::app::AppUpdateStatus& s) {
    std::unique_lock lock(application_update_mutex_);
    application_update_ = s;
  };
  common::fs::app::AppUpdateStatus progress;
  // Publishing the empty status first replaces the result of an earlier run before any work
  // begins.
  publish(progress);
  common::fs::app::ExtractOptions options;
  options.max_unpacked_bytes = max_unpacked_bytes;
  options.on_progress = publish;
  auto extracted = common::fs::app::extract_application_update(settings_, &progress, options);
  if (!extracted) {
    // A failed archive is removed together with its folder, so a new upload has to start from the
    // beginning. If the removal fails too, that is just logged and the caller still gets the
    // unpacking error.
    if (auto removed = common::fs::beneath::remove_entry(settings_.app_update_dir()); !removed)
      kit::log::warn(kTarget, "Cannot remove the failed update: {}", removed.error().to_string());
    // The error is added to the progress gathered so far, so a status reader sees how far the
    // unpacking came as well as why it ended.
    progress.messages.push_back("Error: " + std::string(kit::enum_name(extracted.error())));
    progress.error = extracted.error();
    publish(progress);
  }
  return extracted;
}

void AppStateInner::start_application_update_extraction() {
  // Guards the thread handle: two requests must not join or replace it at once, and the destructor
  // takes the same mutex.
  std::lock_guard lock(extraction_mutex_);
  // Counted before this returns, so a chunk that comes after the last chunk's reply
  // is refused even when the thread has not begun yet.
  auto counted = std::make_shared<CountedExtraction>(update_upload_mutex_, update_extractions_);
  // Chunks are refused while an unpacking runs, so the one before has normally ended;
  // only a last chunk without bytes can arrive meanwhile, and it waits here.
  if (extraction_.joinable()) extraction_.join();
  // The thread shares ownership of the count, which thus lasts past this method's return. If no
  // thread can be started, the local copy keeps the count up while the unpacking runs in the
  // request, which then waits for its end.
  try {
    extraction_ = std::thread([this, counted] { (void)run_application_update_extraction(); });
  } catch (const std::system_error& e) {
    kit::log::warn(kTarget, "No thread for the update unpacking ({}); unpacking in the request", e.what());
    (void)run_application_update_extraction();
  }
}

AppStateInner::~AppStateInner() {
  // The unpacking reaches the settings, the progress and their locks through `this`.
  std::lock_guard lock(extraction_mutex_);
  // Destroying a thread that is still joinable would end the process, so the destructor waits for
  // the unpacking however long it takes.
  if (extraction_.joinable()) extraction_.join();
}

// ---- Wi-Fi and adapters -----------------------------------------------------------------

std::vector<std::string> AppStateInner::get_available_wifi_networks() const {
  // Off the instrument no command is run, and the empty list looks the same as a scan that found
  // nothing.
  if (!settings_.deployment.rpi) return {};
  return kt_util::network::rpi::find_available_networks(*commands_, kWifiInterface);
}

std::expected<void, error::Error> AppStateInner::connect_to_wifi_network(const std::string& essid,
                                                                         const std::string& passkey) const {
  // Off the instrument this reports success without connecting, so a caller cannot take success as
  // proof of a connection there.
  if (!settings_.deployment.rpi) return {};
  if (auto r = kt_util::network::rpi::connect_to_network(*commands_, essid, passkey); !r)
    return std::unexpected(error::Error::generic(kit::debug(r.error())));
  return {};
}

// Off the instrument the map is empty. On it, a failed query becomes a generic error that carries
// the debug text of the cause.
std::expected<std::map<std::string, kt_util::network::AdapterInfo>, error::Error>
AppStateInner::get_network_interface_data() const {
  if (!settings_.deployment.rpi) return std::map<std::string, kt_util::network::AdapterInfo>{};
  auto adapters = kt_util::network::rpi::adapter_info(*commands_);
  if (!adapters) return std::unexpected(error::Error::generic(kit::debug(adapters.error())));
  return std::move(*adapters);
}

// ---- the system page --------------------------------------------------------------------

std::expected<kit::Value, error::Error> AppStateInner::to_system_json_data(db::Connection& conn, bool is_admin) const {
  auto row = db::app_settings::get_or_create_app_settings(conn);
  if (!row) return std::unexpected(std::move(row.error()));
  // The access code lets anyone holding it make an account: administrators only.
  if (!is_admin) row->registration_code.reset();
  auto interfaces = get_network_interface_data();
  if (!interfaces) return std::unexpected(std::move(interfaces.error()));

  web::system::GetSystemSettingsResponsePayload payload;
  payload.status = status_json();
  payload.system_settings = settings_;
  payload.datetime = Datetime::now();
  // Built from the row after the access code was removed above, so this must stay below that step.
  // The removal changes the local row and is not written back here.
  payload.app_settings = web::data_row::AppSettingsData::from(*row).to_value();
  payload.network_interfaces = std::move(*interfaces);
  kit::Value value = web::write(payload);
  value.normalize();
  return value;
}

// ---- reboot and power-off ---------------------------------------------------------------

namespace {

// Runs one power command, for example sudo reboot now. A command that could not be run gives an
// I/O error; one that ran and failed gives its first error line or, when it printed none, its exit
// status.
std::expected<void, error::Error> run_power_command(kt_util::CommandRunner& runner, const char* verb) {
  kt_util::CommandRequest request({"/usr/bin/sudo", verb, "now"});
  request.timeout = std::chrono::seconds(60);
  auto ran = runner.run(request);
  if (!ran) return std::unexpected(io_error(ran.error()));
  if (!ran->success()) {
    auto said = ran->stderr_first_line();
    kit::log::error(kTarget, "{} refused: {}", verb, said);
    return std::unexpected(error::Error::generic(std::string(verb) + " failed: " +
                                                 (said.empty() ? "exit status " + std::to_string(ran->exit_code) : said)));
  }
  return {};
}

}  // namespace

std::expected<void, error::Error> AppStateInner::restart_system() const {
  // Off the instrument neither this nor shutdown_system touches the machine: both return success
  // without running a command.
  if (!settings_.deployment.rpi) return {};
  return run_power_command(*commands_, "reboot");
}

std::expected<void, error::Error> AppStateInner::shutdown_system() const {
  if (!settings_.deployment.rpi) return {};
  return run_power_command(*commands_, "shutdown");
}

// ---- Python packages --------------------------------------------------------------------

namespace {

// The installer's command: the interpreter with `args`, through sudo on the instrument.
std::vector<std::string> pip_argv(const common::system::SystemSettings& settings, const std::string& python,
                                  std::initializer_list<std::string> args) {
  // On the instrument, the arguments list and --format=freeze give: /usr/bin/sudo, the
  // interpreter, -m, pip, list, --format=freeze. Elsewhere the list starts at the interpreter.
  // Each item stays a separate argument, so a path with spaces needs no quoting.
  std::vector<std::string> argv;
  if (settings.deployment.rpi) argv.emplace_back("/usr/bin/sudo");
  argv.push_back(python);
  argv.emplace_back("-m");
  argv.emplace_back("pip");
  argv.insert(argv.end(), args);
  return argv;
}

// Turns a file name into its package path, or into an invalid-request error when the name is
// refused. The upload and install methods go through it before they touch a file.
std::expected<std::filesystem::path, error::Error> checked_package_path(const common::system::SystemSettings& settings,
                                                                        std::string_view file_name) {
  auto path = common::fs::python::package_file_path(settings, file_name);
  if (!path) return std::unexpected(error::Error::response(error::ResponseErrorCode::InvalidRequestContent));
  return std::move(*path);
}

}  // namespace

// Empties the place for this package before its first chunk. Without this call, the chunks would
// be added to whatever an earlier upload left there.
std::expected<void, error::Error> AppStateInner::begin_python_package_upload(std::string_view file_name) const {
  if (auto path = checked_package_path(settings_, file_name); !path) return std::unexpected(path.error());
  if (auto r = common::fs::python::clear_and_create_python_package_install_archive(settings_, file_name); !r)
    return std::unexpected(r.error());
  return {};
}

std::expected<void, error::Error> AppStateInner::append_python_package_chunk(std::string_view file_name,
                                                                             std::string_view bytes) const {
  // The name is checked again for each chunk, because it arrives anew with each call and nothing
  // is remembered from the start of the upload.
  if (auto path = checked_package_path(settings_, file_name); !path) return std::unexpected(path.error());
  if (auto r = common::fs::python::append_to_python_package_install_archive(settings_, file_name, bytes); !r)
    return std::unexpected(r.error());
  return {};
}

// Installs a package file that has been uploaded before, and returns its path on success. The name
// and the interpreter setting are both checked before a command is built. The call blocks until
// pip ends or the timeout passes.
std::expected<std::filesystem::path, error::Error> AppStateInner::install_python_package_from_whl(
    std::string_view file_name) const {
  auto path = checked_package_path(settings_, file_name);
  if (!path) return path;
  const auto& python = settings_.python_path();
  if (!python) return std::unexpected(python_path_not_set());
  // With --upgrade, pip replaces an installed version instead of leaving it in place.
  kt_util::CommandRequest request(pip_argv(settings_, *python, {"install", "--upgrade", path->string()}),
                                  std::string());
  request.timeout = kPipTimeout;
  auto ran = packages_->run(request);
  if (!ran) return std::unexpected(common::error::Error::custom(io_error(ran.error()).to_string()));
  // Pip ran but reported failure. Its whole error output goes into the message, converted
  // leniently because it need not be valid UTF-8.
  if (!ran->success())
    return std::unexpected(common::error::Error::custom("Failed to install Python package " + std::string(file_name) +
                                                        ": " + common::text::utf8_lossy(ran->stderr_text)));
  return path;
}

// Asks pip for its list in freeze format and returns the name and version pairs in the order pip
// printed them. A run that fails or is cut short gives an error, never a shorter list.
std::expected<std::vector<std::pair<std::string, std::string>>, error::Error>
AppStateInner::get_installed_python_packages() const {
  const auto& python = settings_.python_path();
  if (!python) return std::unexpected(python_path_not_set());
  kt_util::CommandRequest request(pip_argv(settings_, *python, {"list", "--format=freeze"}));
  request.timeout = std::chrono::minutes(2);
  auto ran = packages_->run(request);
  if (!ran) return std::unexpected(io_error(ran.error()));
  // An installer that failed has listed nothing: an empty list would be a wrong answer.
  if (!ran->success()) {
    auto said = ran->stderr_first_line();
    kit::log::error(kTarget, "pip list failed: {}", said);
    return std::unexpected(common::error::Error::custom("Could not read installed Python packages." +
                                                        (said.empty() ? std::string() : " " + said)));
  }
  // A cut-off output would pass for a complete list with packages missing, so it is refused even
  // though pip succeeded.
  if (ran->stdout_truncated) return std::unexpected(common::error::Error::custom("Could not read installed Python packages."));
  std::vector<std::pair<std::string, std::string>> packages;
  // A view into the output held by ran, which must stay alive until the loop ends.
  std::string_view rest = ran->stdout_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Without a newline, end is npos and the line takes all that is left; the next statement then
    // empties rest and ends the loop. For "a==1\r\nb==2" the first pass finds the newline at 5 and
    // leaves "a==1" after the carriage return is cut, and the second takes "b==2".
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not valid UTF-8 or does not parse as a package is passed over, so one odd
    // line does not cost the rest of the list.
    if (!common::text::valid_utf8(line)) continue;
    if (auto pair = common::fs::python::parse_package_line(line)) packages.push_back(std::move(*pair));
  }
  return packages;
}

}  // namespace kt_app_lib
