// The application update and Python package routes against the running server, over
// real sockets on 127.0.0.1, a real SQLite file and real files: update packages built
// here, sent in chunks and unpacked after the last one (followed through the system
// page), refused forms and package names, and the package installer's command lines,
// scripted on the instrument and a real python3 child off it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "api_fixture.hpp"
#include "test_zip.hpp"

namespace app::test {
namespace {

using Argv = std::vector<std::string>;
using Parts = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kUpdate = "/api/system/application/update/source";
constexpr const char* kPackage = "/api/system/python/package/upload";
constexpr const char* kPackages = "/api/system/python/packages";
constexpr const char* kPython = "/opt/py/bin/python3";
// A header line in place of the cookie of a request without a session.
constexpr const char* kNoSession = "Accept: */*";
constexpr const char* kRefusedName = R"({"error":{"code":5,"message":"invalid request content"},"status":"error"})";

std::string field(const std::string& name) { return "Content-Disposition: form-data; name=\"" + name + "\""; }
const std::string kFilePart =
    "Content-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\nContent-Type: application/octet-stream";

// One request of a chunked upload: the seven text fields, then the file parts.
struct Chunk {
  std::int64_t chunk = 1;
  std::int64_t chunks = 1;
  std::vector<std::string> files;
  std::string file_name = "build.zip";
  std::int64_t size = 0;

  Parts parts() const {
    Parts p = {{field("file_name"), file_name},        {field("start"), "0"},
               {field("end"), "0"},                    {field("chunk"), std::to_string(chunk)},
               {field("chunks"), std::to_string(chunks)}, {field("chunk_size"), "1048576"},
               {field("size"), std::to_string(size)}};
    for (const auto& f : files) p.emplace_back(kFilePart, f);
    return p;
  }
};

// The reply to an accepted chunk.
std::string progress(const Chunk& c, const std::string& pct, const std::string& message) {
  return R"({"data":{"chunk":)" + std::to_string(c.chunk) + R"(,"chunks":)" + std::to_string(c.chunks) +
         R"(,"file_size":)" + std::to_string(c.size) + R"(,"pct_done":)" + pct + R"(},"message":")" + message +
         R"(","status":"success"})";
}

// `bytes` cut into `n` chunks of nearly equal size, the last taking the rest.
std::vector<std::string> split(const std::string& bytes, std::size_t n) {
  std::vector<std::string> out;
  const std::size_t step = bytes.size() / n + 1;
  for (std::size_t i = 0; i < n; ++i) out.push_back(bytes.substr(std::min(i * step, bytes.size()), step));
  return out;
}

// The progress records as the system page writes them (keys sorted).
std::string record(const std::string& error, const std::vector<std::string>& messages, const std::string& pct) {
  std::string m;
  for (const auto& text : messages) m += (m.empty() ? "\"" : ",\"") + text + "\"";
  return R"({"error":)" + error + R"(,"messages":[)" + m + R"(],"pct_done":)" + pct + "}";
}
const std::string kUnpacked = record(
    "null",
    {"Extracting update files...", "Verified update contents...",
     "Extracted new resources...application will update on restart."},
    "1.0");

class UpdateRoutes : public SignedInApi {
 protected:
  using AdjustSettings = std::function<void(common::system::SystemSettings&)>;
  UpdateRoutes(const std::string& name, bool on_instrument, AdjustSettings adjust)
      : SignedInApi(name, options(on_instrument, std::move(adjust))) {
    auto grant = post(users(jo, "/permissions"), admin_cookie, R"({"permissions":{"can_update_application":true}})");
    EXPECT_EQ(at(grant.body, {"status"}), R"("success")") << grant.body;
  }

  static RouteApiOptions options(bool on_instrument, AdjustSettings adjust) {
    RouteApiOptions o;
    o.on_instrument = on_instrument;
    o.settings = std::move(adjust);
    return o;
  }

  HttpReply send(const char* route, const std::string& cookie, const Chunk& c) {
    return post_form(route, cookie, c.parts());
  }
  // Sends every chunk of `c`'s series (numbers 1..chunks, `files` one per chunk); the
  // replies' bodies.
  std::vector<std::string> upload(const char* route, std::vector<std::string> chunks, const std::string& name,
                                  std::int64_t size) {
    std::vector<std::string> replies;
    const auto n = static_cast<std::int64_t>(chunks.size());
    for (std::int64_t i = 1; i <= n; ++i)
      replies.push_back(send(route, jo_cookie, {i, n, {chunks[static_cast<std::size_t>(i - 1)]}, name, size}).body);
    return replies;
  }

  // The unpacking's final record, once it has one (success or an error), as the system
  // page shows it.
  std::string unpacked() {
    const bool ended = kit::testing::eventually([&] {
      // A failure is recorded in two steps; the last message names its kind.
      auto s = state->application_update();
      if (!s) return false;
      if (s->error)
        return !s->messages.empty() && s->messages.back() == "Error: " + std::string(kit::enum_name(*s->error));
      return s->pct_done == 1.0f;
    });
    EXPECT_TRUE(ended) << "the unpacking did not end";
    return system_update_status();
  }
  std::string system_update_status() {
    return at(get("/api/system", admin_cookie).body, {"data", "status", "application_update"});
  }

  stdfs::path staging() const { return root / "temp" / ".update"; }
  stdfs::path packages() const { return root / "temp" / ".python"; }
};

// On the instrument: `commands` answers the installer, run through sudo.
class UpdateApi : public UpdateRoutes {
 protected:
  UpdateApi()
      : UpdateRoutes("update", true, [](auto& s) { s.settings.recipe.python_path = kPython; }) {}
};

// ---- the route table ------------------------------------------------------------------

// The three routes sit between the application settings and the networks, in this
// order; the uploads take upload-sized bodies.
TEST(UpdateRouteTable, RoutesInTheirPlace) {
  namespace http = kt_app_lib::server::http;
  http::RouteConfig table;
  app::api::configure(table);
  std::vector<std::string> names;
  std::vector<http::RouteEntry> entries = table.entries();
  for (const auto& e : entries) names.push_back(std::string(http::method_name(e.method)) + " " + e.path);
  const auto settings = std::find(names.begin(), names.end(), "POST /api/system/application/settings");
  ASSERT_NE(settings, names.end());
  const auto i = static_cast<std::size_t>(settings - names.begin()) + 1;
  ASSERT_LE(i + 4, names.size());
  const struct {
    const char* name;
    http::Access access;
    std::size_t body_limit;
  } expected[] = {
      {"POST /api/system/application/update/source", http::Access::Permission, http::kUploadBodyLimit},
      {"POST /api/system/python/package/upload", http::Access::Permission, http::kUploadBodyLimit},
      {"GET /api/system/python/packages", http::Access::Session, http::kSessionBodyLimit},
      {"GET /api/system/networks/available", http::Access::Session, http::kSessionBodyLimit},
  };
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(names[i + k], expected[k].name) << k;
    EXPECT_EQ(entries[i + k].access, expected[k].access) << expected[k].name;
    EXPECT_EQ(entries[i + k].body_limit, expected[k].body_limit) << expected[k].name;
  }
}

// ---- access -----------------------------------------------------------------------------

// The two uploads need can_update_application, the list a session; a refused upload
// touches nothing.
TEST_F(UpdateApi, RoutesNeedTheirAccess) {
  ASSERT_NE(port, 0);
  const Chunk update{1, 1, {"bytes"}, "build.zip", 5};
  const Chunk package{1, 1, {"bytes"}, "pkg-1.0-py3-none-any.whl", 5};
  commands->set_default_reply(kt_util::CommandOutput{});
  struct Case {
    const char* what;
    HttpReply reply;
    std::int64_t code;  // 0: accepted
  } cases[] = {
      {"update without a session", send(kUpdate, kNoSession, update), 1},
      {"update without the permission", send(kUpdate, kim_cookie, update), 1},
      {"package without a session", send(kPackage, kNoSession, package), 1},
      {"package without the permission", send(kPackage, kim_cookie, package), 1},
      {"list without a session", get(kPackages, kNoSession), 1},
      {"list with a session", get(kPackages, kim_cookie), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(c.reply), c.code) << c.what << ": " << c.reply.body;
    EXPECT_EQ(at(c.reply.body, {"status"}), c.code ? R"("error")" : R"("success")") << c.what;
  }
  EXPECT_FALSE(stdfs::exists(staging())) << "a refused update writes nothing";
  EXPECT_FALSE(stdfs::exists(packages())) << "a refused package writes nothing";
  EXPECT_EQ(commands->call_count(), 1u) << "only the list ran the installer";

  // The same two uploads by an account that holds the permission.
  EXPECT_EQ(send(kUpdate, jo_cookie, {1, 2, {"bytes"}, "build.zip", 5}).body,
            progress({1, 2, {}, "build.zip", 5}, "0.5", "application source upload in progress"));
  EXPECT_EQ(send(kPackage, jo_cookie, {1, 2, {"bytes"}, "p.whl", 5}).body,
            progress({1, 2, {}, "p.whl", 5}, "0.5", "python package source upload in progress"));
  EXPECT_EQ(read_file(staging() / "build.zip"), "bytes");
  EXPECT_EQ(read_file(packages() / "p.whl"), "bytes");
}

// ---- the application update ---------------------------------------------------------

// A package in three chunks: each reply shows its progress, the archive is the
// package, and after the last chunk it is unpacked on its own; the system page shows
// the record. A new upload's chunk 1 then clears the progress and the unpacked files.
TEST_F(UpdateApi, UpdateInChunksIsUnpackedAfterTheLast) {
  ASSERT_NE(port, 0);
  const std::string big(30000, 'x');
  const std::string package = test_zip::make({{"app", "new program", test_zip::Stored, 0100755},
                                              {"static/", "", test_zip::Stored, 040755},
                                              {"static/index.html", big, test_zip::Deflate},
                                              {"static/app.js", big + "js", test_zip::Zstd}},
                                             test_zip::comment());
  const auto size = static_cast<std::int64_t>(package.size());
  const auto replies = upload(kUpdate, split(package, 3), "ignored.zip", size);
  const char* pct[] = {"0.33333334", "0.6666667", "1.0"};
  ASSERT_EQ(replies.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(replies[i], progress({static_cast<std::int64_t>(i + 1), 3, {}, "", size}, pct[i],
                                   "application source upload in progress"))
        << "chunk " << i + 1;

  EXPECT_EQ(unpacked(), kUnpacked);
  EXPECT_EQ(read_file(staging() / "build.zip"), package) << "the file_name is not used";
  EXPECT_EQ(read_file(staging() / "extracted" / "app"), "new program");
  EXPECT_EQ(read_file(staging() / "extracted" / "static" / "app.js"), big + "js");
  EXPECT_FALSE(stdfs::exists(root / "temp" / "ignored.zip"));

  // A new upload starts over.
  EXPECT_EQ(send(kUpdate, jo_cookie, {1, 2, {"PK"}, "build.zip", 4}).body,
            progress({1, 2, {}, "", 4}, "0.5", "application source upload in progress"));
  EXPECT_EQ(system_update_status(), "null") << "chunk 1 clears the progress";
  EXPECT_FALSE(stdfs::exists(staging() / "extracted")) << "chunk 1 removes the unpacked files";
  EXPECT_EQ(read_file(staging() / "build.zip"), "PK");
}

// A package that does not unpack: every chunk is answered as usual; the failure shows
// in the progress only, and the staging folder is gone.
TEST_F(UpdateApi, FailedUnpackingShowsInTheProgressOnly) {
  ASSERT_NE(port, 0);
  const auto good = test_zip::make({{"app", "p", test_zip::Stored}}, test_zip::comment());
  const auto four = split(test_zip::make({{"app", std::string(4000, 'p'), test_zip::Stored}}, test_zip::comment()), 4);
  const std::string triple(common::fs::zip::target_triple());
  const auto failed = [](const std::string& kind, std::vector<std::string> messages, const char* pct) {
    messages.push_back("Error: " + kind);
    return record("\"" + kind + "\"", messages, pct);
  };
  // Requests in order, each (chunk number, bytes; "" for no file part) of `chunks`.
  using Requests = std::vector<std::pair<std::int64_t, std::string>>;
  const auto one = [](std::string bytes) { return Requests{{1, std::move(bytes)}}; };
  struct Case {
    const char* what;
    std::int64_t chunks;
    Requests requests;
    std::string record;
  } cases[] = {
      {"another build's triple", 1,
       one(test_zip::make({{"app", "p", test_zip::Stored}}, test_zip::comment("mips-unknown-linux-gnu"))),
       failed("InvalidArchitecture", {"Extracting update files..."}, "0.35")},
      {"another signer", 1,
       one(test_zip::make({{"app", "p", test_zip::Stored}},
                          R"({"signer":"Someone Else Instruments","triple":")" + triple + "\"}")),
       failed("InvalidSignature", {"Extracting update files..."}, "0.35")},
      {"no comment", 1, one(test_zip::make({{"app", "p", test_zip::Stored}}, "")),
       failed("InvalidSignature", {"Extracting update files..."}, "0.35")},
      {"not a zip archive", 1, one("just some bytes"),
       failed("ArchiveNotFound", {"Extracting update files..."}, "0.35")},
      {"no bytes at all", 1, one(""), failed("ArchiveNotFound", {"Error: update package not found"}, "0.0")},
      {"an entry that leaves the folder", 1,
       one(test_zip::make({{"../escape", "p", test_zip::Stored}}, test_zip::comment())),
       failed("InstallError", {"Extracting update files...", "Verified update contents..."}, "0.65")},
      {"chunk 3 of 4 sent twice", 4, {{1, four[0]}, {2, four[1]}, {3, four[2]}, {3, four[2]}, {4, four[3]}},
       failed("ArchiveNotFound", {"Extracting update files..."}, "0.35")},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const auto& [number, bytes] = c.requests[i];
      Chunk chunk{number, c.chunks, {}, "build.zip", 1};
      if (!bytes.empty()) chunk.files.push_back(bytes);
      auto r = send(kUpdate, jo_cookie, chunk);
      EXPECT_EQ(at(r.body, {"message"}), R"("application source upload in progress")")
          << c.what << ", request " << i + 1;
    }
    EXPECT_EQ(unpacked(), c.record) << c.what;
    EXPECT_FALSE(stdfs::exists(staging())) << c.what << ": the staging folder is removed";
    EXPECT_FALSE(stdfs::exists(root / "temp" / "escape")) << c.what;
  }

  // The same folder then takes a good package.
  upload(kUpdate, {good}, "build.zip", static_cast<std::int64_t>(good.size()));
  EXPECT_EQ(unpacked(), kUnpacked);
}

// A package without the program file "app" could never be installed: the unpacking
// reports it, and nothing stays staged for the next start.
TEST_F(UpdateApi, PackageWithoutTheProgramIsReportedInTheProgress) {
  ASSERT_NE(port, 0);
  const struct {
    const char* what;
    std::vector<test_zip::Entry> entries;
  } cases[] = {
      {"front end only", {{"static/", "", test_zip::Stored, 040755}, {"static/index.html", "i", test_zip::Stored}}},
      {"the program one folder down", {{"bin/app", "p", test_zip::Stored, 0100755}}},
      {"a folder named app", {{"app/", "", test_zip::Stored, 040755}, {"app/x", "p", test_zip::Stored}}},
  };
  for (const auto& c : cases) {
    const auto package = test_zip::make(c.entries, test_zip::comment());
    upload(kUpdate, {package}, "build.zip", static_cast<std::int64_t>(package.size()));
    EXPECT_EQ(unpacked(), record(R"("MainBinaryReplacement")",
                                 {"Extracting update files...", "Verified update contents...",
                                  "Error: MainBinaryReplacement"},
                                 "0.65"))
        << c.what;
    EXPECT_FALSE(stdfs::exists(staging())) << c.what << ": nothing is left staged";
  }
}

// More entries than the unpacking takes fail it before a file is written.
TEST_F(UpdateApi, PackageWithTooManyEntriesIsNotUnpacked) {
  ASSERT_NE(port, 0);
  std::vector<test_zip::Entry> entries = {{"app", "p", test_zip::Stored, 0100755}};
  for (std::uint64_t i = 0; i < common::fs::app::kDefaultMaxEntries; ++i)
    entries.push_back({"f/" + std::to_string(i), "", test_zip::Stored});
  const auto package = test_zip::make(entries, test_zip::comment());
  upload(kUpdate, {package}, "build.zip", static_cast<std::int64_t>(package.size()));
  EXPECT_EQ(unpacked(), record(R"("InstallError")",
                               {"Extracting update files...", "Verified update contents...", "Error: InstallError"},
                               "0.65"));
  EXPECT_FALSE(stdfs::exists(staging()));

  entries.pop_back();  // exactly as many as allowed
  const auto allowed = test_zip::make(entries, test_zip::comment());
  upload(kUpdate, {allowed}, "build.zip", static_cast<std::int64_t>(allowed.size()));
  EXPECT_EQ(unpacked(), kUnpacked);
}

// The staged package is bounded: an upload whose declared size passes the cap is
// refused at chunk 1 before the staged update is touched; a chunk that would pass it,
// or leave less than the reserve free on the disk, is refused and not written.
TEST_F(UpdateApi, StagedPackageIsBounded) {
  ASSERT_NE(port, 0);
  const auto refused = [](const HttpReply& r, const std::string& text) {
    return r.status == 500u && at(r.body, {"status"}) == R"("error")" &&
           at(r.body, {"message"}).find(text) != std::string::npos;
  };
  const std::string too_large = "the update package would be larger than 10 bytes";
  const std::string too_full = "bytes free on the disk";
  common::fs::app::StagingLimits limits;
  limits.max_archive_bytes = 10;
  state->use_update_staging_limits(limits);

  // A staged upload that the refusals below must leave as it is.
  ASSERT_EQ(at(send(kUpdate, jo_cookie, {1, 3, {"abcd"}, "build.zip", 10}).body, {"status"}), R"("success")");

  auto r = send(kUpdate, jo_cookie, {1, 2, {"x"}, "build.zip", 11});
  EXPECT_TRUE(refused(r, too_large)) << "declared size over the cap: " << r.body;
  r = send(kUpdate, jo_cookie, {2, 3, {"efghijk"}, "build.zip", 10});
  EXPECT_TRUE(refused(r, too_large)) << "a chunk past the cap: " << r.body;
  EXPECT_EQ(read_file(staging() / "build.zip"), "abcd") << "the refusals wrote nothing";
  r = send(kUpdate, jo_cookie, {2, 3, {"efghij"}, "build.zip", 10});
  EXPECT_EQ(at(r.body, {"status"}), R"("success")") << "up to the cap: " << r.body;
  EXPECT_EQ(read_file(staging() / "build.zip"), "abcdefghij");

  // A disk that would keep less than the reserve free.
  limits = common::fs::app::StagingLimits{};
  limits.min_free_bytes = std::uint64_t{1} << 62;
  state->use_update_staging_limits(limits);
  r = send(kUpdate, jo_cookie, {1, 2, {"x"}, "build.zip", 2});
  EXPECT_TRUE(refused(r, too_full)) << "declared size: " << r.body;
  r = send(kUpdate, jo_cookie, {3, 3, {"k"}, "build.zip", 11});
  EXPECT_TRUE(refused(r, too_full)) << "a chunk: " << r.body;
  EXPECT_EQ(read_file(staging() / "build.zip"), "abcdefghij") << "the refusals wrote nothing";
  EXPECT_EQ(system_update_status(), "null") << "no unpacking started";
}

// Chunks sent side by side while nothing is being unpacked: an account holds one upload
// worker at a time, so each is appended whole, once, in the order they arrive, or
// refused at once with the busy envelope and appends nothing.
TEST_F(UpdateApi, ChunksSentSideBySideAreAllAppended) {
  ASSERT_NE(port, 0);
  constexpr std::size_t kParallel = 40;
  constexpr auto kChunks = static_cast<std::int64_t>(kParallel) + 2;
  const std::size_t size = 256 * 1024;
  ASSERT_EQ(at(send(kUpdate, jo_cookie, {1, kChunks, {}, "build.zip", 1}).body, {"status"}), R"("success")");
  std::vector<HttpReply> replies(kParallel);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < kParallel; ++i)
    senders.emplace_back([&, i] {
      const Chunk c{static_cast<std::int64_t>(i) + 2, kChunks, {std::string(size, static_cast<char>('A' + i))},
                    "build.zip", 1};
      replies[i] = post_form(kUpdate, jo_cookie, c.parts());
    });
  for (auto& t : senders) t.join();
  std::vector<char> accepted;
  for (std::size_t i = 0; i < kParallel; ++i) {
    const auto& r = replies[i];
    if (at(r.body, {"status"}) == R"("success")") {
      accepted.push_back(static_cast<char>('A' + i));
      continue;
    }
    EXPECT_EQ(r.status, 503u) << "chunk " << i + 2 << ": " << r.body;
    EXPECT_NE(r.body.find("the upload workers are busy"), std::string::npos) << "chunk " << i + 2 << ": " << r.body;
  }
  EXPECT_GE(accepted.size(), 1u);
  const std::string staged = read_file(staging() / "build.zip");
  ASSERT_EQ(staged.size(), accepted.size() * size);
  std::vector<char> seen;
  for (std::size_t at = 0; at < staged.size(); at += size) {
    EXPECT_EQ(staged.substr(at, size), std::string(size, staged[at])) << "each chunk whole, at " << at;
    seen.push_back(staged[at]);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, accepted) << "each accepted chunk once, and no other";
}

// Chunk numbers the route does not judge: no chunks (progress null, nothing finished),
// a request without file parts (nothing written), a chunk 2 with no upload started.
TEST_F(UpdateApi, ChunkNumbersAsTheyCome) {
  ASSERT_NE(port, 0);
  // A chunk 2 on a fresh root: there is no staging folder to append to.
  auto orphan = send(kUpdate, jo_cookie, {2, 3, {"late"}, "build.zip", 9});
  EXPECT_EQ(orphan.status, 500u) << orphan.body;
  EXPECT_FALSE(stdfs::exists(staging())) << "an orphan chunk creates nothing";

  EXPECT_EQ(send(kUpdate, jo_cookie, {1, 0, {"ab"}, "build.zip", 2}).body,
            progress({1, 0, {}, "", 2}, "null", "application source upload in progress"))
      << "no chunks: the fraction is not a number";
  EXPECT_EQ(send(kUpdate, jo_cookie, {2, 3, {}, "build.zip", 2}).body,
            progress({2, 3, {}, "", 2}, "0.6666667", "application source upload in progress"))
      << "no file parts";
  EXPECT_EQ(send(kUpdate, jo_cookie, {2, 3, {"cd", "ef"}, "build.zip", 2}).body,
            progress({2, 3, {}, "", 2}, "0.6666667", "application source upload in progress"))
      << "two file parts";
  EXPECT_EQ(read_file(staging() / "build.zip"), "abcdef") << "appended in order, nothing for the empty request";
  EXPECT_EQ(system_update_status(), "null") << "no last chunk: nothing unpacked";
}

// A form the reader refuses is answered 400 with its error before anything is written: a
// missing or malformed field, more than the memory limit in all (field names count), no
// multipart body.
TEST_F(UpdateApi, RefusedFormsChangeNothing) {
  ASSERT_NE(port, 0);
  const auto without = [](const Parts& parts, const std::string& name) {
    Parts out;
    for (const auto& p : parts)
      if (p.first != field(name)) out.push_back(p);
    return out;
  };
  const auto with = [](Parts parts, const std::string& name, const std::string& value) {
    for (auto& p : parts)
      if (p.first == field(name)) p.second = value;
    return parts;
  };
  const Parts update = Chunk{1, 1, {"PK"}, "build.zip", 2}.parts();
  const Parts package = Chunk{1, 1, {"PK"}, "p.whl", 2}.parts();
  const std::string three_mib(3 * 1024 * 1024, 'z');
  const std::string half(1100000, 'z');  // two of them pass the memory limit
  // Forty fields of empty values whose names alone pass the memory limit.
  Parts long_names = update;
  for (int i = 0; i < 40; ++i) long_names.emplace_back(field(std::to_string(i) + std::string(60'000, 'n')), "");
  struct Case {
    const char* what;
    HttpReply reply;
    std::string message;
  } cases[] = {
      {"update without chunk", post_form(kUpdate, jo_cookie, without(update, "chunk")), "missing field `chunk`"},
      {"update without file_name", post_form(kUpdate, jo_cookie, without(update, "file_name")),
       "missing field `file_name`"},
      {"update with a size that is no integer", post_form(kUpdate, jo_cookie, with(update, "size", "12x")),
       "invalid integer in field `size`"},
      {"update with an empty chunks", post_form(kUpdate, jo_cookie, with(update, "chunks", "")),
       "invalid integer in field `chunks`"},
      {"update with a chunk beyond 64 bits",
       post_form(kUpdate, jo_cookie, with(update, "chunk", "9223372036854775808")), "invalid integer in field `chunk`"},
      {"update with a 3 MiB file part", post_form(kUpdate, jo_cookie, Chunk{1, 1, {three_mib}, "b", 3}.parts()),
       "form memory limit exceeded"},
      {"update with two file parts over 2 MiB",
       post_form(kUpdate, jo_cookie, Chunk{1, 1, {half, half}, "b", 3}.parts()),
       "form memory limit exceeded"},
      {"update with field names over 2 MiB", post_form(kUpdate, jo_cookie, long_names), "form memory limit exceeded"},
      {"update as JSON", post(kUpdate, jo_cookie, R"({"chunk":1})"), ""},
      {"package without chunk_size", post_form(kPackage, jo_cookie, without(package, "chunk_size")),
       "missing field `chunk_size`"},
      {"package with a 3 MiB file part", post_form(kPackage, jo_cookie, Chunk{1, 1, {three_mib}, "p.whl", 3}.parts()),
       "form memory limit exceeded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, 400u) << c.what << ": " << c.reply.body;
    EXPECT_EQ(at(c.reply.body, {"status"}), R"("error")") << c.what;
    EXPECT_NE(at(c.reply.body, {"message"}).find(c.message), std::string::npos) << c.what << ": " << c.reply.body;
  }
  EXPECT_FALSE(stdfs::exists(staging()));
  EXPECT_FALSE(stdfs::exists(packages()));
  EXPECT_EQ(commands->call_count(), 0u);
}

// ---- Python packages ----------------------------------------------------------------

// A package in two chunks: progress first, then the installer through sudo, one
// argument each, and "successfully installed". A failing installer answers its error
// output; the file stays, and a new chunk 1 of that name starts it anew.
TEST_F(UpdateApi, PackageUploadInstallsAfterTheLastChunk) {
  ASSERT_NE(port, 0);
  const std::string name = "pkg-1.0-py3-none-any.whl";
  write_file(packages() / "other.whl", "kept");
  const auto replies = upload(kPackage, {"PK\x03\x04-first", "-second"}, name, 19);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], progress({1, 2, {}, "", 19}, "0.5", "python package source upload in progress"));
  EXPECT_EQ(replies[1], progress({2, 2, {}, "", 19}, "1.0", "successfully installed " + name));
  EXPECT_EQ(read_file(packages() / name), "PK\x03\x04-first-second") << "the file stays after the install";
  ASSERT_EQ(commands->call_count(), 1u);
  EXPECT_EQ(commands->calls()[0].argv,
            (Argv{"/usr/bin/sudo", kPython, "-m", "pip", "install", "--upgrade", (packages() / name).string()}));

  // The installer refuses: its error output in the reply, the file kept.
  commands->push_output("", 1, "ERROR: broken.whl is not a valid wheel\n");
  auto failed = send(kPackage, jo_cookie, {1, 1, {"broken"}, "broken.whl", 6});
  EXPECT_EQ(failed.status, 500u) << failed.body;
  EXPECT_NE(failed.body.find("Failed to install Python package broken.whl: ERROR: broken.whl is not a valid wheel"),
            std::string::npos)
      << failed.body;
  EXPECT_EQ(read_file(packages() / "broken.whl"), "broken");

  // Chunk 1 again: the file starts anew, other packages stay.
  EXPECT_EQ(send(kPackage, jo_cookie, {1, 2, {"fresh"}, "broken.whl", 5}).body,
            progress({1, 2, {}, "", 5}, "0.5", "python package source upload in progress"));
  EXPECT_EQ(read_file(packages() / "broken.whl"), "fresh");
  EXPECT_EQ(read_file(packages() / "other.whl"), "kept");
  EXPECT_EQ(commands->call_count(), 2u) << "no install before the last chunk";
}

// A file name that is not one plain name is refused with "invalid request content" at
// every chunk, before anything is deleted, written or run.
TEST_F(UpdateApi, PackageNamesThatAreNotPlainAreRefused) {
  ASSERT_NE(port, 0);
  // What "../x.whl" and "sub/../x.whl" would reach, and an absolute name.
  write_file(root / "temp" / "x.whl", "untouched");
  const std::string absolute = (root / "outside.whl").string();
  const std::string names[] = {"", ".", "..", "../x.whl", "sub/../x.whl", "sub/x.whl", absolute,
                               std::string("x.whl\0.txt", 10)};
  const struct {
    const char* what;
    Chunk chunk;
  } positions[] = {
      {"chunk 1 of 2", {1, 2, {"PK"}, "", 2}},
      {"chunk 2 of 3 without bytes", {2, 3, {}, "", 2}},
      {"chunk 2 of 3", {2, 3, {"PK"}, "", 2}},
      {"the last chunk", {2, 2, {"PK"}, "", 2}},
  };
  for (const auto& name : names) {
    for (const auto& p : positions) {
      Chunk c = p.chunk;
      c.file_name = name;
      auto r = send(kPackage, jo_cookie, c);
      EXPECT_EQ(r.status, 200u) << name << ", " << p.what;
      EXPECT_EQ(r.body, kRefusedName) << name << ", " << p.what;
    }
  }
  EXPECT_EQ(read_file(root / "temp" / "x.whl"), "untouched");
  EXPECT_FALSE(stdfs::exists(root / "outside.whl"));
  EXPECT_FALSE(stdfs::exists(packages())) << "nothing made";
  EXPECT_EQ(commands->call_count(), 0u) << "nothing run";
}

// The installed packages: the lines with "==" split at the first, others left out; a
// failing installer is an error, not an empty list.
TEST_F(UpdateApi, InstalledPackagesAreListed) {
  ASSERT_NE(port, 0);
  struct Case {
    const char* what;
    std::string out;
    int exit_code;
    unsigned status;
    std::string body;  // whole, or for a failure the text the message holds
  } cases[] = {
      {"packages", "numpy==1.26.4\n-e git+repo\na==1==2\nb==\r\n", 0, 200,
       R"({"data":{"python_packages":[["numpy","1.26.4"],["a","1==2"],["b",""]]},)"
       R"("message":"successfully fetched installed Python packages","status":"success"})"},
      {"nothing installed", "", 0, 200,
       R"({"data":{"python_packages":[]},)"
       R"("message":"successfully fetched installed Python packages","status":"success"})"},
      {"the installer fails", "numpy==1.26.4\n", 1, 500, "Could not read installed Python packages."},
  };
  for (const auto& c : cases) {
    commands->push_output(c.out, c.exit_code, c.exit_code ? "pip: broken\n" : "");
    auto r = get(kPackages, kim_cookie);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 200)
      EXPECT_EQ(r.body, c.body) << c.what;
    else
      EXPECT_NE(r.body.find(c.body), std::string::npos) << c.what << ": " << r.body;
  }
  ASSERT_EQ(commands->call_count(), 3u);
  for (const auto& call : commands->calls())
    EXPECT_EQ(call.argv, (Argv{"/usr/bin/sudo", kPython, "-m", "pip", "list", "--format=freeze"}));
}

// ---- off the instrument: the configured interpreter itself ---------------------------

// A python3 script in place of the interpreter: it lists two packages and installs a
// file unless it holds "broken", recording its arguments.
class PackagesOffInstrument : public UpdateRoutes {
 protected:
  PackagesOffInstrument()
      : UpdateRoutes("update_py", false, [](auto& s) {
          s.settings.recipe.python_path = (stdfs::path(*s.root) / "bin" / "python3").string();
        }) {
    const auto python = root / "bin" / "python3";
    write_file(python,
               "#!/usr/bin/env python3\n"
               "import pathlib, sys\n"
               "args = sys.argv[1:]\n"
               "if args[:3] == ['-m', 'pip', 'list']:\n"
               "    print('numpy==1.26.4\\n-e git+repo\\nkit-tools==0.2')\n"
               "elif args[:4] == ['-m', 'pip', 'install', '--upgrade'] and len(args) == 5:\n"
               "    wheel = pathlib.Path(args[4])\n"
               "    if b'broken' in wheel.read_bytes():\n"
               "        sys.exit('ERROR: ' + wheel.name + ' is not a valid wheel')\n"
               "    (pathlib.Path(sys.argv[0]).parent / 'installed').write_text('|'.join(args))\n"
               "else:\n"
               "    sys.exit('unexpected arguments: ' + repr(args))\n");
    ::chmod(python.c_str(), 0755);
  }
};

TEST_F(PackagesOffInstrument, TheInterpreterInstallsAndLists) {
  ASSERT_NE(port, 0);
  auto listed = get(kPackages, jo_cookie);
  EXPECT_EQ(at(listed.body, {"data"}), R"({"python_packages":[["numpy","1.26.4"],["kit-tools","0.2"]]})")
      << listed.body;

  const std::string name = "pkg-1.0-py3-none-any.whl";
  EXPECT_EQ(send(kPackage, jo_cookie, {1, 1, {"wheel bytes"}, name, 11}).body,
            progress({1, 1, {}, "", 11}, "1.0", "successfully installed " + name));
  EXPECT_EQ(read_file(root / "bin" / "installed"), "-m|pip|install|--upgrade|" + (packages() / name).string());

  auto failed = send(kPackage, jo_cookie, {1, 1, {"broken bytes"}, "broken.whl", 12});
  EXPECT_EQ(failed.status, 500u) << failed.body;
  EXPECT_NE(failed.body.find("Failed to install Python package broken.whl: ERROR: broken.whl is not a valid wheel"),
            std::string::npos)
      << failed.body;
  EXPECT_EQ(read_file(packages() / "broken.whl"), "broken bytes");
}

// Without an interpreter both the install and the list fail with "Python path not set.";
// the uploaded file stays.
class PackagesWithoutPython : public UpdateRoutes {
 protected:
  PackagesWithoutPython()
      : UpdateRoutes("update_nopy", false, [](auto& s) { s.settings.recipe.python_path.reset(); }) {}
};

TEST_F(PackagesWithoutPython, InstallAndListFail) {
  ASSERT_NE(port, 0);
  const HttpReply replies[] = {send(kPackage, jo_cookie, {1, 1, {"wheel"}, "p.whl", 5}), get(kPackages, jo_cookie)};
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_NE(r.body.find("Python path not set."), std::string::npos) << r.body;
  }
  EXPECT_EQ(read_file(packages() / "p.whl"), "wheel");
}

}  // namespace
}  // namespace app::test
