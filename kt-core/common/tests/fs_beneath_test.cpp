#include "common/fs/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "hostile_folder.hpp"
#include "settings_test_support.hpp"

namespace common::fs::beneath {
namespace {

namespace stdfs = std::filesystem;
namespace hostile = ::common::test::hostile;
using system::test_support::read_text;
using system::test_support::TempDir;
using system::test_support::write_text;

class Beneath : public ::testing::Test {
 protected:
  Beneath() {
    write_text(tmp / "outside/secret", "secret");
    stdfs::create_directories(tmp / "box");
    auto fd = open_folder(tmp / "box");
    if (fd) box = std::move(*fd);
  }
  stdfs::path at(const std::string& rel) const { return tmp / "box" / rel; }
  TempDir tmp;
  UniqueFd box;
};

TEST_F(Beneath, ALinkAtAnyComponentIsRefused) {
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
  auto loop = open(box.get(), "last/b/c.txt", Kind::File);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().os_code(), ELOOP) << "a link is refused as a link";
  auto parent_link = parent(box.get(), "first/new.py", true);
  EXPECT_FALSE(parent_link) << "no folder is made through a link";
  EXPECT_FALSE(stdfs::exists(tmp / "outside/new.py"));
}

// A FIFO, a socket or a device node in a file's place is refused at once (a FIFO with no
// writer would hold a plain open forever; a device node would give endless bytes).
TEST_F(Beneath, SpecialFilesAreRefusedWithoutWaiting) {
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
TEST_F(Beneath, ANameSwappedForALinkIsNeverFollowed) {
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
TEST_F(Beneath, DeepChainsAreListedToTheLimitAndRemovedWhole) {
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

TEST_F(Beneath, ListingsStopAtTheEntryLimit) {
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
