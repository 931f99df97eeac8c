// The shape of settings.toml: what reads, what makes the whole document invalid, the
// fallbacks of each section and the JSON and debug forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/system/run_limits.hpp"
#include "common/system/settings.hpp"

namespace common::system {
namespace {

using ::testing::HasSubstr;

// A minimal valid document; {APP}, {DEVICES}, ... are replaced per case.
std::string document(const std::string& servers = "", const std::string& settings_extra = "",
                     const std::string& devices = "timeout_ms = 2000", const std::string& deployment = "rpi = false",
                     const std::string& top = "") {
  // The top argument comes before every table header because a bare TOML key belongs to the last
  // header above it. That is what makes unknown_top = 3 or deployment = [false, 1] a key of the
  // document root.
  std::string s = top;
  // A non-empty servers argument replaces the whole block, so a case that tests one server must
  // still write the other two tables, or it would fail on a missing field instead of the fault it
  // is about.
  s += servers.empty() ? R"(
[servers.http]
ip = "127.0.0.1"
port = 5000
[servers.ws]
ip = "127.0.0.1"
port = 8080
[servers.tcp]
ip = "127.0.0.1"
port = 59000
)"
                       : servers;
  s += "\n[settings.can]\ninterface = \"can0\"\n[settings.db]\nrecordable_limit = 10\n";
  // The devices text also replaces its default as a whole. A case that is not about timeout_ms has
  // to repeat it, because the key is required.
  s += "[settings.devices]\n" + devices + "\n";
  // The recipe and serial tables are empty but their headers are needed: leaving out
  // [settings.recipe] is an error even though all its keys are optional. Several cases search for
  // these exact header lines, so changing the text here breaks them.
  s += "[settings.recipe]\n[settings.serial]\n[settings.ws]\nlive_interval_ms = 100\nrecordable_interval_ms = 100\n";
  // The extra text follows the keys of [settings.ws], so it has to open with a header of its own;
  // a bare key would land in settings.ws.
  s += settings_extra;
  // Deployment is the last table, which lets a case append further tables after its deployment
  // keys, as the pal cases do with [pal.devices.uart1].
  s += "\n[deployment]\n" + deployment + "\n";
  return s;
}

// Changes the first occurrence only. When from does not occur, find gives npos and replace throws
// std::out_of_range, so a case whose anchor text has gone stale stops the test rather than quietly
// parsing an unchanged document.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(SettingsRead, ValidityOfDocuments) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: valid; else part of the reader's message
  };
  // Numeric rows sit just outside the range or well past it: 256 is one above the u8 maximum of
  // 255, 4294967296 one above the u32 maximum, and 70000 is beyond 65535. The short deployment
  // array cuts off the [deployment] table, since having both would define the key twice. All texts
  // are built here, before the first case runs.
  const Case cases[] = {
      {"minimal", document(), nullptr},
      {"unknown keys everywhere",
       document("", "[settings.extra]\nx = 1\n", "timeout_ms = 1\nfuture = true", "rpi = true\nlater = \"x\"",
                "unknown_top = 3\n[unknown_table]\nk = 1\n"),
       nullptr},
      {"port 70000", document("[servers.http]\nip = \"a\"\nport = 70000\n[servers.ws]\nip = \"a\"\nport = 1\n"
                              "[servers.tcp]\nip = \"a\"\nport = 1\n"),
       "invalid value: integer `70000`, expected u16"},
      {"negative port", document("[servers.http]\nip = \"a\"\nport = -1\n[servers.ws]\nip = \"a\"\nport = 1\n"
                                 "[servers.tcp]\nip = \"a\"\nport = 1\n"),
       "invalid value: integer `-1`, expected u16"},
      {"string port", document("[servers.http]\nip = \"a\"\nport = \"5000\"\n[servers.ws]\nip = \"a\"\nport = 1\n"
                               "[servers.tcp]\nip = \"a\"\nport = 1\n"),
       "invalid type: string \"5000\", expected u16"},
      {"servers without tcp", document("[servers.http]\nip = \"a\"\nport = 1\n[servers.ws]\nip = \"a\"\nport = 1\n"),
       "missing field `tcp`"},
      {"server without port", document("[servers]\nhttp = { ip = \"a\" }\nws = [\"a\", 1]\ntcp = [\"a\", 1]\n"),
       "missing field `port`"},
      {"array form of servers", document("[servers]\nhttp = [\"h\", 1]\nws = [\"w\", 2]\ntcp = [\"t\", 3]\n"), nullptr},
      {"short array form", document("[servers]\nhttp = [\"h\"]\nws = [\"w\", 2]\ntcp = [\"t\", 3]\n"),
       "invalid length 1, expected struct ServerSettings with 2 elements"},
      {"short deployment array", "deployment = [false, 1]\n" + document().substr(0, document().find("[deployment]")),
       "invalid length 3, expected struct Deployment with 4 elements"},
      {"deployment without rpi", document("", "", "timeout_ms = 1", "serial_number = 3"), "missing field `rpi`"},
      {"serial_number too large", document("", "", "timeout_ms = 1", "rpi = true\nserial_number = 4294967296"),
       "expected u32"},
      {"devices without timeout", document("", "", "default_record = true"), "missing field `timeout_ms`"},
      {"timeout -1", document("", "", "timeout_ms = -1"), "expected u64"},
      {"round_trip_attempts 256", document("", "", "timeout_ms = 1\nround_trip_attempts = 256"), "expected u8"},
      {"default_record as string", document("", "", "timeout_ms = 1\ndefault_record = \"true\""),
       "expected a boolean"},
      {"float interval", [] {
         // A float is refused even when its fraction is zero, so 100.0 does not pass for 100. The
         // 22 below is the length of the text "live_interval_ms = 100" and must change along with
         // it.
         std::string d = document();
         d.replace(d.find("live_interval_ms = 100"), 22, "live_interval_ms = 100.0");
         return d;
       }(),
       "invalid type: floating point"},
      {"no settings.ws", [] {
         std::string d = document();
         // The header goes together with its two keys. Removing only the header would leave the
         // keys behind as part of [settings.serial], and the document would no longer be about a
         // missing table alone. The measured string must equal what document() writes.
         d.erase(d.find("[settings.ws]"), std::string("[settings.ws]\nlive_interval_ms = 100\nrecordable_interval_ms = 100\n").size());
         return d;
       }(),
       "missing field `ws`"},
      {"no settings.recipe", replaced(document(), "[settings.recipe]\n", ""), "missing field `recipe`"},
      {"recordable_limit -1", replaced(document(), "recordable_limit = 10", "recordable_limit = -1"), "expected u32"},
      {"recordable_limit 0", replaced(document(), "recordable_limit = 10", "recordable_limit = 0"), nullptr},
      {"interface as a number", replaced(document(), "interface = \"can0\"", "interface = 0"),
       "invalid type: integer `0`"},
      {"duplicate key in a port entry",
       document("", "[[settings.serial.ports]]\nport = \"a\"\nport = \"b\"\n"), "line"},
      {"short serial entry", replaced(document(), "[settings.serial]\n", "[settings.serial]\ncommon = [115200]\n"),
       "struct SerialInterfaceSettings with 8 elements"},
      {"pal device key uart1", document("", "", "timeout_ms = 1", "rpi = false\n[pal.devices.uart1]\nname = \"x\""),
       "InvalidPeriph: uart1"},
      {"pal device key mio3", document("", "", "timeout_ms = 1", "rpi = false\n[pal.devices.mio3]\nname = \"x\""),
       "InvalidPeriph: mio3"},
      {"pal entry without name", document("", "", "timeout_ms = 1", "rpi = false\n[pal.devices.mio0]\ntype = \"x\""),
       "missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse_settings(c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, which is exactly when there
      // is an error to read.
      EXPECT_TRUE(s.has_value()) << s.error().with_path();
    } else {
      // An assertion rather than an expectation, because the next line reads error(). A document
      // wrongly accepted therefore ends the test, and the later cases do not run.
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().with_path(), HasSubstr(c.error));
    }
  }
}

// A record may be written as an array with its fields in order. Every position must then be
// filled, even with an empty table, unlike the table form, where optional keys can be left out.
TEST(SettingsRead, ArrayFormsOfPalRecords) {
  const std::string base = document();
  // Keeps everything before [deployment], so that with_top can put the pal array at the document
  // root and close with a fresh deployment table.
  const std::string head = base.substr(0, base.find("[deployment]"));
  auto with_top = [&](const std::string& top) { return top + head + "[deployment]\nrpi = false\n"; };
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {with_top("pal = [1, 2]\n"), "struct Pal with 3 elements"},
      {with_top("pal = [1, 2, { mio0 = [\"pump\"] }]\n"), "struct PalDevice with 4 elements"},
      {with_top("pal = [1, 2, { mio0 = [\"pump\", \"t\", {}, {}] }]\n"), nullptr},
  };
  for (const auto& c : cases) {
    // These cases have no names, so the trace shows the start of the text. The pal line that tells
    // them apart comes first and fits within 60 characters.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto s = parse_settings(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error().with_path();
      EXPECT_EQ(s->pal().event_interval_ms, 1u);
      // The entry is looked up by typed index, so this also checks that the key mio0 was turned
      // into mio(0).
      EXPECT_EQ(s->pal().devices->at(rpi_hal::PeriphIndex::mio(0)).name, "pump");
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().with_path(), HasSubstr(c.error));
    }
  }
}

// Three documents cover the ways a value can be absent: the whole section missing, everything
// present, and a section present with only one of its keys. A getter has to handle the first and
// the last separately.
TEST(SettingsRead, FallbacksOfEachSection) {
  // Everything optional left out.
  const SystemSettings bare = parse_settings(document()).value();
  // With no settings.app at all, the next six getters must supply a fallback without a section to
  // look in.
  EXPECT_FALSE(bare.settings.app.has_value());
  EXPECT_EQ(bare.lab_recordable_limit(), 10000000u);
  EXPECT_EQ(bare.sim_recordable_limit(), 1000000u);
  EXPECT_EQ(bare.sim_tick(), std::chrono::milliseconds(100));
  EXPECT_EQ(bare.pid_tick(), std::chrono::milliseconds(100));
  EXPECT_EQ(bare.time_sync_interval(), std::chrono::minutes(720));
  EXPECT_EQ(bare.time_sync_retry(), std::chrono::minutes(5));
  EXPECT_FALSE(bare.default_record());  // unset counts as false...
  EXPECT_TRUE(SystemSettings::defaults().default_record());  // ...though the built-in document says true
  EXPECT_FALSE(bare.round_trip());
  EXPECT_EQ(bare.round_trip_attempts(), 5);
  // Not a fallback: timeout_ms is required, and this 2000 comes from the default devices text of
  // document().
  EXPECT_EQ(bare.device_timeout(), std::chrono::milliseconds(2000));
  EXPECT_TRUE(bare.force_kill_on_queue());
  EXPECT_TRUE(bare.pause_on_queue());
  // The same flag as text for an environment variable: "1" for true here, "0" for false in the
  // fully set document below.
  EXPECT_EQ(bare.pause_on_queue_env(), "1");
  EXPECT_FALSE(bare.python_path().has_value());
  EXPECT_EQ(SystemSettings::defaults().python_path(), std::optional<std::string>(""));  // set, and empty
  EXPECT_EQ(bare.recipe_process_limit(), 256u);
  // The fallback depends on the machine, so it is compared with the function that computes it. The
  // check for more than zero catches the case where both sides fail to 0 together.
  EXPECT_EQ(bare.recipe_memory_limit(), common::system::half_of_physical_memory());
  EXPECT_GT(bare.recipe_memory_limit(), 0u);
  EXPECT_FALSE(bare.secret_key().has_value());
  EXPECT_FALSE(bare.deployment.serial_number.has_value());
  EXPECT_FALSE(bare.pal_section.has_value());
  // The getter gives a default Pal when the section is absent, while pal_section itself stays
  // unset, so the two cases can still be told apart.
  EXPECT_EQ(bare.pal(), Pal{});
  EXPECT_EQ(bare.pal_event_interval(), std::chrono::milliseconds(1));
  EXPECT_EQ(bare.pal_status_interval(), std::chrono::milliseconds(50));

  // Everything set.
  const SystemSettings set =
      parse_settings(replaced(document("",
                                       "[settings.app]\nlab_recordable_limit = 0\nsim_recordable_limit = 7\n"
                                       "sim_tick_ms = 1500\npid_tick_ms = 250\n"
                                       "time_sync_interval_min = 4294967295\ntime_sync_retry_min = 0\n",
                                       "timeout_ms = 5000\ndefault_record = true\nround_trip = true\n"
                                       "round_trip_attempts = 9",
                                       "rpi = true\nserial_number = 0\nsecret_key = \"s\"\n"
                                       "[pal]\nevent_interval_ms = 0\nstatus_interval_ms = 20"),
                              "[settings.recipe]\n",
                              "[settings.recipe]\nforce_kill_on_queue = false\npause_on_queue = false\n"
                              "python_path = \"/usr/bin/python3\"\nprocess_limit = 32\nmemory_limit_mb = 4096\n"))
          .value();
  // Zero is a value like any other here and is returned as written, not taken to mean unset.
  EXPECT_EQ(set.lab_recordable_limit(), 0u);
  EXPECT_EQ(set.sim_recordable_limit(), 7u);
  EXPECT_EQ(set.sim_tick(), std::chrono::milliseconds(1500));
  EXPECT_EQ(set.pid_tick(), std::chrono::milliseconds(250));
  // 4294967295 minutes are 257698037700 seconds, which does not fit in 32 bits. The expected value
  // is widened to 64 bits before multiplying for the same reason.
  EXPECT_EQ(set.time_sync_interval(), std::chrono::seconds(std::int64_t{4294967295} * 60));  // no overflow
  // A zero retry is passed through unchanged, unlike the zero pal event interval further down,
  // which is raised to 1 ms.
  EXPECT_EQ(set.time_sync_retry(), std::chrono::seconds(0));
  EXPECT_TRUE(set.default_record());
  EXPECT_TRUE(set.round_trip());
  EXPECT_EQ(set.round_trip_attempts(), 9);
  EXPECT_FALSE(set.force_kill_on_queue());
  EXPECT_FALSE(set.pause_on_queue());
  EXPECT_EQ(set.pause_on_queue_env(), "0");
  EXPECT_EQ(set.python_path(), std::optional<std::string>("/usr/bin/python3"));
  EXPECT_EQ(set.recipe_process_limit(), 32u);
  // 4096 MiB is 4294967296 bytes, exactly one more than a 32-bit unsigned integer can hold, so a
  // conversion done in 32 bits would give 0.
  EXPECT_EQ(set.recipe_memory_limit(), std::uint64_t{4096} * 1024 * 1024);  // past 32 bits
  EXPECT_EQ(set.deployment.serial_number, std::optional<std::uint32_t>(0));
  EXPECT_EQ(set.secret_key(), std::optional<std::string>("s"));
  EXPECT_EQ(set.pal_event_interval(), std::chrono::milliseconds(1));  // 0 would stop the ticker
  EXPECT_EQ(set.pal_status_interval(), std::chrono::milliseconds(20));
  // The pal section exists but names no devices; the field then stays unset instead of becoming an
  // empty map.
  EXPECT_FALSE(set.pal().devices.has_value());

  // settings.app holding only pid_tick_ms.
  const SystemSettings pid_only = parse_settings(document("", "[settings.app]\npid_tick_ms = 250\n")).value();
  EXPECT_EQ(pid_only.pid_tick(), std::chrono::milliseconds(250));
  // Fallbacks work key by key: a settings.app that exists but lacks sim_tick_ms still gives 100
  // ms.
  EXPECT_EQ(pid_only.sim_tick(), std::chrono::milliseconds(100));
}

TEST(SettingsRead, ServerAddressesAndDerivedPaths) {
  SystemSettings s = SystemSettings::defaults();
  EXPECT_EQ(s.http_bind_to(), "127.0.0.1:5000");
  EXPECT_EQ(s.ws_bind_to(), "127.0.0.1:8080");
  EXPECT_EQ(s.tcp_bind_to(), "127.0.0.1:59000");
  s.servers.http.ip = "";
  EXPECT_EQ(s.http_bind_to(), ":5000");  // used as given

  // The paths below are built from root by joining names, so the directory does not have to exist
  // for this test.
  s.root = "/srv/instrument";
  struct Case {
    std::filesystem::path got;
    const char* want;
  };
  // All paths are computed while this array is built, so root must be set before it, and later
  // changes to root do not affect these rows.
  const Case cases[] = {
      {s.app_root(), "/srv/instrument"},
      {s.static_root(), "/srv/instrument/static"},
      {s.database_path(), "/srv/instrument/local/app.db"},
      {s.local_lib_path(), "/srv/instrument/local/lib"},
      {s.local_logs_path(), "/srv/instrument/local/logs"},
      {s.user_logs_path("L"), "/srv/instrument/local/logs/L"},
      {s.temp_user_path("7"), "/srv/instrument/temp/7"},
      {s.user_recipe_stdout_file("7"), "/srv/instrument/temp/7/recipe.stdout"},
      {s.user_recipe_stderr_file("7"), "/srv/instrument/temp/7/recipe.stderr"},
      {s.app_update_dir(), "/srv/instrument/temp/.update"},
      {s.app_update_extract_path(), "/srv/instrument/temp/.update/extracted"},
      {s.python_package_temp_dir(), "/srv/instrument/temp/.python"},
      {s.bin_path(), "/srv/instrument/app"},
      {s.backup_bin_path(), "/srv/instrument/app.bkup"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.want;
  // The last of the four slashes is the leading slash of the absolute root.
  EXPECT_EQ(s.database_url(), "sqlite:////srv/instrument/local/app.db");

  s.root = "rel";
  // A relative root stays relative; it is not resolved against the working directory.
  EXPECT_EQ(s.bin_path(), "rel/app");
  // Each maximal invalid subpart becomes one U+FFFD; valid sequences pass unchanged.
  struct Lossy {
    const char* root;
    const char* url;
  };
  // E2 82 begins a three-byte sequence that x cuts short, so the pair becomes one mark and x
  // survives. C0 can never start a sequence, ED must be followed by 80 to 9F and F0 by 90 to BF,
  // so in those rows each byte is replaced on its own. When adding rows, keep hex digits from
  // directly following an escape, because C++ would read them as part of it.
  const Lossy lossy[] = {
      {"/srv/\xff", "sqlite:////srv/\xEF\xBF\xBD/local/app.db"},
      {"/srv/\xE2\x82x", "sqlite:////srv/\xEF\xBF\xBDx/local/app.db"},        // truncated 3-byte sequence
      {"/srv/\xF0\x9F\x98", "sqlite:////srv/\xEF\xBF\xBD/local/app.db"},       // truncated 4-byte sequence
      {"/srv/\xC0\xAF", "sqlite:////srv/\xEF\xBF\xBD\xEF\xBF\xBD/local/app.db"},  // overlong: two
      {"/srv/\xED\xA0\x80", "sqlite:////srv/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/local/app.db"},  // surrogate
      {"/srv/\xF0\x80\x80", "sqlite:////srv/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/local/app.db"},
      {"/srv/caf\xC3\xA9-\xF0\x9F\x98\x80", "sqlite:////srv/caf\xC3\xA9-\xF0\x9F\x98\x80/local/app.db"},
  };
  for (const auto& c : lossy) {
    s.root = c.root;
    EXPECT_EQ(s.database_url(), c.url) << c.root;
  }

  // Unset root: the directory of the running program (this test binary).
  s.root.reset();
  // On Linux this link names the running executable, which gives the test an expected directory
  // independent of where it was built.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(s.app_root(), exe.parent_path());
  EXPECT_EQ(s.bin_path(), exe.parent_path() / "app");
  // An explicit argument is used instead of the executable's directory while root is unset.
  EXPECT_EQ(s.app_root("/opt/x"), "/opt/x");
}

TEST(SettingsRead, JsonFormHasEveryKeyAndMasksTheSecret) {
  SystemSettings s = SystemSettings::defaults();
  const std::string json = kit::to_json(s);
  // The comparison covers the whole text, so it fixes the order of the keys and shows unset fields
  // as null instead of leaving them out. A new settings field has to be added here at its place.
  EXPECT_EQ(json,
            R"({"root":null,"servers":{"http":{"ip":"127.0.0.1","port":5000},"ws":{"ip":"127.0.0.1","port":8080},)"
            R"("tcp":{"ip":"127.0.0.1","port":59000}},"settings":{"app":{"lab_recordable_limit":null,)"
            R"("sim_recordable_limit":null,"sim_tick_ms":null,"pid_tick_ms":null,"time_sync_interval_min":null,)"
            R"("time_sync_retry_min":null},"can":{"interface":"can0"},"db":{"recordable_limit":1000000},)"
            R"("devices":{"default_record":true,"round_trip_attempts":5,"round_trip":false,"timeout_ms":2000},)"
            R"("recipe":{"force_kill_on_queue":true,"pause_on_queue":true,"python_path":"",)"
            R"("disk_reserve_mb":null,"file_size_limit_mb":null,"scratch_size_mb":null,"process_limit":null,)"
            R"("memory_limit_mb":null},)"
            R"("serial":{"common":{"baud_rate":115200,"discovery_delay_ms":1000,"port":null,)"
            R"("rediscovery_duration_ms":50,"rediscovery_interval_ms":null,"shared_bus":null,)"
            R"("transmit_interval_ms":5,"block":null},"ports":null},)"
            R"("ws":{"live_interval_ms":100,"recordable_interval_ms":100}},)"
            R"("deployment":{"rpi":false,"serial_number":null,"secret_key":"XXXXXXXX","systemctl_unit_name":null},)"
            R"("pal":null})");
  // The generic value (the system information reply) sorts keys.
  EXPECT_TRUE(kit::to_value(s).dump().starts_with(R"({"deployment":{"rpi":false,"secret_key":"XXXXXXXX")"));

  const std::string secret = "a-very-secret-cookie-key-that-must-never-leave-the-process-0123456789";
  // The real key is stored in the field itself; masking happens only when the settings are written
  // out, which the checks below test for each form.
  s.deployment.secret_key.value = secret;
  // Clearing the section makes it appear as a single null, where the defaults above gave an object
  // with six null keys.
  s.settings.app.reset();
  const std::string with_secret = kit::to_json(s);
  EXPECT_EQ(with_secret.find(secret), std::string::npos);
  // Together with the check before it, this shows that the key is masked and not merely dropped
  // from the output.
  EXPECT_NE(with_secret.find(R"("secret_key":"XXXXXXXX")"), std::string::npos);
  EXPECT_NE(with_secret.find(R"("app":null)"), std::string::npos);

  const std::string debug = kit::debug(s);
  // The debug form is written separately from JSON and may end up in logs, so it needs its own
  // check for the secret.
  EXPECT_EQ(debug.find(secret), std::string::npos);
  EXPECT_THAT(debug, HasSubstr("Deployment { rpi: false, serial_number: None, secret_key: \"XXXXXXXX\", "
                               "systemctl_unit_name: None }"));
  EXPECT_THAT(debug, ::testing::StartsWith("SystemSettings { root: None, servers: Servers { http: ServerSettings { "
                                           "ip: \"127.0.0.1\", port: 5000 }"));
  // Only the file keeps it.
  EXPECT_THAT(s.to_toml().value(), HasSubstr(secret));
}

}  // namespace
}  // namespace common::system
