// The pieces of the model routes that stand alone: cast_to_i64, the bad-request reply,
// the download store and its expiry, the multipart reader, the zip writer and the
// Content-Disposition of downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/fs/zip.hpp"

#include "kit/serde.hpp"
#include "kt_app_lib/response/models.hpp"
#include "kt_app_lib/response/zip_writer.hpp"
#include "kt_app_lib/state/downloads.hpp"
#include "kt_app_lib/web/multipart.hpp"
#include "kt_app_lib/web/parse_gate.hpp"
#include "kt_app_lib/web/users/model_paths.hpp"

namespace kt_app_lib {
namespace {

namespace wm = web::users::models;

// A JSON integer or a string holding nothing but a decimal integer is taken, with at most one
// sign, so "+7" in quotes gives 7 while "++4", a leading blank or a fraction gives none.
TEST(ModelsWeb, CastToI64) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"42", 42},          {"\"42\"", 42},  {"\"+7\"", 7},         {"\"-3\"", -3},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt}, {"42.0", std::nullopt}, {"\"42.0\"", std::nullopt},
      {"\" 42\"", std::nullopt}, {"\"++4\"", std::nullopt}, {"true", std::nullopt},
      {"null", std::nullopt}, {"[1]", std::nullopt}, {"\"\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = kit::parse_json(c.json);
    // The JSON itself must parse, so a none below comes from the cast and not from bad input.
    // 9223372036854775808, one past the largest signed 64-bit value, gets through the parse and is
    // refused by the cast.
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(wm::cast_to_i64(*v), c.want) << c.json;
  }
}

TEST(ModelsWeb, KindsMethodsAndBadRequests) {
  EXPECT_EQ(wm::user_model_from_str("recipe_logs"), wm::UserModel::RecipeLogs);
  // Names match exactly: a capital, a missing plural, a trailing blank or an empty name finds no
  // kind.
  for (auto bad : {"Setups", "setup", "setups ", ""}) EXPECT_FALSE(wm::user_model_from_str(bad)) << bad;
  EXPECT_EQ(wm::display_name(wm::UserModel::LogEvents), "LogEvents");
  EXPECT_EQ(wm::label(wm::UserModel::RecipeLogs), "Recipe Log");
  for (auto bad : {"Delete", "download ", "remove"}) EXPECT_FALSE(wm::model_method_from_str(bad)) << bad;
  // A session error handed to this handler loses its own code: the client gets the generic
  // "unknown" reply with status 400.
  auto unknown = wm::handle_bad_request(error::ResponseErrorCode::UserSessionNotFound);
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.body, R"({"message":"unknown","error":{"code":65535,"message":"unknown"},"status":"error"})");
}

TEST(ModelsWeb, DownloadKeysAreTakenOnceAndExpire) {
  state::downloads::DownloadStatus store;
  // The store is told the time by its caller, so one fixed t0 lets the test reach the expiry
  // without sleeping.
  const auto t0 = state::downloads::Clock::now();
  // make() gives the query its uuid, which is the key the store files it under; a
  // default-constructed query has none.
  auto q = *wm::DownloadUsersModelsRequestQuery::make(std::vector<std::int32_t>{1}, std::nullopt);
  store.save(wm::UserModel::Setups, q, 1, t0);
  store.save(wm::UserModel::Setups, wm::DownloadUsersModelsRequestQuery{}, 1, t0);  // no key: not stored
  EXPECT_EQ(store.size(), 1u);
  auto got = store.take(*q.uuid, t0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->query.ids, std::vector<std::int32_t>{1});
  EXPECT_FALSE(store.take(*q.uuid, t0)) << "a key is taken once";

  auto late = *wm::DownloadUsersModelsRequestQuery::make(std::nullopt, std::nullopt);
  store.save(wm::UserModel::Recipes, late, 1, t0);
  // The lifetime's end is exclusive: at exactly t0 + kKeyLifetime the key is already gone.
  EXPECT_FALSE(store.take(*late.uuid, t0 + state::downloads::kKeyLifetime)) << "expired after an hour";
  auto kept = *wm::DownloadUsersModelsRequestQuery::make(std::nullopt, std::nullopt);
  auto stale = *wm::DownloadUsersModelsRequestQuery::make(std::nullopt, std::nullopt);
  store.save(wm::UserModel::Recipes, stale, 1, t0);
  // The save carries the later time, and that time decides what is swept. Of the keys saved at t0
  // none may remain, which leaves just the one being saved.
  store.save(wm::UserModel::Recipes, kept, 1, t0 + state::downloads::kKeyLifetime);
  EXPECT_EQ(store.size(), 1u) << "a save sweeps the expired keys";
}

TEST(ModelsWeb, DownloadKeysAreBoundedOldestFirst) {
  namespace dl = state::downloads;
  dl::DownloadStatus store;
  const auto t0 = dl::Clock::now();
  // Each key is saved with the same t0, so which one is oldest has to follow from the order of the
  // saves, not from their times.
  const auto save = [&](std::int32_t account) {
    auto q = *wm::DownloadUsersModelsRequestQuery::make(std::vector<std::int32_t>{account}, std::nullopt);
    store.save(wm::UserModel::Setups, q, account, t0);
    return *q.uuid;
  };
  // One account asking in a loop keeps only its last kKeysPerAccount keys.
  std::vector<kt_util::uuid::Uuid> own;
  // Five saves over the account's limit push out its five oldest keys, so the last kKeysPerAccount
  // entries of `own` are still stored here.
  for (std::size_t i = 0; i < dl::kKeysPerAccount + 5; ++i) own.push_back(save(7));
  EXPECT_EQ(store.size(), dl::kKeysPerAccount);
  // Many accounts together keep at most kMaxKeys; the oldest go first.
  std::vector<kt_util::uuid::Uuid> others;
  // Each save uses a new account, from 100 up, so the per-account limit never applies and the
  // store's total alone forces keys out. The store already holds kKeysPerAccount keys of account
  // 7, so kMaxKeys more push out exactly that many, all of them account 7's.
  for (std::size_t i = 0; i < dl::kMaxKeys; ++i) others.push_back(save(100 + static_cast<std::int32_t>(i)));
  EXPECT_EQ(store.size(), dl::kMaxKeys);
  // own.back() is the youngest of account 7's keys; once it has gone, the older ones must have
  // gone before it.
  EXPECT_FALSE(store.take(own.back(), t0)) << "the store's oldest keys were dropped for newer ones";
  EXPECT_TRUE(store.take(others.back(), t0)) << "the newest key stays";
  EXPECT_TRUE(store.take(others[dl::kKeysPerAccount], t0)) << "a key newer than the dropped ones stays";

  dl::DownloadStatus small;
  std::vector<kt_util::uuid::Uuid> mine;
  for (std::size_t i = 0; i < dl::kKeysPerAccount + 1; ++i) {
    auto q = *wm::DownloadUsersModelsRequestQuery::make(std::nullopt, std::nullopt);
    small.save(wm::UserModel::Layouts, q, 7, t0);
    mine.push_back(*q.uuid);
    // Account 8's key goes in right after account 7's first, which makes it older than each later
    // key of account 7. It must still survive when account 7 goes over its own limit.
    if (i == 0) small.save(wm::UserModel::Layouts, *wm::DownloadUsersModelsRequestQuery::make(std::nullopt, std::nullopt), 8, t0);
  }
  EXPECT_FALSE(small.take(mine.front(), t0)) << "the account's oldest key is dropped first";
  EXPECT_TRUE(small.take(mine[1], t0)) << "the account's second key stays";
  // After the loop there are kKeysPerAccount keys of account 7 and one of account 8. The failed
  // take removes nothing and the successful one removes mine[1], so kKeysPerAccount remain.
  EXPECT_EQ(small.size(), dl::kKeysPerAccount) << "another account's older key stays";
}

// A kind that uses one list may still need to know that the other was sent. An empty list records
// that it was there without keeping its contents, while nullopt means it was absent or, for log
// events, dropped.
TEST(ModelsWeb, DownloadKeysKeepOnlyTheListTheirKindUses) {
  namespace dl = state::downloads;
  using Ids = std::optional<std::vector<std::int32_t>>;
  using Paths = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    wm::UserModel kind;
    Ids ids;
    Paths paths;
    // An empty vector and nullopt are different expectations here: "sent but emptied" against "not
    // there".
    Ids kept_ids;
    Paths kept_paths;
  };
  const std::vector<std::int32_t> ids{1, 2};
  const std::vector<std::string> paths{"a.log", "b.log"};
  const Case cases[] = {
      {"setups keep ids, mark paths", wm::UserModel::Setups, ids, paths, ids, std::vector<std::string>{}},
      {"recipes keep ids", wm::UserModel::Recipes, ids, std::nullopt, ids, std::nullopt},
      {"recipe logs keep paths, mark ids", wm::UserModel::RecipeLogs, ids, paths, std::vector<std::int32_t>{}, paths},
      {"recipe logs keep paths", wm::UserModel::RecipeLogs, std::nullopt, paths, std::nullopt, paths},
      {"log events keep ids only", wm::UserModel::LogEvents, ids, paths, ids, std::nullopt},
  };
  for (const auto& c : cases) {
    dl::DownloadStatus store;
    auto q = *wm::DownloadUsersModelsRequestQuery::make(c.ids, c.paths);
    store.save(c.kind, q, 1);
    auto got = store.take(*q.uuid);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->query.ids, c.kept_ids) << c.name;
    EXPECT_EQ(got->query.paths, c.kept_paths) << c.name;
    EXPECT_EQ(got->kind, c.kind) << c.name;
  }
}

// A body over kSmallBody needs one of two slots, and enter() answers at once instead of waiting
// for one. The limit itself still counts as small.
TEST(ModelsWeb, LargeBodiesAreParsedTwoAtATime) {
  namespace pg = web::parse_gate;
  pg::ParseGate gate;
  {
    // The result of enter() holds its slot for as long as it lives, so both are kept in named
    // variables; a discarded result would give its slot back before the next call.
    auto first = gate.enter(pg::kSmallBody + 1);
    auto second = gate.enter(8'000'000);
    ASSERT_TRUE(first && second) << "two large bodies at once";
    EXPECT_FALSE(gate.enter(pg::kSmallBody + 1)) << "a third large body waits for neither";
    EXPECT_TRUE(gate.enter(pg::kSmallBody)) << "a small body needs no slot";
  }
  // Both slots were released at the end of the block above; without that, this third large body
  // would be refused like the one before.
  EXPECT_TRUE(gate.enter(8'000'000)) << "slots come back when their reads end";
  const auto busy = pg::busy_reply();
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(busy.content_type, "application/json");
  EXPECT_NE(busy.body.find(R"("status":"error")"), std::string::npos) << busy.body;
}

TEST(ModelsWeb, MultipartReader) {
  const std::string type = "multipart/form-data; boundary=\"b-1\"";
  // The body covers text before the first boundary, a quoted boundary parameter, escaped quotes in
  // a filename, an encoded filename and an empty part. The data of "f" contains "--b-" at a line
  // start, which parts from the real boundary only at the final "1".
  const std::string body =
      "preamble\r\n--b-1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfield\r\n"
      "--b-1\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x \\\"q\\\".py\"\r\n"
      "Content-Type: Text/Plain; charset=utf-8\r\n\r\nline1\r\n--b-\r\n"
      "\r\n--b-1\r\nContent-Disposition: form-data; name=\"g\"; filename=\"a\"; filename*=UTF-8''%C3%A9.py\r\n\r\n"
      "\r\n--b-1--\r\n";
  auto form = web::multipart::Reader::open(type, body);
  ASSERT_TRUE(form) << form.error().message;
  auto a = form->next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->name, "a");
  EXPECT_FALSE((*a)->filename);
  // The fallback text equals none of the expected contents, so a failed read cannot pass for a
  // match, not even for the empty part further down.
  EXPECT_EQ(form->read_all().value_or("<failed>"), "field");
  auto f = form->next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->filename, "x \"q\".py");
  EXPECT_EQ(form->read_all().value_or("<failed>"), "line1\r\n--b-\r\n") << "a boundary look-alike is data";
  auto media = web::multipart::media_type(*(*f)->content_type);
  ASSERT_TRUE(media);
  // The header says "Text/Plain; charset=utf-8": type and subtype come back in lower case and
  // without the parameter.
  EXPECT_EQ(media->type + "/" + media->subtype, "text/plain");
  auto g = form->next();
  ASSERT_TRUE(g && *g);
  // When a part has both forms, filename* wins over filename, and its percent-encoding is decoded
  // to raw UTF-8 bytes.
  EXPECT_EQ((*g)->filename, "\xC3\xA9.py");
  EXPECT_EQ(form->read_all().value_or("<failed>"), "");
  auto end = form->next();
  // The end of the form is a success holding no part, which keeps it apart from a failure such as
  // a body cut off before its closing boundary.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  struct Broken {
    const char* what;
    std::string type, body;
  } broken[] = {
      {"not multipart", "application/json", "{}"},
      {"no boundary", "multipart/form-data", "--b\r\n"},
      {"cut off", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"},
      {"no disposition", "multipart/form-data; boundary=b", "--b\r\nX: y\r\n\r\nd\r\n--b--"},
      {"file over its limit", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n" +
           std::string(web::multipart::kFilePartLimit + 1, 'x') + "\r\n--b--"},
      {"fields over the memory limit", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(web::multipart::kMemoryLimit + 1, 'x') +
           "\r\n--b--"},
  };
  // An error may come from open() or from any later next(). The loop never reads a part's data, so
  // next() has to pass over it and still notice a missing end or a size over the limit. Reaching
  // the end of the form normally leaves `failed` false and fails the case.
  for (const auto& c : broken) {
    auto r = web::multipart::Reader::open(c.type, c.body);
    bool failed = !r;
    while (r && !failed) {
      auto p = r->next();
      if (!p) failed = true;
      else if (!*p) break;
    }
    EXPECT_TRUE(failed) << c.what;
  }
}

// A body handed out as a network would: at most `step` bytes a read; or, with `endless`,
// the same file part again and again without end.
class TrickleBody final : public web::BodyReader {
 public:
  TrickleBody(std::string text, std::size_t step, bool endless = false)
      : text_(std::move(text)), step_(step), endless_(endless) {}
  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    // Rewinding before the size is worked out means an endless body never reports a read of 0,
    // which is what marks the end of a body.
    if (at_ == text_.size() && endless_) at_ = 0;
    // With a text of 10 bytes and a step of 7, reads into a large enough buffer give 7, 3 and then
    // 0.
    const std::size_t n = std::min({out.size(), step_, text_.size() - at_});
    std::memcpy(out.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  bool endless_;
  std::size_t at_ = 0;
};

// The reader takes the body piece by piece, however the network cuts it: the same parts
// at every cut, a file part handed out in pieces no larger than the window, and the
// form's own limit counted over the body as it comes.
TEST(ModelsWeb, MultipartReaderTakesTheBodyAsItComes) {
  const std::string type = "multipart/form-data; boundary=xyz";
  std::string file;
  // The filler is made of near misses: a line start with "--xy", one with a single dash, and
  // "--xyz" after a bare CR. None is the full CR LF "--xyz", so the reader must hand all of it
  // back as data even when a read ends in the middle of a possible boundary.
  for (int i = 0; file.size() < 200'000; ++i) file += "row " + std::to_string(i) + "\r\n--xy\r\n-xyz\r--xyz";
  const std::string body = "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfield\r\n"
                           "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.csv\"\r\n\r\n" +
                           file + "\r\n--xyz\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n\r\n--xyz--\r\n";
  // A step of 1 splits each boundary and header at every byte, 7 cuts them at shifting places, and
  // the last two give large reads.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{70'000}, body.size()}) {
    TrickleBody trickle(body, step);
    auto form = web::multipart::Reader::open(type, trickle);
    ASSERT_TRUE(form) << step;
    std::vector<std::pair<std::string, std::string>> parts;
    std::size_t largest = 0;
    for (;;) {
      auto part = form->next();
      ASSERT_TRUE(part) << "cut every " << step << ": " << part.error().message;
      if (!*part) break;
      std::string data;
      for (;;) {
        auto piece = form->read();
        ASSERT_TRUE(piece) << step;
        // An empty piece means the end of the part, so part "b", which has no data, ends on its
        // first read.
        if (piece->empty()) break;
        largest = std::max(largest, piece->size());
        data += *piece;
      }
      parts.emplace_back((*part)->name, std::move(data));
    }
    const std::vector<std::pair<std::string, std::string>> want = {{"a", "field"}, {"f", file}, {"b", ""}};
    EXPECT_EQ(parts, want) << "cut every " << step;
    EXPECT_LE(largest, web::multipart::kWindow) << "cut every " << step;
  }

  // Parts of 1 MiB without end: each within the file part limit, the form over its own.
  TrickleBody endless("--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n" +
                          std::string(1 << 20, 'x') + "\r\n",
                      1 << 20, true);
  auto form = web::multipart::Reader::open(type, endless);
  ASSERT_TRUE(form);
  std::string error;
  // The cap of 100 parts makes a missing limit fail the comparison below instead of looping for
  // ever. The data is never read, so what next() skips must count towards the form's size too.
  for (int parts = 0; error.empty() && parts < 100; ++parts) {
    auto part = form->next();
    if (!part) error = part.error().message;
  }
  EXPECT_EQ(error, "form size limit exceeded");
}

TEST(ModelsWeb, ZipWriter) {
  // This is the published check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(response::zip::crc32("123456789"), 0xCBF43926u);
  std::string empty;
  ASSERT_TRUE(response::zip::encode({}, 0, empty));
  // An archive without entries is just the end-of-central-directory record: a 4-byte signature and
  // 18 zero bytes, 22 in all. The explicit length 4 keeps the signature exact.
  EXPECT_EQ(empty, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  std::string bytes;
  ASSERT_TRUE(response::zip::encode({{"a.txt", "hello"}, {"b.txt", ""}}, 0, bytes));
  EXPECT_TRUE(bytes.starts_with("PK\x03\x04"));
}

// The archive made piece by piece: each entry fetched only when its turn comes, no piece
// much over kPiece, and what libzip reads back is each entry whole, stored, 0644, under
// its plain and numbered name; an entry gone meanwhile is left out.
TEST(ModelsWeb, ZipStreamIsReadBackByLibzip) {
  using response::zip::ArchiveStream;
  constexpr auto kPiece = ArchiveStream::kPiece;
  struct Case {
    std::string name;
    std::optional<std::string> data;  // none: gone when its turn comes
    // Directories are stripped from the name first and clashes are numbered after that, so
    // "a/dup.txt" and "dup.txt" become "dup.txt" and "dup (2).txt".
    std::string stored_as;
  } cases[] = {
      {"empty.txt", std::string(), "empty.txt"},
      {"../one.txt", std::string("1"), "one.txt"},
      {"gone.txt", std::nullopt, ""},
      {"just under.bin", std::string(kPiece - 1, 'a'), "just under.bin"},
      {"a/dup.txt", std::string(kPiece + 5, 'b'), "dup.txt"},
      {"dup.txt", std::string(3 * kPiece, 'c'), "dup (2).txt"},
      {"last", std::string("end"), "last"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  std::vector<std::size_t> asked;
  ArchiveStream archive(
      names,
      [&](std::size_t i) -> std::expected<std::optional<std::string>, error::Error> {
        // Recording the index at each call shows when the stream asks for an entry, and not only
        // what it gets.
        asked.push_back(i);
        return cases[i].data;
      },
      0);
  std::string bytes;
  std::size_t pieces = 0;
  for (bool more = true; more;) {
    std::string piece;
    auto got = archive.next(piece);
    ASSERT_TRUE(got) << got.error();
    more = *got;
    // A piece may exceed kPiece by a local file header, whose fixed part is 30 bytes in the ZIP
    // format, and 64 bytes more.
    EXPECT_LE(piece.size(), kPiece + 30 + 64) << "piece " << pieces;
    if (pieces++ == 0) {
      // The first four entries bring 0, 1, nothing and kPiece - 1 bytes, which together make
      // exactly kPiece, so the fifth must not have been fetched yet.
      EXPECT_EQ(asked.size(), 4u) << "the first piece fetches only the entries it reaches";
    }
    bytes += piece;
  }
  // The entries' data alone is 1 + (kPiece - 1) + (kPiece + 5) + 3 * kPiece + 3 = 5 * kPiece + 8
  // bytes.
  EXPECT_GT(pieces, 5u);
  std::string whole;
  std::vector<response::zip::Entry> entries;
  // The vanished entry is left out by hand and the names go in unstripped, so encode() has to
  // clean and number them just as the stream does.
  for (const auto& c : cases)
    if (c.data) entries.push_back({c.name, *c.data});
  ASSERT_TRUE(response::zip::encode(entries, 0, whole));
  EXPECT_EQ(whole, bytes) << "one writer for the whole archive and the streamed one";

  // The same entries given in pieces (their size and CRC first): the same archive.
  struct InMemory final : response::zip::EntryPieces {
    explicit InMemory(std::string d) : data(std::move(d)) {}
    std::uint64_t size() const override { return data.size(); }
    std::uint32_t crc() const override { return response::zip::crc32(data); }
    std::expected<void, error::Error> read(std::string& out, std::size_t n) override {
      // This appends to `out` and keeps what is there. The reads must add up to no more than
      // size(): append() stops at the end of the data, but `at` moves on by the full n, and a
      // start past the end makes append() throw.
      out.append(data, at, n);
      at += n;
      return {};
    }
    std::string data;
    std::size_t at = 0;
  };
  ArchiveStream pieced(
      names,
      [&](std::size_t i) -> std::expected<std::optional<response::zip::EntryData>, error::Error> {
        if (!cases[i].data) return std::nullopt;
        // Each request gets its own reader starting at byte 0, and the unique_ptr passes its
        // ownership to the stream.
        return std::optional<response::zip::EntryData>(std::make_unique<InMemory>(*cases[i].data));
      },
      0);
  std::string from_pieces;
  for (bool more = true; more;) {
    std::string piece;
    auto got = pieced.next(piece);
    ASSERT_TRUE(got) << got.error();
    more = *got;
    EXPECT_LE(piece.size(), kPiece + 30 + 64);
    from_pieces += piece;
  }
  EXPECT_EQ(from_pieces, bytes) << "entries given whole or in pieces";

  // The process id keeps test processes running side by side from writing the same file.
  const auto file = std::filesystem::temp_directory_path() / ("kt_zip_stream_" + std::to_string(::getpid()) + ".zip");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before libzip opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  auto read = common::fs::zip::Archive::open(file);
  ASSERT_TRUE(read) << read.error().message;
  // This counts the entries actually stored, so after the missing one it lags behind the position
  // in `cases`.
  std::size_t index = 0;
  for (const auto& c : cases) {
    if (!c.data) continue;
    auto e = read->entry(index);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->name, c.stored_as) << c.name;
    EXPECT_EQ(e->method, 0u) << c.name;
    // 0100000 marks a regular file and 0644 gives its permissions; method 0 above is ZIP's
    // "stored", without compression.
    EXPECT_EQ(e->unix_mode, 0100644u) << c.name;
    const int fd = ::memfd_create("entry", 0);
    ASSERT_GE(fd, 0);
    auto n = read->extract_to(index, fd, 1 << 20);
    ASSERT_TRUE(n) << c.name << ": " << n.error().message;
    std::string back(*n, '\0');
    // pread() with offset 0 reads from the start wherever the extraction left the descriptor's own
    // position.
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    ::close(fd);
    EXPECT_EQ(back, *c.data) << c.name;
    ++index;
  }
  EXPECT_EQ(read->size(), index);
  std::filesystem::remove(file);

  // A source that fails ends the archive unfinished, with the source's error.
  ArchiveStream broken(
      {"a", "b"},
      [](std::size_t i) -> std::expected<std::optional<std::string>, error::Error> {
        if (i == 1) return std::unexpected(error::Error::generic("row unreadable"));
        return std::string("x");
      },
      0);
  std::string piece;
  // Entry "a" is a single byte, so the first call already goes on to "b" and meets the error. The
  // whole call fails, although "a" could be read.
  auto failed = broken.next(piece);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("row unreadable"), std::string::npos) << failed.error();
}

// Quotes and backslashes are escaped with a backslash, while control characters, 0x7f among them,
// are removed. Without CR and LF a name cannot begin a header line of its own.
TEST(ModelsWeb, ContentDispositionIsQuotedSafely) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Flow A.setup", R"(attachment; filename="Flow A.setup")"},
      {"a\"b\\c.log", R"(attachment; filename="a\"b\\c.log")"},
      {"x\r\nSet-Cookie: y\x7f.log", R"(attachment; filename="xSet-Cookie: y.log")"},
  };
  for (const auto& c : cases) EXPECT_EQ(response::models::content_disposition(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace kt_app_lib
