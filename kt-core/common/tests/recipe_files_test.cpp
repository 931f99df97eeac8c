/*
 * Runs the recipe functions against a real folder tree: building the command for a recipe, the
 * per-user output and log files with their incremental reading, uploads to and deletions from the
 * library, and taking folders back from an old account. Each test has its own temp folder with the
 * root inside it, so files that must stay untouched can lie beside the root. State passes between
 * calls through that tree and through the positions a read returns, which the next request
 * carries. Several tests put links, FIFOs or sockets where plain files belong and expect a
 * refusal.
 */
#include "common/system/settings/recipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "common/fs/beneath.hpp"
#include "common/system/settings/logs.hpp"
#include "hostile_folder.hpp"
#include "settings_test_support.hpp"

namespace common::system::settings::recipe {
namespace {

namespace stdfs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// The pointer leads into the error passed in, so the result that owns the error must outlive its
// use. Another kind of error gives null.
const io::Error* io_of(const error::Error& e) {
  const auto* c = e.get_if<kit::Case<"StdIo", io::Error>>();
  return c ? &c->value : nullptr;
}

class RecipeFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  SystemSettings settings = SystemSettings::defaults();
  // The root is one level below the temp folder. A test can therefore place a file such as tmp /
  // "precious" outside the root and check later that it was not touched.
  stdfs::path root() const { return tmp / "root"; }
  stdfs::path lib() const { return root() / "local/lib"; }

  void SetUp() override {
    stdfs::create_directories(root());
    settings.root = root().string();
    // An unset python path makes command building fail, so the fixture sets one for the tests that
    // are about something else.
    settings.settings.recipe.python_path = "python3";
  }
};

// ---- the command ----------------------------------------------------------------------

TEST_F(RecipeFiles, CommandArgvWorkingDirectoryAndEnvironment) {
  // The root reached through a link: the working directory is the resolved library.
  stdfs::create_directory_symlink(root(), tmp / "via");
  // The link tells two treatments apart: working_dir is resolved through it to the real library,
  // while KT_LOG_PATH keeps the "via" path as it was derived from the settings.
  settings.root = (tmp / "via").string();
  settings.servers.tcp = {"127.0.0.9", 59123};
  // Quotes, a newline, a backslash, $HOME and backquotes would all be changed or expanded by a
  // shell. They survive only if the code is passed as a plain argument after -c.
  const std::string code = "import os; print(\"a\" + 'b')\nx = 1; y = 2 # \\ $HOME `id`";
  auto cmd = to_queue_python_recipe_cmd(settings, "7", code);
  ASSERT_TRUE(cmd) << cmd.error().to_string();
  EXPECT_EQ(cmd->program, "python3");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"-c", code})) << "the code is one argument, unchanged";
  EXPECT_EQ(cmd->working_dir, stdfs::canonical(lib())) << "the library, never the user's output folder";
  EXPECT_NE(cmd->working_dir, settings.local_lib_path()) << "resolved, not as derived";
  // This is compared as a list, so the order of the variables is checked along with their values.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"KT_USER_ID", "7"},
      {"KT_TCP_ADDRESS", "127.0.0.9"},
      {"KT_TCP_PORT", "59123"},
      {"KT_PAUSE_ON_QUEUE", "1"},
      {"KT_LOG_PATH", (tmp / "via/local/logs/7").string()},
      {"PYTHONUNBUFFERED", "TRUE"},
  };
  EXPECT_EQ(cmd->env, want);
  EXPECT_TRUE(stdfs::is_directory(root() / "local/logs/7"));
}

TEST_F(RecipeFiles, PauseFlagAndSerialNumber) {
  struct Case {
    std::optional<bool> pause;
    std::optional<std::uint32_t> serial;
    const char* want_pause;
    const char* want_serial;  // nullptr: not set
  };
  // An unset pause flag counts as true. Serial number 0 is a value like any other and is passed
  // on; only an unset one leaves the variable out.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "1", nullptr},
      {true, 1234, "1", "1234"},
      {false, 0, "0", "0"},
  };
  for (const auto& c : cases) {
    settings.settings.recipe.pause_on_queue = c.pause;
    settings.deployment.serial_number = c.serial;
    auto cmd = to_queue_python_recipe_cmd(settings, "L", "pass");
    ASSERT_TRUE(cmd);
    // Returns a pointer into cmd->env, or null when the variable is missing, so that "not set" can
    // be told from "set to an empty text". It is valid only within this round of the loop.
    auto value = [&](std::string_view name) -> const std::string* {
      for (const auto& [k, v] : cmd->env)
        if (k == name) return &v;
      return nullptr;
    };
    const std::string label = c.want_pause + std::string("/") + (c.want_serial ? c.want_serial : "none");
    EXPECT_EQ(*value("KT_PAUSE_ON_QUEUE"), c.want_pause) << label;
    if (c.want_serial) {
      ASSERT_NE(value("KT_SERIAL_NUMBER"), nullptr) << label;
      EXPECT_EQ(*value("KT_SERIAL_NUMBER"), c.want_serial) << label;
      // Entries 0 to 4 are the user id, address, port, pause flag and log path, which puts the
      // serial number at index 5.
      EXPECT_EQ(cmd->env[5].first, "KT_SERIAL_NUMBER") << "after the log path, before PYTHONUNBUFFERED";
    } else {
      EXPECT_EQ(value("KT_SERIAL_NUMBER"), nullptr) << label;
    }
    EXPECT_EQ(cmd->env.back(), (std::pair<std::string, std::string>{"PYTHONUNBUFFERED", "TRUE"})) << label;
  }
}

TEST_F(RecipeFiles, RefusedCommandsSayWhy) {
  struct Case {
    const char* name;
    std::optional<std::string> python;
    std::string code;
    std::string want;
  };
  // The limit comes from the code under test and is tried on both sides: limit + 1 bytes are
  // refused here, and exactly limit bytes pass at the end of the test.
  const std::size_t limit = max_argument_bytes();
  // The NUL case gives its length, 8 + 1 + 8 = 17, because a string built from the bare literal
  // would end at the NUL and hold only the harmless "print(1)".
  const Case cases[] = {
      {"python path unset", std::nullopt, "pass", "Recipe Error: QueuingError - python path not set"},
      {"code over one argument", "python3", std::string(limit + 1, '#'),
       "Recipe Error: QueuingError - recipe code is " + std::to_string(limit + 1) +
           " bytes; a recipe may hold at most " + std::to_string(limit) + " bytes"},
      {"code with NUL", "python3", std::string("print(1)\0print(2)", 17),
       "Recipe Error: QueuingError - recipe code contains a NUL byte"},
  };
  for (const auto& c : cases) {
    // Each case starts without the folders, so finding them afterwards proves that the refused
    // call itself made them before it looked at the path and the code.
    stdfs::remove_all(root() / "local");
    settings.settings.recipe.python_path = c.python;
    auto cmd = to_queue_python_recipe_cmd(settings, "3", c.code);
    ASSERT_FALSE(cmd) << c.name;
    EXPECT_EQ(cmd.error().to_string(), c.want) << c.name;
    EXPECT_TRUE(stdfs::is_directory(lib())) << c.name << ": folders made first";
    EXPECT_TRUE(stdfs::is_directory(root() / "local/logs/3")) << c.name;
  }
  // Only an unset path is refused. An empty one is accepted when the command is built.
  settings.settings.recipe.python_path = "";
  EXPECT_TRUE(to_queue_python_recipe_cmd(settings, "3", std::string(limit, '#'))) << "empty path and longest code pass";
}

TEST_F(RecipeFiles, FolderFailuresComeBackAsIoErrors) {
  // A regular file at this name makes it impossible to create local/lib or local/logs below it, so
  // the call fails while making its folders, before it gets to the code.
  write_text(root() / "local", "a file where the folder should be");
  auto cmd = to_queue_python_recipe_cmd(settings, "3", "pass");
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().name(), "StdIo");
}

// ---- output files ---------------------------------------------------------------------

TEST_F(RecipeFiles, OutputFilesAreEmptiedAtEveryStart) {
  auto first = user_recipe_stdout_stderr(settings, "7");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(::write(first->out.get(), "previous run\n", 13), 13);
  ASSERT_EQ(::write(first->err.get(), "Traceback\n", 10), 10);
  first->out.reset();
  first->err.reset();
  const stdfs::path out = root() / "temp/7/recipe.stdout";
  const stdfs::path err = root() / "temp/7/recipe.stderr";
  EXPECT_EQ(read_text(out), "previous run\n");
  auto stderr_text = read_user_recipe_stderr(settings, "7");
  ASSERT_TRUE(stderr_text);
  EXPECT_EQ(*stderr_text, "Traceback\n");

  // Opening the files again must already empty them, before the new run writes a byte. Otherwise a
  // short run would leave the tail of a longer one behind its own text, and an old traceback would
  // look like a new failure.
  auto second = user_recipe_stdout_stderr(settings, "7");
  ASSERT_TRUE(second);
  EXPECT_EQ(stdfs::file_size(out), 0u);
  EXPECT_EQ(stdfs::file_size(err), 0u);
  struct stat st {};
  ::stat(out.c_str(), &st);
  // The mask 0022 holds the write bits of the group and of others, so both must be off.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "not writable by others";
  // The call itself succeeds and the optional inside its result is empty: a missing file is an
  // answer here, not an error. User 8 has had no run, so nothing was created for it.
  EXPECT_FALSE(*read_user_recipe_stderr(settings, "8")) << "no file: absent";
}

TEST_F(RecipeFiles, OutputFileLinkIsRefusedAndItsTargetKept) {
  write_text(tmp / "precious", "keep");
  stdfs::create_directories(root() / "temp/7");
  stdfs::create_symlink(tmp / "precious", root() / "temp/7/recipe.stdout");
  auto files = user_recipe_stdout_stderr(settings, "7");
  ASSERT_FALSE(files);
  EXPECT_EQ(read_text(tmp / "precious"), "keep");
}

// Whatever stands at an output file's name is never written through nor waited on: a
// FIFO (with or without a reader) or a socket fails the start at once; a second name of
// a file elsewhere is let go and a new file made, so that file is not emptied.
TEST_F(RecipeFiles, OutputFilesNeverWaitNorEmptyAFileElsewhere) {
  namespace hostile = ::common::test::hostile;
  write_text(tmp / "precious", "keep");
  const stdfs::path out = root() / "temp/7/recipe.stdout";
  for (auto kind : {hostile::Special::Fifo, hostile::Special::Socket}) {
    stdfs::remove_all(root() / "temp/7");
    std::string why;
    ASSERT_TRUE(hostile::make_special(kind, out, why)) << why;
    // O_NONBLOCK lets the reading end open at once; a plain open of a FIFO for reading would wait
    // here for a writer.
    const int reader = kind == hostile::Special::Fifo ? ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    for (int round = 0; round < 2; ++round) {  // a FIFO without, then with a reader
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(user_recipe_stdout_stderr(settings, "7")) << hostile::special_name(kind) << " round " << round;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << hostile::special_name(kind);
    }
    if (reader >= 0) ::close(reader);
  }
  stdfs::remove_all(root() / "temp/7");
  stdfs::create_directories(root() / "temp/7");
  // Both names now share one inode, so truncating out in place would empty precious as well. A
  // link count of 1 afterwards shows that out has become a separate file.
  stdfs::create_hard_link(tmp / "precious", out);
  auto files = user_recipe_stdout_stderr(settings, "7");
  ASSERT_TRUE(files) << files.error().to_string();
  EXPECT_EQ(read_text(tmp / "precious"), "keep");
  EXPECT_EQ(stdfs::file_size(out), 0u);
  EXPECT_EQ(stdfs::hard_link_count(out), 1u) << "a file of its own";
}

// ---- incremental reading --------------------------------------------------------------

TEST_F(RecipeFiles, IncrementalReadReturnsOnlyNewText) {
  write_text(root() / "temp/7/recipe.stdout", "0123456789");
  RecipeFileData request;
  // In a request, size is the position to read from: 4 skips "0123" and yields "456789", and the
  // answer carries 10 as the next position. The name has no effect for stdout, and the answer
  // replaces it with the fixed file name.
  request.std_out = FileInfo{4, "ignored", 0};
  auto first = update_user_recipe_file_data(settings, "7", request);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->std_out, "456789");
  ASSERT_TRUE(first->data.std_out);
  EXPECT_EQ(first->data.std_out->size, 10u);
  EXPECT_EQ(first->data.std_out->name, "recipe.stdout");
  EXPECT_FALSE(first->std_err) << "not asked for";

  // Position 10 is the end of the file. The answer is then an empty text, which differs from the
  // null given for an entry that was not asked for.
  auto second = update_user_recipe_file_data(settings, "7", first->data);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->std_out, "");
  EXPECT_EQ(second->data.std_out->size, 10u);

  // A new run emptied the file and wrote less: empty text, the new size as position.
  write_text(root() / "temp/7/recipe.stdout", "new");
  auto third = update_user_recipe_file_data(settings, "7", second->data);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->std_out, "");
  EXPECT_EQ(third->data.std_out->size, 3u);
}

TEST_F(RecipeFiles, ACharacterCutOffAtTheEndWaitsForTheNextRead) {
  const stdfs::path out = root() / "temp/7/recipe.stdout";
  write_text(out, "price: \xE2\x82");  // the euro sign's first two bytes
  auto first = read_offset_file(out, 0);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text, "price: ");
  EXPECT_EQ((*first)->info.size, 7u) << "the next read starts at the cut character";

  // The file now has 7 + 3 + 3 = 13 bytes. Reading on from 7 yields the whole euro sign and the
  // rest; had the first read moved on to 9, this one would start inside the character and fail.
  write_text(out, "price: \xE2\x82\xAC 5\n");
  auto second = read_offset_file(out, (*first)->info.size);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->text, "\xE2\x82\xAC 5\n");
  EXPECT_EQ((*second)->info.size, 13u);

  struct Bad {
    const char* bytes;
    std::uint64_t offset;
  };
  // Only a sequence cut off by the end of the file may wait for more bytes. These can't be
  // completed by later output: offset 2 starts on the continuation byte 0x82, 0xFF never occurs in
  // UTF-8, and 0xC3 needs a continuation byte where "(" stands. The literal "a\xFF" "b" is split
  // because the hex escape would otherwise take the b as another digit.
  const Bad bad[] = {
      {"a\xE2\x82\xAC", 2},  // inside a character
      {"a\xFF" "b", 0},      // not UTF-8 at all
      {"a\xC3(", 0},         // a broken sequence before the end
  };
  for (const auto& b : bad) {
    write_text(out, b.bytes);
    auto r = read_offset_file(out, b.offset);
    ASSERT_FALSE(r) << b.bytes;
    ASSERT_NE(io_of(r.error()), nullptr);
    EXPECT_EQ(io_of(r.error())->kind(), io::ErrorKind::InvalidData) << b.bytes;
  }
  write_text(out, "a\xE2\x82\xAC");
  RecipeFileData request;
  request.std_out = FileInfo{2, std::nullopt, 0};
  EXPECT_FALSE(update_user_recipe_file_data(settings, "7", request)) << "the whole read fails";
}

// The recipe writes its output and log folders: a link there, or a FIFO, socket or
// device node in a file's place, is refused at once and never read through; so is a
// name the recipe keeps swapping for a link.
TEST_F(RecipeFiles, RunFilesAreNeverFollowed) {
  namespace hostile = ::common::test::hostile;
  write_text(tmp / "outside/secret", "secret");
  stdfs::create_directories(root() / "temp/7");
  stdfs::create_directories(root() / "local/logs/7");
  stdfs::create_symlink(tmp / "outside/secret", root() / "temp/7/recipe.stdout");
  stdfs::create_symlink(tmp / "outside/secret", root() / "local/logs/7/run.log");
  RecipeFileData request;
  request.std_out = FileInfo{0, std::nullopt, 0};
  auto out = update_user_recipe_file_data(settings, "7", request);
  // For the output file only the leaked content is ruled out, whether the call fails or answers
  // without it. The log link below must also fail with InvalidInput.
  EXPECT_FALSE(out && out->std_out == "secret") << "a link as the output file";
  // The members stand in the order log, stdout, stderr, so this asks for the log alone. The
  // requests further down fill the third place for stderr and the second for stdout.
  request = RecipeFileData{FileInfo{0, "run.log", 0}, std::nullopt, std::nullopt};
  auto log = update_user_recipe_file_data(settings, "7", request);
  ASSERT_FALSE(log) << "a link as the log file";
  EXPECT_EQ(io_of(log.error())->kind(), io::ErrorKind::InvalidInput);
  EXPECT_FALSE(FileInfo::from_path(root() / "temp/7/recipe.stdout")) << "a link has no measure";

  for (auto kind : {hostile::Special::Fifo, hostile::Special::Socket, hostile::Special::Device}) {
    // The name has to be free before the next kind can be created there. On the first round there
    // is nothing to remove, which is no error.
    stdfs::remove(root() / "temp/7/recipe.stderr");
    std::string why;
    if (!hostile::make_special(kind, root() / "temp/7/recipe.stderr", why)) {
      std::cout << "[ SKIPPED  ] " << why << " (needs root)\n";
      continue;
    }
    request = RecipeFileData{std::nullopt, std::nullopt, FileInfo{0, std::nullopt, 0}};
    EXPECT_FALSE(update_user_recipe_file_data(settings, "7", request)) << hostile::special_name(kind);
    EXPECT_FALSE(read_user_recipe_stderr(settings, "7")) << hostile::special_name(kind);
  }

  // The link has to go first, or the plain text could be written through it into outside/secret.
  stdfs::remove(root() / "temp/7/recipe.stdout");
  write_text(root() / "temp/7/recipe.stdout", "plain");
  hostile::Swapper swapper(hostile::Swapper::Kind::File, root() / "temp/7/recipe.stdout", tmp / "outside/secret");
  ASSERT_TRUE(swapper.running());
  request = RecipeFileData{std::nullopt, FileInfo{0, std::nullopt, 0}, std::nullopt};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  // Code that checks the name and then opens it in a second step could check the plain file and
  // read the link. Many tries give that race a chance to show, ending after 3000 rounds or 8
  // seconds, whichever comes first. A read that fails during a swap is fine; only the secret text
  // fails the test.
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
    auto r = update_user_recipe_file_data(settings, "7", request);
    ASSERT_FALSE(r && r->std_out == "secret") << "try " << i;
  }
}

TEST_F(RecipeFiles, ALongOutputComesInPiecesOfTheLimit) {
  const stdfs::path out = root() / "temp/7/recipe.stdout";
  // The text is 11 bytes long: "abcdef" at 0 to 5, the euro sign at 6 to 8, g at 9 and h at 10.
  write_text(out, "abcdef\xE2\x82\xAC" "gh");  // the euro sign at bytes 6..8
  struct Step {
    std::uint64_t offset, limit;
    std::string text;
    std::uint64_t next;
  };
  // Each step starts at the position the one before returned. From 4 with limit 4 the read covers
  // bytes 4 to 7, which ends after two bytes of the euro sign, so it returns "ef" and position 6.
  // From 6 the same limit holds the full sign and g, giving 10. At 11 nothing is left, and the
  // position stays.
  const Step steps[] = {
      {0, 4, "abcd", 4},
      {4, 4, "ef", 6},  // the limit falls inside the euro sign: it waits
      {6, 4, "\xE2\x82\xAC" "g", 10},
      {10, 4, "h", 11},
      {11, 4, "", 11},
      {0, 100, "abcdef\xE2\x82\xAC" "gh", 11},
  };
  for (const auto& s : steps) {
    auto r = read_offset_file(out, s.offset, s.limit);
    ASSERT_TRUE(r && *r) << "from " << s.offset;
    EXPECT_EQ((*r)->text, s.text) << "from " << s.offset << " limit " << s.limit;
    EXPECT_EQ((*r)->info.size, s.next) << "from " << s.offset << " limit " << s.limit;
  }

  // The route's read: each file at most kOffsetReadLimit bytes, the rest next time.
  std::string big(kOffsetReadLimit + 10, 'x');
  // In a text of nothing but x, a piece taken from the wrong place would look right. A letter at
  // each 1000th byte, such as d at 3000, makes the position visible.
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i / 1000 % 26);
  write_text(out, big);
  write_text(root() / "temp/7/recipe.stderr", "err");
  RecipeFileData request;
  request.std_out = FileInfo{0, std::nullopt, 0};
  request.std_err = FileInfo{0, std::nullopt, 0};
  auto first = update_user_recipe_file_data(settings, "7", request);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->std_out, big.substr(0, kOffsetReadLimit));
  EXPECT_EQ(first->data.std_out->size, kOffsetReadLimit);
  EXPECT_EQ(first->std_err, "err") << "each file has its own limit";
  // The first answer's positions go straight back in. What remains is the last 10 bytes of stdout,
  // and nothing of stderr, whose position 3 is already its end.
  auto second = update_user_recipe_file_data(settings, "7", first->data);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->std_out, big.substr(kOffsetReadLimit));
  EXPECT_EQ(second->data.std_out->size, big.size());
  EXPECT_EQ(second->std_err, "");
}

TEST_F(RecipeFiles, AbsentEntriesAndMissingFilesAnswerNull) {
  auto none = update_user_recipe_file_data(settings, "7", RecipeFileData{});
  ASSERT_TRUE(none);
  EXPECT_EQ(kit::to_json(*none),
            R"({"data":{"log":null,"stdout":null,"stderr":null},"log":null,"stdout":null,"stderr":null})");

  RecipeFileData all;
  all.log = FileInfo{0, "run.log", 0};
  all.std_out = FileInfo{0, std::nullopt, 0};
  all.std_err = FileInfo{0, std::nullopt, 0};
  auto missing = update_user_recipe_file_data(settings, "9", all);
  ASSERT_TRUE(missing) << missing.error().to_string();
  // A missing file clears its entry in data as well as its text, so the result equals an empty one
  // and the caller gets no position back for that file.
  EXPECT_EQ(*missing, UpdatedRecipeFileData{});

  // A user can have many log files, so a log entry is useless without a name, while stdout and
  // stderr have fixed ones. run.log is written next so that the null can only come from the
  // missing name.
  all.log->name.reset();
  write_text(root() / "local/logs/9/run.log", "log");
  auto nameless = update_user_recipe_file_data(settings, "9", all);
  ASSERT_TRUE(nameless);
  EXPECT_FALSE(nameless->log) << "a log entry without a name reads nothing";
}

TEST_F(RecipeFiles, LogFileReadAndNamesThatLeaveTheFolderRefused) {
  write_text(root() / "local/logs/7/run.log", "line 1\n");
  write_text(root() / "local/logs/8/other.log", "other user");
  // This path resolves to local/logs/secret, beside the user folders. "../secret" below then names
  // a file that exists, and its refusal can't be mistaken for a missing file.
  write_text(root() / "local/logs/7/../secret", "secret");
  stdfs::create_symlink(root() / "local/logs/8/other.log", root() / "local/logs/7/sneaky.log");
  stdfs::create_symlink(root() / "local/logs/7/run.log", root() / "local/logs/7/alias.log");

  RecipeFileData request;
  request.log = FileInfo{0, "run.log", 0};
  auto ok = update_user_recipe_file_data(settings, "7", request);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->log, "line 1\n");
  EXPECT_EQ(ok->data.log->size, 7u);
  request.log->name = "alias.log";
  EXPECT_FALSE(update_user_recipe_file_data(settings, "7", request)) << "a link is refused, even one within the folder";

  // Each name must fail with InvalidInput instead of answering null, even "sub/run.log", for which
  // no file was made: a log name is one plain name in the user's own folder. "sneaky.log" is plain
  // but is a link to another user's log.
  for (const char* name : {"../secret", "../8/other.log", "sub/run.log", ".", "..", "", "/etc/passwd", "sneaky.log"}) {
    request.log->name = name;
    auto r = update_user_recipe_file_data(settings, "7", request);
    ASSERT_FALSE(r) << name;
    ASSERT_NE(io_of(r.error()), nullptr) << name;
    EXPECT_EQ(io_of(r.error())->kind(), io::ErrorKind::InvalidInput) << name;
  }
}

TEST_F(RecipeFiles, FileDataJsonForms) {
  // An entry may be null or left out, and name may be missing inside one, but size and modified
  // belong together: the next check leaves out modified and gets an error.
  auto read = kit::from_json<RecipeFileData>(R"({"stdout":{"size":4,"modified":9},"log":null})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->std_out, (FileInfo{4, std::nullopt, 9}));
  EXPECT_FALSE(read->log);
  EXPECT_EQ(kit::from_json<RecipeFileData>(R"({"stdout":{"size":4}})").error().text(), "missing field `modified`");
  EXPECT_EQ(kit::from_json<FileInfo>(R"({"size":1,"size":2,"modified":0})").error().text(),
            "duplicate field `size`");
  EXPECT_EQ(kit::from_json<FileInfo>("3").error().text(), "invalid type: integer `3`, expected struct FileInfo");
  EXPECT_EQ(kit::to_json(FileInfo{10, "recipe.stdout", 1797473538}),
            R"({"size":10,"name":"recipe.stdout","modified":1797473538})");
  // Times before 1970 become 0, since the result is unsigned. Nanoseconds are cut off, not
  // rounded: 999,999,999 of them still leave the second as it was.
  EXPECT_EQ(system_time_to_seconds({-5, 0}), 0u);
  EXPECT_EQ(system_time_to_seconds({1797473538, 999'999'999}), 1797473538u);
}

// ---- the library folder ---------------------------------------------------------------

TEST_F(RecipeFiles, LibraryTreeHidesCompiledFiles) {
  // A missing library folder is an error, not an empty tree. Once the folder exists, an empty
  // library gives an empty list of children, as the deletion test checks.
  EXPECT_FALSE(get_local_lib_hierarchy(settings)) << "no library folder yet";
  write_text(lib() / "mod.py", "x");
  write_text(lib() / "mod.pyc", "x");
  write_text(lib() / "__pycache__/mod.cpython-311.pyc", "x");
  write_text(lib() / "pkg/inner.py", "x");
  write_text(lib() / "pkg/__pycache__/inner.cpython-311.pyc", "x");
  auto tree = get_local_lib_hierarchy(settings);
  ASSERT_TRUE(tree);
  std::vector<std::string> seen;
  // A lambda has no name to call itself by, so it is passed to itself as self. The prefix collects
  // the path, so that a file in pkg shows up as "pkg/inner.py".
  auto walk = [&](auto& self, const fs::DirectoryInfo& node, const std::string& prefix) -> void {
    for (const auto& c : node.children.value_or(std::vector<fs::DirectoryInfo>{})) {
      seen.push_back(prefix + c.name);
      self(self, c, prefix + c.name + "/");
    }
  };
  walk(walk, *tree, "");
  // Sorting keeps the test independent of the order in which the folder is listed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"mod.py", "pkg", "pkg/inner.py"}));
  EXPECT_EQ(tree->path, lib());
}

// Writes `bytes` as one upload of the library file `relative`.
std::expected<void, error::Error> upload(const SystemSettings& settings, const stdfs::path& relative,
                                         std::string_view bytes) {
  // The library file changes only at commit. If a write fails, the early return destroys the
  // upload uncommitted, which leaves an existing file as it was.
  auto up = LibraryUpload::begin(settings, relative);
  if (!up) return std::unexpected(up.error());
  if (auto w = up->write(bytes); !w) return w;
  return up->commit();
}

TEST_F(RecipeFiles, LibraryUploadsReplaceWholeBelowTheFolder) {
  ASSERT_TRUE(upload(settings, "helpers.py", "chunk1\n"));
  ASSERT_TRUE(upload(settings, "helpers.py", "chunk2\n"));
  EXPECT_EQ(read_text(lib() / "helpers.py"), "chunk2\n") << "an upload replaces the file whole";
  // The folders pkg and sub don't exist yet, so the upload has to create them; their permissions
  // are checked below together with the file's.
  ASSERT_TRUE(upload(settings, "pkg/sub/mod.py", ""));
  EXPECT_TRUE(stdfs::is_regular_file(lib() / "pkg/sub/mod.py")) << "an upload without data leaves an empty file";
  struct stat st {};
  ::stat((lib() / "pkg/sub").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "folders not writable by others";
  ::stat((lib() / "pkg/sub/mod.py").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "files not writable by others";
}

// Two uploads of one name at once, their pieces interleaved: each writes a file of its
// own, and the one that finishes last is the library file, whole. A folder named as the
// temporary once was does not stand in the way, and an upload dropped midway leaves
// nothing; what a stop left is never listed and goes at the next start.
TEST_F(RecipeFiles, SameNameUploadsEachWinWhole) {
  stdfs::create_directories(lib() / ".same.py.part");
  auto first = LibraryUpload::begin(settings, "same.py");
  auto second = LibraryUpload::begin(settings, "same.py");
  ASSERT_TRUE(first && second);
  const std::string a(200'000, 'a'), b(200'000, 'b');
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(first->write(a));
    ASSERT_TRUE(second->write(b));
  }
  // The upload that began second commits first. The later commit of first then wins, which shows
  // that the order of commits decides and not the order of starting.
  ASSERT_TRUE(second->commit());
  EXPECT_EQ(read_text(lib() / "same.py"), b + b);
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(read_text(lib() / "same.py"), a + a) << "the last to finish, whole";
  {
    // The inner block ends the upload's life before the file is read again, so the check covers
    // what its destructor does with the half-written data.
    auto dropped = LibraryUpload::begin(settings, "same.py");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("half"));
  }
  EXPECT_EQ(read_text(lib() / "same.py"), a + a) << "a dropped upload changes nothing";

  // What a stop in the middle of an upload leaves behind.
  write_text(lib() / "pkg" / fs::beneath::temporary_name("left.py"), "half");
  auto tree = get_local_lib_hierarchy(settings);
  ASSERT_TRUE(tree);
  std::vector<std::string> names;
  auto walk = [&](auto& self, const fs::DirectoryInfo& node) -> void {
    for (const auto& c : node.children.value_or(std::vector<fs::DirectoryInfo>{})) {
      names.push_back(c.name);
      self(self, c);
    }
  };
  walk(walk, *tree);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".same.py.part", "pkg", "same.py"})) << "no temporary file listed";
  // Only the generated name counts as a leftover. The folder .same.py.part stays, and so does pkg,
  // now empty.
  EXPECT_EQ(remove_stale_library_uploads(settings), 1u);
  EXPECT_TRUE(stdfs::is_empty(lib() / "pkg"));
}

TEST_F(RecipeFiles, LibraryUploadsThatLeaveTheFolderWriteNothing) {
  stdfs::create_directories(tmp / "outside");
  stdfs::create_directories(lib());
  stdfs::create_directory_symlink(tmp / "outside", lib() / "escape");
  // target.py does not exist, so an upload that followed this link would create it, and the check
  // that outside is empty would notice.
  stdfs::create_symlink(tmp / "outside/target.py", lib() / "linked.py");
  // The list covers paths that climb out or are absolute, paths that name no file below the
  // library ("", "." and "pkg/.."), and paths through links. "escape/new/evil.py" would also need
  // a folder to be made outside.
  const char* refused[] = {"../evil.py", "pkg/../../evil.py", "/tmp/evil.py", "", ".", "pkg/..",
                           "escape/evil.py", "escape/new/evil.py", "linked.py"};
  // The same refusal through openat2 and through the walk a kernel without it gets.
  for (const bool walk : {false, true}) {
    fs::beneath::use_walk_for_tests(walk);
    for (const char* path : refused) {
      auto r = upload(settings, path, "import os");
      ASSERT_FALSE(r) << path << (walk ? " (walk)" : " (openat2)");
      const auto* io = io_of(r.error());
      ASSERT_NE(io, nullptr) << path;
      EXPECT_EQ(io->kind(), io::ErrorKind::InvalidInput)
          << path << (walk ? " (walk): " : " (openat2): ") << io->to_string();
    }
  }
  // The loop ends with the walk switched on, and the switch outlives this test. Without the reset,
  // later tests in the same process would no longer use openat2.
  fs::beneath::use_walk_for_tests(false);
  EXPECT_TRUE(stdfs::is_empty(tmp / "outside")) << "nothing written outside";
  EXPECT_FALSE(stdfs::exists(root() / "local/evil.py"));
}

// A chain of 2,200 folders in the library: the tree is answered, down to the limit.
TEST_F(RecipeFiles, ADeepLibraryChainIsListedToTheLimit) {
  ASSERT_TRUE(::common::test::hostile::make_chain(lib() / "deep", 2200));
  write_text(lib() / "mod.py", "x");
  auto tree = get_local_lib_hierarchy(settings);
  ASSERT_TRUE(tree) << tree.error().to_string();
  // Writing the tree as JSON is tried separately, because deep nesting can cause trouble there
  // even after the listing has succeeded.
  ASSERT_TRUE(fs::to_json(*tree));
  // Deletion must not stop where the listing does: the whole chain has to go, including the
  // folders below the listed depth.
  ASSERT_TRUE(delete_from_local_lib(settings, false, std::vector<stdfs::path>{lib() / "deep"}));
  EXPECT_FALSE(stdfs::exists(lib() / "deep"));
}

TEST_F(RecipeFiles, LibraryDeletion) {
  write_text(lib() / "a.py", "x");
  write_text(lib() / "pkg/b.py", "x");
  write_text(root() / "local/keep.txt", "x");
  write_text(tmp / "outside/secret.py", "x");
  stdfs::create_directory_symlink(tmp / "outside", lib() / "escape");

  // "escape/secret.py" stands before "escape" because its path must still lead outside when its
  // turn comes. With the link already deleted, it would be just another missing file and test
  // nothing.
  const std::vector<stdfs::path> paths = {
      root() / "local/keep.txt",       // outside: skipped
      lib() / ".." / "keep.txt",       // "..": skipped
      lib(),                           // the folder itself: not below it
      lib() / ".",                     // nor this
      lib() / "escape/secret.py",      // resolves outside: skipped
      lib() / "a.py",                  // deleted
      lib() / "gone.py",               // already gone: fine
      lib() / "missing/deeper.py",     // likewise
      lib() / "escape",                // the link goes, not what it points to
  };
  // Skipped and missing paths don't make the call fail, and they don't stop the ones after them:
  // a.py is deleted although five refused paths come before it.
  auto r = delete_from_local_lib(settings, false, paths);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(stdfs::exists(lib() / "a.py"));
  EXPECT_FALSE(stdfs::exists(lib() / "escape"));
  EXPECT_TRUE(stdfs::exists(lib() / "pkg/b.py"));
  EXPECT_TRUE(stdfs::exists(root() / "local/keep.txt"));
  EXPECT_TRUE(stdfs::exists(tmp / "outside/secret.py"));

  ASSERT_TRUE(delete_from_local_lib(settings, false, std::vector<stdfs::path>{lib() / "pkg"}));
  EXPECT_FALSE(stdfs::exists(lib() / "pkg")) << "a folder goes with its content";
  EXPECT_TRUE(delete_from_local_lib(settings, false, std::nullopt)) << "nothing to do";

  write_text(lib() / "x.py", "x");
  write_text(lib() / "deep/er/y.py", "x");
  // With the flag set, everything below the library goes but the folder itself stays. The list
  // names a file outside that must survive, which shows that it is not consulted.
  ASSERT_TRUE(delete_from_local_lib(settings, true, std::vector<stdfs::path>{root() / "local/keep.txt"}));
  EXPECT_TRUE(stdfs::is_directory(lib()));
  EXPECT_TRUE(stdfs::is_empty(lib()));
  EXPECT_TRUE(stdfs::exists(root() / "local/keep.txt")) << "the list is ignored with all";
  auto tree = get_local_lib_hierarchy(settings);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->children, std::vector<fs::DirectoryInfo>{});
}

// ---- user log files -------------------------------------------------------------------

// An install upgraded from the release that gave the library and the output folders to
// `nobody`: at start they are the program's again, all that nobody owns there with
// them, and a link there is left as it is, never followed to what it names.
TEST_F(RecipeFiles, LibraryAndOutputFoldersAreTakenBackFromTheOldRecipeAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root program changes owners";
  auto nobody = lookup_account("nobody");
  ASSERT_TRUE(nobody);
  write_text(lib() / "pkg" / "module.py", "VALUE = 1\n");
  write_text(root() / "temp" / "7" / "recipe.stdout", "out");
  write_text(tmp / "outside", "not the library's");
  stdfs::create_symlink(tmp / "outside", lib() / "link");
  stdfs::create_directories(root() / "temp" / ".run" / "7");
  const stdfs::path given[] = {lib(), lib() / "pkg", lib() / "pkg" / "module.py", root() / "temp" / "7",
                               root() / "temp" / "7" / "recipe.stdout", tmp / "outside",
                               root() / "temp" / ".run" / "7"};
  // chown follows links, so the link is left out of this list and gets its owner from lchown
  // below, which changes the link itself.
  for (const auto& p : given) ASSERT_EQ(::chown(p.c_str(), nobody->uid, nobody->gid), 0) << p;
  ASSERT_EQ(::lchown((lib() / "link").c_str(), nobody->uid, nobody->gid), 0);

  // Eight entries now belong to nobody. Five are taken back: the library, pkg, module.py, temp/7
  // and its recipe.stdout. The link, the file it names and temp/.run/7 are left.
  EXPECT_EQ(reclaim_recipe_folders(settings, *nobody), 5u);
  // lstat reports the owner of a link itself, where stat would report that of its target. A failed
  // call gives -1 as a uid, which is no valid owner and so fails the comparisons.
  const auto owner = [](const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  for (const auto& p : {lib(), lib() / "pkg", lib() / "pkg" / "module.py", root() / "temp" / "7",
                        root() / "temp" / "7" / "recipe.stdout"})
    EXPECT_EQ(owner(p), ::geteuid()) << p << ": the program's again";
  EXPECT_EQ(owner(lib() / "link"), nobody->uid) << "a link is left as it is";
  EXPECT_EQ(owner(tmp / "outside"), nobody->uid) << "what a link names is never reached";
  EXPECT_EQ(owner(root() / "temp" / ".run" / "7"), nobody->uid) << "the program's own temp/.<name> folders are not walked";
  // Three entries still belong to nobody, yet a second pass counts none of them: the count covers
  // what was changed, so running this at each start does no further work.
  EXPECT_EQ(reclaim_recipe_folders(settings, *nobody), 0u) << "nothing more to take";
}

TEST_F(RecipeFiles, UserLogFilesAppearAfterTheFirstCommand) {
  EXPECT_FALSE(logs::get_user_log_files(settings, "7")) << "no folder before the first recipe";
  // Building the command is enough to create the log folder; no recipe has to run. From then on
  // the listing succeeds, first with an empty list.
  ASSERT_TRUE(to_queue_python_recipe_cmd(settings, "7", "pass"));
  auto empty = logs::get_user_log_files(settings, "7");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  write_text(root() / "local/logs/7/run.log", "x");
  auto one = logs::get_user_log_files(settings, "7");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().name, "run.log");
  EXPECT_EQ(one->front().user_id, "7");
  // The listing reports resolved paths, so the expected one is resolved as well; the two would
  // differ if the temp folder itself were reached through a link.
  EXPECT_EQ(one->front().path, stdfs::canonical(root() / "local/logs/7/run.log"));
}

}  // namespace
}  // namespace common::system::settings::recipe
