// The reader of /proc/<pid>/stat: its fields counted from the name's last ')'.
#include "common/system/proc_stat.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

extern char** environ;

namespace common::system {
namespace {

// Fields 5 to 21 of a line, and the rest after the start time.
constexpr const char* kMiddle = "1 1 0 -1 4194304 100 0 0 0 3 1 0 0 20 0 1 0";
constexpr const char* kTail = " 9000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";

// The head ends with field 4, the parent, so kMiddle supplies fields 5 to 21 and 4242 lands on
// field 22, the start time that every readable case expects.
std::string line(const std::string& head) { return head + " " + kMiddle + " 4242" + kTail; }

TEST(ProcStat, FieldsCountFromTheNamesLastParenthesis) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ProcStat> want;
  };
  // In "12 (x) Z 1 1 1) R 7" a reader that stopped at the first ')' would report state Z and
  // parent 1; counting from the last one gives R and 7. The cut lines must give no value at all,
  // not a partly filled one.
  const Case cases[] = {
      {"a plain name", line("12 (python3) S 7"), ProcStat{'S', 7, 4242}},
      {"blanks in the name", line("12 (my recipe) T 7"), ProcStat{'T', 7, 4242}},
      {"a name that fakes the fields", line("12 (x) Z 1 1 1) R 7"), ProcStat{'R', 7, 4242}},
      {"a name of brackets", line("12 ()) (() Z 9"), ProcStat{'Z', 9, 4242}},
      {"a zombie", line("12 (sh) Z 1"), ProcStat{'Z', 1, 4242}},
      {"no name", "12 S 7 1 1", std::nullopt},
      {"cut after the name", "12 (sh)", std::nullopt},
      {"cut after the state", "12 (sh) S", std::nullopt},
      {"cut before the start time", "12 (sh) S 7 1 1 0", std::nullopt},
      {"a parent that is no number", line("12 (sh) S x"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_stat(c.text), c.want) << c.name;
}

// A real child whose name holds blanks and brackets (the name of the link it was started
// through): its parent is this process, and its stamp stays while it lives.
TEST(ProcStat, ReadsARealChildWithAHostileName) {
  // mkdtemp writes the final name over the X's in this string, so the buffer must be writable and
  // dir may be taken from it only afterwards.
  std::string dir_template = (std::filesystem::temp_directory_path() / "kt_proc_stat.XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  // The kernel takes the process name from the last part of the started path, so the stat line
  // holds "(a) Z 1 (b)". Cut at its first ')', it would show a zombie with parent 1.
  const auto link = dir / "a) Z 1 (b";
  std::filesystem::create_symlink("/bin/sleep", link);
  pid_t pid = 0;
  const char* argv[] = {link.c_str(), "30", nullptr};
  ASSERT_EQ(::posix_spawn(&pid, link.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  const auto first = read_proc_stat(pid);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->parent, ::getpid()) << "the name's ') Z 1 (' is not read as fields";
  EXPECT_NE(first->state, 'Z');
  EXPECT_FALSE(first->ended());
  EXPECT_GT(first->start_time, 0u);
  EXPECT_EQ(read_proc_stat(pid)->start_time, first->start_time) << "the stamp of one process does not change";
  ::kill(pid, SIGKILL);
  // WNOWAIT waits for the exit but leaves the child unreaped, so its entry under /proc is still
  // there to be read as a zombie. A plain wait would remove it before the next read.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  const auto zombie = read_proc_stat(pid);
  ASSERT_TRUE(zombie.has_value());
  EXPECT_TRUE(zombie->ended()) << zombie->state;
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(read_proc_stat(pid).has_value()) << "reaped: gone";
  EXPECT_FALSE(read_proc_stat(0).has_value());
  EXPECT_FALSE(read_proc_stat(-1).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace common::system
