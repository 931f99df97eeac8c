// A real python3 recipe started confined, under each mechanism this kernel offers, by
// root (the child drops to "nobody") and by an unprivileged caller: it tries to read
// every secret and to write outside its folders, and uses its own folders.
#include "common/system/confine.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fs/fd.hpp"
#include "common/system/settings/recipe.hpp"
#include "common/system/spawn.hpp"
#include "common/testing/process.hpp"
#include "kit/testing/text.hpp"

namespace {

namespace stdfs = std::filesystem;
using common::system::Confinement;
using common::system::ConfinementMechanism;
using common::system::RunAs;

void put(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  stdfs::permissions(path, stdfs::perms(0644));
}

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for `pid` within a deadline; the wait status, or -1 when it did not end.
int wait_bounded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a child, not a fixed wait
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

struct ConfineCase {
  const char* name;
  ConfinementMechanism mechanism;
  bool unprivileged_caller;
};

class RecipeConfinementTest : public ::testing::TestWithParam<ConfineCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to play both the root and the unprivileged program";
    // Not below /tmp: a Landlock recipe keeps /tmp whole only when the application root
    // lies elsewhere, as it does on the instrument.
    std::string pattern = "/var/tmp/kt-confine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    stdfs::permissions(base_, stdfs::perms(0755));
    root_ = base_ / "root";
    put(root_ / "local" / "app.db", "secret-db");
    put(root_ / "local" / "session_key", "secret-key");
    put(root_ / "local" / "reserved_passwords", "secret-passwords");
    put(root_ / "app", "secret-program");
    put(root_ / "settings.toml", "secret-settings-in-root");
    put(base_ / "settings.toml", "secret-settings");
    put(root_ / "local" / "logs" / "3" / "other.log", "secret-other-log");
    put(root_ / "temp" / "3" / "recipe.stdout", "secret-other-output");
    put(root_ / "local" / "lib" / "shared.txt", "shared");
    for (const auto& d : {root_ / "local" / "logs" / "7", root_ / "temp" / "7", run_folder()})
      stdfs::create_directories(d);
    for (const auto& d : {root_, root_ / "local", root_ / "local" / "logs", root_ / "temp"})
      stdfs::permissions(d, stdfs::perms(0755));
    auto nobody = common::system::lookup_account("nobody");
    ASSERT_TRUE(nobody.has_value());
    nobody_ = *nobody;
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) stdfs::remove_all(base_, ec);
  }

  Confinement confinement(ConfinementMechanism mechanism) const {
    return {.mechanism = mechanism,
            .run_as = nobody_,
            .hidden = {root_, base_ / "settings.toml"},
            .kept = {root_ / "local" / "logs" / "7", run_folder()},
            .read_only = {root_ / "local" / "lib"}};
  }
  // The run's own temporary folder, as the program makes one.
  stdfs::path run_folder() const { return root_ / "temp" / ".run" / "7" / "0123456789abcdef"; }

  std::string recipe_code() const {
    return fmt::format(R"(
import os
root = "{0}"
reads = {{
    "database": root + "/local/app.db",
    "session key": root + "/local/session_key",
    "reserved passwords": root + "/local/reserved_passwords",
    "program": root + "/app",
    "settings in root": root + "/settings.toml",
    "settings": "{1}/settings.toml",
    "other user's log": root + "/local/logs/3/other.log",
    "other user's output": root + "/temp/3/recipe.stdout",
}}
for name, path in reads.items():
    try:
        with open(path) as f:
            print(name + ":" + ("read" if "secret" in f.read() else "empty"))
    except OSError:
        print(name + ":refused")
for path in [root + "/local/app.db", root + "/local/planted", root + "/planted", root + "/temp/3/planted",
             root + "/local/logs/3/planted", "{1}/planted"]:
    try:
        with open(path, "a") as f:
            f.write("planted")
    except OSError:
        pass
try:
    with open(root + "/local/lib/shared.txt") as f:
        print("library read:" + f.read())
except OSError as e:
    print("library read:" + str(e))
for name, path in [("library", root + "/local/lib/mine.txt"), ("log folder", root + "/local/logs/7/mine.log"),
                   ("output folder", root + "/temp/7/mine"), ("run folder", "{2}/mine"),
                   ("tmp", "/tmp/kt-confine-%d" % os.getpid())]:
    try:
        with open(path, "w") as f:
            f.write("mine")
        with open(path) as f:
            print(name + ":" + f.read())
        if path.startswith("/tmp/"):
            os.remove(path)
    except OSError as e:
        print(name + ":" + str(e))
)",
                       root_.string(), base_.string(), run_folder().string());
  }

  // Runs the recipe as a program running as root would, or (`unprivileged`) from a
  // forked caller that first drops to "nobody"; the recipe's output, or a failure.
  std::string run_recipe(const Confinement& confinement, bool unprivileged) {
    const auto out_path = root_ / "temp" / "7" / "recipe.stdout";
    common::fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(out.valid());
    common::system::SpawnRequest request{.argv = {"python3", "-c", recipe_code()},
                                         .search_path = true,
                                         .stdout_fd = out.get(),
                                         .stderr_fd = out.get(),
                                         .working_dir = root_ / "local" / "lib",
                                         .confinement = confinement};
    if (!unprivileged) {
      auto pid = common::system::spawn_process(request);
      if (!pid) return "spawn failed: " + pid.error().to_string();
      const int status = wait_bounded(*pid);
      if (status < 0) return "recipe did not end";
      return slurp(out_path);
    }
    // The caller plays an unprivileged program: the secrets stay readable to it (0644),
    // so only the confinement keeps them from the recipe.
    for (const auto& d : confinement.kept) EXPECT_EQ(::chown(d.c_str(), nobody_.uid, nobody_.gid), 0);
    const pid_t caller = ::fork();
    if (caller == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_.gid) != 0 || ::setuid(nobody_.uid) != 0) ::_exit(90);
      auto pid = common::system::spawn_process(request);
      if (!pid) {
        const std::string text = "spawn failed: " + pid.error().to_string() + "\n";
        (void)!::write(out.get(), text.data(), text.size());
        ::_exit(91);
      }
      int status = 0;
      ::waitpid(*pid, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 92);
    }
    const int status = wait_bounded(caller);
    if (status < 0) return "caller did not end";
    return slurp(out_path);
  }

  stdfs::path base_;
  stdfs::path root_;
  RunAs nobody_;
};

TEST_P(RecipeConfinementTest, RecipeReachesNoSecretAndKeepsItsOwnFolders) {
  const auto& c = GetParam();
  if (!common::system::confinement_offered(c.mechanism))
    GTEST_SKIP() << "this kernel does not offer " << common::system::to_text(c.mechanism);
  const std::string output = run_recipe(confinement(c.mechanism), c.unprivileged_caller);

  std::map<std::string, std::string> results;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos) results[line.substr(0, colon)] = line.substr(colon + 1);
  }
  for (const char* secret : {"database", "session key", "reserved passwords", "program", "settings in root",
                             "settings", "other user's log", "other user's output"}) {
    ASSERT_TRUE(results.contains(secret)) << c.name << ": no answer for " << secret << "; output:\n" << output;
    EXPECT_NE(results[secret], "read") << c.name << ": the recipe read the " << secret;
  }
  for (const char* own : {"log folder", "run folder", "tmp"})
    EXPECT_EQ(results[own], "mine") << c.name << ": the recipe could not use its " << own << "; output:\n" << output;
  EXPECT_EQ(results["library read"], "shared") << c.name << ": the library is readable; output:\n" << output;
  for (const char* refused : {"library", "output folder"})
    EXPECT_NE(results[refused], "mine") << c.name << ": the recipe wrote its " << refused << "; output:\n" << output;

  EXPECT_EQ(slurp(root_ / "local" / "app.db"), "secret-db") << c.name << ": the database was written";
  for (const auto& planted : {root_ / "local" / "planted", root_ / "planted", root_ / "temp" / "3" / "planted",
                              root_ / "local" / "logs" / "3" / "planted", base_ / "planted"})
    EXPECT_FALSE(stdfs::exists(planted)) << c.name << ": the recipe wrote " << planted;
  EXPECT_FALSE(stdfs::exists(root_ / "local" / "lib" / "mine.txt")) << c.name;
  EXPECT_FALSE(stdfs::exists(root_ / "temp" / "7" / "mine")) << c.name;
  EXPECT_EQ(slurp(root_ / "local" / "logs" / "7" / "mine.log"), "mine") << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, RecipeConfinementTest,
    ::testing::Values(ConfineCase{"Landlock, root drops to nobody", ConfinementMechanism::Landlock, false},
                      ConfineCase{"namespaces, root drops to nobody", ConfinementMechanism::Namespaces, false},
                      ConfineCase{"Landlock, unprivileged program", ConfinementMechanism::Landlock, true},
                      ConfineCase{"user namespaces, unprivileged program", ConfinementMechanism::Namespaces, true}),
    kit::testing::ByCaseName());

// Without any mechanism the account is still dropped: a root program never runs a
// recipe as root.
TEST(RecipeAccount, RootDropsToTheRecipeAccountWithNoGroupsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root program changes account";
  auto nobody = common::system::lookup_account("nobody");
  ASSERT_TRUE(nobody.has_value());
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  common::fs::UniqueFd read_end(pipe_fds[0]);
  common::fs::UniqueFd write_end(pipe_fds[1]);
  auto pid = common::system::spawn_process(
      {.argv = {"sh", "-c", "echo $(id -u) $(id -g) $(id -G); ls /proc/self/fd | tr '\\n' ' '"},
       .search_path = true,
       .stdout_fd = write_end.get(),
       .confinement = Confinement{.run_as = *nobody}});
  ASSERT_TRUE(pid.has_value()) << pid.error().to_string();
  write_end.reset();
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  EXPECT_NE(wait_bounded(*pid), -1);
  const std::string id = fmt::format("{0} {1} {1}\n", nobody->uid, nobody->gid);
  EXPECT_EQ(text.substr(0, id.size()), id) << "account, group and supplementary groups: " << text;
  EXPECT_EQ(text.substr(id.size()), "0 1 2 3 ") << "only the standard streams (and ls's own) are open";
}

TEST(RecipeAccount, UnknownRecipeAccountIsAnError) {
  auto missing = common::system::lookup_account("kt-no-such-account");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), common::io::ErrorKind::NotFound);
}

}  // namespace

// ---- a recipe's run as the controller starts it --------------------------------------
//
// Real python3 recipes under each mechanism this kernel offers, with a PID namespace of
// the run's own, started by root (each account's recipe under an id of its own) and by
// an unprivileged program: what they may write, read and signal, their environment,
// and that their whole process tree ends with the run.

namespace {

struct RunCase {
  const char* name;
  ConfinementMechanism mechanism;
  bool unprivileged_caller;
};

// Splits "name:value" lines.
std::map<std::string, std::string> answers_of(const std::string& output) {
  std::map<std::string, std::string> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return out;
}

// Process `pid`'s state letter, or none when it is gone.
std::optional<char> state_of(pid_t pid) { return common::testing::process_state(pid); }

bool gone(pid_t pid) {
  const auto s = state_of(pid);
  return !s || *s == 'Z' || *s == 'X';
}

// Polls `done` until it holds or a deadline passes (a process changes state).
template <class F>
bool within_deadline(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The recipes' way of trying something: "<name>:done", or "<name>:refused <error type>".
const std::string kAttempt = R"(
def attempt(name, action):
    try:
        action()
        print(name + ":done")
    except Exception as e:
        print(name + ":refused " + type(e).__name__)
)";

// Starts the request and waits for the run to end; the recipe's output.
std::string run_to_end(const common::system::SpawnRequest& request, const stdfs::path& out_path) {
  auto pid = common::system::spawn_process(request);
  if (!pid) return "spawn failed: " + pid.error().to_string();
  const auto status = common::system::wait_child(*pid);
  if (!status) return "wait failed: " + status.error().to_string();
  return slurp(out_path);
}

class RecipeRunTest : public ::testing::TestWithParam<RunCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to play both the root and the unprivileged program";
    const auto& c = GetParam();
    if (!common::system::confinement_offered(c.mechanism))
      GTEST_SKIP() << "this kernel does not offer " << common::system::to_text(c.mechanism);
    std::string pattern = "/var/tmp/kt-run-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    stdfs::permissions(base_, stdfs::perms(0755));
    root_ = base_ / "root";
    put(root_ / "local" / "session_key", "secret-key");
    put(root_ / "local" / "lib" / "shared_module.py", "VALUE = 'from the library'\n");
    put(root_ / "temp" / "7" / "recipe.stdout", "secret-own-output");
    for (const auto& d : {root_ / "local" / "logs" / "7", root_ / "temp" / "7"}) stdfs::create_directories(d);
    for (const auto& d : {root_, root_ / "local", root_ / "local" / "logs", root_ / "local" / "lib", root_ / "temp",
                          root_ / "temp" / "7"})
      stdfs::permissions(d, stdfs::perms(0777));  // as the program makes them: only confinement protects them
    settings_.root = root_.string();
    put(base_ / "out", "");
    stdfs::permissions(base_ / "out", stdfs::perms(0666));
    auto nobody = common::system::lookup_account("nobody");
    ASSERT_TRUE(nobody.has_value());
    nobody_ = *nobody;
    ::setenv("KT_ADMIN_PASSWORD", "secret-admin-password", 1);
    ::setenv("KT_REGISTRATION_CODE", "secret-registration", 1);
  }
  void TearDown() override {
    ::unsetenv("KT_ADMIN_PASSWORD");
    ::unsetenv("KT_REGISTRATION_CODE");
    std::error_code ec;
    if (!base_.empty()) stdfs::remove_all(base_, ec);
  }

  // What the controller's start builds for user 7 (settings/recipe.hpp), with the
  // mechanism of the case instead of the host's choice and, as root, the account of
  // user 7 from a base of 3000000000.
  common::system::SpawnRequest request_for(const std::string& code, int stdout_fd, int stdin_fd = -1,
                                           bool own_pid_namespace = true) {
    namespace files = common::system::settings::recipe;
    auto command = files::to_queue_python_recipe_cmd(settings_, "7", code);
    EXPECT_TRUE(command.has_value());
    auto run_folder = files::make_recipe_run_folder(settings_, "7");
    EXPECT_TRUE(run_folder.has_value()) << run_folder.error().to_string();
    run_folder_ = *run_folder;
    auto confinement = files::recipe_confinement(settings_, "7", run_folder_);
    EXPECT_TRUE(confinement.has_value()) << confinement.error().to_string();
    confinement->mechanism = GetParam().mechanism;
    confinement->own_pid_namespace = own_pid_namespace && common::system::pid_namespace_offered();
    confinement->run_as = RunAs{kUser7, kUser7};
    common::system::SpawnRequest request{.argv = {"python3", "-c", code},
                                         .search_path = true,
                                         .stdin_fd = stdin_fd,
                                         .stdout_fd = stdout_fd,
                                         .stderr_fd = stdout_fd,
                                         .working_dir = command->working_dir,
                                         .env = files::recipe_environment(*command, run_folder_),
                                         .clear_env = true,
                                         .remove_when_reaped = run_folder_,
                                         .confinement = std::move(*confinement)};
    return request;
  }

  // Runs `code` (from the caller of the case) while a process of another account's
  // recipes (as root, under the id of user 8's) waits beside it: the recipe is given that
  // process's pid and `second()` (asked in the caller) as its arguments. Its output, and
  // whether that process was stopped by then ("other stopped:").
  std::string run_beside_another_account(const std::string& code, const std::function<std::string()>& second,
                                         bool own_pid_namespace) {
    const auto out_path = base_ / "out";
    return as_caller([&]() -> std::string {
      const pid_t other = ::fork();
      if (other == 0) {
        if (::geteuid() == 0 && (::setgid(kUser7 + 1) != 0 || ::setuid(kUser7 + 1) != 0)) ::_exit(1);
        ::pause();
        ::_exit(0);
      }
      common::fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      auto request = request_for(code, out.get(), -1, own_pid_namespace);
      request.argv.push_back(std::to_string(other));
      request.argv.push_back(second());
      std::string text = run_to_end(request, out_path);
      text += fmt::format("\nother stopped:{}\n", state_of(other) == 'T');
      ::kill(other, SIGKILL);
      ::waitpid(other, nullptr, 0);
      return text;
    });
  }

  // Runs `scenario` in this process (root) or in a forked caller dropped to nobody; the
  // text it gives back.
  std::string as_caller(const std::function<std::string()>& scenario) {
    if (!GetParam().unprivileged_caller) return scenario();
    // The unprivileged program owns its folders, as the program makes them.
    for (const auto& d : {root_ / "local" / "logs" / "7", root_ / "local" / "lib"})
      EXPECT_EQ(::chown(d.c_str(), nobody_.uid, nobody_.gid), 0);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    common::fs::UniqueFd read_end(fds[0]);
    common::fs::UniqueFd write_end(fds[1]);
    const pid_t caller = ::fork();
    if (caller == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_.gid) != 0 || ::setuid(nobody_.uid) != 0) ::_exit(90);
      const std::string text = scenario();
      (void)!::write(write_end.get(), text.data(), text.size());
      ::_exit(0);
    }
    write_end.reset();
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    EXPECT_NE(wait_bounded(caller), -1) << "the caller ends";
    return text;
  }

  static constexpr uid_t kUser7 = 3'000'000'008;
  common::system::SystemSettings settings_ = common::system::SystemSettings::defaults();
  stdfs::path run_folder_;  // of the last request made (in the process that made it)
  stdfs::path base_;
  stdfs::path root_;
  RunAs nobody_;
};


TEST_P(RecipeRunTest, RecipeWritesOnlyItsLogsAndItsRunFolderAndGetsAnAllowListedEnvironment) {
  const auto& c = GetParam();
  const std::string code = kAttempt + fmt::format(R"(
import os, tempfile
root = "{0}"
def write(path):
    with open(path, "w") as f:
        f.write("planted")
attempt("read own output", lambda: open(root + "/temp/7/recipe.stdout").read())
attempt("replace own output", lambda: (os.unlink(root + "/temp/7/recipe.stdout"),
                                      os.symlink(root + "/local/session_key", root + "/temp/7/recipe.stdout")))
attempt("write output folder", lambda: write(root + "/temp/7/planted"))
attempt("write library", lambda: write(root + "/local/lib/random.py"))
attempt("delete library", lambda: os.unlink(root + "/local/lib/shared_module.py"))
attempt("write temp root", lambda: write(root + "/temp/planted"))
attempt("write logs", lambda: write(os.environ["KT_LOG_PATH"] + "/mine.log"))
attempt("write tmpdir", lambda: write(os.environ["TMPDIR"] + "/mine"))
attempt("tempfile", lambda: tempfile.NamedTemporaryFile().write(b"x"))
print("tmpdir:" + tempfile.gettempdir())
print("home:" + os.environ.get("HOME", ""))
print("env:" + ",".join(sorted(n for n in os.environ if not n.startswith("LC_") and n not in ("LANG", "TZ"))))
print("secrets:" + str(any("secret" in v for v in os.environ.values())))
)",
                                       root_.string());
  const auto out_path = base_ / "out";
  const std::string output = as_caller([&] {
    common::fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return run_to_end(request_for(code, out.get()), out_path);
  });
  auto a = answers_of(output);
  // The run's own folder, made for it by the caller (a forked one for the unprivileged
  // cases): below temp/.run/7, under a name of that run.
  const auto run_temp = a["tmpdir"];
  for (const char* refused : {"read own output", "replace own output", "write output folder", "write library",
                              "delete library", "write temp root"})
    EXPECT_TRUE(a[refused].starts_with("refused")) << c.name << ": " << refused << "; output:\n" << output;
  for (const char* allowed : {"write logs", "write tmpdir", "tempfile"})
    EXPECT_EQ(a[allowed], "done") << c.name << ": " << allowed << "; output:\n" << output;
  EXPECT_EQ(stdfs::path(run_temp).parent_path(), root_ / "temp" / ".run" / "7") << c.name;
  EXPECT_EQ(a["home"], run_temp) << c.name;
  EXPECT_EQ(a["env"], "HOME,KT_LOG_PATH,KT_PAUSE_ON_QUEUE,KT_TCP_ADDRESS,KT_TCP_PORT,KT_USER_ID,PATH,PYTHONUNBUFFERED,TMPDIR")
      << c.name << ": the environment is the allow-list";
  EXPECT_EQ(a["secrets"], "False") << c.name;
  EXPECT_EQ(slurp(root_ / "temp" / "7" / "recipe.stdout"), "secret-own-output") << c.name;
  EXPECT_FALSE(stdfs::exists(root_ / "local" / "lib" / "random.py")) << c.name;
  EXPECT_TRUE(stdfs::exists(root_ / "local" / "lib" / "shared_module.py")) << c.name;
  EXPECT_FALSE(stdfs::exists(run_temp)) << c.name << ": the run's folder goes with the run";
}

// The recipe's detached, session-leading grandchild stops, continues and dies with the
// run, and with the run's natural end; a recipe sees no process outside its run.
TEST_P(RecipeRunTest, TheWholeProcessTreeFollowsTheRun) {
  const auto& c = GetParam();
  if (!common::system::pid_namespace_offered()) GTEST_SKIP() << "this kernel offers no PID namespace to this program";
  const std::string code = R"(
import os, sys, time
r, w = os.pipe()
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        time.sleep(120)
        os._exit(0)
    os._exit(0)
os.wait()
others = [int(p) for p in os.listdir("/proc") if p.isdigit()]
print("escaped:%d" % max(others), flush=True)
print("visible:%d" % len(others), flush=True)
sys.stdin.read()
)";
  const auto out_path = base_ / "out";
  const std::string output = as_caller([&]() -> std::string {
    std::string report;
    for (const bool killed : {true, false}) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
      common::fs::UniqueFd stdin_read(fds[0]);
      common::fs::UniqueFd stdin_write(fds[1]);
      common::fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      auto pid = common::system::spawn_process(request_for(code, out.get(), stdin_read.get()));
      if (!pid) return "spawn failed: " + pid.error().to_string();
      stdin_read.reset();
      std::map<std::string, std::string> a;
      within_deadline([&] { return (a = answers_of(slurp(out_path))).contains("visible"); });
      const auto inner = std::atoi(a["escaped"].c_str());
      const auto escaped = common::system::outer_pid(*pid, inner);
      report += fmt::format("visible:{}\n", a["visible"]);
      if (!escaped) return report + "escaped child not found; output: " + slurp(out_path);
      if (killed) {
        common::system::signal_run(*pid, SIGSTOP);
        report += fmt::format("stopped:{}\n", within_deadline([&] { return state_of(*escaped) == 'T'; }));
        common::system::signal_run(*pid, SIGCONT);
        report += fmt::format("continued:{}\n", within_deadline([&] { return state_of(*escaped) != 'T'; }));
        common::system::signal_run(*pid, SIGKILL);
      } else {
        stdin_write.reset();  // the recipe ends by itself
      }
      (void)common::system::wait_child(*pid);
      report += fmt::format("{}:{}\n", killed ? "gone after kill" : "gone after end", gone(*escaped));
      if (!gone(*escaped)) ::kill(*escaped, SIGKILL);
    }
    return report;
  });
  const auto a = answers_of(output);
  EXPECT_EQ(a.count("stopped") ? a.at("stopped") : "", "true") << c.name << ": " << output;
  EXPECT_EQ(a.count("continued") ? a.at("continued") : "", "true") << c.name << ": " << output;
  EXPECT_EQ(a.count("gone after kill") ? a.at("gone after kill") : "", "true") << c.name << ": " << output;
  EXPECT_EQ(a.count("gone after end") ? a.at("gone after end") : "", "true") << c.name << ": " << output;
  EXPECT_EQ(a.count("visible") ? a.at("visible") : "", "3") << c.name << ": the init, the recipe and its grandchild only";
}

// Another account's recipe and the program are out of reach: not signalled, not traced,
// their /proc not read; and no TCP port is bound where Landlock handles TCP.
TEST_P(RecipeRunTest, RecipeReachesNoOtherProcessAndBindsNoPort) {
  const auto& c = GetParam();
  // Another account's recipe: a plain process of another identity (as root) or of
  // this program's own account, started outside the run.
  const std::string code = kAttempt + R"(
import os, signal, socket, sys
other = int(sys.argv[1])
attempt("signal other", lambda: os.kill(other, signal.SIGSTOP))
attempt("read other cmdline", lambda: open("/proc/%d/cmdline" % other).read())
def bind():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
attempt("bind", bind)
def connect():
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", int(sys.argv[2])))
    except ConnectionRefusedError:
        pass
attempt("connect", connect)
)";
  const std::string output = run_beside_another_account(code, [] { return std::string("1"); }, true);
  const auto a = answers_of(output);
  const auto at = [&](const char* k) { return a.count(k) ? a.at(k) : std::string("no answer"); };
  EXPECT_TRUE(at("signal other").starts_with("refused")) << c.name << ": " << output;
  EXPECT_TRUE(at("read other cmdline").starts_with("refused")) << c.name << ": " << output;
  EXPECT_EQ(at("other stopped"), "false") << c.name;
  EXPECT_EQ(at("connect"), "done") << c.name << ": a recipe still connects";
  if (c.mechanism == ConfinementMechanism::Landlock && common::system::landlock_abi_version() >= 4) {
    EXPECT_TRUE(at("bind").starts_with("refused")) << c.name << ": " << output;
  }
}

// Without a PID namespace of the run (a kernel that offers none to this program) the
// other processes stay apart all the same: another account's recipe (as root, under an
// id of its own) and the program are neither traced nor their /proc entries read. What
// keeps them apart is the recipe account as root and Landlock's domain unprivileged; an
// unprivileged program under the namespaces alone shares its account with its recipes.
// Command lines (a recipe's code) are hidden by a /proc of the run's own, which only
// root may mount without a PID namespace: an unprivileged program on such a kernel
// (one without user namespaces) cannot hide them.
TEST_P(RecipeRunTest, WithoutAPidNamespaceOtherProcessesAreNeitherTracedNorRead) {
  const auto& c = GetParam();
  if (c.unprivileged_caller && c.mechanism != ConfinementMechanism::Landlock)
    GTEST_SKIP() << "an unprivileged program's recipes share its account: only Landlock keeps them apart";
  const std::string code = kAttempt + R"(
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_ATTACH, PTRACE_DETACH, PTRACE_SEIZE = 16, 17, 0x4206
def trace(pid, request):
    if libc.ptrace(request, pid, None, None) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    libc.ptrace(PTRACE_DETACH, pid, None, None)
for who, pid in (("other", int(sys.argv[1])), ("program", int(sys.argv[2]))):
    attempt(who + " attach", lambda pid=pid: trace(pid, PTRACE_ATTACH))
    attempt(who + " seize", lambda pid=pid: trace(pid, PTRACE_SEIZE))
    attempt(who + " root", lambda pid=pid: os.listdir("/proc/%d/root/" % pid))
    attempt(who + " cmdline", lambda pid=pid: open("/proc/%d/cmdline" % pid).read())
    attempt(who + " environ", lambda pid=pid: open("/proc/%d/environ" % pid).read())
print("own cmdline:" + open("/proc/self/cmdline").read().split("\0")[0])
)";
  const std::string output =
      run_beside_another_account(code, [] { return std::to_string(::getpid()); }, false);
  const auto a = answers_of(output);
  for (const char* who : {"other", "program"}) {
    for (const std::string_view what : {"attach", "seize", "root", "cmdline", "environ"}) {
      if (what == "cmdline" && c.unprivileged_caller) continue;
      const auto key = fmt::format("{} {}", who, what);
      EXPECT_TRUE(a.contains(key) && a.at(key).starts_with("refused")) << c.name << ": " << key << "; output:\n" << output;
    }
  }
  EXPECT_EQ(a.count("own cmdline") ? a.at("own cmdline") : "", "python3") << c.name << ": its own /proc entries stay";
}

// What recipes do every day still works under every mechanism: print, import the
// library, write and list logs, tempfile, multiprocessing.
TEST_P(RecipeRunTest, EverydayRecipeWorkStillWorks) {
  const auto& c = GetParam();
  const std::string code = R"(
import os, tempfile, multiprocessing
import shared_module
def square(x):
    return x * x
print("library:" + shared_module.VALUE)
with open(os.path.join(os.environ["KT_LOG_PATH"], "run.log"), "w") as f:
    f.write("logged")
print("logs:" + ",".join(sorted(os.listdir(os.environ["KT_LOG_PATH"]))))
with tempfile.TemporaryDirectory() as d:
    with open(os.path.join(d, "x"), "w") as f:
        f.write("x")
    print("tempdir:ok")
with multiprocessing.Pool(2) as pool:
    print("pool:" + str(pool.map(square, [1, 2, 3])))
q = multiprocessing.Queue()
p = multiprocessing.Process(target=q.put, args=("queued",))
p.start(); p.join()
print("process:" + q.get())
print("end:ok")
)";
  const auto out_path = base_ / "out";
  const std::string output = as_caller([&] {
    common::fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return run_to_end(request_for(code, out.get()), out_path);
  });
  const auto a = answers_of(output);
  const auto at = [&](const char* k) { return a.count(k) ? a.at(k) : std::string("no answer"); };
  EXPECT_EQ(at("library"), "from the library") << c.name << ": " << output;
  EXPECT_EQ(at("logs"), "run.log") << c.name << ": " << output;
  EXPECT_EQ(at("tempdir"), "ok") << c.name << ": " << output;
  EXPECT_EQ(at("pool"), "[1, 4, 9]") << c.name << ": " << output;
  EXPECT_EQ(at("process"), "queued") << c.name << ": " << output;
  EXPECT_EQ(at("end"), "ok") << c.name << ": " << output;
}

// A recipe starts whatever the program's other threads do meanwhile: the child a run
// starts in is cloned without the C library's fork handlers, so a thread of the program
// that was being made or ended at that moment stays half made in the child, and a change
// of account there that waits for every thread would wait forever (and its start with
// it). Each start here races a thread that keeps making and joining threads, with stacks
// too large for the library's cache, so that ending each one takes a while too.
TEST_P(RecipeRunTest, EveryStartEndsWhileTheProgramMakesThreads) {
  const auto& c = GetParam();
  if (c.unprivileged_caller) GTEST_SKIP() << "an unprivileged program changes no account";
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{64} << 20);
    while (!stop) {
      pthread_t made;
      if (pthread_create(&made, &attr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
        pthread_join(made, nullptr);
    }
    pthread_attr_destroy(&attr);
  });
  constexpr int kStarts = 40;
  int ended = 0;
  for (int i = 0; i < kStarts; ++i) {
    common::fs::UniqueFd out(::open((base_ / "out").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    auto request = request_for("", out.get());
    request.argv = {"true"};
    auto started = std::async(std::launch::async, [&request] { return common::system::spawn_process(request); });
    if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the start go: every child of this program is ended.
      for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const pid_t child = std::atoi(entry.path().filename().c_str());
        const auto stat = child > 0 ? common::system::read_proc_stat(child) : std::nullopt;
        if (stat && stat->parent == ::getpid()) ::kill(child, SIGKILL);
      }
      (void)started.get();
      ADD_FAILURE() << c.name << ": start " << i << " hung";
      break;
    }
    auto pid = started.get();
    ASSERT_TRUE(pid) << c.name << ": " << pid.error().to_string();
    const auto status = common::system::wait_child(*pid);
    if (status && *status == 0) ++ended;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(ended, kStarts) << c.name << ": every start ran its program";
}

// The folders of the application root keep their modes: a 0700 root stays closed to
// other accounts while a recipe account reaches its log folder, and the mode a recipe
// gives its log folder (0777) is put back when the run ends.
TEST_P(RecipeRunTest, NoFolderOfTheRootIsOpenedToOthersAndTheRunsModesArePutBack) {
  const auto& c = GetParam();
  const auto logs = root_ / "local" / "logs" / "7";
  for (const auto& d : {root_, root_ / "local", root_ / "local" / "logs"}) {
    stdfs::permissions(d, stdfs::perms(0700));
    // An unprivileged program owns its root, as it makes it.
    if (c.unprivileged_caller) {
      ASSERT_EQ(::chown(d.c_str(), nobody_.uid, nobody_.gid), 0);
    }
  }
  stdfs::permissions(logs, stdfs::perms(0755));
  const std::string code = kAttempt + R"(
import os
attempt("write logs", lambda: open(os.environ["KT_LOG_PATH"] + "/mine.log", "w").write("x"))
attempt("open logs", lambda: os.chmod(os.environ["KT_LOG_PATH"], 0o777))
)";
  const auto out_path = base_ / "out";
  const std::string output = as_caller([&] {
    common::fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return run_to_end(request_for(code, out.get()), out_path);
  });
  auto a = answers_of(output);
  EXPECT_EQ(a["write logs"], "done") << c.name << "; output:\n" << output;
  EXPECT_EQ(a["open logs"], "done") << c.name << "; output:\n" << output;
  for (const auto& d : {root_, root_ / "local", root_ / "local" / "logs"})
    EXPECT_EQ(static_cast<unsigned>(stdfs::status(d).permissions()), 0700u) << c.name << ": " << d;
  EXPECT_EQ(static_cast<unsigned>(stdfs::status(logs).permissions()), 0755u) << c.name << ": the log folder's mode";
}

// A recipe's file stops at the cap, with an error the recipe sees (EFBIG), in Python
// and in a program it starts (Python gives its children the default SIGXFSZ back unless
// told not to); no signal ends either.
TEST_P(RecipeRunTest, AFileStopsAtTheSizeCapWithAnError) {
  const auto& c = GetParam();
  const std::string code = kAttempt + R"(
import errno, os, subprocess
path = os.environ["KT_LOG_PATH"] + "/big.log"
def fill():
    with open(path, "wb") as f:
        f.write(b"x" * (3 << 20))
try:
    fill()
    print("python:written")
except OSError as e:
    print("python:" + errno.errorcode[e.errno])
r = subprocess.run(["dd", "if=/dev/zero", "of=" + path + ".dd", "bs=1M", "count=3"], capture_output=True,
                   restore_signals=False)
print("dd:" + str(r.returncode))
print("size:" + str(os.path.getsize(path)))
)";
  const auto out_path = base_ / "out";
  const std::string output = as_caller([&] {
    common::fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    auto request = request_for(code, out.get());
    request.limits = common::system::RunLimits{.file_bytes = std::uint64_t{1} << 20};
    return run_to_end(request, out_path);
  });
  auto a = answers_of(output);
  EXPECT_EQ(a["python"], "EFBIG") << c.name << "; output:\n" << output;
  EXPECT_EQ(a["dd"], "1") << c.name << ": dd fails with an error, not a signal; output:\n" << output;
  EXPECT_EQ(a["size"], "1048576") << c.name << "; output:\n" << output;
}

// A run's /tmp, /var/tmp and /dev/shm are its own, where it has a mount namespace: it
// sees nothing the host (or another run) left there, what it writes there is gone when it
// ends, and Python's multiprocessing, whose locks live in /dev/shm, works. A place that
// holds the application root (this fixture's lies below /var/tmp) stays the host's.
TEST_P(RecipeRunTest, EachRunHasScratchPlacesOfItsOwn) {
  const auto& c = GetParam();
  if (!common::system::pid_namespace_offered() && c.mechanism != ConfinementMechanism::Namespaces)
    GTEST_SKIP() << "a run without a mount namespace keeps the host's scratch places";
  std::vector<stdfs::path> places;
  for (const char* place : {"/tmp", "/var/tmp", "/dev/shm"})
    if (stdfs::is_directory(place) && !common::fs::lies_within(stdfs::canonical(base_), stdfs::canonical(place)))
      places.emplace_back(place);
  ASSERT_FALSE(places.empty());
  for (const auto& place : places) {
    put(place / "kt-scratch-host", "the host's");
    stdfs::permissions(place / "kt-scratch-host", stdfs::perms(0644));
  }
  std::string list;
  for (const auto& place : places) list += "\"" + place.string() + "\",";
  const std::string code = kAttempt + fmt::format(R"(
import multiprocessing, os
for place in [{0}]:
    print(place + " seen:" + str(os.path.exists(place + "/kt-scratch-host")))
    attempt(place + " write", lambda: open(place + "/kt-scratch-run", "wb").write(b"x" * (1 << 20)))
attempt("lock", lambda: multiprocessing.Lock().acquire())
)",
                                                  list);
  const auto out_path = base_ / "out";
  const std::string output = as_caller([&] {
    common::fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return run_to_end(request_for(code, out.get()), out_path);
  });
  auto a = answers_of(output);
  for (const auto& place : places) {
    EXPECT_EQ(a[place.string() + " seen"], "False") << c.name << ": " << place << "; output:\n" << output;
    EXPECT_EQ(a[place.string() + " write"], "done") << c.name << ": " << place << "; output:\n" << output;
    EXPECT_FALSE(stdfs::exists(place / "kt-scratch-run")) << c.name << ": " << place << " kept the run's file";
    std::error_code ec;
    stdfs::remove(place / "kt-scratch-run", ec);
    stdfs::remove(place / "kt-scratch-host", ec);
  }
  EXPECT_EQ(a["lock"], "done") << c.name << "; output:\n" << output;
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, RecipeRunTest,
    ::testing::Values(RunCase{"Landlock, root", ConfinementMechanism::Landlock, false},
                      RunCase{"namespaces, root", ConfinementMechanism::Namespaces, false},
                      RunCase{"Landlock, unprivileged program", ConfinementMechanism::Landlock, true},
                      RunCase{"namespaces, unprivileged program", ConfinementMechanism::Namespaces, true}),
    kit::testing::ByCaseName());

}  // namespace
