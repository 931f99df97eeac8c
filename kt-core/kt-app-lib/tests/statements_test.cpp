// The connection's kept statements: reused from call to call, a second statement for a
// text already in use, the least recently used let go, and no read lock kept once a use
// ends, however far the statement was stepped. The count of committed writes to the
// tables a session is checked against, moved by each of the data layer's writers of
// accounts and ended sessions once their write is over, and the session verdicts kept
// on it: given back until the count moves, bounded. The count of every committed write,
// which kept replies rest on.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <functional>
#include <string>
#include <vector>

#include "db_fixture.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_app_lib/db/auth.hpp"
#include "kt_app_lib/db/revoked_session.hpp"
#include "kt_app_lib/db/transaction.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/server/session_check.hpp"
#include "kt_app_lib/web/users.hpp"

namespace kt_app_lib::testing {
namespace {

class KeptStatements : public DbTest {
 protected:
  KeptStatements() {
    exec("CREATE TABLE t (n INTEGER)");
    exec("INSERT INTO t VALUES (1), (2), (3)");
  }
  std::vector<std::int64_t> all(const std::string& text) {
    auto use = conn.statement(text);
    std::vector<std::int64_t> out;
    while (use->executeStep()) out.push_back(use->getColumn(0).getInt64());
    return out;
  }
};

TEST_F(KeptStatements, ReusedAndNestedUsesGetTheirOwn) {
  const std::string text = "SELECT n FROM t ORDER BY n";
  SQLite::Statement* first = nullptr;
  {
    auto use = conn.statement(text);
    first = &*use;
    ASSERT_TRUE(use->executeStep());
    EXPECT_EQ(use->getColumn(0).getInt64(), 1);
    // The same text while the first use stands: a statement of its own, from the top.
    EXPECT_EQ(all(text), (std::vector<std::int64_t>{1, 2, 3})) << "nested";
    EXPECT_NE(&*conn.statement(text), first);
    ASSERT_TRUE(use->executeStep());
    EXPECT_EQ(use->getColumn(0).getInt64(), 2) << "the first use goes on where it was";
  }
  EXPECT_EQ(&*conn.statement(text), first) << "kept for the next use";
  EXPECT_EQ(all(text), (std::vector<std::int64_t>{1, 2, 3})) << "reset between uses";

  // Many other texts: the old one is let go, and comes back prepared anew.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(all("SELECT " + std::to_string(i)), std::vector<std::int64_t>{i});
  EXPECT_EQ(all(text), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_THROW(conn.statement("SELEC nothing"), SQLite::Exception);
  EXPECT_EQ(all(text), (std::vector<std::int64_t>{1, 2, 3})) << "a text that does not prepare keeps nothing";
}

TEST_F(KeptStatements, AnEndedUseHoldsNoReadLock) {
  {
    auto use = conn.statement("SELECT n FROM t");
    ASSERT_TRUE(use->executeStep());  // one row of three: the statement holds a read lock
  }
  SQLite::Database writer(db_path.string(), SQLite::OPEN_READWRITE, /*busy_timeout_ms=*/50);
  EXPECT_NO_THROW(writer.exec("INSERT INTO t VALUES (4)")) << "the write commits: no reader holds the file";
  EXPECT_EQ(all("SELECT count(*) FROM t"), std::vector<std::int64_t>{4});
}

class AuthWrites : public DbTest {
 protected:
  AuthWrites() {
    exec("INSERT INTO user (id, username, role, locked, failed_login_count) VALUES (7, 'ann', 1, 0, 0)");
    exec("INSERT INTO setup (name, user_id, public) VALUES ('s', 7, 0)");
    (void)conn.statement("SELECT 1");  // the set-up's own writes are counted by now
  }
  kt_entity::user::Model ann() {
    auto row = db::user::get_user_by_id_from_db(conn, 7);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : kt_entity::user::Model{};
  }
};

TEST_F(AuthWrites, EachWriterOfAccountsAndEndedSessionsMovesTheCountOnceItsWriteIsOver) {
  using Write = std::function<bool()>;
  web::users::SetUserInfoRequestPayload lock;
  lock.info.locked = true;
  web::users::SetUserInfoRequestPayload promote;
  promote.info.role = kt_entity::user::kRoleAdmin;
  struct Case {
    const char* what;
    Write write;
    bool moves;
  } cases[] = {
      {"a new account", [&] { return bool(db::user::create_new_user(conn, "bo", "Right-pass1!")); }, true},
      {"a password change",
       [&] { return bool(db::user::update_user_password(conn, app, "ann", "Other-pass1!")); }, true},
      {"a failed login",
       [&] {
         auto settings = db::app_settings::get_or_create_app_settings(conn);
         return settings && db::user::auth::handle_failed_login(conn, ann(), *settings);
       },
       true},
      {"a login", [&] { return bool(db::user::auth::handle_successful_login(conn, ann())); }, true},
      {"a lock", [&] { return bool(db::user::update_user(conn, app, 7, lock)); }, true},
      {"a role change", [&] { return bool(db::user::update_user(conn, app, 7, promote)); }, true},
      {"a logout", [&] { return bool(db::revoked_session::revoke(conn, "session-one", kStart + 1000, kStart)); }, true},
      {"a spent ticket",
       [&] { return db::revoked_session::spend(conn, "ticket:one", kStart + 1000, kStart).has_value(); }, true},
      {"a ticket spent again (no row written)",
       [&] { return db::revoked_session::spend(conn, "ticket:one", kStart + 1000, kStart).has_value(); }, false},
      {"a write to another table",
       [&] { return bool(db::transaction(conn, db::Begin::Immediate, [&]() -> std::expected<void, db::DbErr> {
               conn.raw().exec("UPDATE setup SET name = 't'");
               return {};
             })); },
       false},
      {"a read", [&] { return db::revoked_session::is_revoked(conn, "session-one").has_value(); }, false},
  };
  for (const auto& c : cases) {
    const auto before = db::auth_epoch();
    ASSERT_TRUE(c.write()) << c.what;
    EXPECT_EQ(db::auth_epoch() != before, c.moves) << c.what;
  }
}

TEST_F(AuthWrites, AWriteInATransactionCountsAtItsEndAndAForeignWriteNever) {
  const auto before = db::auth_epoch();
  std::uint64_t inside = 0;
  auto done = db::transaction(conn, db::Begin::Immediate, [&]() -> std::expected<void, db::DbErr> {
    conn.raw().exec("UPDATE user SET locked = 1 WHERE id = 7");
    (void)db::revoked_session::is_revoked(conn, "x");  // a statement use inside the transaction
    inside = db::auth_epoch();
    return {};
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(inside, before) << "not before the commit";
  EXPECT_NE(db::auth_epoch(), before) << "after the commit";

  const auto committed = db::auth_epoch();
  auto failed = db::transaction(conn, db::Begin::Immediate, [&]() -> std::expected<void, db::DbErr> {
    conn.raw().exec("UPDATE user SET locked = 0 WHERE id = 7");
    return std::unexpected(db::DbErr::custom("changed my mind"));
  });
  EXPECT_FALSE(failed);
  EXPECT_NE(db::auth_epoch(), committed) << "a rolled-back write may count too: it is over";

  std::uint64_t before_close = 0;
  {
    auto other = connect();
    other.raw().exec("UPDATE user SET username = 'anna' WHERE id = 7");
    before_close = db::auth_epoch();
  }
  EXPECT_NE(db::auth_epoch(), before_close) << "a write through raw() counts at the close at the latest";
  const auto closed = db::auth_epoch();
  // Outside every Connection of the process (another program): not counted. The
  // process is the only writer of its file.
  SQLite::Database foreign(db_path.string(), SQLite::OPEN_READWRITE);
  foreign.exec("UPDATE user SET username = 'ann' WHERE id = 7");
  EXPECT_EQ(db::auth_epoch(), closed) << "a write of another program";
}

// The count of committed writes to any table, which kept replies are checked against.
using DataWrites = AuthWrites;

TEST_F(DataWrites, EveryWriteOfTheProcessMovesTheDataCountOnceItIsOver) {
  exec("CREATE TABLE whole (n INTEGER)");
  exec("INSERT INTO whole VALUES (1), (2)");
  (void)conn.statement("SELECT 1");
  struct Case {
    const char* sql;
    bool moves;
  } cases[] = {
      {"INSERT INTO setup (name, user_id, public) VALUES ('n', 7, 0)", true},
      {"UPDATE setup SET name = 'm' WHERE name = 'n'", true},
      {"UPDATE setup SET name = 'm' WHERE id = -1", false},  // no row changed
      {"DELETE FROM setup WHERE name = 'm'", true},
      {"DELETE FROM whole", true},  // emptied without visiting its rows
      {"CREATE TABLE extra (n INTEGER)", true},
      {"CREATE INDEX extra_n ON extra (n)", true},
      {"DROP TABLE extra", true},
      {"SELECT count(*) FROM setup", false},
      {"BEGIN", false},  // nothing written yet
      {"INSERT INTO whole VALUES (3)", false},  // inside the transaction: not yet
      {"COMMIT", true},
  };
  for (const auto& c : cases) {
    const auto before = db::data_epoch();
    {
      auto use = conn.statement(c.sql);
      while (use->executeStep()) {
      }
    }
    EXPECT_EQ(db::data_epoch() != before, c.moves) << c.sql;
  }
  // Through raw(), on another connection of the process: counted at its close at the
  // latest. Another program's write is never counted.
  std::uint64_t before_close = 0;
  {
    auto other = connect();
    other.raw().exec("DROP TABLE whole");
    before_close = db::data_epoch();
  }
  EXPECT_NE(db::data_epoch(), before_close);
  const auto closed = db::data_epoch();
  SQLite::Database foreign(db_path.string(), SQLite::OPEN_READWRITE);
  foreign.exec("UPDATE setup SET name = 'f'");
  EXPECT_EQ(db::data_epoch(), closed);
}

// A sealed session of account 7 as the login stores it.
server::cookie::Sealed session_of(std::string id, std::string_view username, bool admin = false) {
  server::cookie::Sealed s;
  s.id = std::move(id);
  s.issued_at = kStart;
  s.state.emplace(server::cookie::kUserKey, web::auth::User{7, std::string(username), admin, false}.to_json());
  return s;
}

TEST_F(AuthWrites, AVerdictIsKeptUntilTheCountMoves) {
  using server::session_check::Verdict;
  server::session_check::Verdicts verdicts;
  const auto s = session_of("aaaaaaaaaaaaaaaaaaaaaa", "ann");
  EXPECT_FALSE(verdicts.find(s.id, s.state)) << "nothing checked yet";
  ASSERT_EQ(verdicts.check(conn, s), Verdict::Stands);
  EXPECT_EQ(verdicts.find(s.id, s.state), Verdict::Stands);
  auto renamed = s;
  renamed.state[std::string(server::cookie::kUserKey)] = web::auth::User{7, "bob", false, false}.to_json();
  EXPECT_FALSE(verdicts.find(renamed.id, renamed.state)) << "the same id with another account is another session";

  // Locked by another program: the count does not move, so the kept verdict is given
  // back without reading the file (which would say Locked).
  SQLite::Database foreign(db_path.string(), SQLite::OPEN_READWRITE);
  foreign.exec("UPDATE user SET locked = 1 WHERE id = 7");
  EXPECT_EQ(verdicts.check(conn, s), Verdict::Stands) << "kept";
  EXPECT_EQ(server::session_check::check(conn, s), Verdict::Locked) << "the file";

  // Any write of the process to the checked tables moves the count: read again.
  ASSERT_TRUE(db::revoked_session::revoke(conn, "another-session-id-xxxx", kStart + 1000, kStart));
  EXPECT_FALSE(verdicts.find(s.id, s.state)) << "the count moved";
  EXPECT_EQ(verdicts.check(conn, s), Verdict::Locked);
  EXPECT_EQ(verdicts.find(s.id, s.state), Verdict::Locked);
}

TEST_F(AuthWrites, TheVerdictsKeptAreBoundedAndTheOldestGoesFirst) {
  server::session_check::Verdicts verdicts(4);
  std::vector<server::cookie::Sealed> sessions;
  for (int i = 0; i < 10; ++i) sessions.push_back(session_of(std::string(21, 'a') + char('a' + i), "ann"));
  for (const auto& s : sessions) {
    ASSERT_TRUE(verdicts.check(conn, s));
    EXPECT_LE(verdicts.size(), 4u);
  }
  EXPECT_EQ(verdicts.size(), 4u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(verdicts.find(sessions[i].id, sessions[i].state).has_value(), i >= 6) << "session " << i;
  // A session checked again at a new count keeps its place and the bound.
  ASSERT_TRUE(db::revoked_session::revoke(conn, "another-session-id-xxxx", kStart + 1000, kStart));
  for (int i = 6; i < 10; ++i) ASSERT_TRUE(verdicts.check(conn, sessions[i]));
  EXPECT_EQ(verdicts.size(), 4u);
  for (int i = 6; i < 10; ++i) EXPECT_TRUE(verdicts.find(sessions[i].id, sessions[i].state)) << "session " << i;
}

}  // namespace
}  // namespace kt_app_lib::testing
