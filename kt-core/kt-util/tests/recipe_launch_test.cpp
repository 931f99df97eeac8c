// A recipe as it really runs: the command built for a user, started with spawn_process
// with the user's output files, and its output read back piece by piece.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "child_support.hpp"
#include "common/system/settings/recipe.hpp"
#include "kit/value.hpp"
#include "common/system/spawn.hpp"

namespace kt_util {
namespace {

namespace stdfs = std::filesystem;
// The child reports this path as the first word of its command line, so the settings and the
// expected JSON must use the same text.
constexpr const char* kPython = "/usr/bin/python3";
namespace recipe = common::system::settings::recipe;
using test_support::wait_exit;
using test_support::wait_until;

// Each test gets a root directory of its own, and the settings point at it. The output files under
// temp/<user> and the library folder under local/lib are therefore fresh for each test and go away
// with it.
class RecipeLaunch : public ::testing::Test {
 protected:
  stdfs::path root;
  common::system::SystemSettings settings = common::system::SystemSettings::defaults();

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string; afterwards tmpl
    // holds the name of the created directory.
    std::string tmpl = (stdfs::temp_directory_path() / "kt-recipe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    settings.root = root.string();
    // The interpreter itself: a wrapper found first on PATH (pyenv and the like) would
    // show its own argv and environment.
    settings.settings.recipe.python_path = kPython;
    settings.servers.tcp = {"127.0.0.1", 59001};
    settings.deployment.serial_number = 4321;
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, and a directory that
    // cannot be removed does not fail the test.
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }

  // Builds the user's command and starts it with the user's output files.
  pid_t start(std::string_view user, const std::string& code, int stdin_fd = -1) {
    auto cmd = recipe::to_queue_python_recipe_cmd(settings, user, code);
    EXPECT_TRUE(cmd) << cmd.error().to_string();
    auto files = recipe::user_recipe_stdout_stderr(settings, user);
    EXPECT_TRUE(files) << files.error().to_string();
    // EXPECT_TRUE records a failure but goes on, so this return keeps the empty results below from
    // being dereferenced.
    if (!cmd || !files) return -1;
    common::system::SpawnRequest request;
    // The program becomes the first word of argv; its arguments are appended after it.
    request.argv = {cmd->program};
    request.search_path = true;
    request.argv.insert(request.argv.end(), cmd->args.begin(), cmd->args.end());
    request.working_dir = cmd->working_dir;
    request.env = cmd->env;
    request.stdin_fd = stdin_fd;
    // files lives until start returns, so both descriptors are still open while the child is being
    // started.
    request.stdout_fd = files->out.get();
    request.stderr_fd = files->err.get();
    auto pid = common::system::spawn_process(request);
    EXPECT_TRUE(pid) << pid.error().to_string();
    // Callers must check for a value above 0 before waiting: to waitpid, -1 would mean any child.
    return pid ? *pid : -1;
  }

  // A file that cannot be opened reads as an empty string, so a missing output file shows up as a
  // mismatch in the caller.
  static std::string read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(RecipeLaunch, TheChildSeesItsArgumentsDirectoryAndEnvironment) {
  ::setenv("KT_TEST_INHERITED", "yes", 1);
  ::setenv("KT_USER_ID", "stale", 1);  // replaced, not doubled
  // The child reads /proc/self/cmdline because sys.argv would leave out the interpreter and the
  // code. Each entry there ends in a NUL, so split leaves an empty tail that [:-1] drops. The raw
  // environment is read for the same kind of reason: os.environ would hide a doubled KT_USER_ID
  // and says nothing about order.
  const std::string code =
      "import json, os, sys\n"
      "argv = open('/proc/self/cmdline', 'rb').read().split(b'\\0')[:-1]\n"
      "names = ['KT_USER_ID', 'KT_TCP_ADDRESS', 'KT_TCP_PORT', 'KT_PAUSE_ON_QUEUE', 'KT_LOG_PATH',\n"
      "         'KT_SERIAL_NUMBER', 'PYTHONUNBUFFERED']\n"
      "print(json.dumps({'argv': [a.decode() for a in argv], 'cwd': os.getcwd(),\n"
      "                  'env': [[n, os.environ.get(n)] for n in names],\n"
      "                  'last': [e.split(b'=')[0].decode()\n"
      "                           for e in open('/proc/self/environ', 'rb').read().split(b'\\0')[:-1]][-7:],\n"
      "                  'inherited': os.environ.get('KT_TEST_INHERITED'),\n"
      "                  'user_ids': sum(1 for e in open('/proc/self/environ', 'rb').read().split(b'\\0')\n"
      "                                  if e.startswith(b'KT_USER_ID='))}))\n"
      "print('done; \"quoted\" $HOME `x`', file=sys.stderr)\n";
  // Both variables must be set while start runs, as the child inherits from this process. They are
  // unset before the first assertion that could leave the test early.
  const pid_t pid = start("7", code);
  ::unsetenv("KT_TEST_INHERITED");
  ::unsetenv("KT_USER_ID");
  ASSERT_GT(pid, 0);
  auto status = wait_exit(pid);
  ASSERT_TRUE(status);
  // WEXITSTATUS means something only after WIFEXITED; on failure the message shows the Python
  // traceback from the error file.
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_all(root / "temp/7/recipe.stderr");

  auto seen = kit::parse_json(read_all(root / "temp/7/recipe.stdout"));
  ASSERT_TRUE(seen) << read_all(root / "temp/7/recipe.stdout");
  // getcwd in the child returns a path without symbolic links, so the expected one is resolved
  // too.
  const std::string lib = stdfs::canonical(root / "local/lib").string();
  const std::string logs = (root / "local/logs/7").string();
  // Value::dump escapes the line feeds and quotes of the code. Both sides are parsed and dumped
  // again, so the spaces Python puts after separators do not count.
  auto expected = kit::parse_json(
      R"({"argv":[")" + std::string(kPython) + R"(","-c",)" + kit::Value(code).dump() + R"(],"cwd":)" + kit::Value(lib).dump() +
      R"(,"env":[["KT_USER_ID","7"],["KT_TCP_ADDRESS","127.0.0.1"],["KT_TCP_PORT","59001"],)"
      R"(["KT_PAUSE_ON_QUEUE","1"],["KT_LOG_PATH",)" + kit::Value(logs).dump() +
      R"(],["KT_SERIAL_NUMBER","4321"],["PYTHONUNBUFFERED","TRUE"]],)"
      R"("last":["KT_USER_ID","KT_TCP_ADDRESS","KT_TCP_PORT","KT_PAUSE_ON_QUEUE","KT_LOG_PATH","KT_SERIAL_NUMBER",)"
      R"("PYTHONUNBUFFERED"],"inherited":"yes","user_ids":1})");
  ASSERT_TRUE(expected);
  EXPECT_EQ(seen->dump(), expected->dump());
  // The quotes, $HOME and the backquotes arrive unchanged; a shell on the way would have expanded
  // them.
  EXPECT_EQ(read_all(root / "temp/7/recipe.stderr"), "done; \"quoted\" $HOME `x`\n");
}

TEST_F(RecipeLaunch, IncrementalReadsFollowALiveRunAcrossACutCharacter) {
  // The child writes one chunk per line it is sent; the euro sign (E2 82 AC) is split
  // between the second and the third chunk.
  const std::string code =
      "import sys\n"
      "chunks = [b'hello\\n', b'wor\\xe2\\x82', b'\\xacld\\n']\n"
      "sys.stderr.write('started\\n')\n"
      "for chunk in chunks:\n"
      "    if not sys.stdin.readline():\n"
      "        break\n"
      "    sys.stdout.buffer.write(chunk)\n"
      "    sys.stdout.buffer.flush()\n";
  int pipe_fds[2];
  // Close-on-exec keeps the child from inheriting the write end by accident, which would stop its
  // readline from ever seeing the end of input.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  common::fs::UniqueFd to_child_read(pipe_fds[0]), to_child(pipe_fds[1]);
  const pid_t pid = start("L", code, to_child_read.get());
  ASSERT_GT(pid, 0);
  to_child_read.reset();

  const stdfs::path out = root / "temp/L/recipe.stdout";
  const stdfs::path err = root / "temp/L/recipe.stderr";
  // The error file holds 8 bytes once "started\n" is complete, so the first read below can expect
  // the whole line.
  ASSERT_TRUE(wait_until([&] { return stdfs::file_size(err) == 8; })) << "the child did not start";

  // Zero positions make the first read start at the beginning of both files.
  recipe::RecipeFileData positions;
  positions.std_out = recipe::FileInfo{0, std::nullopt, 0};
  positions.std_err = recipe::FileInfo{0, std::nullopt, 0};
  struct Step {
    std::uint64_t file_size;  // once the chunk is written
    const char* text;         // what the read returns
    std::uint64_t position;   // where the next read starts
  };
  // The second chunk adds 5 bytes, so the file grows from 6 to 11, but the read returns only "wor"
  // and stops at 9. The two bytes of the unfinished character wait there; with the last chunk the
  // read from 9 returns 6 bytes and ends at 15.
  const Step steps[] = {{6, "hello\n", 6}, {11, "wor", 9}, {15, "\xE2\x82\xAC" "ld\n", 15}};
  bool first = true;
  for (const auto& step : steps) {
    // One line feed releases one readline, so the file cannot grow past this step's size before it
    // is read.
    ASSERT_EQ(::write(to_child.get(), "\n", 1), 1);
    ASSERT_TRUE(wait_until([&] { return stdfs::file_size(out) == step.file_size; })) << step.text;
    auto answer = recipe::update_user_recipe_file_data(settings, "L", positions);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->std_out, step.text) << step.text;
    EXPECT_EQ(answer->data.std_out->size, step.position) << step.text;
    // The error text comes back with the first read only, since its position then moves past it.
    EXPECT_EQ(answer->std_err, first ? "started\n" : "") << step.text;
    first = false;
    positions = answer->data;

    // After the second chunk this read still has two bytes ahead of it, and must return nothing
    // and stay at 9.
    auto again = recipe::update_user_recipe_file_data(settings, "L", positions);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->std_out, "") << "nothing new: nothing returned twice";
    EXPECT_EQ(again->data.std_out->size, step.position);
  }
  to_child.reset();
  auto status = wait_exit(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // The next run empties both files; the old positions then read nothing and move to
  // the new ends.
  const pid_t second = start("L", "pass");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(wait_exit(second));
  // The output position is still 15 from the first run, beyond the end of a file that is now
  // empty.
  auto after = recipe::update_user_recipe_file_data(settings, "L", positions);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->std_out, "");
  EXPECT_EQ(after->data.std_out->size, 0u);
  EXPECT_EQ(after->data.std_err->size, 0u);
}

TEST_F(RecipeLaunch, TheLongestCodeThatFitsOneArgumentRuns) {
  // The trailing # turns the padding into a Python comment, so the code stays valid at whatever
  // length it is resized to.
  std::string code = "open('ran', 'w').write('yes')  #";
  code.resize(recipe::max_argument_bytes(), '#');
  const pid_t pid = start("3", code);
  ASSERT_GT(pid, 0);
  auto status = wait_exit(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_all(root / "temp/3/recipe.stderr");
  // The code opens a relative name, so the place where the file appears shows the child's working
  // directory.
  EXPECT_EQ(read_all(root / "local/lib/ran"), "yes") << "run in the library folder";

  // One byte over the limit is refused while the command is built, before a process is started.
  code.push_back('#');
  auto refused = recipe::to_queue_python_recipe_cmd(settings, "3", code);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("Recipe Error: QueuingError - recipe code is "));
}

}  // namespace
}  // namespace kt_util
