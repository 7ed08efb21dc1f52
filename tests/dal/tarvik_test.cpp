/*
 * Checks the application database and the state object built on top of it. TarvikDBTest works on
 * one connection to a migrated file and covers stored properties, their defaults and the list of
 * spaces. DBStateTest goes through DBState, which reads the registered spaces from the application
 * database and then opens one database per space. Its helpers keep those two steps apart, so a
 * test can register a space whose database is missing, empty or damaged.
 */
#include "dal/tarvik.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dal/space.hpp"
#include "db.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::dal {
namespace {

using util::SqlError;
using util::sqlite::Connection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace fs = std::filesystem;

class TarvikDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::DB manager(dir_.str());
    auto path = manager.tarvik_app();
    ASSERT_TRUE(path.has_value()) << path.error().debug();
    auto c = TarvikDB::open(*path);
    ASSERT_TRUE(c.has_value()) << c.error().debug();
    connection_.emplace(std::move(c).value());
  }
  void exec(const std::string& sql) {
    auto r = connection_->execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().debug();
  }
  Connection& c() { return *connection_; }

  testing::TempDir dir_;
  std::optional<Connection> connection_;
};

TEST_F(TarvikDBTest, FreshDatabaseGivesTheDefaults) {
  // A missing row is reported as "no rows" by get_property, while the typed readers below turn
  // that same case into their default values.
  auto paused = TarvikDB::get_property(c(), "sync.paused");
  ASSERT_FALSE(paused.has_value());
  EXPECT_TRUE(paused.error().is_no_rows());
  EXPECT_THAT(TarvikDB::sync_is_paused(c()), ::testing::Optional(false));
  auto limit = TarvikDB::get_limit_auto_sync(c());
  ASSERT_TRUE(limit.has_value());
  EXPECT_THAT(*limit, Pair(false, "00:00-00:00"));
}

TEST_F(TarvikDBTest, OnlyTheExactTextTrueCountsAsTrue) {
  struct Case {
    std::string stored;
    bool expected;
  };
  // The comparison is exact: another case, a trailing space or a numeric 1 all read as false
  // without an error. The same text is stored under both keys, so the pause flag and the limit
  // flag are held to one rule.
  const Case cases[] = {{"true", true},   {"TRUE", false},  {"True", false}, {"1", false},
                        {"yes", false},   {"", false},      {"true ", false}, {"false", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("stored {:?}", k.stored));
    ASSERT_TRUE(TarvikDB::set_property(c(), "sync.paused", k.stored).has_value());
    ASSERT_TRUE(TarvikDB::set_property(c(), "sync.limit.enabled", k.stored).has_value());
    EXPECT_THAT(TarvikDB::sync_is_paused(c()), ::testing::Optional(k.expected));
    auto limit = TarvikDB::get_limit_auto_sync(c());
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->first, k.expected);
  }
}

TEST_F(TarvikDBTest, LimitRoundTripsAnyRangeUnchanged) {
  // The range is stored as opaque text, and its format is not checked on writing or on reading.
  // Callers that need a valid time range have to check it themselves.
  auto written = TarvikDB::set_limit_auto_sync(c(), true, "not a range");
  ASSERT_TRUE(written.has_value()) << written.error().debug();
  EXPECT_THAT(*written, Pair(true, "not a range"));
  EXPECT_THAT(TarvikDB::get_limit_auto_sync(c()), ::testing::Optional(Pair(true, "not a range")));
  // The flag is stored as the word "true", the one text the readers accept as true.
  EXPECT_THAT(TarvikDB::get_property(c(), "sync.limit.enabled"), ::testing::Optional(std::string("true")));
  ASSERT_TRUE(TarvikDB::set_limit_auto_sync(c(), false, "22:00-06:00").has_value());
  EXPECT_THAT(TarvikDB::get_limit_auto_sync(c()), ::testing::Optional(Pair(false, "22:00-06:00")));
}

TEST_F(TarvikDBTest, EnabledWithoutRangeUsesTheDefaultRange) {
  // The two properties are stored separately, so the enabled flag can exist without a range. Each
  // falls back to its own default.
  ASSERT_TRUE(TarvikDB::set_property(c(), "sync.limit.enabled", "true").has_value());
  EXPECT_THAT(TarvikDB::get_limit_auto_sync(c()), ::testing::Optional(Pair(true, "00:00-00:00")));
}

TEST_F(TarvikDBTest, SetPropertyReplacesAndAcceptsAnyKey) {
  // Quotes and LIKE wildcards in a key must be taken literally. The second write replaces the
  // first value instead of failing on the primary key.
  for (std::string_view key : {"custom.key", "it's \"quoted\"", "%_"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(TarvikDB::set_property(c(), key, "one").has_value());
    ASSERT_TRUE(TarvikDB::set_property(c(), key, "two").has_value());
    EXPECT_THAT(TarvikDB::get_property(c(), key), ::testing::Optional(std::string("two")));
  }
  // Keys differ by case, so the value stored as custom.key is not found here.
  EXPECT_FALSE(TarvikDB::get_property(c(), "custom.KEY").has_value());
}

TEST_F(TarvikDBTest, NullValueIsAnErrorNotNoRows) {
  // A row holding NULL is different from no row. Defaults apply to a missing row alone, so
  // sync_is_paused passes this error on instead of answering false.
  exec("INSERT INTO configuration VALUES ('sync.paused', NULL)");
  auto value = TarvikDB::get_property(c(), "sync.paused");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind, SqlError::Kind::InvalidType);
  auto paused = TarvikDB::sync_is_paused(c());
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().kind, SqlError::Kind::InvalidType);
}

TEST_F(TarvikDBTest, UnreadableRangeIsAnError) {
  // The enabled flag is readable here, but the NULL range still fails the whole result rather than
  // being replaced by the default range.
  exec("INSERT INTO configuration VALUES ('sync.limit.range', NULL), ('sync.limit.enabled', 'true')");
  auto limit = TarvikDB::get_limit_auto_sync(c());
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(limit.error().kind, SqlError::Kind::InvalidType);
}

TEST_F(TarvikDBTest, SpacesAreListedByNameFoldingAsciiCase) {
  exec("INSERT INTO spaces VALUES ('s1', 'beta', 'b'), ('s2', 'Alpha', 'a'), ('s3', 'gamma', 'g')");
  auto spaces = TarvikDB::list_spaces(c());
  ASSERT_TRUE(spaces.has_value()) << spaces.error().debug();
  EXPECT_THAT(*spaces, ElementsAre(types::Space{"s2", "Alpha", "a"}, types::Space{"s1", "beta", "b"},
                                   types::Space{"s3", "gamma", "g"}));
}

// ---- DBState ----

class DBStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = DBState::create(dir_.str());
    ASSERT_TRUE(state.has_value()) << state.error().debug();
    state_.emplace(std::move(state).value());
  }
  // Registers a space in the application database without creating the space's own database. The
  // SQL uses ?2 twice, so name and short_name hold the same text.
  void add_space(const std::string& id, const std::string& name) {
    auto c = TarvikDB::open(state_->app_db_path());
    ASSERT_TRUE(c.has_value());
    auto st = c->prepare("INSERT INTO spaces VALUES (?1, ?2, ?2)");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_text(1, id).has_value());
    ASSERT_TRUE(st->bind_text(2, name).has_value());
    ASSERT_TRUE(st->execute().has_value());
  }
  // Prepares the space's database and stores groups named `names`.
  void add_groups(const std::string& space_id, std::vector<std::string> names) {
    // A separate DB value prepares the file, so state_ does not take part in it. Group ids are
    // built as space and name, for example "s1:g", which lets a test see which database a group
    // came from.
    db::DB manager(dir_.str());
    auto path = manager.space(space_id);
    ASSERT_TRUE(path.has_value()) << path.error().debug();
    auto c = SpaceDB::open(*path);
    ASSERT_TRUE(c.has_value());
    auto st = c->prepare("INSERT INTO groups VALUES (?1, ?2, 'root', 0, ?3, NULL, 1)");
    ASSERT_TRUE(st.has_value());
    for (const auto& name : names) {
      // The prepared statement is run once per name, and SQLite accepts new bindings only after a
      // reset.
      st->reset();
      ASSERT_TRUE(st->bind_text(1, space_id + ":" + name).has_value());
      ASSERT_TRUE(st->bind_text(2, name).has_value());
      ASSERT_TRUE(st->bind_text(3, space_id).has_value());
      ASSERT_TRUE(st->execute().has_value());
    }
  }
  std::vector<std::string> group_ids() {
    auto groups = state_->get_groups();
    EXPECT_TRUE(groups.has_value()) << groups.error().debug();
    std::vector<std::string> out;
    for (const auto& g : groups.value_or(std::vector<types::DBGroup>{})) out.push_back(g.id);
    return out;
  }
  std::string version_of(const std::string& path) {
    auto c = SpaceDB::open(path);
    auto st = c->prepare("SELECT value FROM configuration WHERE property = 'db.version'");
    if (!st || !st->step().value_or(false)) return "<none>";
    return st->get_text(0).value_or("<error>");
  }

  testing::TempDir dir_;
  std::optional<DBState> state_;
};

TEST_F(DBStateTest, CreatePreparesTheApplicationDatabase) {
  EXPECT_EQ(state_->db_root(), dir_.at("dbs"));
  EXPECT_EQ(state_->app_db_path(), dir_.at("dbs/tarvik-app.sqlite"));
  EXPECT_TRUE(fs::exists(state_->app_db_path()));
}

TEST_F(DBStateTest, CreateFailureHoldsTheDatabaseError) {
  // A regular file stands where the root folder is expected, so the dbs folder cannot be created
  // below it.
  std::ofstream(dir_.at("file")) << "x";
  auto state = DBState::create(dir_.at("file"));
  ASSERT_FALSE(state.has_value());
  EXPECT_THAT(state.error().display(), HasSubstr("other error"));
}

TEST_F(DBStateTest, DbPathOfASpaceId) {
  struct Case {
    std::string id;
    std::optional<std::string> path;
  };
  // Ids that would be empty, contain a separator or a NUL, or name a dot folder give no path, and
  // neither does the application database's own name. An inner dot is kept. The NUL case passes a
  // length of 2, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"s1", dir_.at("dbs/s1.sqlite")},
      {"team.v2", dir_.at("dbs/team.v2.sqlite")},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/b", std::nullopt},
      {"../tarvik-app", std::nullopt},
      {std::string("s\0", 2), std::nullopt},
      {"tarvik-app", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("id {:?}", k.id));
    auto path = state_->get_db_path(k.id);
    if (k.path) {
      EXPECT_THAT(path, ::testing::Optional(*k.path));
    } else {
      EXPECT_FALSE(path.has_value());
    }
  }
}

TEST_F(DBStateTest, GroupsOfAllSpacesSortedByUnicodeLowerCase) {
  add_space("sA", "A");
  // Sorting runs over the merged list, which is why sb:a comes before the groups of sA. Plain byte
  // order would put "Y" ahead of "a" and "x". The two accented names are equal in lower case, and
  // the one from sA comes first.
  add_space("sb", "b");
  add_groups("sA", {"x", "Y", "\xc3\x89t\xc3\xa9"});  // "Été"
  add_groups("sb", {"a", "\xc3\xa9t\xc3\xa9"});        // "été"
  EXPECT_THAT(group_ids(), ElementsAre("sb:a", "sA:x", "sA:Y", "sA:\xc3\x89t\xc3\xa9", "sb:\xc3\xa9t\xc3\xa9"));
}

TEST_F(DBStateTest, GroupsFailWhenAListedDatabaseLacksTheTable) {
  add_space("s1", "one");
  add_groups("s1", {"g"});
  add_space("s2", "two");
  // Opening a plain connection creates an empty file with no schema. get_groups can therefore open
  // s2 but not query it, and the readable group of s1 is not returned on its own.
  ASSERT_TRUE(Connection::open(dir_.at("dbs/s2.sqlite")).has_value());
  auto groups = state_->get_groups();
  ASSERT_FALSE(groups.has_value());
  EXPECT_THAT(groups.error().display(), HasSubstr("no such table"));
}

TEST_F(DBStateTest, UnusableSpaceIdOpensNothing) {
  // Joined to the dbs folder without a check, this id would lead to escape.sqlite one level up,
  // which is the path tested at the end.
  add_space("../escape", "evil");
  EXPECT_FALSE(state_->get_groups().has_value());
  EXPECT_FALSE(state_->validate_spaces().has_value());
  EXPECT_FALSE(fs::exists(dir_.at("escape.sqlite")));
}

TEST_F(DBStateTest, ValidateSpacesPreparesOnlyMissingDatabases) {
  add_space("s1", "one");
  add_groups("s1", {"g"});
  add_space("s2", "two");
  // s1 is in order; a DB preparing it again would trip over this version.
  {
    auto c = SpaceDB::open(dir_.at("dbs/s1.sqlite"));
    ASSERT_TRUE(c->execute_batch("UPDATE configuration SET value = 'x' WHERE property = 'db.version'").has_value());
  }
  // s2 is registered but has no file yet, so it is the one that has to be created and migrated to
  // version 3.
  auto validated = state_->validate_spaces();
  ASSERT_TRUE(validated.has_value()) << validated.error().debug();
  EXPECT_EQ(version_of(dir_.at("dbs/s2.sqlite")), "3");
  EXPECT_EQ(version_of(dir_.at("dbs/s1.sqlite")), "x");
  EXPECT_THAT(group_ids(), ElementsAre("s1:g"));
}

TEST_F(DBStateTest, NewWithPathFindsTheSameFolder) {
  add_space("s2", "two");
  // The second argument is the dbs folder itself, not its parent. Appending dbs to it again would
  // create dbs/dbs, which the last check rules out. The missing database of s2 gives
  // validate_spaces something to create, and so shows which folder it uses.
  DBState copy = DBState::new_with_path(state_->app_db_path(), state_->db_root());
  ASSERT_TRUE(copy.validate_spaces().has_value());
  EXPECT_EQ(version_of(dir_.at("dbs/s2.sqlite")), "3");
  EXPECT_FALSE(fs::exists(dir_.at("dbs/dbs")));
}

}  // namespace
}  // namespace tarvik::dal
