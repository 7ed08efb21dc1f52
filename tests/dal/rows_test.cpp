/*
 * Checks how SQLite rows become DBNode and DBGroup values, mostly by selecting literals under the
 * column names the readers look for, so that hardly any test needs a table. The fixture opens a
 * database file in a scratch folder; row() prepares a statement and steps it once, and a reader
 * then takes the columns of the row on which the statement stands. The tests keep a missing column
 * apart from a NULL one: the first takes a default, the second is an error unless the field is
 * optional. A node without a creation time gets the clock's time, which is why a fake clock is
 * passed in.
 */
#include "dal/rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::dal {
namespace {

using types::DBGroup;
using types::DBNode;
using util::sqlite::Connection;
using util::sqlite::Statement;

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_.at("rows.sqlite"));
    // A fatal failure in SetUp keeps the test body from running, so the tests can use connection_
    // without checking it.
    ASSERT_TRUE(c.has_value()) << c.error().debug();
    connection_.emplace(std::move(c).value());
  }
  // Prepares `sql` and steps to its first row.
  Statement row(const std::string& sql) {
    auto st = connection_->prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().debug();
    auto stepped = st->step();
    EXPECT_TRUE(stepped.has_value() && *stepped) << sql;
    // The statement is handed over still standing on its first row, so callers read from it
    // without stepping again.
    return std::move(st).value();
  }
  // Declared before connection_ and so destroyed after it: the database is closed before its
  // folder goes away.
  testing::TempDir dir_;
  std::optional<Connection> connection_;
  testing::FakeClock clock_;
};

// value() throws for an impossible date, so a mistyped constant cannot pass as an expected time.
util::UtcTime utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  return util::UtcTime::from_civil(y, mo, d, h, mi, s, ns).value();
}

TEST_F(RowsTest, NodeRowReadsEveryColumnAndConvertsTheTimeToUtc) {
  // The two times are written differently on purpose of coverage: one with "T" and an offset of
  // +01:00, the other with a space and in UTC. 10:15:02.5 at +01:00 is 09:15:02.5 in UTC, and .5
  // is 500000000 ns. The size is the largest integer SQLite can store, and a locked value of 2
  // reads as true.
  Statement st = row(
      "SELECT 'G/a.txt' AS rpath, 'n1' AS id, 's1' AS space_id, 'g1' AS group_id, 2 AS locked,"
      " '2025-03-01T10:15:02.5+01:00' AS created, 4 AS type, 9223372036854775807 AS size,"
      " '2025-03-01 09:15:02.589123457+00:00' AS local_modified");
  auto node = read_db_node(st, clock_);
  ASSERT_TRUE(node.has_value()) << node.error().debug();
  EXPECT_EQ(*node, (DBNode{"G/a.txt", "n1", "s1", "g1", true, utc(2025, 3, 1, 9, 15, 2, 500000000), 4,
                           9223372036854775807ULL, utc(2025, 3, 1, 9, 15, 2, 589123457)}));
}

// A row stored before the local time was kept has NULL there.
TEST_F(RowsTest, NodeRowWithoutALocalTimeHasNone) {
  Statement st = row("SELECT 'G/a.txt' AS rpath, NULL AS local_modified");
  auto node = read_db_node(st, clock_);
  ASSERT_TRUE(node.has_value()) << node.error().debug();
  EXPECT_FALSE(node->local_modified.has_value());
}

TEST_F(RowsTest, NodeRowMissingColumnsTakeDefaultsAndUnknownColumnsArePassedOver) {
  Statement st = row("SELECT '/r/S/G' AS fpath, 'p' AS parent_id, 'name' AS name, 1 AS type");
  auto node = read_db_node(st, clock_);
  ASSERT_TRUE(node.has_value()) << node.error().debug();
  // The fpath column fills the same field as rpath. The creation time is expected to equal
  // clock_.now(), so the clock must not move between the read and this call.
  EXPECT_EQ(*node, (DBNode{"/r/S/G", "", "", "", false, clock_.now(), 1, 0, std::nullopt}));
}

TEST_F(RowsTest, NodeRowFailures) {
  // Valid values for the remaining columns, so that in the rows using it the named column alone is
  // at fault. Rows about created leave it out, because it would add that column a second time.
  const std::string good_rest =
      "'s' AS space_id, 'g' AS group_id, 0 AS locked, '2025-03-01 09:00:00+00:00' AS created, 4 AS type";
  struct Case {
    const char* what;
    std::string sql;
  };
  // Values are not converted between SQLite types: '1' is no size and 1.0 is no flag, although
  // SQLite itself would convert both. rpath and fpath fill one field, so having both is as
  // ambiguous as having a column twice. A type of 256 must be refused and not wrapped round to 0.
  const Case cases[] = {
      {"NULL id", "SELECT 'a' AS rpath, NULL AS id, " + good_rest + ", 1 AS size"},
      {"negative size", "SELECT 'a' AS rpath, 'i' AS id, " + good_rest + ", -1 AS size"},
      {"size as text", "SELECT 'a' AS rpath, 'i' AS id, " + good_rest + ", '1' AS size"},
      {"rpath as number", "SELECT 5 AS rpath, 'i' AS id, " + good_rest + ", 1 AS size"},
      {"id as blob", "SELECT 'a' AS rpath, x'01' AS id, " + good_rest + ", 1 AS size"},
      {"NULL created", "SELECT 'a' AS rpath, 'i' AS id, NULL AS created"},
      {"created not a date-time", "SELECT 'a' AS rpath, 'i' AS id, 'yesterday' AS created"},
      {"created as number", "SELECT 'a' AS rpath, 'i' AS id, 1700000000 AS created"},
      {"local time not a date-time", "SELECT 'a' AS rpath, 'yesterday' AS local_modified"},
      {"local time as number", "SELECT 'a' AS rpath, 1700000000 AS local_modified"},
      {"type above 255", "SELECT 'a' AS rpath, 256 AS type"},
      {"negative type", "SELECT 'a' AS rpath, -1 AS type"},
      {"locked as text", "SELECT 'a' AS rpath, 'true' AS locked"},
      {"locked as real", "SELECT 'a' AS rpath, 1.0 AS locked"},
      {"rpath and fpath together", "SELECT 'a' AS rpath, 'b' AS fpath"},
      {"a column twice", "SELECT 'a' AS id, 'b' AS id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Statement st = row(c.sql);
    auto node = read_db_node(st, clock_);
    EXPECT_FALSE(node.has_value());
    if (!node) {
      EXPECT_FALSE(node.error().message.empty());
    }
  }
}

TEST_F(RowsTest, NodeTypeUpTo255IsAcceptedAsANumber) {
  // The largest accepted value; 256 is among the failures above.
  Statement st = row("SELECT 255 AS type");
  auto node = read_db_node(st, clock_);
  ASSERT_TRUE(node.has_value()) << node.error().debug();
  EXPECT_EQ(node->type, 255);
}

// The id alone is read from the same column, with the same failures, as
// the whole row reads it.
TEST_F(RowsTest, IdAloneAgreesWithTheWholeRow) {
  struct Case {
    const char* what;
    std::string sql;
    bool ok;
  };
  // A missing id column is a success for both reads, and they must then agree on the default as
  // well.
  const Case cases[] = {
      {"id among other columns", "SELECT 'a' AS rpath, 'n-1' AS id, 4 AS type", true},
      {"no id column", "SELECT 'a' AS rpath", true},
      {"NULL id", "SELECT NULL AS id", false},
      {"id as number", "SELECT 7 AS id", false},
      {"a column twice", "SELECT 'a' AS id, 'b' AS id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Statement st = row(c.sql);
    DBNodeReader reader(st);
    // Both reads take the same row: the statement is not stepped in between, and reading the id
    // must not disturb the full read.
    auto id = reader.read_id_view(st);
    auto whole = reader.read_view(st, clock_);
    ASSERT_EQ(id.has_value(), c.ok);
    ASSERT_EQ(whole.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*id, whole->id);
    }
  }
}

TEST_F(RowsTest, OneReaderReadsEveryRowOfItsStatement) {
  ASSERT_TRUE(connection_->execute_batch("CREATE TABLE t (rpath TEXT, size INT);"
                                         "INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', NULL);")
                  .has_value());
  auto st = connection_->prepare("SELECT * FROM t ORDER BY rpath");
  ASSERT_TRUE(st.has_value());
  // Built before the first step, from the prepared statement, and then used again for each row.
  DBNodeReader reader(*st);
  std::vector<std::string> read;
  std::vector<std::string> failed;
  // An error while stepping ends the loop just like the last row does; the exact lists checked
  // below would then come up short.
  while (st->step().value_or(false)) {
    auto node = reader.read(*st, clock_);
    if (node) {
      read.push_back(fmt::format("{}={}", node->rpath, node->size));
    } else {
      failed.push_back(node.error().message);
    }
  }
  EXPECT_THAT(read, ::testing::ElementsAre("a=1", "b=2"));
  // A NULL size fails its own row and leaves the rows read before it intact. The count is asserted
  // first because failed[0] is read next.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], ::testing::HasSubstr("size"));
}

TEST_F(RowsTest, GroupRows) {
  struct Case {
    const char* what;
    std::string sql;
    std::optional<DBGroup> expected;  // none: the row fails
  };
  // A NULL logo and an empty one are different values: the first is absent, the second is present
  // with empty text. The other fields have no absent state, so NULL fails for name and read_only,
  // whereas leaving the column out gives the default. A read_only of 7 reads as true.
  const Case cases[] = {
      {"every column",
       "SELECT 'g1' AS id, 'Team' AS name, 'r1' AS root_node_id, 7 AS read_only, 's1' AS space_id,"
       " 'logo' AS logo_object_id, 1 AS sync",
       DBGroup{"g1", "Team", "r1", true, "s1", "logo", true}},
      {"NULL logo is absent", "SELECT 'g1' AS id, NULL AS logo_object_id, 0 AS sync",
       DBGroup{"g1", "", "", false, "", std::nullopt, false}},
      {"empty logo is present", "SELECT '' AS logo_object_id", DBGroup{"", "", "", false, "", "", false}},
      {"missing columns take defaults", "SELECT 'x' AS unrelated", DBGroup{}},
      {"NULL name", "SELECT 'g1' AS id, NULL AS name", std::nullopt},
      {"sync as text", "SELECT 'g1' AS id, 'true' AS sync", std::nullopt},
      {"read_only NULL", "SELECT NULL AS read_only", std::nullopt},
      {"logo as number", "SELECT 3 AS logo_object_id", std::nullopt},
      {"a column twice", "SELECT 'a' AS name, 'b' AS name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Statement st = row(c.sql);
    auto group = read_db_group(st);
    if (c.expected) {
      ASSERT_TRUE(group.has_value()) << group.error().debug();
      EXPECT_EQ(*group, *c.expected);
    } else {
      EXPECT_FALSE(group.has_value());
    }
  }
}

}  // namespace
}  // namespace tarvik::dal
