/*
 * Exercises the SQLite wrapper against a real database file: opening, preparing and binding
 * statements, reading columns, transactions, locking and closing. A connection prepares a
 * statement, values are bound, the statement is stepped or executed, and columns are read from the
 * current row. Results come back as expected values, so the tests match either on success or on
 * the kind and code of the error. Connections within a test share one file in a temporary folder,
 * which lets two of them compete for its lock.
 */
#include "util/sqlite.hpp"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::util::sqlite {
namespace {

using ::tarvik::testing::HasError;
using ::tarvik::testing::HasValue;
using ::tarvik::testing::IsOk;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Optional;

// Matches errors by kind alone, for failures the wrapper detects itself, such as a bad column or
// parameter.
auto SqlKind(SqlError::Kind kind) { return Field(&SqlError::kind, kind); }
::testing::Matcher<const SqlError&> SqliteCode(int code) {
  // The kind is required along with the code, so an error of another kind cannot match through its
  // code field alone.
  return AllOf(Field(&SqlError::kind, SqlError::Kind::Sqlite), Field(&SqlError::extended_code, code));
}

class SqliteTest : public ::testing::Test {
 protected:
  // The check is an EXPECT because ASSERT macros work only in functions returning void. If opening
  // fails, value() then throws and ends the test, so no caller continues with an unusable
  // connection.
  Connection open_db(std::chrono::milliseconds busy = kBusyTimeout) {
    auto c = Connection::open(dir_.at("test.sqlite"), busy);
    EXPECT_THAT(c, IsOk());
    return std::move(c).value();
  }
  std::int64_t pragma(Connection& c, std::string_view name) {
    auto st = c.prepare(fmt::format("PRAGMA {}", name));
    EXPECT_THAT(st, IsOk());
    EXPECT_THAT(st->step_to_row(), IsOk());
    return st->get_int(0).value_or(-1);
  }
  testing::TempDir dir_;
};

TEST_F(SqliteTest, OpenCreatesTheFileWithForeignKeysAndBusyTimeout) {
  Connection c = open_db();
  EXPECT_TRUE(std::filesystem::exists(dir_.at("test.sqlite")));
  // SQLite keeps this setting per connection and normally starts with it off, so opening has to
  // switch it on each time.
  EXPECT_EQ(pragma(c, "foreign_keys"), 1);
  EXPECT_EQ(pragma(c, "busy_timeout"), 5000);
  EXPECT_TRUE(c.is_autocommit());
}

TEST_F(SqliteTest, OpenFailures) {
  // The explicit length 3 keeps the zero byte in the string; without it the literal would end
  // after "a".
  EXPECT_THAT(Connection::open(std::string("a\0b", 3)), HasError(SqlKind(SqlError::Kind::InvalidPath)));
  // Opening creates a missing file but not a missing folder.
  EXPECT_THAT(Connection::open(dir_.at("missing/x.sqlite")), HasError(SqliteCode(SQLITE_CANTOPEN)));
  EXPECT_FALSE(std::filesystem::exists(dir_.at("missing")));
}

TEST_F(SqliteTest, ForeignKeysAreEnforced) {
  Connection c = open_db();
  // REFERENCES p names no column, so it points to the primary key of p. No row there has the id
  // 'nobody', which makes the insert below fail.
  ASSERT_THAT(c.execute_batch("CREATE TABLE p (id TEXT PRIMARY KEY);"
                              "CREATE TABLE ch (id TEXT, p TEXT, FOREIGN KEY (p) REFERENCES p);"),
              IsOk());
  EXPECT_THAT(c.execute_batch("INSERT INTO ch VALUES ('c', 'nobody')"),
              HasError(SqliteCode(SQLITE_CONSTRAINT_FOREIGNKEY)));
}

TEST_F(SqliteTest, ErrorsCarryExtendedCodesAndMessages) {
  Connection c = open_db();
  ASSERT_THAT(c.execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v INT)"), IsOk());
  ASSERT_THAT(c.execute_batch("INSERT INTO t VALUES ('a', 1)"), IsOk());
  auto dup = c.execute_batch("INSERT INTO t VALUES ('a', 2)");
  ASSERT_THAT(dup, HasError(SqliteCode(SQLITE_CONSTRAINT_PRIMARYKEY)));
  // The code tells that the primary key was violated, while the text is SQLite's own and speaks of
  // UNIQUE, so code that needs the difference must look at the code.
  EXPECT_EQ(dup.error().display(), "UNIQUE constraint failed: t.k");
  EXPECT_THAT(c.prepare("SELECT * FROM nowhere"), HasError(SqliteCode(SQLITE_ERROR)));
  // A prepared statement holds exactly one SQL statement. A second one after the semicolon is
  // refused instead of being dropped unnoticed, and so is text with no statement in it.
  EXPECT_THAT(c.prepare("SELECT 1; SELECT 2"), HasError(SqliteCode(SQLITE_MISUSE)));
  EXPECT_THAT(c.prepare("  "), HasError(SqliteCode(SQLITE_MISUSE)));
}

TEST_F(SqliteTest, NamedAndNumberedParameters) {
  Connection c = open_db();
  ASSERT_THAT(c.execute_batch("CREATE TABLE t (a TEXT, b INT, c TEXT, d BOOLEAN)"), IsOk());
  // SQLite numbers named parameters in order of appearance, so :a is 1 and :b is 2, and the
  // explicit ?3 and ?4 follow on. That gives the count of 4.
  auto insert = c.prepare("INSERT INTO t VALUES (:a, :b, ?3, ?4)");
  ASSERT_THAT(insert, IsOk());
  EXPECT_EQ(insert->parameter_count(), 4);
  ASSERT_THAT(insert->bind_text(":a", "x"), IsOk());
  ASSERT_THAT(insert->bind_int(":b", 42), IsOk());
  ASSERT_THAT(insert->bind_optional_text(3, std::nullopt), IsOk());
  ASSERT_THAT(insert->bind_bool(4, true), IsOk());
  ASSERT_THAT(insert->execute(), IsOk());
  EXPECT_EQ(c.changes(), 1);

  EXPECT_THAT(insert->bind_text(":nope", "x"), HasError(SqlKind(SqlError::Kind::InvalidParameter)));
  // Parameter numbers start at 1, so with four parameters both 5 and 0 lie outside the range.
  EXPECT_THAT(insert->bind_int(5, 1), HasError(SqlKind(SqlError::Kind::InvalidParameter)));
  EXPECT_THAT(insert->bind_int(0, 1), HasError(SqlKind(SqlError::Kind::InvalidParameter)));
  EXPECT_THAT(insert->expect_parameter_count(3), HasError(SqlKind(SqlError::Kind::ParameterCount)));
  EXPECT_THAT(insert->expect_parameter_count(4), IsOk());

  auto select = c.prepare("SELECT a, b, c, d FROM t WHERE a = ?1");
  ASSERT_THAT(select, IsOk());
  ASSERT_THAT(select->bind_text(1, "x"), IsOk());
  ASSERT_THAT(select->step_to_row(), IsOk());
  EXPECT_THAT(select->get_text("a"), HasValue(Eq("x")));
  // Columns count from 0, unlike parameters: index 1 is b, which holds 42.
  EXPECT_THAT(select->get_int(1), HasValue(Eq(42)));
  EXPECT_THAT(select->get_optional_text("c"), HasValue(Eq(std::nullopt)));
  EXPECT_THAT(select->get_bool("d"), HasValue(Eq(true)));
}

// A default string_view has a null data pointer, and SQLite binds NULL when given a null text
// pointer. The binding has to pass a real pointer for empty text, or typeof would answer "null"
// and the optional read would come back empty.
TEST_F(SqliteTest, EmptyTextBindsAsTextNotNull) {
  Connection c = open_db();
  auto st = c.prepare("SELECT typeof(?1), ?1");
  ASSERT_THAT(st, IsOk());
  ASSERT_THAT(st->bind_text(1, std::string_view()), IsOk());
  ASSERT_THAT(st->step_to_row(), IsOk());
  EXPECT_THAT(st->get_text(0), HasValue(Eq("text")));
  EXPECT_THAT(st->get_optional_text(1), HasValue(Optional(Eq(""))));
}

TEST_F(SqliteTest, ColumnReadsCheckTheStorageClass) {
  Connection c = open_db();
  // One row offers every storage class. SQLite's own column functions would convert between them,
  // for example reading 'text' as the integer 0, so the refusals below come from the wrapper's
  // type check.
  auto st = c.prepare("SELECT 'text' AS t, 7 AS i, NULL AS n, 2 AS two, 0 AS zero, x'00' AS b, 1.5 AS f");
  ASSERT_THAT(st, IsOk());
  ASSERT_THAT(st->step_to_row(), IsOk());
  EXPECT_EQ(st->column_count(), 7);
  EXPECT_EQ(st->column_name(1), "i");
  EXPECT_THAT(st->column_type("n"), HasValue(Eq(ColumnType::Null)));
  // Any nonzero integer counts as true, not just 1.
  EXPECT_THAT(st->get_bool("two"), HasValue(Eq(true)));
  EXPECT_THAT(st->get_bool("zero"), HasValue(Eq(false)));

  struct Case {
    const char* what;
    std::expected<void, SqlError> result;
  };
  // The reads return different value types. Dropping the value and keeping the error lets them all
  // sit in one table.
  auto drop = [](auto r) -> std::expected<void, SqlError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"text of an integer", drop(st->get_text("i"))},
      {"text of NULL", drop(st->get_text("n"))},
      {"text of a blob", drop(st->get_text("b"))},
      {"integer of a text", drop(st->get_int("t"))},
      {"integer of NULL", drop(st->get_int("n"))},
      {"integer of a real", drop(st->get_int("f"))},
      {"boolean of a text", drop(st->get_bool("t"))},
      {"optional text of an integer", drop(st->get_optional_text("i"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.result, HasError(SqlKind(SqlError::Kind::InvalidType)));
  }
  EXPECT_THAT(st->get_text("missing"), HasError(SqlKind(SqlError::Kind::InvalidColumn)));
  // Seven columns give the valid indexes 0 to 6, so 7 is the first one past the end.
  EXPECT_THAT(st->get_text(7), HasError(SqlKind(SqlError::Kind::InvalidColumn)));
  EXPECT_THAT(st->get_text(-1), HasError(SqlKind(SqlError::Kind::InvalidColumn)));
}

// An empty result is an error for a call that needs a row, but its separate kind lets callers tell
// "nothing found" from a real failure.
TEST_F(SqliteTest, NoRowsIsItsOwnKind) {
  Connection c = open_db();
  auto st = c.prepare("SELECT 1 WHERE 0");
  ASSERT_THAT(st, IsOk());
  auto r = st->step_to_row();
  ASSERT_THAT(r, HasError(SqlKind(SqlError::Kind::NoRows)));
  EXPECT_TRUE(r.error().is_no_rows());
  EXPECT_EQ(r.error().display(), "Query returned no rows");
}

TEST_F(SqliteTest, ResetRunsAStatementAgainWithNewBindings) {
  Connection c = open_db();
  ASSERT_THAT(c.execute_batch("CREATE TABLE t (v INT)"), IsOk());
  auto insert = c.prepare("INSERT INTO t VALUES (:v)");
  ASSERT_THAT(insert, IsOk());
  for (int v : {1, 2, 3}) {
    // The reset has to come before the bind, since SQLite refuses new bindings on a statement that
    // has been stepped and not reset. On the first pass it has nothing to undo. The sum of 6 below
    // confirms that each pass stored its own value: 1 + 2 + 3.
    insert->reset();
    ASSERT_THAT(insert->bind_int(":v", v), IsOk());
    ASSERT_THAT(insert->execute(), IsOk());
  }
  auto sum = c.prepare("SELECT sum(v) FROM t");
  ASSERT_THAT(sum, IsOk());
  ASSERT_THAT(sum->step_to_row(), IsOk());
  EXPECT_THAT(sum->get_int(0), HasValue(Eq(6)));
}

// Failure at any step gives -1, which no real count can equal, so a broken query cannot pass for
// an empty table.
std::int64_t count_rows(Connection& c) {
  auto st = c.prepare("SELECT count(*) FROM t");
  if (!st || !st->step_to_row()) return -1;
  return st->get_int(0).value_or(-1);
}

TEST_F(SqliteTest, TransactionCommitsRollsBackAndRollsBackWhenAbandoned) {
  Connection c = open_db();
  ASSERT_THAT(c.execute_batch("CREATE TABLE t (v INT)"), IsOk());
  {
    auto tx = Transaction::begin(c);
    ASSERT_THAT(tx, IsOk());
    EXPECT_FALSE(c.is_autocommit());
    ASSERT_THAT(c.execute_batch("INSERT INTO t VALUES (1)"), IsOk());
    ASSERT_THAT(tx->commit(), IsOk());
    // After a commit the transaction object is spent; using it again is reported as misuse.
    EXPECT_THAT(tx->commit(), HasError(SqliteCode(SQLITE_MISUSE)));
  }
  EXPECT_EQ(count_rows(c), 1);
  {
    auto tx = Transaction::begin(c);
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(c.execute_batch("INSERT INTO t VALUES (2)"), IsOk());
    ASSERT_THAT(tx->rollback(), IsOk());
  }
  EXPECT_EQ(count_rows(c), 1);
  {
    // Neither commit nor rollback is called here, so leaving the block destroys an open
    // transaction, which must roll back. The row with 3 is lost, the count stays 1 from the first
    // block, and the connection returns to autocommit.
    auto tx = Transaction::begin(c);
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(c.execute_batch("INSERT INTO t VALUES (3)"), IsOk());
  }
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(count_rows(c), 1);
}

TEST_F(SqliteTest, LockedDatabaseFailsWithBusyAfterTheTimeout) {
  Connection writer = open_db();
  ASSERT_THAT(writer.execute_batch("CREATE TABLE t (v INT)"), IsOk());
  // This transaction takes the write lock with its first insert and is still open when the second
  // connection tries to write.
  auto tx = Transaction::begin(writer);
  ASSERT_THAT(tx, IsOk());
  ASSERT_THAT(writer.execute_batch("INSERT INTO t VALUES (1)"), IsOk());

  Connection other = open_db(std::chrono::milliseconds(1));
  auto r = other.execute_batch("INSERT INTO t VALUES (2)");
  ASSERT_THAT(r, HasError(SqlKind(SqlError::Kind::Sqlite)));
  // The low byte of an extended code is the primary code, so the mask accepts each variant of the
  // busy error.
  EXPECT_EQ(r.error().extended_code & 0xff, SQLITE_BUSY);
  EXPECT_THAT(r.error().display(), HasSubstr("locked"));
}

TEST_F(SqliteTest, ImmediateTransactionHoldsTheWriteLockBeforeItsFirstWrite) {
  Connection c = open_db();
  ASSERT_THAT(c.execute_batch("CREATE TABLE t (v INT)"), IsOk());
  // With a wait of 0 ms a locked database is reported at once.
  Connection other = open_db(std::chrono::milliseconds(0));
  {
    // The block ends this transaction before the next one starts, because SQLite does not nest
    // transactions on one connection.
    auto deferred = Transaction::begin(c);
    ASSERT_THAT(deferred, IsOk());
    EXPECT_THAT(other.execute_batch("INSERT INTO t VALUES (1)"), IsOk()) << "a deferred begin locks nothing";
  }
  // No write follows on this connection, so the refusal of the other one can come from the begin
  // alone. The commit releases the lock, and the last insert goes through.
  auto immediate = Transaction::begin_immediate(c);
  ASSERT_THAT(immediate, IsOk());
  auto refused = other.execute_batch("INSERT INTO t VALUES (2)");
  ASSERT_THAT(refused, HasError(SqlKind(SqlError::Kind::Sqlite)));
  EXPECT_EQ(refused.error().extended_code & 0xff, SQLITE_BUSY);
  ASSERT_THAT(immediate->commit(), IsOk());
  EXPECT_THAT(other.execute_batch("INSERT INTO t VALUES (3)"), IsOk());
}

TEST_F(SqliteTest, ExplicitCloseReportsSuccessAndEmptiesTheConnection) {
  Connection c = open_db();
  EXPECT_THAT(c.close(), IsOk());
  EXPECT_EQ(c.handle(), nullptr);
  // The first close left the handle null, so a second close has nothing to do and still reports
  // success.
  EXPECT_THAT(c.close(), IsOk());
}

}  // namespace
}  // namespace tarvik::util::sqlite
