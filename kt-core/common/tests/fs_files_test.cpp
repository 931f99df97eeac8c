/*
 * Checks the delete, copy, create, read and listing functions of common::fs against real entries
 * on disk. Most tests build a small layout in their own TempDir, make the calls, then look at both
 * the returned result and what is left on disk, since a refused call must also leave things
 * untouched. Many group their inputs in a local table of named cases, so that a failure says which
 * input broke. The directory tree tests share a fixture that pins the clock, and two of them work
 * on trees built in memory alone.
 */
#include "common/fs/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/fs/fd.hpp"
#include "settings_test_support.hpp"

namespace common::fs {
namespace {

namespace stdfs = std::filesystem;
using system::test_support::read_text;
using system::test_support::TempDir;
using system::test_support::write_text;

// Uses lstat, so a link reports its own bits and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits. The result of lstat is not checked: st starts
// zeroed, so a missing path gives 0, which matches none of the modes expected here.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets access and modification time alike, without following a link. A failed ASSERT leaves only
// this helper, not the test that called it, so the test runs on and may fail again on the
// timestamp.
void set_mtime(const stdfs::path& p, std::int64_t seconds, long nanos) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanos}, {static_cast<time_t>(seconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Sets the umask for the scope, so modes show what the code asked for.
struct Umask {
  // The umask belongs to the whole process, so the previous one is kept and put back even when an
  // ASSERT leaves the test early.
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

// Turns a result into one comparable string, so that a table can hold expected successes and
// failures in the same column.
std::string text_of(const std::expected<void, io::Error>& r) { return r ? "ok" : r.error().to_string(); }

TEST(FsDelete, MissingPathsDeleteFineAndWrongKindsAreNamed) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  stdfs::create_directories(tmp / "dir/sub");
  write_text(tmp / "dir/sub/f", "x");
  struct Case {
    const char* name;
    std::expected<void, io::Error> got;
    const char* want;
  };
  // The calls run while this array is being built, from top to bottom, so all four have finished
  // before the first check below.
  const Case cases[] = {
      {"delete_file missing", delete_file(tmp / "nothing"), "ok"},
      {"delete_dir missing", delete_dir(tmp / "nothing"), "ok"},
      {"delete_file on a folder", delete_file(tmp / "dir"), "NotAFile"},
      {"delete_dir on a file", delete_dir(tmp / "file"), "NotADirectory"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.got), c.want) << c.name;
  EXPECT_TRUE(stdfs::exists(tmp / "file"));
  EXPECT_TRUE(stdfs::exists(tmp / "dir/sub/f"));
  // The text reads NotADirectory, but the kind is Other: a caller that branches on the kind must
  // not expect ErrorKind::NotADirectory from delete_dir.
  auto kind = delete_dir(tmp / "file");
  EXPECT_EQ(kind.error().kind(), io::ErrorKind::Other);

  // The folder still holds sub/f, so this also shows that deletion is recursive.
  EXPECT_EQ(text_of(delete_dir(tmp / "dir")), "ok");
  EXPECT_FALSE(stdfs::exists(tmp / "dir"));
  EXPECT_EQ(text_of(delete_file(tmp / "file")), "ok");
  EXPECT_FALSE(stdfs::exists(tmp / "file"));
}

TEST(FsDelete, DeleteDirRemovesLinksNotWhatTheyPointTo) {
  TempDir tmp;
  write_text(tmp / "outside/keep", "x");
  stdfs::create_directories(tmp / "dir");
  stdfs::create_directory_symlink(tmp / "outside", tmp / "dir/link");
  ASSERT_TRUE(delete_dir(tmp / "dir"));
  EXPECT_FALSE(stdfs::exists(tmp / "dir"));
  EXPECT_EQ(read_text(tmp / "outside/keep"), "x");
}

// Clearing a name whatever it holds: what the update uses for its leftovers.
TEST(FsDelete, DeleteDirRemovingAnyEntryToleratesMissingAndFollowsNoLink) {
  TempDir tmp;
  write_text(tmp / "outside/keep", "x");
  write_text(tmp / "static/index.html", "x");
  write_text(tmp / "file", "x");
  stdfs::create_directory_symlink(tmp / "outside", tmp / "dir_link");
  // Nothing is ever created at "gone", so this link has no target.
  stdfs::create_symlink(tmp / "gone", tmp / "dangling");
  struct Case {
    const char* name;
    const char* entry;
  };
  const Case cases[] = {
      {"missing", "nothing"},
      {"folder", "static"},
      {"file", "file"},
      {"link to a folder", "dir_link"},
      {"dangling link", "dangling"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(delete_dir(tmp / c.entry, IfNotDir::Remove)), "ok") << c.name;
    // exists() on the path itself would follow the link and call a dangling one absent even if it
    // were still there; symlink_status looks at the entry itself.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp / c.entry))) << c.name << ": removed";
  }
  EXPECT_EQ(read_text(tmp / "outside/keep"), "x") << "nothing removed through the link";

  // The default keeps its own rules where the two differ.
  write_text(tmp / "file", "x");
  // The loop above removed this link and the file, so both are made again for the default mode.
  stdfs::create_symlink(tmp / "gone", tmp / "dangling");
  EXPECT_EQ(text_of(delete_dir(tmp / "file")), "NotADirectory") << "file (Refuse)";
  // Without IfNotDir::Remove the link's missing target counts as a missing folder, so the call
  // succeeds and removes nothing.
  EXPECT_EQ(text_of(delete_dir(tmp / "dangling")), "ok") << "dangling link (Refuse)";
  EXPECT_TRUE(stdfs::exists(tmp / "file")) << "file (Refuse): stays";
  EXPECT_TRUE(stdfs::is_symlink(tmp / "dangling")) << "dangling link (Refuse): nothing behind it, it stays";
}

TEST(FsCopyDir, CopiesOnlyTheFrontEndIntoTheDestination) {
  TempDir tmp;
  write_text(tmp / "src/static/index.html", "new");
  write_text(tmp / "src/static/js/app.js", "js");
  write_text(tmp / "src/app", "program");
  write_text(tmp / "src/notes.txt", "notes");
  write_text(tmp / "dst/static/old.js", "old");
  write_text(tmp / "dst/static/index.html", "stale");
  ::chmod((tmp / "src/static/js/app.js").c_str(), 0640);

  // The last argument decides about a destination that exists: true merges into it, as here, while
  // false fails with AlreadyExists, as the next test shows.
  ASSERT_EQ(text_of(copy_dir(tmp / "src", tmp / "dst", true)), "ok");
  EXPECT_EQ(read_text(tmp / "dst/static/index.html"), "new");
  EXPECT_EQ(read_text(tmp / "dst/static/js/app.js"), "js");
  EXPECT_EQ(mode_of(tmp / "dst/static/js/app.js"), 0640u) << "permission bits kept";
  EXPECT_EQ(read_text(tmp / "dst/static/old.js"), "old") << "other content stays";
  EXPECT_FALSE(stdfs::exists(tmp / "dst/app"));
  EXPECT_FALSE(stdfs::exists(tmp / "dst/notes.txt"));

  // A missing destination and its parents are made.
  ASSERT_EQ(text_of(copy_dir(tmp / "src", tmp / "new/deeper", false)), "ok");
  EXPECT_EQ(read_text(tmp / "new/deeper/static/index.html"), "new");
}

TEST(FsCopyDir, RefusesBadSourcesDestinationsAndLinks) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  write_text(tmp / "src/static/index.html", "new");
  stdfs::create_directories(tmp / "dst");
  write_text(tmp / "secret/key", "private");
  write_text(tmp / "linked/static/index.html", "x");
  stdfs::create_directory_symlink(tmp / "secret", tmp / "linked/static/leak");
  write_text(tmp / "linked_root/real/index.html", "x");
  // This link points to a folder within the same source, which shows that a link is refused for
  // being one, wherever it leads.
  stdfs::create_directory_symlink(tmp / "linked_root/real", tmp / "linked_root/static");

  struct Case {
    const char* name;
    std::expected<void, io::Error> got;
    const char* want;
  };
  // Each case has its own destination, so what one call may leave behind cannot change the result
  // of the next.
  const Case cases[] = {
      {"missing source", copy_dir(tmp / "nothing", tmp / "out1", true), "DoesNotExist"},
      {"file source", copy_dir(tmp / "file", tmp / "out2", true), "NotADirectory"},
      {"link inside the tree", copy_dir(tmp / "linked", tmp / "out3", true), "other error"},
      {"static itself a link", copy_dir(tmp / "linked_root", tmp / "out4", true), "other error"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.got), c.want) << c.name;
  // exists() follows links, so this catches both a copied file and a link recreated in the
  // destination.
  EXPECT_FALSE(stdfs::exists(tmp / "out3/static/leak/key")) << "nothing read through the link";
  EXPECT_FALSE(stdfs::exists(tmp / "out4/static/index.html"));

  auto exists = copy_dir(tmp / "src", tmp / "dst", false);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind(), io::ErrorKind::AlreadyExists);
}

// A new tree: nothing written through what was there, no half copy left behind.
TEST(FsCopyTree, ANewTreeRefusesAnExistingTargetAndRemovesAPartialCopy) {
  TempDir tmp;
  // With no umask, a folder made with mode 0777 would keep all its bits, so the 0750 below can
  // only come from the source folder.
  Umask open_umask(0);
  write_text(tmp / "src/a/index.html", "new");
  ::chmod((tmp / "src/a").c_str(), 0750);
  ASSERT_EQ(text_of(copy_tree(tmp / "src", tmp / "out", CopyInto::New)), "ok");
  EXPECT_EQ(read_text(tmp / "out/a/index.html"), "new");
  EXPECT_EQ(mode_of(tmp / "out/a"), 0750u) << "a new folder gets its source's bits";

  write_text(tmp / "taken/mine", "keep");
  auto taken = copy_tree(tmp / "src", tmp / "taken", CopyInto::New);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), io::ErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(tmp / "taken/mine"), "keep") << "an existing target is left alone";

  write_text(tmp / "secret", "private");
  stdfs::create_symlink(tmp / "secret", tmp / "src/a/leak");
  // src/a also holds a good index.html, so the copy may already have written something when it
  // meets the link.
  auto linked = copy_tree(tmp / "src", tmp / "out2", CopyInto::New);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), io::ErrorKind::InvalidData);
  // The message names the link by its path in the source, not in the destination.
  EXPECT_EQ(linked.error().to_string(), "link in the update: " + (tmp / "src/a/leak").string());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp / "out2"))) << "the partial copy is removed";
}

TEST(FsCreate, FilesAndFoldersAreNotWritableByOthers) {
  TempDir tmp;
  // With a umask of 0, modes such as 0666 or 0777 would show up unchanged instead of being trimmed
  // to the expected values.
  Umask open_umask(0);
  ASSERT_TRUE(write_to_file(tmp / "plain", "abc"));
  EXPECT_EQ(mode_of(tmp / "plain"), 0644u);
  ASSERT_TRUE(create_dir_all(tmp / "a/b/c"));
  EXPECT_EQ(mode_of(tmp / "a"), 0755u);
  EXPECT_EQ(mode_of(tmp / "a/b/c"), 0755u);
  // The trailing slash gives the path an empty last component, which must not be taken for one
  // more folder to make.
  EXPECT_TRUE(create_dir_all(tmp / "a/b/c/")) << "an existing folder is fine";
  auto onto_file = create_dir_all(tmp / "plain/sub");
  ASSERT_FALSE(onto_file);
  EXPECT_EQ(onto_file.error().kind(), io::ErrorKind::NotADirectory);
}

// An open file's text up to the size it had when the read began; text that is not
// UTF-8 fails with kind InvalidData.
TEST(FsRead, ReadsAnOpenFileUpToItsSize) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* bytes;
    const char* want;  // nullptr: fails
  };
  // The euro sign takes three bytes, E2 82 AC. "cut" ends after two of them, so its text stops in
  // the middle of a character and must fail.
  const Case cases[] = {
      {"euro", "ab\xE2\x82\xAC!", "ab\xE2\x82\xAC!"}, {"empty", "", ""}, {"cut", "ab\xE2\x82", nullptr}};
  for (const auto& c : cases) {
    write_text(tmp / c.name, c.bytes);
    UniqueFd fd(::open((tmp / c.name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << c.name;
    auto r = read_file_content_and_filename(fd.get(), tmp / c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.name;
      // get_if gives null when the error holds another case, so the pointer is checked before its
      // kind is read.
      const auto* io = r.error().get_if<kit::Case<"StdIo", io::Error>>();
      ASSERT_NE(io, nullptr) << c.name;
      EXPECT_EQ(io->value.kind(), io::ErrorKind::InvalidData) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->content, c.want) << c.name;
    // The path passed in was a full one; only its last component comes back as the filename.
    EXPECT_EQ(r->filename, c.name) << c.name;
  }
  // Opening a folder read-only succeeds, so the failure has to come from the read function.
  UniqueFd folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(read_file_content_and_filename(folder.get(), tmp.path())) << "a folder is no text";
  // A file that yields more than its size said (one being appended to; a /proc file,
  // which always says 0): no more than the size is read.
  UniqueFd growing(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(growing.valid());
  auto said = read_file_content_and_filename(growing.get(), "status");
  ASSERT_TRUE(said);
  EXPECT_EQ(said->content, "") << "read past the size it had";
}

// Pins the time that the tree code reads, so that timestamps can be compared as exact text.
// set_clock is given a pointer to a member, so TearDown must reset it before the fixture is
// destroyed.
class FsTree : public ::testing::Test {
 protected:
  // 2026-12-17T02:12:18.250Z
  kit::time::ManualClock clock{1'797'473'538'250};
  void SetUp() override { kit::time::set_clock(&clock); }
  void TearDown() override { kit::time::set_clock(nullptr); }
};

TEST_F(FsTree, JsonKeyOrderTimestampsAndChildren) {
  TempDir tmp;
  stdfs::create_directories(tmp / "lib/empty");
  write_text(tmp / "lib/mod.py", "x");
  // This is 538 seconds before the pinned clock: 02:12:18 less 8 min 58 s is 02:03:20. A file
  // stamped from the clock would therefore stand out.
  set_mtime(tmp / "lib/mod.py", 1'797'473'000, 0);
  auto tree = get_directory_hierarchy(tmp / "lib");
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->children);
  ASSERT_EQ(tree->children->size(), 2u);
  // Looks a child up by name because the order of children is not part of what is tested. The name
  // must exist, as the found iterator is dereferenced unchecked.
  auto by_name = [&](const char* name) {
    return *std::find_if(tree->children->begin(), tree->children->end(), [&](auto& c) { return c.name == name; });
  };
  const std::string lib = (tmp / "lib").string();
  // A file carries its own modification time, printed without a fraction when that is zero, and
  // its children are null.
  EXPECT_EQ(kit::to_json(by_name("mod.py")),
            R"({"name":"mod.py","timestamp":"2026-12-17T02:03:20Z","path":")" + lib +
                R"(/mod.py","user_id":null,"children":null})");
  // A folder carries the pinned clock's time instead of its own modification time. Being empty, it
  // has children [], which tells it apart from a file.
  EXPECT_EQ(kit::to_json(by_name("empty")),
            R"({"name":"empty","timestamp":"2026-12-17T02:12:18.250Z","path":")" + lib +
                R"(/empty","user_id":null,"children":[]})");
  EXPECT_EQ(tree->name, "lib");
  EXPECT_EQ(tree->path, tmp / "lib");
  EXPECT_FALSE(tree->user_id);

  // 123'456'000 ns is 0.123456 s, so six fraction digits are expected, against three for the
  // clock's 250 ms.
  set_mtime(tmp / "lib/mod.py", 1'797'473'000, 123'456'000);
  auto again = get_directory_hierarchy(tmp / "lib/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "lib") << "a trailing separator does not hide the name";
  for (const auto& c : *again->children) {
    if (c.name != "mod.py") continue;
    EXPECT_EQ(kit::to_json(c.timestamp), R"("2026-12-17T02:03:20.123456Z")");
  }
}

TEST_F(FsTree, LinksAndOtherEntriesAreLeftOutAndMissingFoldersFail) {
  TempDir tmp;
  write_text(tmp / "lib/a.py", "x");
  write_text(tmp / "elsewhere/secret", "x");
  stdfs::create_directory_symlink(tmp / "elsewhere", tmp / "lib/link");
  ::mkfifo((tmp / "lib/fifo").c_str(), 0600);
  auto tree = get_directory_hierarchy(tmp / "lib");
  ASSERT_TRUE(tree);
  // The link and the FIFO are skipped without an error, leaving one of the three entries.
  ASSERT_EQ(tree->children->size(), 1u);
  EXPECT_EQ(tree->children->front().name, "a.py");
  auto missing = get_directory_hierarchy(tmp / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().name(), "StdIo");
}

TEST_F(FsTree, FilterDropsExtensionsAndNamesAtEveryDepth) {
  // No children at all marks a file; the helper below always sets a list, even an empty one, which
  // marks a folder.
  auto file = [](std::string name) { return DirectoryInfo{std::move(name), {}, {}, {}, std::nullopt}; };
  auto dir = [](std::string name, std::vector<DirectoryInfo> children) {
    return DirectoryInfo{std::move(name), {}, {}, {}, std::move(children)};
  };
  // "pyc" stays because it has no dot, and ".pyc" because a name that only starts with a dot has
  // no extension. "dir.pyc" goes together with inner.py, so the extension rule covers folders too.
  // The nested __pycache__ and x.pyc show that the filter reaches below the top level.
  const DirectoryInfo tree = dir("lib", {file("mod.py"), file("mod.pyc"), file("pyc"), file(".pyc"),
                                         dir("__pycache__", {file("mod.cpython-311.pyc")}),
                                         dir("pkg", {file("x.py"), dir("__pycache__", {}), file("x.pyc")}),
                                         dir("dir.pyc", {file("inner.py")})});
  const DirectoryInfo want =
      dir("lib", {file("mod.py"), file("pyc"), file(".pyc"), dir("pkg", {file("x.py")})});
  EXPECT_EQ(filter_directory_info(tree, {".pyc"}, {"__pycache__"}), want);
  // The filter works on children, so the root is kept even when its own name matches.
  EXPECT_EQ(filter_directory_info(file("a.pyc"), {".pyc"}, {}), file("a.pyc")) << "a file alone stays";
}

TEST_F(FsTree, PathsThatAreNotUtf8CannotBeWritten) {
  // The byte FF never occurs in UTF-8. It sits in a child's path while the root's is fine, so the
  // check has to walk the tree.
  DirectoryInfo tree{"lib", {}, "/srv/lib", {}, std::vector<DirectoryInfo>{{"x", {}, "/srv/lib/\xff", {}, {}}}};
  auto r = to_json(tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
  // C3 A9 is a valid two-byte character, so paths beyond ASCII are accepted once the bad byte is
  // gone.
  tree.children->front().path = "/srv/lib/caf\xC3\xA9";
  EXPECT_TRUE(to_json(tree));
  EXPECT_FALSE(check_utf8_paths(FileInfo{"x", {}, "/a/\xff", {}}));
}

TEST(FsList, FindFilesKeepsRegularFilesWithCanonicalPaths) {
  TempDir tmp;
  write_text(tmp / "real/logs/run1.log", "a");
  set_mtime(tmp / "real/logs/run1.log", 1'797'473'000, 500'000'000);
  stdfs::create_directories(tmp / "real/logs/sub");
  write_text(tmp / "real/other.log", "b");
  stdfs::create_symlink(tmp / "real/other.log", tmp / "real/logs/link.log");
  stdfs::create_directory_symlink(tmp / "real/logs", tmp / "via");

  // The folder is reached through a link, so a path built by plain joining would start with "via"
  // and not match the canonical one below.
  auto files = find_files_in_directory(tmp / "via", std::string("7"));
  ASSERT_TRUE(files);
  // link.log is left out although its target is a regular file, and so is the folder sub.
  ASSERT_EQ(files->size(), 1u);
  const FileInfo& f = files->front();
  EXPECT_EQ(f.name, "run1.log");
  EXPECT_EQ(f.path, stdfs::canonical(tmp / "real/logs/run1.log"));
  EXPECT_EQ(f.user_id, "7");
  // Half a second prints as .500, and the given user id is passed through to the entry.
  EXPECT_EQ(kit::to_json(f), R"({"name":"run1.log","timestamp":"2026-12-17T02:03:20.500Z","path":")" +
                                 f.path.string() + R"(","user_id":"7"})");
  EXPECT_FALSE(find_files_in_directory(tmp / "nothing", std::nullopt));
}

}  // namespace
}  // namespace common::fs
