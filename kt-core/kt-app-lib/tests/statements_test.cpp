// The connection's kept statements: reused from call to call, a second statement for a
// text already in use, the least recently used let go, and no read lock kept once a use
// ends, however far the statement was stepped.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <string>
#include <vector>

#include "db_fixture.hpp"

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

}  // namespace
}  // namespace kt_app_lib::testing
