// A real python3 recipe started confined, under each mechanism this kernel offers, by
// root (the child drops to "nobody") and by an unprivileged caller: it tries to read
// every secret and to write outside its folders, and uses its own folders.
#include "common/system/confine.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fs/fd.hpp"
#include "common/system/spawn.hpp"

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
    for (const auto& d : {root_ / "local" / "lib", root_ / "local" / "logs" / "7", root_ / "temp" / "7"})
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
            .kept = {root_ / "local" / "lib", root_ / "local" / "logs" / "7", root_ / "temp" / "7"}};
  }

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
for name, path in [("library", root + "/local/lib/mine.txt"), ("log folder", root + "/local/logs/7/mine.log"),
                   ("temp folder", root + "/temp/7/mine"), ("tmp", "/tmp/kt-confine-%d" % os.getpid())]:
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
                       root_.string(), base_.string());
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
  for (const char* own : {"library", "log folder", "temp folder", "tmp"})
    EXPECT_EQ(results[own], "mine") << c.name << ": the recipe could not use its " << own << "; output:\n" << output;

  EXPECT_EQ(slurp(root_ / "local" / "app.db"), "secret-db") << c.name << ": the database was written";
  for (const auto& planted : {root_ / "local" / "planted", root_ / "planted", root_ / "temp" / "3" / "planted",
                              root_ / "local" / "logs" / "3" / "planted", base_ / "planted"})
    EXPECT_FALSE(stdfs::exists(planted)) << c.name << ": the recipe wrote " << planted;
  EXPECT_EQ(slurp(root_ / "local" / "lib" / "mine.txt"), "mine") << c.name;
  EXPECT_EQ(slurp(root_ / "local" / "logs" / "7" / "mine.log"), "mine") << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, RecipeConfinementTest,
    ::testing::Values(ConfineCase{"Landlock, root drops to nobody", ConfinementMechanism::Landlock, false},
                      ConfineCase{"namespaces, root drops to nobody", ConfinementMechanism::Namespaces, false},
                      ConfineCase{"Landlock, unprivileged program", ConfinementMechanism::Landlock, true},
                      ConfineCase{"user namespaces, unprivileged program", ConfinementMechanism::Namespaces, true}),
    [](const ::testing::TestParamInfo<ConfineCase>& info) {
      std::string name;
      for (const char ch : std::string(info.param.name))
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      return name;
    });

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
