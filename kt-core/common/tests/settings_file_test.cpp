// Locating, reading, creating and rewriting settings.toml on a real file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <thread>

#include "common/system/settings.hpp"
#include "settings_test_support.hpp"

namespace common::system {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::LogCapture;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// The tests lay out small directory trees under a temporary directory and run the settings
// functions against them: the upward search, the plain read, the read that creates defaults, the
// write and the rewrite. An Environment carries the start directory of the search and the program
// directory, where a missing file is created. Results are judged by the returned settings, the
// bytes left on disk and the captured log lines. The two documents below differ in the http port,
// so 5000 points to the defaults and 5001 to the custom file. A log capture is opened ahead of the
// call whose lines it counts.
constexpr std::string_view kDefaultDocument = R"([servers.http]
ip = "127.0.0.1"
port = 5000

[servers.ws]
ip = "127.0.0.1"
port = 8080

[servers.tcp]
ip = "127.0.0.1"
port = 59000

[settings.app]

[settings.can]
interface = "can0"

[settings.db]
recordable_limit = 1000000

[settings.devices]
default_record = true
round_trip_attempts = 5
round_trip = false
timeout_ms = 2000

[settings.recipe]
force_kill_on_queue = true
pause_on_queue = true
python_path = ""

[settings.serial.common]
baud_rate = 115200
discovery_delay_ms = 1000
rediscovery_duration_ms = 50
transmit_interval_ms = 5

[settings.ws]
live_interval_ms = 100
recordable_interval_ms = 100

[deployment]
rpi = false
)";

// A valid document that differs from the defaults in the http port.
constexpr std::string_view kCustomDocument = R"(
[servers]
http = { ip = "0.0.0.0", port = 5001 }
ws = { ip = "127.0.0.1", port = 8080 }
tcp = { ip = "127.0.0.1", port = 59000 }
[settings]
can = { interface = "can1" }
db = { recordable_limit = 1 }
devices = { timeout_ms = 1 }
recipe = {}
serial = {}
ws = { live_interval_ms = 1, recordable_interval_ms = 1 }
[deployment]
rpi = true
)";

// The first member can also hold an error in place of a path. This helper covers the case of a
// known start directory; RemovedWorkingDirectoryCountsAsMissing builds its environments by hand to
// put an error there.
Environment env_at(const std::filesystem::path& start, const std::filesystem::path& program_dir) {
  return Environment{start, program_dir};
}

// The text is compared byte for byte, so a changed default, key order or blank line needs the same
// change in kDefaultDocument. An unset root has no line at all, while the empty python_path is
// written as empty text.
TEST(SettingsFile, DefaultDocumentWrittenFormIsExact) {
  auto text = SystemSettings::defaults().to_toml();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kDefaultDocument);
  // And it reads back as the same settings.
  EXPECT_EQ(parse_settings(*text).value(), SystemSettings::defaults());
}

// The settings file a fresh build starts from (scripts/run.sh) is the built-in defaults
// but for the interpreter, also once a default is added or changed.
TEST(SettingsFile, FirstSettingsFileIsTheDefaultsWithAnInterpreter) {
  const std::string text = read_text(KT_FIRST_SETTINGS_FILE);
  auto first = parse_settings(text);
  ASSERT_TRUE(first.has_value()) << first.error().with_path();
  EXPECT_EQ(first->python_path(), std::optional<std::string>("/usr/bin/python3"));
  // Puts back the one permitted difference, so that a single comparison of the whole structure
  // covers the remaining keys without naming them.
  first->settings.recipe.python_path = SystemSettings::defaults().python_path();
  EXPECT_EQ(*first, SystemSettings::defaults()) << "every other key as built in";

  // Written as the program writes its defaults, under a comment.
  std::string document;
  // Drops lines that have # in the first column; an indented or trailing comment would stay and
  // fail the comparison. getline strips the line end, so it is added again.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("#")) document += line + "\n";
  auto defaults = SystemSettings::defaults().to_toml();
  ASSERT_TRUE(defaults.has_value());
  const std::string empty = "python_path = \"\"\n";
  // The position must be checked before replace uses it, because replace throws when given npos.
  // The pattern includes the closing line end, so it matches an empty value and not the start of a
  // longer one.
  const auto at = defaults->find(empty);
  ASSERT_NE(at, std::string::npos);
  defaults->replace(at, empty.size(), "python_path = \"/usr/bin/python3\"\n");
  EXPECT_EQ(document, *defaults);
}

// The nearest usable file wins. From a/b/c the search passes the directory of that name, then the
// dangling link in a/b, and stops at a/settings.toml, although another file lies at the top.
// Starting at the top itself gives the top file, since the search never goes downwards.
TEST(SettingsFile, SearchFromStartDirectoryUpwards) {
  TempDir tmp;
  const auto deep = tmp / "a/b/c";
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(tmp / "a/b/c/settings.toml");  // a directory: passed over
  std::filesystem::create_symlink(tmp / "a/b/nowhere", tmp / "a/b/settings.toml");  // dangling: not found
  write_text(tmp / "a/settings.toml", std::string(kCustomDocument));
  write_text(tmp / "settings.toml", std::string(kDefaultDocument));

  struct Case {
    std::filesystem::path start;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {deep, tmp / "a/settings.toml"},
      {tmp / "a/b", tmp / "a/settings.toml"},
      {tmp / "a", tmp / "a/settings.toml"},
      {tmp.path(), tmp / "settings.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.string());
    auto found = find(c.start, kSettingsFileName);
    ASSERT_TRUE(found.has_value()) << found.error().debug();
    EXPECT_EQ(*found, c.expected);
  }

  // Port 5001 and can1 come from the document in a; the one at the top would give 5000 and can0. A
  // valid file found by the search is read without a log line.
  LogCapture log;
  const SystemSettings s = SystemSettings::read(env_at(deep, tmp / "prog"));
  EXPECT_EQ(s.http_bind_to(), "0.0.0.0:5001");
  EXPECT_EQ(s.can_interface(), "can1");
  EXPECT_TRUE(log.lines().empty());
}

TEST(SettingsFile, SymlinkedFileIsFollowed) {
  TempDir tmp;
  write_text(tmp / "real/doc.toml", std::string(kCustomDocument));
  std::filesystem::create_directories(tmp / "start");
  std::filesystem::create_symlink(tmp / "real/doc.toml", tmp / "start/settings.toml");
  EXPECT_EQ(SystemSettings::read(env_at(tmp / "start", tmp / "prog")).http_bind_to(), "0.0.0.0:5001");
}

TEST(SettingsFile, LinkLoopStopsTheSearch) {
  TempDir tmp;
  write_text(tmp / "settings.toml", std::string(kCustomDocument));  // would be found above
  std::filesystem::create_directories(tmp / "start");
  // The link points to itself, so resolving it fails with ELOOP, unlike the dangling link above,
  // which fails as not found. That error ends the search in start, and the valid file one level up
  // is not used.
  std::filesystem::create_symlink(tmp / "start/settings.toml", tmp / "start/settings.toml");
  auto found = find(tmp / "start", kSettingsFileName);
  ASSERT_FALSE(found.has_value());
  // The kind matters to the caller: NotFound leads to a default file being created, while another
  // kind gives the defaults in memory and leaves the disk alone, as the missing prog/settings.toml
  // below shows.
  EXPECT_NE(found.error().kind(), io::ErrorKind::NotFound);

  LogCapture log;
  auto s = SystemSettings::read_or_create_default(env_at(tmp / "start", tmp / "prog"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, SystemSettings::defaults());
  EXPECT_FALSE(std::filesystem::exists(tmp / "prog/settings.toml"));
  ASSERT_EQ(log.lines().size(), 1u);
  // Code 40 is ELOOP on Linux. The message says invalid and not missing, because something was
  // there but could not be followed.
  EXPECT_THAT(log.lines()[0].message, StartsWith("Invalid settings.toml file: Os { code: 40"));
}

TEST(SettingsFile, MissingEverywhereCreatesTheDefaultsNextToTheProgram) {
  TempDir tmp;
  // The search climbs past the temporary directory towards the root, so a settings.toml in one of
  // those parents would be found and the missing case could not arise.
  if (test_support::settings_file_above(tmp.path())) GTEST_SKIP() << "a settings.toml lies above the temp directory";
  std::filesystem::create_directories(tmp / "work");
  std::filesystem::create_directories(tmp / "prog");

  auto found = find(tmp / "work", kSettingsFileName);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind(), io::ErrorKind::NotFound);
  EXPECT_EQ(found.error().to_string(), "path not found");

  {
    // The capture lives in its own block and ends before the next one begins, so the two calls'
    // lines are counted apart.
    LogCapture log;
    auto s = SystemSettings::read_or_create_default(env_at(tmp / "work", tmp / "prog"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, SystemSettings::defaults());
    EXPECT_EQ(read_text(tmp / "prog/settings.toml"), kDefaultDocument);
    // The file holds the cookie secret once one is configured: owner-only.
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "prog/settings.toml").c_str(), &st), 0);
    // The mask strips the file type bits from st_mode. The comparison is exact: a file created
    // with mode 0666 under a umask of 022 would end up as 0644 and fail here.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kit::log::Level::Error);
    EXPECT_EQ(lines[0].target, "common::system");
    EXPECT_EQ(lines[0].message, "Missing settings.toml file: Custom { kind: NotFound, error: \"path not found\" }");
  }
  {
    // The plain read never writes and calls a missing file invalid.
    std::filesystem::remove(tmp / "prog/settings.toml");
    LogCapture log;
    EXPECT_EQ(SystemSettings::read(env_at(tmp / "work", tmp / "prog")), SystemSettings::defaults());
    EXPECT_FALSE(std::filesystem::exists(tmp / "prog/settings.toml"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message,
              "Invalid settings.toml file: Custom { kind: NotFound, error: \"path not found\" }");
  }
}

// A service started with another working directory (say "/") does not find the file
// beside the program; the operator's file there must survive the start.
TEST(SettingsFile, ExistingFileBesideTheProgramIsReadNotReplaced) {
  TempDir tmp;
  if (test_support::settings_file_above(tmp.path())) GTEST_SKIP() << "a settings.toml lies above the temp directory";
  std::filesystem::create_directories(tmp / "work");
  // The search starts in work and cannot see prog, so both cases first count as missing and then
  // meet the existing file when the defaults are about to be created.
  struct Case {
    const char* name;
    std::string text;
    std::optional<SystemSettings> expected;  // unset: the built-in document
  };
  const Case cases[] = {
      {"a valid file is used", std::string(kCustomDocument), *parse_settings(kCustomDocument)},
      {"an invalid file is kept as it is", "not toml [", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(tmp / "prog/settings.toml", c.text);
    LogCapture log;
    auto s = SystemSettings::read_or_create_default(env_at(tmp / "work", tmp / "prog"));
    ASSERT_TRUE(s.has_value()) << kit::debug(s.error());
    EXPECT_EQ(*s, c.expected.value_or(SystemSettings::defaults()));
    EXPECT_EQ(read_text(tmp / "prog/settings.toml"), c.text) << "the operator's file is never overwritten";
    // A lower bound, because the fallback to the file beside the program may log more after the
    // first line. The first line is fixed: it reports the failed search from work.
    ASSERT_GE(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0].message, StartsWith("Missing settings.toml file: "));
  }
  // Comparing the full listing catches a leftover under any name, not just the usual temporary
  // pattern.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "prog")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.toml"}) << "no temporary file left behind";
}

// A first start killed between creating its temporary file and linking it in leaves
// ".settings.toml.XXXXXX" behind; the next start removes such files and nothing else.
TEST(SettingsFile, StartRemovesStaleTemporaryFiles) {
  TempDir tmp;
  if (test_support::settings_file_above(tmp.path())) GTEST_SKIP() << "a settings.toml lies above the temp directory";
  std::filesystem::create_directories(tmp / "work");
  // This directory's name fits the temporary pattern, so its type is what must save it from
  // removal.
  std::filesystem::create_directories(tmp / "prog/.settings.toml.QWERTY");
  // A name is removed when it is ".settings.toml." followed by exactly six letters or digits. The
  // kept names each miss by one point: five characters, seven characters, no leading dot, another
  // base name, and a hyphen among the six.
  struct Entry {
    const char* name;
    bool removed;
  } entries[] = {
      {".settings.toml.Ab12Cd", true},   {".settings.toml.x1y2z3", true},  {".settings.toml.Ab12C", false},
      {".settings.toml.Ab12Cd7", false}, {"settings.toml.Ab12Cd", false},  {".other.toml.Ab12Cd", false},
      {".settings.toml.Ab-2Cd", false},
  };
  for (const auto& e : entries) write_text(tmp / "prog" / e.name, "half a document");
  // The link's own name fits the pattern and its target is an existing regular file, so a check
  // that followed links would take it for a stale file. The type has to be read from the link
  // itself.
  std::filesystem::create_symlink(tmp / "prog/settings.toml.Ab12Cd", tmp / "prog/.settings.toml.Lnk123");

  LogCapture log;
  auto s = SystemSettings::read_or_create_default(env_at(tmp / "work", tmp / "prog"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(read_text(tmp / "prog/settings.toml"), kDefaultDocument);
  for (const auto& e : entries)
    EXPECT_EQ(std::filesystem::exists(tmp / "prog" / e.name), !e.removed) << e.name;
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "prog/.settings.toml.QWERTY")) << "a directory is not ours";
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "prog/.settings.toml.Lnk123")) << "a symbolic link is not ours";
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // Two of the seven entries fit, Ab12Cd and x1y2z3. The removal is reported last, after the line
  // about the missing file, so the test looks at the back of the list.
  EXPECT_EQ(lines.back().message, "Removed 2 stale temporary settings files");
}

TEST(SettingsFile, RemovedWorkingDirectoryCountsAsMissing) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "prog");
  // Asking for the working directory fails with ENOENT once it has been removed. With no start
  // directory there is nothing to climb from, so files above the temporary directory cannot
  // disturb this test and it needs no skip.
  Environment env{std::unexpected(io::Error::os(ENOENT)), tmp / "prog"};
  LogCapture log;
  auto s = SystemSettings::read_or_create_default(env);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::filesystem::exists(tmp / "prog/settings.toml"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0].message, StartsWith("Missing settings.toml file: Os { code: 2, kind: NotFound"));

  // EACCES is not a missing file, so the defaults are returned and nothing is written. prog2 does
  // not exist, and an attempt to create the file there would have returned an error, as the next
  // test shows.
  Environment other{std::unexpected(io::Error::os(EACCES)), tmp / "prog2"};
  EXPECT_EQ(SystemSettings::read_or_create_default(other).value(), SystemSettings::defaults());
  EXPECT_FALSE(std::filesystem::exists(tmp / "prog2"));
}

TEST(SettingsFile, UnwritableDefaultsAreAnError) {
  TempDir tmp;
  if (test_support::settings_file_above(tmp.path())) GTEST_SKIP() << "a settings.toml lies above the temp directory";
  std::filesystem::create_directories(tmp / "work");
  // A regular file used as a path component makes file/sub fail with ENOTDIR. Permission bits
  // would not do, since root passes over them.
  write_text(tmp / "file", "x");
  struct Case {
    const char* name;
    std::filesystem::path program_dir;
  };
  // Both fail for root as well: a missing directory, and a "directory" that is a file.
  const Case cases[] = {{"missing directory", tmp / "gone/away"}, {"not a directory", tmp / "file/sub"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto s = SystemSettings::read_or_create_default(env_at(tmp / "work", c.program_dir));
    ASSERT_FALSE(s.has_value());
    // The failed write comes back as an I/O error and not as default settings. The log holds just
    // the line about the failed search, so reporting the write error is left to the caller.
    ASSERT_TRUE((s.error().is<kit::Case<"StdIo", io::Error>>())) << kit::debug(s.error());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0].message, StartsWith("Missing settings.toml file: "));
  }
}

// Nothing is merged from a broken file: the custom document's port 5001 must not show up even
// where just one section is absent. Since a file was found, the creation beside the program is not
// tried either.
TEST(SettingsFile, InvalidFileGivesTheWholeBuiltInDocumentAndStaysUntouched) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;  // part of the logged diagnostic
  };
  // Cuts the custom document before its last table. What remains is well-formed TOML, so this case
  // reaches the check for required fields and not a syntax error.
  const std::string no_deployment = std::string(kCustomDocument).substr(0, std::string(kCustomDocument).find("[deployment]"));
  // Empty text is also well-formed TOML and fails on the first required field. In the last case
  // the bad bytes sit in a comment after a complete document, so the encoding is checked over the
  // whole text, whatever the keys say.
  const Case cases[] = {
      {"empty", "", "missing field `servers`"},
      {"not toml", "[servers\nhttp =", "line"},
      {"no deployment", no_deployment, "missing field `deployment`"},
      {"not utf-8", std::string(kCustomDocument) + "# \xff\xfe\n", "kind: InvalidData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_text(tmp / "settings.toml", c.text);
    std::filesystem::create_directories(tmp / "prog");
    LogCapture log;
    auto s = SystemSettings::read_or_create_default(env_at(tmp.path(), tmp / "prog"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, SystemSettings::defaults());
    EXPECT_EQ(s->http_bind_to(), "127.0.0.1:5000");  // not the file's 5001
    EXPECT_EQ(read_text(tmp / "settings.toml"), c.text);
    EXPECT_FALSE(std::filesystem::exists(tmp / "prog/settings.toml"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kit::log::Level::Error);
    EXPECT_EQ(lines[0].target, "common::system");
    EXPECT_THAT(lines[0].message, StartsWith("Invalid settings.toml file: "));
    EXPECT_THAT(lines[0].message, HasSubstr(c.error_part));
  }
}

// A set root takes precedence over the directory passed to write, and an older file there is
// replaced. prog is never created, so its absence afterwards shows that it was not used.
TEST(SettingsFile, WriteGoesToTheApplicationRootAndReadsBack) {
  TempDir tmp;
  SystemSettings s = SystemSettings::defaults();
  s.root = (tmp / "root").string();
  s.deployment.secret_key.value = std::string(64, 'k');
  s.deployment.serial_number = 42;
  std::filesystem::create_directories(tmp / "root");
  write_text(tmp / "root/settings.toml", "old");

  ASSERT_TRUE(s.write(tmp / "prog").has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "prog/settings.toml"));
  const std::string text = read_text(tmp / "root/settings.toml");
  // root must come before the first table header, because TOML would otherwise count the key as
  // part of that table.
  EXPECT_THAT(text, StartsWith("root = \"" + (tmp / "root").string() + "\"\n\n[servers.http]\n"));
  // The file keeps the real key; only JSON and debug text mask it.
  EXPECT_THAT(text, HasSubstr("secret_key = \"" + std::string(64, 'k') + "\"\n"));
  EXPECT_EQ(SystemSettings::read(env_at(tmp / "root", tmp / "prog")), s);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp / "root")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A null inside an array has no TOML form. A null member can be left out, but leaving out an
// element would shift the ones after it, so rendering fails. It runs before the file is opened for
// writing, and the previous text survives.
TEST(SettingsFile, UnrenderableSettingsFailBeforeTheFileIsTouched) {
  TempDir tmp;
  SystemSettings s = SystemSettings::defaults();
  s.root = tmp.path().string();
  Pal pal;
  pal.devices = PalDevices{};
  (*pal.devices)[rpi_hal::PeriphIndex::mio(0)] =
      PalDevice{"pump", std::nullopt, kit::parse_json(R"({"list": [1, null]})").value(), std::nullopt};
  s.pal_section = pal;
  write_text(tmp / "settings.toml", "previous");
  auto written = s.write(tmp / "prog");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE((written.error().is<kit::Case<"TomlSer", error::TomlSerError>>())) << kit::debug(written.error());
  EXPECT_EQ(read_text(tmp / "settings.toml"), "previous");
}

TEST(SettingsFile, ConcurrentRewritesKeepEveryChange) {
  TempDir tmp;
  SystemSettings s = SystemSettings::defaults();
  // The change functions below dereference pal_section and devices without a check, so the first
  // document must hold both, even if the map is empty.
  s.pal_section = Pal{std::nullopt, std::nullopt, PalDevices{}};
  ASSERT_TRUE(s.write(tmp.path()).has_value());
  const Environment env = env_at(tmp.path(), tmp.path());
  // Each thread adds its own entries; a read-modify-write that interleaved with another
  // would write back a document without the other's entry.
  auto writer = [&](std::uint8_t channel) {
    for (int i = 0; i < 20; ++i) {
      // The change function edits a freshly read document and its result decides what follows:
      // true writes it, false leaves the file as it is, and an error gives up and is passed on.
      // The read and the write have to be one exclusive step across threads.
      auto r = SystemSettings::rewrite(env, [&](SystemSettings& doc) -> std::expected<bool, error::Error> {
        (*doc.pal_section->devices)[rpi_hal::PeriphIndex::mio(channel)] =
            PalDevice{"pump" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt};
        return true;
      });
      EXPECT_TRUE(r.has_value() && *r) << "rewrite " << i << " on mio" << int(channel);
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  // Both threads use env and writer's captures by reference, so they must end before these go out
  // of scope and before the final read.
  a.join();
  b.join();
  const auto pal = SystemSettings::read(env).pal();
  ASSERT_TRUE(pal.devices);
  // Forty rewrites leave two entries, because each thread assigns the same key twenty times: mio0
  // for one, mio1 for the other.
  EXPECT_EQ(pal.devices->size(), 2u) << "both slots' entries survive";

  auto unchanged = SystemSettings::rewrite(env, [](SystemSettings&) -> std::expected<bool, error::Error> { return false; });
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_FALSE(*unchanged) << "nothing to write, nothing written";
  // The section is cleared before the error is returned, which shows that the change was made to a
  // working copy that is then dropped.
  auto refused = SystemSettings::rewrite(env, [](SystemSettings& doc) -> std::expected<bool, error::Error> {
    doc.pal_section.reset();
    return std::unexpected(error::Error::custom("no"));
  });
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(SystemSettings::read(env).pal_section) << "a refused change leaves the file";
}

}  // namespace
}  // namespace common::system
