#include "common/fs/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "common/testing/rerun.hpp"
#include "hostile_folder.hpp"
#include "settings_test_support.hpp"

namespace common::fs::beneath {
namespace {

namespace stdfs = std::filesystem;
namespace hostile = ::common::test::hostile;
using system::test_support::read_text;
using system::test_support::TempDir;
using system::test_support::write_text;

// Every case runs twice: through openat2 and through the walk of one O_NOFOLLOW open per
// component that a kernel without openat2 gets.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  Beneath() {
    use_walk_for_tests(GetParam());
    write_text(tmp / "outside/secret", "secret");
    stdfs::create_directories(tmp / "box");
    auto fd = open_folder(tmp / "box");
    if (fd) box = std::move(*fd);
  }
  ~Beneath() override { use_walk_for_tests(false); }
  stdfs::path at(const std::string& rel) const { return tmp / "box" / rel; }
  TempDir tmp;
  UniqueFd box;
};

TEST_P(Beneath, ALinkAtAnyComponentIsRefused) {
  ASSERT_TRUE(box.valid());
  write_text(at("a/b/c.txt"), "inside");
  stdfs::create_directories(tmp / "outside/b");
  write_text(tmp / "outside/b/c.txt", "secret");
  stdfs::create_directory_symlink(tmp / "outside", at("first"));
  stdfs::create_directories(at("mid"));
  stdfs::create_directory_symlink(tmp / "outside/b", at("mid/b"));
  stdfs::create_directories(at("last/b"));
  stdfs::create_symlink(tmp / "outside/secret", at("last/b/c.txt"));
  stdfs::create_symlink(at("a/b/c.txt"), at("inner.txt"));  // even one that stays inside
  const struct {
    const char* path;
    bool opens;
  } cases[] = {
      {"a/b/c.txt", true},     {"./a//b/./c.txt", true}, {"first/b/c.txt", false},
      {"mid/b/c.txt", false},  {"last/b/c.txt", false},  {"inner.txt", false},
      {"../outside/secret", false}, {"/etc/passwd", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto fd = open(box.get(), c.path, Kind::File);
    EXPECT_EQ(fd.has_value(), c.opens) << c.path;
    if (!fd) continue;
    auto text = read(fd->get(), 0, 100);
    ASSERT_TRUE(text) << c.path;
    EXPECT_EQ(*text, "inside") << c.path;
  }
  // A link is refused as a link, wherever it stands and whatever kind was asked for.
  const struct {
    const char* path;
    Kind kind;
  } links[] = {
      {"last/b/c.txt", Kind::File}, {"first/b/c.txt", Kind::File}, {"mid/b/c.txt", Kind::File},
      {"first", Kind::Directory},   {"mid/b", Kind::Directory},    {"first/b", Kind::Directory},
  };
  for (const auto& l : links) {
    auto loop = open(box.get(), l.path, l.kind);
    ASSERT_FALSE(loop) << l.path;
    EXPECT_EQ(loop.error().os_code(), ELOOP) << l.path;
  }
  auto parent_link = parent(box.get(), "first/new.py", true);
  ASSERT_FALSE(parent_link) << "no folder is made through a link";
  EXPECT_EQ(parent_link.error().os_code(), ELOOP) << "the link on the way is the answer";
  auto deep_link = parent(box.get(), "mid/b/new/x.py", true);
  ASSERT_FALSE(deep_link) << "nor through a link further down";
  EXPECT_EQ(deep_link.error().os_code(), ELOOP);
  EXPECT_FALSE(stdfs::exists(tmp / "outside/b/new"));
  EXPECT_FALSE(stdfs::exists(tmp / "outside/new.py"));
}

// A FIFO, a socket or a device node in a file's place is refused at once (a FIFO with no
// writer would hold a plain open forever; a device node would give endless bytes).
TEST_P(Beneath, SpecialFilesAreRefusedWithoutWaiting) {
  ASSERT_TRUE(box.valid());
  for (auto kind : {hostile::Special::Fifo, hostile::Special::Socket, hostile::Special::Device}) {
    const std::string name = std::string("special") + std::to_string(static_cast<int>(kind));
    std::string why;
    if (!hostile::make_special(kind, at(name), why)) {
      std::cout << "[ SKIPPED  ] " << why << " (needs root)\n";
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    auto fd = open(box.get(), name, Kind::File);
    EXPECT_FALSE(fd) << hostile::special_name(kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << hostile::special_name(kind);
    auto dir = open(box.get(), name, Kind::Directory);
    EXPECT_FALSE(dir) << hostile::special_name(kind);
    auto listed = list(box.get());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << hostile::special_name(kind) << " is not listed";
    ASSERT_TRUE(remove(box.get(), name)) << hostile::special_name(kind);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at(name)))) << hostile::special_name(kind) << " removed as it is";
  }
}

// Another process turns one name into a link to a file outside and back while it is
// opened again and again: the outside file is never read.
TEST_P(Beneath, ANameSwappedForALinkIsNeverFollowed) {
  ASSERT_TRUE(box.valid());
  write_text(at("x"), "plain");
  hostile::Swapper swapper(hostile::Swapper::Kind::File, at("x"), tmp / "outside/secret");
  ASSERT_TRUE(swapper.running());
  int plain = 0, refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
    auto fd = open(box.get(), "x", Kind::File);
    if (!fd) {
      ++refused;
      continue;
    }
    auto text = read(fd->get(), 0, 100);
    ASSERT_TRUE(text);
    ASSERT_NE(*text, "secret") << "try " << i;
    ++plain;
  }
  swapper.stop();
  EXPECT_GT(plain + refused, 0);
  EXPECT_EQ(read_text(tmp / "outside/secret"), "secret");
}

// A chain far deeper than any path: listed down to the limit, removed whole, and
// nothing outside touched on the way.
TEST_P(Beneath, DeepChainsAreListedToTheLimitAndRemovedWhole) {
  ASSERT_TRUE(box.valid());
  ASSERT_TRUE(hostile::make_chain(at("chain"), 2200));
  stdfs::create_directory_symlink(tmp / "outside", at("chain/d/escape"));
  write_text(at("top.py"), "x");
  auto listed = list(box.get());
  ASSERT_TRUE(listed);
  const auto chain = std::ranges::find(*listed, std::string("chain"), &Entry::name);
  ASSERT_NE(chain, listed->end());
  std::uint32_t depth = 0;
  for (const Entry* e = &*chain; e != nullptr; e = e->children.empty() ? nullptr : &e->children.front()) ++depth;
  EXPECT_LE(depth, kMaxDepth) << "listed no deeper than the limit";
  ASSERT_TRUE(remove(box.get(), "chain"));
  EXPECT_FALSE(stdfs::exists(at("chain")));
  EXPECT_EQ(read_text(tmp / "outside/secret"), "secret") << "what a link inside led to stays";
  EXPECT_TRUE(stdfs::exists(at("top.py")));
}

TEST_P(Beneath, ListingsStopAtTheEntryLimit) {
  ASSERT_TRUE(box.valid());
  for (std::size_t i = 0; i < kMaxEntries + 50; ++i) {
    const std::string name = "f" + std::to_string(i);
    ::close(::openat(box.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  auto listed = list(box.get());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), kMaxEntries) << "what was found up to the limit";
  ASSERT_TRUE(remove_contents(box.get()));
  EXPECT_TRUE(stdfs::is_empty(tmp / "box"));
}

// Parts handed over already split are checked as components() checks a path: the walk
// would otherwise take ".." or a "/" inside a part as they come.
TEST_P(Beneath, SplitPartsThatLeaveTheFolderAreRefused) {
  ASSERT_TRUE(box.valid());
  write_text(at("a/inside"), "inside");
  const std::vector<std::vector<std::string>> cases = {
      {"..", "outside", "secret"}, {"a", "..", "..", "outside", "secret"}, {"../outside/secret"},
      {"a/../../outside/secret"}, {"/etc/passwd"}, {"a", ""}, {"a", "."}, {std::string("a\0b", 3)},
  };
  for (const auto& parts : cases) {
    std::string shown;
    for (const auto& p : parts) shown += "[" + p + "]";
    auto fd = open(box.get(), parts, Kind::File);
    ASSERT_FALSE(fd) << shown;
    EXPECT_EQ(fd.error().kind(), io::ErrorKind::InvalidInput) << shown;
    EXPECT_TRUE(is_no_file(fd.error()) || fd.error().kind() == io::ErrorKind::InvalidInput) << shown;
  }
  EXPECT_TRUE(open(box.get(), std::vector<std::string>{"a", "inside"}, Kind::File)) << "plain parts open";
  EXPECT_TRUE(open(box.get(), std::vector<std::string>{}, Kind::Directory)) << "no parts: the folder itself";
}

// A socket cannot be opened at all (ENXIO): it is refused as an entry of the wrong kind,
// which the routes answer as no such file.
TEST_P(Beneath, WrongKindsAreNoFile) {
  ASSERT_TRUE(box.valid());
  std::string why;
  ASSERT_TRUE(hostile::make_special(hostile::Special::Socket, at("sock"), why)) << why;
  ASSERT_TRUE(hostile::make_special(hostile::Special::Fifo, at("fifo"), why)) << why;
  stdfs::create_symlink(tmp / "outside/secret", at("link"));
  write_text(at("file"), "x");
  for (const char* name : {"sock", "fifo", "link", "missing", "file/below"}) {
    auto fd = open(box.get(), name, Kind::File);
    ASSERT_FALSE(fd) << name;
    EXPECT_TRUE(is_no_file(fd.error())) << name << ": " << fd.error().to_string();
  }
}

// Writing into the folder: an output file emptied in place and an appended package never
// write through a link, never wait on a FIFO and never empty or grow a file that has a
// second name elsewhere.
TEST_P(Beneath, RewriteAndAppendWriteOnlyTheirOwnFile) {
  ASSERT_TRUE(box.valid());
  std::string why;
  ASSERT_TRUE(hostile::make_special(hostile::Special::Fifo, at("fifo"), why)) << why;
  ASSERT_TRUE(hostile::make_special(hostile::Special::Socket, at("sock"), why)) << why;
  stdfs::create_symlink(tmp / "outside/secret", at("link"));
  stdfs::create_hard_link(tmp / "outside/secret", at("hard"));
  write_text(at("plain"), "old text");
  // A FIFO that has a reader opens for writing at once; it is still no file.
  const int reader = ::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const struct {
    const char* name;
    bool rewritten;  // rewrite() gives a file
    bool appended;   // append() writes
  } cases[] = {
      {"plain", true, true}, {"new", true, true},    {"fifo", false, false},
      {"sock", false, false}, {"link", false, false}, {"hard", true, false},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto fd = rewrite(box.get(), c.name);
    EXPECT_EQ(fd.has_value(), c.rewritten) << c.name << (fd ? "" : ": " + fd.error().to_string());
    if (fd) {
      EXPECT_EQ(metadata_of(fd->get())->size, 0u) << c.name << " emptied";
      EXPECT_EQ(::write(fd->get(), "run", 3), 3) << c.name;
      EXPECT_EQ(read_text(at(c.name)), "run") << c.name;
    }
    EXPECT_EQ(read_text(tmp / "outside/secret"), "secret") << c.name << ": the file elsewhere is untouched";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
  }
  stdfs::remove(at("hard"));
  stdfs::create_hard_link(tmp / "outside/secret", at("hard"));
  for (const auto& c : cases) {
    auto added = append(box.get(), c.name, "+more");
    EXPECT_EQ(added.has_value(), c.appended) << c.name << (added ? "" : ": " + added.error().to_string());
    EXPECT_EQ(read_text(tmp / "outside/secret"), "secret") << c.name << ": the file elsewhere is untouched";
  }
  EXPECT_EQ(read_text(at("plain")), "run+more");
  ::close(reader);
}

// Removals end: a folder on the way that cannot be opened is an error at once rather
// than pass after pass (this process, as another account, may not open a folder of mode
// 0), and a bare name without a folder is refused.
TEST_P(Beneath, RemovalsThatCannotProceedEndWithTheirError) {
  ASSERT_TRUE(box.valid());
  const bool walk = GetParam();
  ::chmod(tmp.path().c_str(), 0777);
  ::chmod((tmp / "box").c_str(), 0777);
  const auto box_path = tmp / "box";
  const int status = hostile::run_as_another_account(
      [&]() -> int {
        use_walk_for_tests(walk);
        if (::mkdir((box_path / "a").c_str(), 0755) != 0 || ::mkdir((box_path / "a/locked").c_str(), 0755) != 0) return 10;
        const int f = ::open((box_path / "a/locked/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (f < 0) return 11;
        ::close(f);
        if (::mkdir((box_path / "a/open").c_str(), 0755) != 0 || ::chmod((box_path / "a/locked").c_str(), 0) != 0) return 12;
        auto folder = open_folder(box_path);
        if (!folder) return 13;
        auto removed = remove(folder->get(), "a");
        if (removed || removed.error().os_code() != EACCES) return 15;
        auto emptied = remove_contents(folder->get());
        if (emptied || emptied.error().os_code() != EACCES) return 16;
        ::chmod((box_path / "a/locked").c_str(), 0755);
        if (!remove(folder->get(), "a")) return 17;
        // A folder that opens but whose entries cannot be read (no descriptor left for
        // the reading) is left out of a listing, not shown as empty.
        if (::mkdir((box_path / "b").c_str(), 0755) != 0 || ::mkdir((box_path / "b/c").c_str(), 0755) != 0) return 18;
        std::vector<int> filler;
        for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
        // Room for: the top folder's reading, then "b" held with its reading, then "c".
        for (int i = 0; i < 2 && !filler.empty(); ++i) {
          ::close(filler.back());
          filler.pop_back();
        }
        auto listed = list(folder->get());
        for (int fd : filler) ::close(fd);
        if (!listed || listed->size() != 1 || listed->front().name != "b") return 19;
        return listed->front().children.empty() ? 0 : 14;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(status, 0) << "-1: still removing at the deadline; 14: an unreadable folder listed; 15/16: not its error";

  auto bare = remove_entry("bare-name");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), io::ErrorKind::InvalidInput);
  EXPECT_TRUE(remove_entry(tmp / "missing/x")) << "a missing folder holds nothing to remove";
  write_text(at("gone/x"), "x");
  EXPECT_TRUE(remove_entry(tmp / "box/gone"));
  EXPECT_FALSE(stdfs::exists(at("gone")));
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, Beneath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "OpenAt2"; });

// Whether openat2 is refused to this process (answering EPERM even for "/"), as a
// sandbox's filter refuses it.
bool openat2_refused_here() {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd < 0 && errno == EPERM;
#else
  return false;
#endif
}

// A sandbox that refuses openat2 outright gets the walk, with the walk's answers: plain
// paths open and a link on the way is refused as a link. The test runs again in a copy of
// this program under such a filter.
TEST(BeneathSandboxed, ARefusedOpenat2IsWalkedInstead) {
  if (!openat2_refused_here()) {
    const auto rerun = common::testing::rerun_current_test({.openat2_refused = true});
    ASSERT_TRUE(rerun.started) << rerun.output;
    EXPECT_TRUE(common::testing::rerun_passed(rerun)) << "under the filter:\n" << rerun.output;
    return;
  }
  TempDir tmp;
  write_text(tmp / "box/a/b.txt", "inside");
  write_text(tmp / "outside/b.txt", "secret");
  stdfs::create_directory_symlink(tmp / "outside", tmp / "box/first");
  auto box = open_folder(tmp / "box");
  ASSERT_TRUE(box) << box.error().to_string();
  auto inside = open(box->get(), "a/b.txt", Kind::File);
  ASSERT_TRUE(inside) << inside.error().to_string();
  EXPECT_EQ(read(inside->get(), 0, 100).value_or(""), "inside");
  auto link = open(box->get(), "first/b.txt", Kind::File);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().os_code(), ELOOP) << link.error().to_string();
}

TEST(BeneathNames, TemporaryNamesAreRecognised) {
  const std::string a = temporary_name("same.py"), b = temporary_name("same.py");
  EXPECT_NE(a, b) << "each upload its own";
  const struct {
    std::string name;
    bool temporary;
  } cases[] = {{a, true}, {".x.0123456789abcdef.part", true}, {".same.py.part", false}, {"same.py", false},
               {".x.0123456789ABCDEF.part", false}, {"x.0123456789abcdef.part", false}};
  for (const auto& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;
}

}  // namespace
}  // namespace common::fs::beneath
