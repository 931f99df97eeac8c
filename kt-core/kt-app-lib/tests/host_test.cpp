// The host services of AppState through real files, a real SQLite file, scripted host
// programs and a stand-in Python interpreter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/fs/app.hpp"
#include "db_fixture.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/upload.hpp"
#include "kt_app_lib/web/multipart.hpp"
#include "kt_util/fake_command_runner.hpp"
#include "kt_util/posix_command_runner.hpp"
#include "test_zip.hpp"

namespace kt_app_lib {
namespace {

namespace stdfs = std::filesystem;
using Argv = std::vector<std::string>;
using kt_util::FakeCommandRunner;

// Reads the whole file as bytes with no newline translation. A file that cannot be opened gives an
// empty string, so a comparison with expected content fails instead of crashing.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two scripted runners stand in for real programs: one for host commands, one for pip. Keeping
// them apart lets a test prove which route a call took. The state and the test share each runner,
// so the test can queue replies and read the recorded calls while the state is in use.
class Host : public testing::DbTest {
 protected:
  std::shared_ptr<FakeCommandRunner> commands = std::make_shared<FakeCommandRunner>();
  std::shared_ptr<FakeCommandRunner> packages = std::make_shared<FakeCommandRunner>();

  // Points the root at the test's own folder, so uploads and updates land there, and swaps in the
  // runners before any call can start a program. The rpi flag decides whether the state counts as
  // the instrument. The Python path need not exist, since the scripted runner just records it.
  AppState make(bool rpi, std::optional<std::string> python = "/opt/py/bin/python3") {
    auto settings = common::system::SystemSettings::defaults();
    settings.root = dir.string();
    settings.deployment.rpi = rpi;
    settings.settings.recipe.python_path = std::move(python);
    auto state = new_app_state(std::move(settings), 16);
    state->use_command_runner(commands);
    state->use_package_runner(packages);
    return state;
  }
};

// ---- the system page --------------------------------------------------------------------

TEST_F(Host, SystemPageOffTheInstrument) {
  // Four rounds run over one database, each with a new state. Only the time and the row already
  // stored carry over, which is how the count further down can show that the settings row is not
  // inserted again.
  for (bool admin : {true, false}) {
    for (const char* secret : {"a configured secret", ""}) {
      auto settings = common::system::SystemSettings::defaults();
      settings.root = dir.string();
      if (*secret) settings.deployment.secret_key.value = secret;
      auto state = new_app_state(settings, 16);
      state->use_command_runner(commands);
      // Build info is assigned in the administrator rounds alone; in the others there is none to
      // show and the page has null.
      if (admin) assign_build_info(state, {"0.1.0", "v0.0.8"});
      const std::string name = std::string(admin ? "admin" : "not admin") + (*secret ? ", secret" : ", no secret");

      auto page = state->to_system_json_data(conn, admin);
      ASSERT_TRUE(page) << name << ": " << page.error().to_string();
      const std::string text = page->dump();
      std::vector<std::string> keys;
      for (const auto& [k, v] : page->as_object()) keys.push_back(k);
      // The object keeps its members in an order of its own, so the names are sorted before
      // comparing. The dumped text is checked separately for sorted keys.
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(keys, (Argv{"app_settings", "datetime", "network_interfaces", "status", "system_settings"})) << name;
      EXPECT_EQ(text.rfind(R"({"app_settings":[)", 0), 0u) << name << ": keys come out sorted";
      EXPECT_EQ(page->find("network_interfaces")->dump(), "{}") << name;
      EXPECT_EQ(page->find("status")->dump(),
                admin ? R"({"application_update":null,"build_info":{"git_version":"v0.0.8","version":"0.1.0"}})"
                      : R"({"application_update":null,"build_info":null})")
          << name;
      EXPECT_EQ(page->find("datetime")->dump(),
                R"({"datetime":"2024-03-01 09:30:00","day":1,"hour":9,"minute":30,"month":3,"second":0,"year":2024})")
          << name;
      // The mask is the same in all rounds, so the page does not tell whether a secret was
      // configured. The search through the whole text below covers every other place where it
      // could appear.
      EXPECT_EQ(page->find("system_settings")->find("deployment")->find("secret_key")->dump(), R"("XXXXXXXX")")
          << name;
      if (*secret) {
        EXPECT_EQ(text.find(secret), std::string::npos) << name;
      }

      // Each row pairs a column name with its value. A user who is not an administrator still gets
      // the row of the access code, with null in place of the value, so the number and order of
      // rows do not depend on the role.
      const auto& rows = page->find("app_settings")->as_array();
      ASSERT_EQ(rows.size(), 7u) << name;
      EXPECT_EQ(rows[0].find("column")->as_string(), "registration_code") << name;
      EXPECT_EQ(rows[0].find("value")->is_null(), !admin) << name << ": the access code is for administrators";
      EXPECT_EQ(rows[6].find("column")->as_string(), "time_sync_address") << name;
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_settings"), 1) << name << ": the row was made once";
    }
  }
  EXPECT_EQ(commands->call_count(), 0u) << "off the instrument nothing runs";
}

TEST_F(Host, SystemPageOnTheInstrumentShowsTheAdaptersOrFailsWhole) {
  auto state = make(true);
  // Replies are handed out in call order: the first answers ifconfig, the next the network-name
  // query for eth0. The empty second reply becomes a null essid, while the address and MAC are cut
  // out of the first.
  commands->push_output("eth0: flags=4163<UP>  mtu 1500\n        inet 10.0.0.7  netmask 255.0.0.0\n"
                        "        ether b8:27:eb:00:00:01  txqueuelen 1000\n");
  commands->push_output("");  // iwgetid eth0: no network
  auto page = state->to_system_json_data(conn, true);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->find("network_interfaces")->dump(),
            R"({"eth0":{"essid":null,"ip":"10.0.0.7","mac":"b8:27:eb:00:00:01"}})");
  EXPECT_EQ(commands->calls().at(0).argv, (Argv{"/sbin/ifconfig"}));

  // When ifconfig cannot be started the call returns an error, not a page with an empty adapter
  // map, which would look the same as a machine that is not the instrument.
  commands->push_reply(std::unexpected(kt_util::CommandError{kt_util::CommandError::Kind::Spawn, "/sbin/ifconfig",
                                                              std::make_error_code(std::errc::no_such_file_or_directory)}));
  auto failed = state->to_system_json_data(conn, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE((failed.error().is<kit::Case<"Generic", std::string>>())) << failed.error().debug();
}

// ---- Wi-Fi --------------------------------------------------------------------------------

TEST_F(Host, WifiIsGatedByTheDeployment) {
  // Off the instrument these calls succeed and do nothing, so callers need no check of their own.
  // Connecting reports success even though no network was joined.
  auto off = make(false);
  EXPECT_TRUE(off->get_available_wifi_networks().empty());
  EXPECT_TRUE(off->connect_to_wifi_network("Lab", "secret passphrase"));
  EXPECT_EQ(off->get_network_interface_data(), (std::map<std::string, kt_util::network::AdapterInfo>{}));
  EXPECT_EQ(commands->call_count(), 0u);

  auto on = make(true);
  // Three SSID lines give two names: the blank one is dropped, and the repeated one is kept, so
  // the list can hold duplicates.
  commands->push_output("\tSSID: One\n\tSSID: One\n\tSSID:\n");
  EXPECT_EQ(on->get_available_wifi_networks(), (Argv{"One", "One"}));
  auto refused = on->connect_to_wifi_network("Lab", "short");
  ASSERT_FALSE(refused);
  EXPECT_TRUE((refused.error().is<kit::Case<"Generic", std::string>>()));
  // The message may reach a log or a page, so it must not quote the passphrase that was refused.
  EXPECT_EQ(refused.error().to_string().find("short"), std::string::npos) << "the passphrase is never shown";
}

// ---- reboot and power-off -----------------------------------------------------------------

TEST_F(Host, PowerCommandsRunOnlyOnTheInstrumentWithoutAShell) {
  for (bool rpi : {true, false}) {
    // The new runner must be in place before make(), which hands the current one to the state; its
    // empty log keeps the rounds apart.
    commands = std::make_shared<FakeCommandRunner>();
    auto state = make(rpi);
    EXPECT_TRUE(state->restart_system()) << rpi;
    EXPECT_TRUE(state->shutdown_system()) << rpi;
    std::vector<Argv> argv;
    for (const auto& c : commands->calls()) argv.push_back(c.argv);
    // Each argument is an element of its own, so no shell splits or expands anything. Off the
    // instrument both calls still return success but leave the log empty.
    EXPECT_EQ(argv, rpi ? (std::vector<Argv>{{"/usr/bin/sudo", "reboot", "now"}, {"/usr/bin/sudo", "shutdown", "now"}})
                        : std::vector<Argv>{})
        << rpi;
  }
  auto state = make(true);
  // The program starts but ends with status 1. Its error output goes into the message without the
  // final newline.
  commands->push_output("", 1, "sudo: a password is required\n");
  auto refused = state->restart_system();
  ASSERT_FALSE(refused) << "a refused reboot is not a success";
  EXPECT_EQ(refused.error().to_string(), "Generic: \"reboot failed: sudo: a password is required\"");
  // Calls are counted from 1 over the runner's whole life. One reboot was recorded, so this makes
  // call 2 fail, which is the shutdown below.
  commands->fail_on_call(commands->call_count() + 1,
                         {kt_util::CommandError::Kind::Spawn, "/usr/bin/sudo", std::make_error_code(std::errc::permission_denied)});
  auto unstarted = state->shutdown_system();
  ASSERT_FALSE(unstarted);
  // A program that never started gives an input/output error, unlike the Generic one for a program
  // that ran and failed, so a caller can tell the two apart.
  EXPECT_TRUE((unstarted.error().is<kit::Case<"StdIO", common::io::Error>>())) << unstarted.error().debug();
}

// ---- Python packages ----------------------------------------------------------------------

TEST_F(Host, PipArgvWithAndWithoutSudo) {
  const std::string file = "pkg-1.0-py3-none-any.whl";
  // Uploaded wheels are collected under temp/.python in the root, and pip must be given this full
  // path.
  const auto path = (dir / "temp" / ".python" / file).string();
  for (bool rpi : {true, false}) {
    packages = std::make_shared<FakeCommandRunner>();
    auto state = make(rpi);
    // The order is that of an upload: begin, then the chunks, then the install from the assembled
    // file. No reply is queued for the install, as the scripted runner answers with success when
    // it has none.
    ASSERT_TRUE(state->begin_python_package_upload(file));
    ASSERT_TRUE(state->append_python_package_chunk(file, "wheel bytes"));
    auto installed = state->install_python_package_from_whl(file);
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_EQ(installed->string(), path);
    packages->push_output("numpy==1.26.4\n");
    auto listed = state->get_installed_python_packages();
    ASSERT_TRUE(listed);
    const Argv sudo = rpi ? Argv{"/usr/bin/sudo"} : Argv{};
    // Builds the expected command: on the instrument sudo comes first and the rest is the same, so
    // one table of arguments serves both rounds.
    auto with = [&](Argv tail) {
      Argv a = sudo;
      a.insert(a.end(), tail.begin(), tail.end());
      return a;
    };
    ASSERT_EQ(packages->call_count(), 2u) << rpi;
    EXPECT_EQ(packages->calls()[0].argv, with({"/opt/py/bin/python3", "-m", "pip", "install", "--upgrade", path})) << rpi;
    EXPECT_EQ(packages->calls()[1].argv, with({"/opt/py/bin/python3", "-m", "pip", "list", "--format=freeze"})) << rpi;
    // Installing packages has to work off the instrument too, so it needs a runner that is not
    // tied to the instrument.
    EXPECT_EQ(commands->call_count(), 0u) << "pip never goes through the instrument-only runner";
  }

  auto state = make(false);
  packages->push_output("", 1, "ERROR: not a wheel\n");
  auto failed = state->install_python_package_from_whl(file);
  ASSERT_FALSE(failed);
  // Here the error output is passed on as it came, with its newline, because pip's own words are
  // what the user needs.
  EXPECT_EQ(failed.error().to_string(), "Error: Failed to install Python package " + file + ": ERROR: not a wheel\n");
}

TEST_F(Host, PipRefusals) {
  // Without a configured interpreter both calls stop with the same message and no program is run,
  // as the call count at the end confirms.
  auto none = make(false, std::nullopt);
  EXPECT_EQ(none->install_python_package_from_whl("p.whl").error().to_string(), "Error: Python path not set.");
  EXPECT_EQ(none->get_installed_python_packages().error().to_string(), "Error: Python path not set.");
  auto state = make(true);
  // The name is joined to the upload folder, so it must be a plain file name. The empty name and
  // "." would mean the folder itself, ".." and "../x.whl" lead out of it, and an absolute path
  // would replace the folder altogether when joined.
  for (const char* name : {"", ".", "..", "../x.whl", "/tmp/x.whl"}) {
    std::vector<error::Error> errors;
    // All three steps are tried on their own, since each takes the name from its caller and cannot
    // count on an earlier step having checked it.
    if (auto r = state->begin_python_package_upload(name); !r) errors.push_back(r.error());
    if (auto r = state->append_python_package_chunk(name, "x"); !r) errors.push_back(r.error());
    if (auto r = state->install_python_package_from_whl(name); !r) errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 3u) << name;
    for (const auto& e : errors) EXPECT_EQ(e.to_string(), "5") << name << ": InvalidRequestContent";
  }
  EXPECT_EQ(packages->call_count(), 0u);
  // The name is checked before any folder is created, so a refused upload leaves no trace on disk.
  EXPECT_FALSE(stdfs::exists(dir / "temp")) << "nothing was touched";
}

// A stand-in interpreter run for real: a python3 script that answers "-m pip list".
TEST_F(Host, PipListThroughAStandInInterpreter) {
  const auto python = dir / "python";
  {
    // The inner block closes the stream before the script is run: its text must be on disk, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream out(python);
    // The script exits with 2 on any other arguments, so a changed pip command fails the test. It
    // reads a file next to itself, named after it with ".mode", to decide between the list and a
    // failure.
    out << "#!/usr/bin/env python3\n"
           "import sys\n"
           "if sys.argv[1:] != ['-m', 'pip', 'list', '--format=freeze']:\n"
           "    sys.exit(2)\n"
           "if 'fail' in open(sys.argv[0] + '.mode').read():\n"
           "    print('pip: broken', file=sys.stderr); sys.exit(1)\n"
           "sys.stdout.buffer.write(b'numpy==1.26.4\\r\\n-e git+repo\\nbad\\xff==1\\na==1==2\\nempty==\\n')\n";
  }
  ::chmod(python.c_str(), 0755);
  std::ofstream(dir / "python.mode") << "ok";
  auto state = make(false, python.string());
  // Replaces the scripted runner from make() with one that starts real processes, so exit status
  // and output pass through the system.
  state->use_package_runner(std::make_shared<kt_util::PosixCommandRunner>(true));
  auto listed = state->get_installed_python_packages();
  ASSERT_TRUE(listed) << listed.error().to_string();
  using Pair = std::pair<std::string, std::string>;
  // Five lines give three packages. The carriage return after 1.26.4 is cut, the "-e" line has no
  // "==" and is skipped, and the line with the byte 0xff, which is not valid UTF-8, is dropped.
  // "a==1==2" splits at the first "==", and "empty==" keeps an empty version.
  EXPECT_EQ(*listed, (std::vector<Pair>{{"numpy", "1.26.4"}, {"a", "1==2"}, {"empty", ""}}));

  // Rewrites the mode file; the script looks for the word "fail" in it and then exits with 1. The
  // temporary stream closes at the end of the statement, before the script reads it.
  std::ofstream(dir / "python.mode") << "--fail";
  auto failed = state->get_installed_python_packages();
  ASSERT_FALSE(failed) << "a failing installer is not an empty list";
  EXPECT_EQ(failed.error().to_string(), "Error: Could not read installed Python packages. pip: broken");
}

// ---- the application update ---------------------------------------------------------------

TEST(UploadForm, ReadsPartsAndAnswersProgress) {
  using web::upload::ApplicationUpdateUpload;
  using web::upload::FormPart;
  using web::upload::UploadProgress;
  // Gives the seven required fields with valid values and appends the extra parts last. An extra
  // "chunk" is therefore the second of its name, which is what the case about the first value
  // relies on.
  auto form = [](std::string chunk, std::string chunks, std::vector<FormPart> extra = {}) {
    std::vector<FormPart> parts = {{"file_name", "app.zip"}, {"start", "0"},      {"end", "10"},
                                   {"size", "30"},           {"chunk", chunk},     {"chunks", chunks},
                                   {"chunk_size", "10"}};
    parts.insert(parts.end(), extra.begin(), extra.end());
    return parts;
  };
  // Progress is chunk divided by chunks in single precision, hence 0.33333334 for 1 of 3. With 0
  // chunks there is no finite share and the field is null. The size limit is on the file parts
  // together: 5 MiB and 4 MiB pass one by one but make 9 MiB, over the 8388608 bytes allowed.
  const struct {
    const char* name;
    std::vector<FormPart> parts;
    const char* reply;  // the progress JSON, or the error text
  } cases[] = {
      {"first of three", form("1", "3"), R"({"chunk":1,"chunks":3,"file_size":30,"pct_done":0.33333334})"},
      {"second of three", form("2", "3"), R"({"chunk":2,"chunks":3,"file_size":30,"pct_done":0.6666667})"},
      {"last of three", form("3", "3"), R"({"chunk":3,"chunks":3,"file_size":30,"pct_done":1.0})"},
      {"no chunks", form("1", "0"), R"({"chunk":1,"chunks":0,"file_size":30,"pct_done":null})"},
      {"first value counts", form("2", "3", {{"chunk", "9"}}),
       R"({"chunk":2,"chunks":3,"file_size":30,"pct_done":0.6666667})"},
      {"missing field", {{"file_name", "a"}}, "missing field `start`"},
      {"not an integer", form("1.5", "3"), "invalid integer in field `chunk`"},
      {"blank integer", form("", "3"), "invalid integer in field `chunk`"},
      {"file over 8 MiB", form("1", "1", {{"file", std::string(5 << 20, 'a')}, {"file", std::string(4 << 20, 'b')}}),
       "field `file` is larger than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    auto read = ApplicationUpdateUpload::from_parts(c.parts);
    // The reply column has two meanings: for a form that was refused it is the error text, for one
    // that was read it is the progress JSON.
    if (!read) {
      EXPECT_EQ(read.error().to_string(), c.reply) << c.name;
      continue;
    }
    EXPECT_EQ(web::write_json(UploadProgress::of(*read)), c.reply) << c.name;
  }
  // A part with an unknown name between the two file parts is ignored and does not disturb their
  // order.
  auto parts = form("1", "1", {{"file", "ab"}, {"other", "x"}, {"file", "cd"}});
  EXPECT_EQ(ApplicationUpdateUpload::from_parts(parts)->file, (Argv{"ab", "cd"})) << "file parts in order";
}

// From a request body: the file parts go to the spool, not into the form, yet they count
// against the memory limit of this form as much as the text fields.
TEST(UploadForm, ReadsABodyWithFilePartsInTheMemoryLimit) {
  using web::upload::ApplicationUpdateUpload;
  const std::string type = "multipart/form-data; boundary=xyz";
  auto body = [](std::vector<std::string> files) {
    std::string b;
    // Every text field gets the value 1, which is valid for the numbers as well as for the name
    // and makes this the single chunk of its upload.
    for (const char* f : {"file_name", "start", "end", "size", "chunk", "chunks", "chunk_size"})
      b += "--xyz\r\nContent-Disposition: form-data; name=\"" + std::string(f) + "\"\r\n\r\n1\r\n";
    for (const auto& f : files)
      b += "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n\r\n" + f + "\r\n";
    return b + "--xyz--\r\n";
  };
  // Two of these are exactly 2 MiB of file bytes. With the seven one-byte fields the body holds
  // 2097159 bytes of values, over the limit of 2097152, though neither file is large by itself.
  const std::string mib(1 << 20, 'm');
  const struct {
    const char* name;
    std::string type;
    std::string body;
    const char* error;  // "" when read
  } cases[] = {
      {"two file parts under 2 MiB", type, body({"ab", mib}), ""},
      {"one file part over 2 MiB", type, body({mib + mib + "x"}), "form memory limit exceeded"},
      {"two file parts over 2 MiB", type, body({mib, mib}), "form memory limit exceeded"},
      {"no multipart body", "application/json", "{}", "Could not find Content-Type header"},
      {"a field missing", type, "--xyz\r\nContent-Disposition: form-data; name=\"chunk\"\r\n\r\n1\r\n--xyz--\r\n",
       "missing field `file_name`"},
  };
  for (const auto& c : cases) {
    // A body is consumed as it is read and the spool collects bytes, so each case needs a new
    // pair.
    web::multipart::StringBody body(c.body);
    auto spool = web::upload::Spool::open();
    ASSERT_TRUE(spool);
    auto read = ApplicationUpdateUpload::read(c.type, body, *spool);
    if (*c.error) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
          << c.name << ": " << read.error().to_string();
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
    EXPECT_TRUE(read->file.empty()) << c.name;
    std::string spooled;
    // The spool hands its bytes out through a callback that can stop the walk by returning an
    // error. Joining the pieces shows that both file parts were stored one after the other, in
    // body order.
    ASSERT_TRUE(spool->each([&](std::string_view bytes) -> std::expected<void, kt_app_lib::error::Error> {
      spooled += bytes;
      return {};
    })) << c.name;
    EXPECT_EQ(spooled, "ab" + mib) << c.name;
    EXPECT_EQ(read->chunks, 1) << c.name;
  }
}

// The last chunk's unpacking runs on its own thread; the state's end waits for it.
TEST_F(Host, UnpackingStartedInTheBackgroundEndsBeforeTheState) {
  auto state = make(false);
  ASSERT_TRUE(state->begin_application_update_upload(0));
  ASSERT_TRUE(state->append_application_update_chunk(
      test_zip::make({{"app", "new program", test_zip::Stored}}, test_zip::comment())));
  state->start_application_update_extraction();
  // Drops the test's hold on the state right after the thread was started. If the state did not
  // wait for the thread, the file read below could be missing or half written.
  state.reset();
  std::ifstream program(dir / "temp" / ".update" / "extracted" / "app");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(program), {}), "new program");
}

TEST_F(Host, UpdateThroughChunksExtractionAndApply) {
  auto state = make(false);
  // An installed program and a page that the new package does not contain, so the test can tell
  // replacing the folder from merging into it.
  std::ofstream(dir / "app") << "old program";
  stdfs::create_directories(dir / "static");
  std::ofstream(dir / "static" / "old.html") << "old";
  std::string big(20000, 'x');
  // The entries use four storage methods, so each decoder is exercised. The program is stored with
  // mode 0600, without the right to execute, to show further down that the installer sets the mode
  // itself.
  const std::string package = test_zip::make({{"app", "new program", test_zip::Stored, 0100600},
                                              {"static/", "", test_zip::Stored, 040755},
                                              {"static/index.html", big, test_zip::Deflate},
                                              {"static/app.js", big + "js", test_zip::Bzip2},
                                              {"README", big + "readme", test_zip::Zstd}},
                                             test_zip::comment());
  // Rounded up so that three pieces cover the package: 100 bytes would give 34, 34 and 32. The
  // last piece is shorter, as substr stops at the end.
  const std::size_t third = package.size() / 3 + 1;
  for (std::int64_t chunk = 1; chunk <= 3; ++chunk) {
    const std::vector<web::upload::FormPart> parts = {
        {"file", package.substr((chunk - 1) * third, third)}, {"file_name", "build.zip"}, {"start", "0"},
        {"end", "0"}, {"size", std::to_string(package.size())}, {"chunk", std::to_string(chunk)},
        {"chunks", "3"}, {"chunk_size", std::to_string(third)}};
    auto form = web::upload::ApplicationUpdateUpload::from_parts(parts);
    ASSERT_TRUE(form);
    // The upload is begun on the first chunk alone; beginning again starts a new upload and would
    // lose the chunks already stored.
    if (form->is_first()) {
      ASSERT_TRUE(state->begin_application_update_upload(0));
    }
    for (const auto& bytes : form->file) ASSERT_TRUE(state->append_application_update_chunk(bytes));
    // Extraction needs the whole archive, so it waits for the last chunk. It unpacks into the
    // staging folder and leaves the installed files alone until the next start.
    if (form->is_last()) {
      ASSERT_TRUE(state->extract_application_update());
    }
  }
  // The record is dumped in its own member order, not sorted, because that is the order in which
  // the fields are expected here.
  EXPECT_EQ(state->status_json().find("application_update")->dump_ordered(),
            R"({"messages":["Extracting update files...","Verified update contents...",)"
            R"("Extracted new resources...application will update on restart."],"pct_done":1.0,"error":null})");

  // The next start installs it.
  common::fs::app::AppUpdateStatus applied;
  // Uses the same settings and so the same root, where it finds the staged files. It reports into
  // a record of its own, separate from the state's progress.
  ASSERT_TRUE(common::fs::app::apply_application_update(state->settings(), &applied));
  EXPECT_EQ(read(dir / "app"), "new program");
  // The type bits are masked off and the permissions compared: the program is executable although
  // the archive said 0600.
  EXPECT_EQ(stdfs::status(dir / "app").permissions() & stdfs::perms::all, stdfs::perms(0755));
  EXPECT_EQ(read(dir / "static" / "index.html"), big);
  EXPECT_EQ(read(dir / "static" / "app.js"), big + "js");
  // The static folder is replaced as a whole, so old pages disappear. README was in the package
  // but is not part of what gets installed, and the staging folder is removed so that the next
  // start does not install again.
  EXPECT_FALSE(stdfs::exists(dir / "static" / "old.html"));
  EXPECT_FALSE(stdfs::exists(dir / "README"));
  EXPECT_FALSE(stdfs::exists(dir / "temp" / ".update"));
  EXPECT_EQ(applied.messages.back(), "Application update complete!");

  // A new upload clears the progress.
  ASSERT_TRUE(state->begin_application_update_upload(0));
  EXPECT_TRUE(state->status_json().find("application_update")->is_null());
}

TEST_F(Host, FailedExtractionRemovesTheStagingFolder) {
  auto state = make(false);
  // The cases fail at three stages, and the progress stays where it stopped: 0.0 with no archive,
  // 0.35 when the target triple in the archive's comment is not this machine's, and 0.65 when an
  // entry's path leads out of the folder during unpacking.
  const struct {
    const char* name;
    std::optional<std::string> package;
    const char* record;
  } cases[] = {
      {"no package", std::nullopt,
       R"({"messages":["Error: update package not found","Error: ArchiveNotFound"],"pct_done":0.0,)"
       R"("error":"ArchiveNotFound"})"},
      {"another triple", test_zip::make({{"app", "p", test_zip::Stored}}, test_zip::comment("mips-unknown-linux-gnu")),
       R"({"messages":["Extracting update files...","Error: InvalidArchitecture"],"pct_done":0.35,)"
       R"("error":"InvalidArchitecture"})"},
      {"escaping entry", test_zip::make({{"../escape", "p", test_zip::Stored}}, test_zip::comment()),
       R"({"messages":["Extracting update files...","Verified update contents...","Error: InstallError"],)"
       R"("pct_done":0.65,"error":"InstallError"})"},
  };
  for (const auto& c : cases) {
    // Each round begins a new upload, which clears the previous record; otherwise the messages of
    // the earlier case would still be in the list.
    ASSERT_TRUE(state->begin_application_update_upload(0)) << c.name;
    if (c.package) {
      ASSERT_TRUE(state->append_application_update_chunk(*c.package)) << c.name;
    }
    EXPECT_FALSE(state->extract_application_update()) << c.name;
    EXPECT_EQ(state->status_json().find("application_update")->dump_ordered(), c.record) << c.name;
    // A failed update must leave nothing staged, or the next start could find a partial one.
    EXPECT_FALSE(stdfs::exists(dir / "temp" / ".update")) << c.name;
    EXPECT_FALSE(stdfs::exists(dir / "temp" / "escape")) << c.name;
  }
}

}  // namespace
}  // namespace kt_app_lib
