/*
 * Checks how groups are listed and how their sync flag is changed in a space database, using a
 * real SQLite file in a temporary folder. SetUp has db::DB create and migrate the file, then opens
 * a separate connection that the tests and exec() share. Rows go in as raw SQL and are read back
 * through SpaceDB, so the positional INSERTs depend on the column order of the migrated groups
 * table.
 */
#include "dal/space.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::dal {
namespace {

using types::DBGroup;
using util::SqlError;
using util::sqlite::Connection;
using ::testing::ElementsAre;

class SpaceDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::DB manager(dir_.str());
    auto path = manager.space("s1");
    ASSERT_TRUE(path.has_value()) << path.error().debug();
    path_ = *path;
    auto c = SpaceDB::open(path_);
    ASSERT_TRUE(c.has_value()) << c.error().debug();
    connection_.emplace(std::move(c).value());
  }
  void exec(const std::string& sql) {
    auto r = connection_->execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().debug();
  }
  std::vector<std::string> names() {
    auto groups = SpaceDB::list_groups(*connection_);
    EXPECT_TRUE(groups.has_value());
    std::vector<std::string> out;
    for (const auto& g : groups.value_or(std::vector<DBGroup>{})) out.push_back(g.name);
    return out;
  }

  // Declared before connection_, so it is destroyed after it: the connection closes while the
  // folder object still exists.
  testing::TempDir dir_;
  std::string path_;
  std::optional<Connection> connection_;
};

TEST_F(SpaceDBTest, ListGroupsReadsEveryColumnInNameOrderFoldingAsciiCase) {
  // The row values probe the column decoding: a read_only of 2 has to read as true, a NULL logo
  // becomes nullopt, and an empty logo stays an empty string.
  exec("INSERT INTO groups VALUES ('g1', 'beta', 'r1', 0, 's1', NULL, 1),"
       " ('g2', 'Alpha', 'r2', 2, 's1', 'logo', 0), ('g3', 'gamma', 'r3', 1, 's1', '', 1)");
  auto groups = SpaceDB::list_groups(*connection_);
  ASSERT_TRUE(groups.has_value()) << groups.error().debug();
  EXPECT_THAT(*groups, ElementsAre(DBGroup{"g2", "Alpha", "r2", true, "s1", "logo", false},
                                   DBGroup{"g1", "beta", "r1", false, "s1", std::nullopt, true},
                                   DBGroup{"g3", "gamma", "r3", true, "s1", "", true}));
}

TEST_F(SpaceDBTest, ListGroupsFailsWholeOnAnUnreadableRow) {
  // SQLite keeps 'yes' as text in the BOOLEAN column because it cannot be converted to a number.
  // The row g1 is readable and sorts first, yet no partial list comes back.
  exec("INSERT INTO groups VALUES ('g1', 'a', 'r1', 0, 's1', NULL, 1), ('g2', 'b', 'r2', 'yes', 's1', NULL, 0)");
  auto groups = SpaceDB::list_groups(*connection_);
  ASSERT_FALSE(groups.has_value());
  EXPECT_EQ(groups.error().kind, SqlError::Kind::InvalidType);
}

TEST_F(SpaceDBTest, FileWithoutGroupsTable) {
  const std::string empty = dir_.at("dbs/empty.sqlite");
  auto c = SpaceDB::open(empty);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(std::filesystem::exists(empty));
  auto exists = SpaceDB::table_exists(*c, "groups");
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
  // Opening an empty file succeeds, so the missing table shows up here, when the query runs.
  auto groups = SpaceDB::list_groups(*c);
  ASSERT_FALSE(groups.has_value());
  EXPECT_EQ(groups.error().kind, SqlError::Kind::Sqlite);
  EXPECT_THAT(SpaceDB::table_exists(*connection_, "groups"), ::testing::Optional(true));
}

TEST_F(SpaceDBTest, SetGroupSyncStateReturnsTheStoredRow) {
  exec("INSERT INTO groups VALUES ('g1', 'Team', 'r1', 1, 's1', 'logo', 0)");
  auto on = SpaceDB::set_group_sync_state(*connection_, "g1", true);
  ASSERT_TRUE(on.has_value()) << on.error().debug();
  EXPECT_EQ(*on, (DBGroup{"g1", "Team", "r1", true, "s1", "logo", true}));
  auto off = SpaceDB::set_group_sync_state(*connection_, "g1", false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->sync);
}

TEST_F(SpaceDBTest, SetGroupSyncStateOfAnUnknownGroupIsNoRowsAndChangesNothing) {
  exec("INSERT INTO groups VALUES ('g1', 'Team', 'r1', 0, 's1', NULL, 0)");
  // None of these may match g1: the lookup respects case, treats % as a plain character and gives
  // the empty id no special meaning.
  for (const char* id : {"g2", "G1", "%", ""}) {
    SCOPED_TRACE(id);
    auto r = SpaceDB::set_group_sync_state(*connection_, id, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_no_rows());
  }
  auto groups = SpaceDB::list_groups(*connection_);
  ASSERT_TRUE(groups.has_value());
  EXPECT_FALSE(groups->at(0).sync);
}

}  // namespace
}  // namespace tarvik::dal
