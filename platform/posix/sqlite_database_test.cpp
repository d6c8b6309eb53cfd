#include <gtest/gtest.h>

#include <sqlite3.h>

#include "platform/posix/sqlite_database.h"
#include "tests/support/scripted_host.h"

namespace orvik::sqlite {
namespace {

// The owner's wording of failures: here the code and the text, plainly.
Error plainError(sqlite3* db, int rc, std::string_view what) {
  Error error{"test", rc, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                         std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  return error;
}

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, plainError);
    ASSERT_TRUE(opened.has_value()) << opened.error().localizedDescription();
    db = std::move(*opened);
    ASSERT_TRUE(db->execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB); CREATE TABLE u(x);", "schema").has_value());
  }
  std::int64_t count() {
    Statement s(*db, "SELECT count(*) FROM t");
    return s.step("count").value_or(false) ? s.integer(0) : -1;
  }

  testing::TempDir dir;
  std::string path = dir.path() + "/test.db";
  std::unique_ptr<Database> db;
};

TEST_F(SqliteDatabaseTest, TheSameTextCanBeInUseTwiceAtOnce) {
  for (int i = 1; i <= 3; ++i) {
    Statement insert(*db, "INSERT INTO t(k, v) VALUES(?, ?)");
    ASSERT_TRUE(insert.bind(1, std::int64_t{i}).bindBlob(2, std::string("a\0b", 3)).run("insert").has_value());
    EXPECT_EQ(db->lastInsertRow(), i);
  }
  Statement outer(*db, "SELECT k, v FROM t ORDER BY k");
  int pairs = 0;
  while (outer.step("outer").value_or(false)) {
    EXPECT_EQ(outer.text(1), std::string("a\0b", 3));
    Statement inner(*db, "SELECT k, v FROM t ORDER BY k");
    while (inner.step("inner").value_or(false)) ++pairs;
  }
  EXPECT_EQ(pairs, 9);
}

TEST_F(SqliteDatabaseTest, AStatementIsResetForItsNextUse) {
  {
    Statement half(*db, "SELECT k FROM t");
    ASSERT_TRUE(db->execute("INSERT INTO t(k) VALUES(1), (2)", "fill").has_value());
    ASSERT_TRUE(half.step("first row").value_or(false));
  }
  // The kept statement starts again, without the binding of before.
  Statement again(*db, "SELECT k FROM t");
  int rows = 0;
  while (again.step("rows").value_or(false)) ++rows;
  EXPECT_EQ(rows, 2);
  {
    Statement bound(*db, "SELECT ?");
    bound.bind(1, std::int64_t{5});
    ASSERT_TRUE(bound.step("bound").value_or(false));
    EXPECT_EQ(bound.integer(0), 5);
    // Within one use the bindings stay across a reset.
    bound.reset();
    ASSERT_TRUE(bound.step("bound again").value_or(false));
    EXPECT_EQ(bound.integer(0), 5);
  }
  Statement fresh(*db, "SELECT ?");
  ASSERT_TRUE(fresh.step("unbound").value_or(false));
  EXPECT_TRUE(fresh.isNull(0)) << "the next use starts without the last one's bindings";
}

TEST_F(SqliteDatabaseTest, FailuresOfPreparingBindingAndSteppingComeThroughTheOwnersWording) {
  Statement broken(*db, "SELEKT nothing");
  auto prepared = broken.step("read nothing");
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().domain, "test");
  EXPECT_EQ(prepared.error().code, SQLITE_ERROR);
  EXPECT_EQ(prepared.error().localizedDescription().rfind("read nothing: ", 0), 0u);

  Statement unbound(*db, "INSERT INTO t(k) VALUES(?)");
  unbound.bind(2, std::int64_t{5});  // there is no second parameter
  auto bound = unbound.run("insert");
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().code, SQLITE_RANGE);

  ASSERT_TRUE(db->execute("INSERT INTO t(k) VALUES(7)", "seven").has_value());
  Statement duplicate(*db, "INSERT INTO t(k) VALUES(7)");
  auto stepped = duplicate.run("again");
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error().code & 0xff, SQLITE_CONSTRAINT);
}

TEST_F(SqliteDatabaseTest, ATransactionHoldsOnlyWhenCommitted) {
  {
    Transaction left(*db);
    ASSERT_TRUE(left.begun().has_value());
    ASSERT_TRUE(Statement(*db, "INSERT INTO t(k) VALUES(1)").run("insert").has_value());
  }
  EXPECT_EQ(count(), 0) << "rolled back when it went";
  {
    Transaction kept(*db);
    ASSERT_TRUE(Statement(*db, "INSERT INTO t(k) VALUES(2)").run("insert").has_value());
    ASSERT_TRUE(kept.commit().has_value());
  }
  EXPECT_EQ(count(), 1);
  {
    Transaction undone(*db);
    ASSERT_TRUE(Statement(*db, "INSERT INTO t(k) VALUES(3)").run("insert").has_value());
    undone.rollback();
    EXPECT_EQ(count(), 1);
  }

  // A second connection that writes keeps this one's write transaction
  // from beginning, while a read still may.
  auto other = Database::open(path, SQLITE_OPEN_READWRITE, plainError);
  ASSERT_TRUE(other.has_value());
  Transaction writing(**other);
  ASSERT_TRUE(writing.begun().has_value());
  Transaction blocked(*db);
  EXPECT_FALSE(blocked.begun().has_value());
  EXPECT_EQ(blocked.begun().error().code & 0xff, SQLITE_BUSY);
  Transaction read(*db, TransactionKind::kDeferred);
  EXPECT_TRUE(read.begun().has_value());
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteDatabaseTest, OpeningWhatIsNoDatabaseFails) {
  auto missing = Database::open(dir.path() + "/nowhere/x.db", SQLITE_OPEN_READWRITE, plainError);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
  EXPECT_NE(missing.error().localizedDescription().find("open "), std::string::npos);
}

}  // namespace
}  // namespace orvik::sqlite
