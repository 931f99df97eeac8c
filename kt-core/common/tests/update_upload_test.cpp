/*
 * Runs the update upload path against real files: reading zip entries, judging the archive
 * comment, staging a package in chunks and unpacking it into the tree an installer takes. Archives
 * are built in memory by test_zip, then written to disk directly or sent through the staging
 * calls. The UpdateUpload fixture gives its tests a temporary root, and settings.root points
 * there, so package and unpacked tree are found below it. The extraction tests check a refusal
 * twice: by the returned error and by what is left on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "common/fs/fd.hpp"
#include "common/fs/python.hpp"
#include "common/fs/update_upload.hpp"
#include "common/fs/zip.hpp"
#include "settings_test_support.hpp"
#include "test_zip.hpp"

namespace common {
namespace {

namespace stdfs = std::filesystem;
using fs::app::AppUpdateStatus;
using update::AppUpdateError;

using system::test_support::read_text;
std::string read(const stdfs::path& p) { return read_text(p); }

class UpdateUpload : public ::testing::Test {
 protected:
  // Must stay above root: members are initialised in order of declaration, and root is built from
  // dir.path().
  system::test_support::TempDir dir;
  stdfs::path root = dir.path();
  system::SystemSettings settings = system::SystemSettings::defaults();

  void SetUp() override { settings.root = root.string(); }
  // The folder and file names are spelled out here instead of being asked from the code under
  // test, so a change of layout there makes these tests fail.
  stdfs::path staging() const { return root / "temp" / ".update"; }
  stdfs::path package() const { return staging() / "build.zip"; }
  // Stages a package as an upload does: the clear comes first, so nothing from an earlier case
  // survives, then the bytes are appended as one chunk. A failed ASSERT returns from this helper
  // only; the calling test is marked as failed but runs on.
  void stage(const std::string& bytes) {
    ASSERT_TRUE(fs::app::clear_and_create_upload_app_path(settings));
    ASSERT_TRUE(fs::app::append_to_app_update_archive(settings, bytes));
  }
};

// A text long enough that every method really compresses it.
std::string sample(char seed) {
  std::string s;
  // Cycles through 23 consecutive byte values: 'a' gives 'a' to 'w' and then starts again. Seed
  // 'z' (122) reaches 144, so that sample also holds bytes above 127.
  for (int i = 0; i < 5000; ++i) s += static_cast<char>(seed + i % 23);
  return s;
}

TEST_F(UpdateUpload, ReadsEveryMethodAndChecksTheCrc) {
  for (auto method : {test_zip::Stored, test_zip::Deflate, test_zip::Bzip2, test_zip::Zstd}) {
    SCOPED_TRACE(method);
    for (bool bad_crc : {false, true}) {
      const auto data = sample('a');
      // In an entry the fourth field is the Unix mode, left out here, and the fifth asks for a
      // wrong CRC-32.
      test_zip::write(package(), test_zip::make({{"f", data, method, std::nullopt, bad_crc}}, "c"));
      auto archive = fs::zip::Archive::open(package());
      ASSERT_TRUE(archive) << archive.error().message;
      EXPECT_EQ(archive->comment(), "c");
      ASSERT_EQ(archive->size(), 1u);
      // O_TRUNC drops the output of the round before, so the comparison below sees this round's
      // bytes alone.
      fs::UniqueFd out(::open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      // The budget of 1048576 bytes is far above the 5000 of the sample, so a refusal here cannot
      // come from the limit.
      auto n = archive->extract_to(0, out.get(), 1 << 20);
      if (bad_crc) {
        EXPECT_FALSE(n) << "a wrong CRC-32 is refused";
        continue;
      }
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_EQ(*n, data.size());
      EXPECT_EQ(read(root / "out"), data);
      // One byte less than the content, 4999 for 5000, shows that the limit is exact. It comes
      // after the content check because it is given the same descriptor and may write to it.
      EXPECT_FALSE(archive->extract_to(0, out.get(), data.size() - 1)) << "the limit holds";
    }
  }
}

// An entry that unpacks to more than it declares stops as soon as it passes its
// declared size, however large the budget: nothing past that size reaches the disk.
TEST_F(UpdateUpload, EntryStopsAtItsDeclaredSize) {
  const std::string data(4 << 20, 'z');  // 4 MiB that compress to almost nothing
  for (auto method : {test_zip::Stored, test_zip::Deflate, test_zip::Bzip2, test_zip::Zstd}) {
    SCOPED_TRACE(method);
    // The last field is the size the entry declares: 1000, against 4194304 bytes of real content.
    test_zip::write(package(), test_zip::make({{"app", data, method, std::nullopt, false, 1000}}, "c"));
    auto archive = fs::zip::Archive::open(package());
    ASSERT_TRUE(archive) << archive.error().message;
    const auto out_path = root / "out";
    fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_FALSE(archive->extract_to(0, out.get(), fs::app::kDefaultMaxUnpackedBytes)) << "the lie is refused";
    // The error alone would not be enough: a reader that compared sizes only after unpacking would
    // refuse the entry too, but with all 4 MiB already written.
    EXPECT_LE(stdfs::file_size(out_path), 1000u) << "written no further than the declared size";
  }
}

TEST(UpdateComment, SignerThenTriple) {
  const std::string signer(fs::zip::kVendorSigner);
  // Passed as the expected triple below, so the results do not depend on the machine that runs the
  // test.
  const std::string ours = "armv7-unknown-linux-musleabihf";
  // A result of nullopt means the comment is accepted. The "signer longer" row adds a single
  // space, which shows that the signer is compared whole and not as a prefix.
  const struct {
    const char* name;
    std::string comment;
    std::optional<AppUpdateError> result;
  } cases[] = {
      {"object", R"({"signer":")" + signer + R"(","triple":")" + ours + R"("})", std::nullopt},
      {"other members ignored", R"({"signer":")" + signer + R"(","triple":")" + ours + R"(","notes":"x"})",
       std::nullopt},
      {"array", R"([")" + signer + R"(",")" + ours + R"("])", std::nullopt},
      {"white space after", R"({"signer":")" + signer + R"(","triple":")" + ours + "\"} \n\t", std::nullopt},
      {"something after", R"({"signer":")" + signer + R"(","triple":")" + ours + R"("}x)",
       AppUpdateError::InvalidSignature},
      {"empty", "", AppUpdateError::InvalidSignature},
      {"missing triple", R"({"signer":")" + signer + R"("})", AppUpdateError::InvalidSignature},
      {"signer twice", R"({"signer":")" + signer + R"(","signer":")" + signer + R"(","triple":")" + ours + R"("})",
       AppUpdateError::InvalidSignature},
      {"triple not text", R"({"signer":")" + signer + R"(","triple":7})", AppUpdateError::InvalidSignature},
      {"another signer", R"({"signer":"kestrane-update-signex","triple":")" + ours + R"("})",
       AppUpdateError::InvalidSignature},
      {"signer longer", R"({"signer":")" + signer + R"( ","triple":")" + ours + R"("})",
       AppUpdateError::InvalidSignature},
      {"another triple", R"({"signer":")" + signer + R"(","triple":"x86_64-unknown-linux-gnu"})",
       AppUpdateError::InvalidArchitecture},
      {"both wrong: the signer is reported", R"({"signer":"x","triple":"y"})", AppUpdateError::InvalidSignature},
  };
  // The process id keeps test runs that share the temporary folder from overwriting each other's
  // archive.
  const auto path = stdfs::temp_directory_path() / ("kt_comment_" + std::to_string(::getpid()) + ".zip");
  for (const auto& c : cases) {
    test_zip::write(path, test_zip::make({{"app", "x", test_zip::Stored}}, c.comment));
    auto archive = fs::zip::Archive::open(path);
    // Opening has to succeed in every row, even with an empty comment; only the call after it
    // judges the comment.
    ASSERT_TRUE(archive) << c.name;
    auto valid = fs::zip::is_valid_application_update(*archive, ours);
    // An expected value equals std::unexpected only if it holds that very error, so a row accepted
    // by mistake fails here as well.
    if (c.result)
      EXPECT_EQ(valid, std::unexpected(*c.result)) << c.name;
    else
      EXPECT_TRUE(valid) << c.name;
  }
  stdfs::remove(path);
}

TEST_F(UpdateUpload, ProgressOfEachOutcome) {
  // The modes carry the file type too: 0100700 is a regular file for its owner alone, 040755 a
  // folder. "lib/data.bin" has no entry for "lib/", so the unpacking has to make that folder
  // itself.
  const std::vector<test_zip::Entry> good = {{"app", "program", test_zip::Stored, 0100700},
                                             {"static/", "", test_zip::Stored, 040755},
                                             {"static/index.html", sample('h'), test_zip::Deflate},
                                             {"README", "r", test_zip::Bzip2},
                                             {"lib/data.bin", sample('z'), test_zip::Zstd}};
  // Messages add up during a run, and pct stays at the last step reached: 0.35 while the archive
  // is opened and its comment judged, 0.65 once the comment is accepted, 1.0 when the tree is in
  // place. A missing package and a file that is no zip give the same error and differ only in
  // message and pct.
  const struct {
    const char* name;
    std::optional<std::string> package;  // none: no package at all
    std::vector<std::string> messages;
    float pct;
    std::optional<AppUpdateError> error;
  } cases[] = {
      {"no package", std::nullopt, {"Error: update package not found"}, 0, AppUpdateError::ArchiveNotFound},
      {"not a zip", "not a zip archive", {"Extracting update files..."}, 0.35f, AppUpdateError::ArchiveNotFound},
      {"another signer", test_zip::make(good, R"({"signer":"x","triple":"y"})"), {"Extracting update files..."},
       0.35f, AppUpdateError::InvalidSignature},
      {"another triple", test_zip::make(good, test_zip::comment("mips-unknown-linux-gnu")),
       {"Extracting update files..."}, 0.35f, AppUpdateError::InvalidArchitecture},
      {"unpacking fails", test_zip::make({{"../escape", "x", test_zip::Stored}}, test_zip::comment()),
       {"Extracting update files...", "Verified update contents..."}, 0.65f, AppUpdateError::InstallError},
      {"success", test_zip::make(good, test_zip::comment()),
       {"Extracting update files...", "Verified update contents...",
        "Extracted new resources...application will update on restart."},
       1.0f, std::nullopt},
  };
  for (const auto& c : cases) {
    // Removes the folder itself, so the "no package" row runs without any staging folder and the
    // checks on "extracted" see this row's work alone.
    stdfs::remove_all(staging());
    if (c.package) stage(*c.package);
    AppUpdateStatus status;
    std::vector<std::size_t> reported;
    fs::app::ExtractOptions options;
    options.on_progress = [&](const AppUpdateStatus& s) { reported.push_back(s.messages.size()); };
    auto r = fs::app::extract_application_update(settings, &status, options);
    // The status is compared before the result is looked at, because it has to be filled in for
    // failed runs as well.
    EXPECT_EQ(status.messages, c.messages) << c.name;
    EXPECT_EQ(status.pct_done, c.pct) << c.name;
    EXPECT_FALSE(reported.empty()) << c.name << ": every step is reported";
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error)) << c.name;
      // Neither the finished tree nor the partial one may remain, whether the run stopped before
      // unpacking or in the middle of it.
      EXPECT_FALSE(stdfs::exists(staging() / "extracted")) << c.name;
      EXPECT_FALSE(stdfs::exists(staging() / ".extracted.partial")) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(status.error, std::nullopt);
    const auto tree = staging() / "extracted";
    EXPECT_EQ(read(tree / "app"), "program");
    // perms::all covers 0777 only, so special bits would go unnoticed here;
    // HostileArchivesLeaveNothing looks at those.
    EXPECT_EQ(stdfs::status(tree / "app").permissions() & stdfs::perms::all, stdfs::perms(0700));
    EXPECT_EQ(read(tree / "static" / "index.html"), sample('h'));
    EXPECT_EQ(read(tree / "README"), "r");
    EXPECT_EQ(read(tree / "lib" / "data.bin"), sample('z'));
    EXPECT_FALSE(stdfs::exists(staging() / ".extracted.partial"));
    EXPECT_TRUE(fs::app::staged_update_complete(settings)) << "the installer accepts the tree";
  }
}

// Archives that try to write outside the staging folder, plant links or special
// modes, or unpack to more than allowed: nothing of them is left.
TEST_F(UpdateUpload, HostileArchivesLeaveNothing) {
  // This comment passes the signer and triple checks, so each refusal in the table is caused by
  // the entries.
  const auto c = test_zip::comment();
  // The type bits of the mode make the special entries: 0120777 is a symbolic link whose content
  // is its target, 020644 a character device. "static/./index.html" names the same file as
  // "static/index.html", although the two texts differ.
  const struct {
    const char* name;
    std::vector<test_zip::Entry> entries;
    // Rows without a cap get the default. The two others test it per entry, 5000 bytes against
    // 1000, and in total, 5000 + 5000 against 8000, where either entry alone would fit.
    std::uint64_t cap = fs::app::kDefaultMaxUnpackedBytes;
  } cases[] = {
      {"climbs out", {{"app", "p", test_zip::Stored}, {"../escape", "x", test_zip::Stored}}},
      {"climbs out deeper", {{"static/../../../escape", "x", test_zip::Deflate}}},
      {"absolute", {{"/tmp/kt_escape_abs", "x", test_zip::Stored}}},
      {"symbolic link", {{"static/link", "/etc/passwd", test_zip::Stored, 0120777}}},
      {"device", {{"dev", "", test_zip::Stored, 020644}}},
      {"over the cap", {{"app", sample('a'), test_zip::Deflate}}, 1000},
      {"over the cap in total", {{"a", sample('a'), test_zip::Zstd}, {"b", sample('b'), test_zip::Bzip2}}, 8000},
      // Readers disagree on which of two entries of one name wins; the unpacking never
      // writes through a file it has already made.
      {"a name given twice", {{"app", "p", test_zip::Stored}, {"app", "q", test_zip::Stored}}},
      {"a name given twice below a folder",
       {{"static/index.html", "a", test_zip::Stored}, {"static/./index.html", "b", test_zip::Deflate}}},
  };
  for (const auto& k : cases) {
    stage(test_zip::make(k.entries, c));
    AppUpdateStatus status;
    fs::app::ExtractOptions options;
    options.max_unpacked_bytes = k.cap;
    EXPECT_EQ(fs::app::extract_application_update(settings, &status, options),
              std::unexpected(AppUpdateError::InstallError))
        << k.name;
    // In rows such as "climbs out" a harmless entry comes first, so what was already unpacked has
    // to be removed again.
    EXPECT_FALSE(stdfs::exists(staging() / "extracted")) << k.name;
    EXPECT_FALSE(stdfs::exists(staging() / ".extracted.partial")) << k.name;
    // This is where "static/../../../escape" would land: the first ".." undoes "static", the
    // second leaves the tree for the staging folder and the third leads to "temp".
    EXPECT_FALSE(stdfs::exists(root / "temp" / "escape")) << k.name;
    EXPECT_FALSE(stdfs::exists(root / "escape")) << k.name;
    EXPECT_FALSE(stdfs::exists("/tmp/kt_escape_abs")) << k.name;
  }

  // Special permission bits are dropped; the files themselves are kept.
  stage(test_zip::make({{"app", "p", test_zip::Stored, 0106777}, {"bin/", "", test_zip::Stored, 043777}}, c));
  // The status pointer may be null; the result is then the only report.
  ASSERT_TRUE(fs::app::extract_application_update(settings, nullptr));
  struct stat st {};
  ASSERT_EQ(::stat((staging() / "extracted" / "app").c_str(), &st), 0);
  // 0106777 holds setuid, setgid and 0777. The mask 07777 keeps the special bits visible, so 0755
  // proves that they are gone along with write access for group and others.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no setuid, setgid or write for others";
  ASSERT_EQ(::stat((staging() / "extracted" / "bin").c_str(), &st), 0);
  // 043777 is a folder with setgid, sticky and 0777.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no setgid or sticky folder";
}

TEST_F(UpdateUpload, ChunksAppendAndChunkOneStartsOver) {
  stage("ab");
  ASSERT_TRUE(fs::app::append_to_app_update_archive(settings, "cd"));
  EXPECT_EQ(read(package()), "abcd");
  // Stands for a tree left by an earlier update, which the first chunk of a new upload has to
  // remove too.
  test_zip::write(staging() / "extracted" / "app", "old");
  ASSERT_TRUE(fs::app::clear_and_create_upload_app_path(settings));
  EXPECT_TRUE(stdfs::is_empty(staging())) << "chunk 1 empties the staging folder";
  // Appending does not create the folder, so a chunk that arrives without chunk 1 before it is an
  // error.
  stdfs::remove_all(staging());
  EXPECT_FALSE(fs::app::append_to_app_update_archive(settings, "x")) << "no staging folder: the append fails";
}

// Links planted in the staging folders are never followed: not by the chunks appended to
// the package (as a link, a FIFO or a second name of a file elsewhere), not by the
// measure of the staged size, not by the unpacking, and not by a package upload.
TEST_F(UpdateUpload, LinksInTheStagingFoldersAreNotFollowed) {
  test_zip::write(root / "outside/secret", "secret");
  const struct {
    const char* name;
    // Gets the package path and puts the row's kind of file there, before any chunk is written.
    std::function<void(const stdfs::path&)> plant;
  } cases[] = {
      {"link", [&](const stdfs::path& at) { stdfs::create_symlink(root / "outside/secret", at); }},
      {"hard link", [&](const stdfs::path& at) { stdfs::create_hard_link(root / "outside/secret", at); }},
      {"fifo", [&](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::app::clear_and_create_upload_app_path(settings)) << c.name;
    c.plant(package());
    // Opening a FIFO that has no reader for writing normally blocks, so the append has to refuse
    // it promptly instead of waiting for another end.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fs::app::append_to_app_update_archive(settings, "PK")) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    EXPECT_EQ(read(root / "outside/secret"), "secret") << c.name;
    fs::app::StagingLimits tight;
    // The request of 8 bytes fits only if the planted file counts as nothing: following the link
    // would find the 6 bytes of "secret", and 6 + 8 is above 8. Setting min_free_bytes to 0 keeps
    // the disk's free space out of the result.
    tight.max_archive_bytes = 8;
    tight.min_free_bytes = 0;
    // The conversion to string_view makes this compare text; two const char* would be compared by
    // address.
    if (std::string_view(c.name) != "hard link") {  // a file of its own size, read-only here
      EXPECT_TRUE(fs::app::check_update_room(settings, 8, tight)) << c.name << ": what a link names is not measured";
    }
    EXPECT_FALSE(fs::app::extract_application_update(settings, nullptr)) << c.name;
    EXPECT_FALSE(stdfs::exists(staging() / "extracted")) << c.name;
  }
  ASSERT_TRUE(fs::app::clear_and_create_upload_app_path(settings));
  // stage() on the next line clears the folder again, so this link meets that clear before the
  // unpacking begins. The file behind it has to survive both.
  stdfs::create_directory_symlink(root / "outside", staging() / "extracted");
  stage(test_zip::make({{"app", "new program", test_zip::Stored, 0100700}}, test_zip::comment()));
  EXPECT_TRUE(fs::app::extract_application_update(settings, nullptr)) << "a link in the way is removed as a link";
  EXPECT_EQ(read(root / "outside/secret"), "secret");
  EXPECT_FALSE(stdfs::is_symlink(staging() / "extracted"));

  // A package file of the installer's staging folder: a link in its place is removed as
  // it is, and chunks never grow what a link or a second name leads to.
  const auto packages = root / "temp" / ".python";
  stdfs::create_directories(packages);
  stdfs::create_symlink(root / "outside/secret", packages / "p.whl");
  EXPECT_FALSE(fs::python::append_to_python_package_install_archive(settings, "p.whl", "x"));
  ASSERT_TRUE(fs::python::clear_and_create_python_package_install_archive(settings, "p.whl"));
  // symlink_status looks at the link itself, whereas exists() on the path would follow it and miss
  // a dangling one. The name must also be free for the hard link made next.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(packages / "p.whl")));
  stdfs::create_hard_link(root / "outside/secret", packages / "p.whl");
  // A hard link looks like any regular file, so a check for symbolic links alone would let this
  // chunk through.
  EXPECT_FALSE(fs::python::append_to_python_package_install_archive(settings, "p.whl", "x"));
  EXPECT_EQ(read(root / "outside/secret"), "secret");
}

}  // namespace
}  // namespace common
