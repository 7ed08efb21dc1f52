/*
 * Checks how rows of the spaces and groups tables become typed values, and how group names are
 * ordered. The fixture opens two SQLite databases in a temporary directory: the application's,
 * which holds spaces, and the one of space "s1", which holds groups. A test prepares a statement
 * on one of them, hands it to a reader and inspects a result that carries either the value or an
 * SqlError. The statement is the caller's, so several tests insert rows between two reads of the
 * same one. The last two tests need no database: they cover the name comparison and the sort by
 * group name.
 */
#include "engine/rows.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dal/space.hpp"
#include "dal/tarvik.hpp"
#include "db.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::sync_spaces_groups {
namespace {

using util::SqlError;
using util::sqlite::Connection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

class RowReadersTest : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, so GoogleTest skips the test body and no test dereferences an
  // empty connection.
  void SetUp() override {
    db::DB db(dir_.str());
    auto app = db.tarvik_app();
    ASSERT_TRUE(app.has_value()) << app.error().debug();
    auto space = db.space("s1");
    ASSERT_TRUE(space.has_value()) << space.error().debug();
    app_.emplace(dal::TarvikDB::open(*app).value());
    space_.emplace(dal::SpaceDB::open(*space).value());
  }

  // ASSERT_TRUE leaves this helper, not the test that called it: after a failed statement the test
  // is marked failed but runs on.
  static void exec(Connection& c, std::string_view sql) {
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().debug();
  }
  // ASSERT_TRUE needs a function returning void, so EXPECT_TRUE records the error text before
  // value() is called.
  static util::sqlite::Statement prepare(Connection& c, std::string_view sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error().debug();
    return std::move(st).value();
  }

  // Declared before the connections, so it is destroyed after them.
  testing::TempDir dir_;
  std::optional<Connection> app_;
  std::optional<Connection> space_;
};

TEST_F(RowReadersTest, StoredSpaceIsAbsentUntilWrittenAndReusesItsStatement) {
  auto select = prepare(*app_, kSelectSpace);
  auto none = read_stored_space(select, "s1");
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  // Two layers: the outer result says the query worked, the inner optional that no row matched. A
  // missing row is therefore not an error.
  EXPECT_EQ(*none, std::nullopt);

  exec(*app_, "INSERT INTO spaces VALUES ('s1','Team','T'),('s2','Home','H');");
  EXPECT_THAT(read_stored_space(select, "s1"), Optional(Optional(types::Space{"s1", "Team", "T"})));
  EXPECT_THAT(read_stored_space(select, "s2"), Optional(Optional(types::Space{"s2", "Home", "H"})));
  // Ids are matched by case: "S1" finds nothing although "s1" is stored.
  EXPECT_THAT(read_stored_space(select, "S1"), Optional(std::optional<types::Space>()));
}

TEST_F(RowReadersTest, StoredGroupTakesItsIdsFromTheServiceGroup) {
  auto select = prepare(*space_, kSelectGroup);
  const types::Group service{"g1", "Docs (new)", "r9", false, "s-service", "logo-new"};
  auto none = read_stored_group(select, service);
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  EXPECT_EQ(*none, std::nullopt);

  exec(*space_, "INSERT INTO groups VALUES ('g1','Docs','r1',5,'s1',NULL,1),('g2','Music','r2',0,'s1','l2',0);");
  // The row says space "s1" but the result carries "s-service" from the service's group. Name,
  // root node and logo stay as stored, not "Docs (new)", "r9" and "logo-new", and the stored 5
  // reads as true.
  EXPECT_THAT(read_stored_group(select, service),
              Optional(Optional(types::DBGroup{"g1", "Docs", "r1", true, "s-service", std::nullopt, true})));
  const types::Group second{"g2", "Music", "r2", false, "s1", std::nullopt};
  EXPECT_THAT(read_stored_group(select, second),
              Optional(Optional(types::DBGroup{"g2", "Music", "r2", false, "s1", "l2", false})));
}

TEST_F(RowReadersTest, OneRowReadersReturnEveryFailure) {
  // A name stored as bytes: the column is not text.
  exec(*app_, "INSERT INTO spaces VALUES ('s1', x'01', 'T');");
  auto select = prepare(*app_, kSelectSpace);
  auto wrong_type = read_stored_space(select, "s1");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().kind, SqlError::Kind::InvalidType);

  // A statement without the parameter.
  auto no_param = prepare(*app_, "SELECT name, short_name FROM spaces");
  // The row with the bytes as its name is still there, so InvalidParameter rather than InvalidType
  // shows that binding fails before a row is read.
  auto unbound = read_stored_space(no_param, "s1");
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().kind, SqlError::Kind::InvalidParameter);
}

TEST_F(RowReadersTest, IdListsAreWholeOrAnErrorNamingTheList) {
  auto spaces = prepare(*app_, kSelectSpaceIds);
  EXPECT_THAT(read_stored_ids(spaces, kSpaceIdFailure), Optional(IsEmpty()));
  exec(*app_, "INSERT INTO spaces VALUES ('s1','Team','T'),('s2','Home','H');");
  EXPECT_THAT(read_stored_ids(spaces, kSpaceIdFailure), Optional(UnorderedElementsAre("s1", "s2")));

  struct Case {
    std::string_view failure_text;
    std::string_view sql;
  };
  // The bad value comes first in one case and after a good 's1' in the other, where the id already
  // read must not come back as a partial list. The integer 3 is refused, not turned into text.
  const Case cases[] = {{kSpaceIdFailure, "SELECT NULL UNION ALL SELECT 's1'"},
                        {kGroupIdFailure, "SELECT 's1' UNION ALL SELECT 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure_text);
    auto broken = prepare(*app_, c.sql);
    auto r = read_stored_ids(broken, c.failure_text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SqlError::Kind::InvalidType);
    EXPECT_THAT(r.error().display(), ::testing::StartsWith(fmt::format("{}: ", c.failure_text)));
  }
}

TEST_F(RowReadersTest, GroupRowsComeByNameAndFailWhole) {
  auto rows = prepare(*space_, kSelectGroupRows);
  EXPECT_THAT(read_group_rows(rows), Optional(IsEmpty()));

  exec(*space_, "INSERT INTO groups VALUES ('g1','beta','r1',0,'s1',NULL,1),('g2','Alpha','r2',1,'s1','l',0);");
  // "beta" was inserted first and has the lower id, so neither insertion order nor id order would
  // give this result.
  EXPECT_THAT(read_group_rows(rows),
              Optional(ElementsAre(types::DBGroup{"g2", "Alpha", "r2", true, "s1", "l", false},
                                   types::DBGroup{"g1", "beta", "r1", false, "s1", std::nullopt, true})));

  // The alias keeps the column's name on the NULL, which lets the error text name root_node_id.
  auto broken = prepare(*space_, "SELECT id, name, NULL AS root_node_id, read_only, space_id, logo_object_id, sync "
                                 "FROM groups");
  auto r = read_group_rows(broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().display(), ::testing::StartsWith("get DBGroup failed: "));
  EXPECT_THAT(r.error().display(), HasSubstr("root_node_id"));
}

TEST(GroupNameOrder, LowerCasesFullyThenComparesBytes) {
  struct Case {
    std::string a;
    std::string b;
    bool before;
  };
  // Raw bytes would put "Beta" (0x42) before "alpha" (0x61); lower-casing reverses that. Names
  // that become equal give false both ways, as a strict weak ordering for sorting requires.
  const Case cases[] = {
      {"alpha", "alphabet", true},      {"alphabet", "alpha", false},
      {"alpha", "Beta", true},          {"Beta", "alpha", false},
      {"Alpha", "alpha", false},        {"alpha", "Alpha", false},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false},  // Été and été are equal once lower-cased
      {"zeta", "\xc3\xa9t\xc3\xa9", true},               // bytes: 'z' (0x7a) before 0xc3
      {"", "a", true},                  {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} < {}", c.a, c.b));
    EXPECT_EQ(group_name_order(c.a, c.b), c.before);
  }
}

TEST(SortByGroupName, IsStableForNamesEqualOnceLowerCased) {
  // The id records the space a group came from, so the expected list shows which of two equal
  // names came first.
  auto g = [](std::string id, std::string name) {
    return types::DBGroup{std::move(id), std::move(name), "r", false, "s", std::nullopt, false};
  };
  // As read back space after space: each space's rows in NOCASE order, which
  // leaves É after every ASCII name.
  std::vector<types::DBGroup> groups = {g("s1-a", "alpha"), g("s1-b", "Beta"), g("s1-e", "\xc3\x89t\xc3\xa9"),
                                        g("s2-a", "Alpha"), g("s2-e", "\xc3\xa9t\xc3\xa9"), g("s2-c", "alphabet")};
  // "alpha" and "Alpha" compare equal and keep their input order, s1-a before s2-a; "alphabet"
  // then moves ahead of "Beta", and the two accented names end last, s1-e before s2-e.
  sort_by_group_name(groups);
  std::vector<std::string> ids;
  for (const auto& x : groups) ids.push_back(x.id);
  EXPECT_THAT(ids, ElementsAre("s1-a", "s2-a", "s2-c", "s1-b", "s1-e", "s2-e"));
}

}  // namespace
}  // namespace tarvik::sync_spaces_groups
