/*
 * Drives the mirroring of the service's spaces and groups into SQLite databases, with a scripted
 * client in place of the service. The fixture answers listings from its own lists, so a test
 * arranges the service by changing them, runs a pass, and then reads the result back through
 * connections of its own. The list of spaces goes to the database `tarvik-app` and the groups of a
 * space to a database named after the space id. Databases and change flags last for the whole
 * test, which is how a second pass meets what the first one stored. Write-logging triggers have to
 * be installed between those two passes, or the first one's inserts are logged too.
 */
#include "engine/sync_spaces_groups.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "change_state.hpp"
#include "dal/space.hpp"
#include "dal/tarvik.hpp"
#include "db.hpp"
#include "support/fake_api_client.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::sync_spaces_groups {
namespace {

using E = errors::SyncSpacesGroupsErrors;
using types::DBGroup;
using types::Group;
using types::Space;
using util::sqlite::Connection;
using ::testing::_;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::VariantWith;
using testing::HasError;
using testing::HasValue;

namespace fs = std::filesystem;

// The root node id is derived from the group id: "g1" gives "root-g1", the id that the node rows
// inserted by hand further down use. The id is copied because it is needed twice.
Group group(std::string id, std::string name, std::string space_id) {
  return Group{id, std::move(name), "root-" + id, false, std::move(space_id), std::nullopt};
}

// The row expected in the database for a group. It uses the engine's own conversion, so a test
// states just the group and its sync flag.
DBGroup row(const Group& g, bool sync) { return types::to_db_group(g, sync); }

// A service of spaces and groups behind the fake client, and the databases
// under a temporary root. Every write to a `spaces` or `groups` table is
// logged by triggers in the table `writes` of its own database.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers read the members at call time, so a test can change `spaces_` or `groups_`
    // between two passes and the next pass sees the change.
    client_.on_spaces = [this]() -> testing::FakeApiClient::Result<std::vector<Space>> { return spaces_; };
    client_.on_groups = [this](std::string_view id) -> testing::FakeApiClient::Result<std::vector<Group>> {
      // Checked before the lookup, so a space that does have groups in the map still fails while
      // its id is set here.
      if (failing_groups_ == id) return std::unexpected(client::ApiErrors(client::ApiErrors::GroupsError{500}));
      auto it = groups_.find(std::string(id));
      // A space without an entry is answered with an empty list, which is a success and not an
      // error.
      if (it == groups_.end()) return std::vector<Group>{};
      return it->second;
    };
  }

  // Runs one pass over the fixture's client, root and flags. With the default arguments no group
  // is named, so a sync flag found true afterwards comes from what was stored before.
  std::expected<std::vector<types::SpaceWithGroups>, E> mirror(std::vector<std::string> sync_groups = {},
                                                               const MirrorHooks& hooks = {}) {
    return inner_sync(client_, sync_groups, dir_.str(), flags_, hooks);
  }

  // The file layout the tests rely on: "s1" becomes `<root>/dbs/s1.sqlite`. The name is either
  // `tarvik-app` or a space id.
  std::string path_of(std::string_view name) { return dir_.str() + "/dbs/" + std::string(name) + ".sqlite"; }

  Connection open(std::string_view name) {
    auto c = Connection::open(path_of(name));
    // The streamed text is evaluated on failure alone, so `error()` is not called on a result that
    // holds a connection.
    EXPECT_TRUE(c.has_value()) << c.error().debug();
    return std::move(c).value();
  }

  // The assertion returns from this helper, not from the test that called it. A failed statement
  // is recorded and the test goes on.
  void exec(std::string_view name, std::string_view sql) {
    auto c = open(name);
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().debug();
  }

  // Prepares the database `name` and logs the writes to `table` in it.
  void watch_writes(std::string_view name, std::string_view table) {
    // The watched table has to exist before a trigger can be created on it, so the database is
    // prepared first.
    db::DB db(dir_.str());
    ASSERT_TRUE(db.get(name).has_value());
    // Inserting group g1 logs "i g1", updating it "u g1" and deleting it "d g1". The log table may
    // exist already, but the trigger names derive from the table name, so a table can be watched
    // once per database.
    exec(name, fmt::format("CREATE TABLE IF NOT EXISTS writes (what TEXT);"
                           "CREATE TRIGGER {0}_i AFTER INSERT ON {0} BEGIN INSERT INTO writes VALUES ('i ' || NEW.id); END;"
                           "CREATE TRIGGER {0}_u AFTER UPDATE ON {0} BEGIN INSERT INTO writes VALUES ('u ' || NEW.id); END;"
                           "CREATE TRIGGER {0}_d AFTER DELETE ON {0} BEGIN INSERT INTO writes VALUES ('d ' || OLD.id); END;",
                           table));
  }

  // Returns the first column of each row as text, in the order the query yields them.
  std::vector<std::string> column(std::string_view name, std::string_view sql) {
    auto c = open(name);
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error().debug();
    std::vector<std::string> out;
    while (st->step().value_or(false)) out.push_back(st->get_text(0).value_or("<not text>"));
    return out;
  }
  std::vector<std::string> writes(std::string_view name) { return column(name, "SELECT what FROM writes"); }

  // Reads through the data access layer rather than raw SQL, so results compare directly with
  // `row(...)`. A failed read is reported and then yields an empty list.
  std::vector<DBGroup> stored_groups(std::string_view space_id) {
    auto c = dal::SpaceDB::open(path_of(space_id));
    EXPECT_TRUE(c.has_value());
    auto groups = dal::SpaceDB::list_groups(*c);
    EXPECT_TRUE(groups.has_value()) << groups.error().debug();
    return groups.value_or(std::vector<DBGroup>{});
  }
  std::vector<Space> stored_spaces() {
    auto c = dal::TarvikDB::open(path_of("tarvik-app"));
    auto spaces = dal::TarvikDB::list_spaces(*c);
    EXPECT_TRUE(spaces.has_value()) << spaces.error().debug();
    return spaces.value_or(std::vector<Space>{});
  }

  // The short name is derived as well: "s1" gives "short-s1", which expected values spell out. The
  // id is copied into the space because it also serves as the key of the group list.
  void add_space(std::string id, std::string name, std::vector<Group> groups) {
    spaces_.push_back(Space{id, std::move(name), "short-" + id});
    groups_[id] = std::move(groups);
  }

  testing::TempDir dir_;
  testing::FakeApiClient client_;
  change_state::ChangeStateCell flags_;
  // The spaces the client lists, in this order. Results of a pass keep the order, while the stored
  // list does not.
  std::vector<Space> spaces_;
  std::map<std::string, std::vector<Group>> groups_;
  // The id of the space whose group listing is answered with status 500.
  std::string failing_groups_;
};

TEST_F(MirrorTest, FirstMirrorStoresSpacesWithGroupsAndMarksTheNamedOnes) {
  const Group g1 = group("g1", "Docs", "s1"), g2 = group("g2", "Music", "s1"), g3 = group("g3", "Photos", "s3");
  add_space("s1", "Team", {g1, g2});
  add_space("s2", "Empty", {});
  add_space("s3", "Home", {g3});
  // s2 was stored by an earlier pass and has lost its groups since.
  db::DB db(dir_.str());
  // Creates the application database with its tables, so that the plain INSERT below has a table
  // to go to.
  ASSERT_TRUE(db.tarvik_app().has_value());
  exec("tarvik-app", "INSERT INTO spaces VALUES ('s2','Empty','short-s2');");

  // "g-unknown" matches no listed group. Naming it neither fails the pass nor adds a row.
  auto spaces = mirror({"g2", "g3", "g-unknown"});
  ASSERT_THAT(spaces, HasValue(_));
  ASSERT_EQ(spaces->size(), 2u);
  EXPECT_EQ((*spaces)[0], (types::SpaceWithGroups{{"s1", "Team", "short-s1"}, {g1, g2}}));
  EXPECT_EQ((*spaces)[1], (types::SpaceWithGroups{{"s3", "Home", "short-s3"}, {g3}}));

  // Home comes before Team although s1 was listed first. The row of s2 put in by hand is gone,
  // since a space without groups is not kept.
  EXPECT_THAT(stored_spaces(), ElementsAre(Space{"s3", "Home", "short-s3"}, Space{"s1", "Team", "short-s1"}));
  EXPECT_THAT(stored_groups("s1"), ElementsAre(row(g1, false), row(g2, true)));
  EXPECT_THAT(stored_groups("s3"), ElementsAre(row(g3, true)));
  EXPECT_FALSE(fs::exists(path_of("s2"))) << "a space without groups gets no database";
  EXPECT_TRUE(flags_.snapshot().groups_changed);
}

TEST_F(MirrorTest, NothingChangedWritesNoRow) {
  add_space("s1", "Team", {group("g1", "Docs", "s1"), group("g2", "Music", "s1")});
  add_space("s2", "Home", {group("g3", "Photos", "s2")});
  ASSERT_THAT(mirror({"g1"}), HasValue(_));
  watch_writes("tarvik-app", "spaces");
  watch_writes("s1", "groups");
  watch_writes("s2", "groups");
  // The first pass raised `groups_changed`. Without this reset the check below would see that old
  // change.
  flags_.reset_change().value();

  ASSERT_THAT(mirror(), HasValue(_));
  EXPECT_THAT(writes("tarvik-app"), IsEmpty());
  EXPECT_THAT(writes("s1"), IsEmpty());
  EXPECT_THAT(writes("s2"), IsEmpty());
  EXPECT_FALSE(flags_.snapshot().groups_changed);
  EXPECT_TRUE(stored_groups("s1")[0].sync) << "the mirror never clears a flag";
}

// Each case seeds at most one row for g1 and runs the group step directly, without the client or
// the database of spaces. A named group ends with the flag true; an unnamed one keeps its stored
// flag, or gets false if it is new.
TEST_F(MirrorTest, SyncFlagOfAWrittenGroupFollowsTheStoredRowAndTheNamedIds) {
  struct Case {
    std::string name;
    // None when the database holds no row for the group before the step.
    std::optional<DBGroup> stored;
    bool named;
    std::optional<bool> written;  // the sync flag written, none when not written
  };
  // Each variant differs from the listed group in one field, so a case shows whether that field
  // alone makes the row count as changed.
  const Group g = group("g1", "Docs", "s1");
  Group renamed = g;
  renamed.name = "Old name";
  Group other_space = g;
  other_space.space_id = "elsewhere";
  Group with_logo = g;
  with_logo.logo_object_id = "logo";
  const Case cases[] = {
      {"new, not named", std::nullopt, false, false},
      {"new, named", std::nullopt, true, true},
      {"current, not named", row(g, false), false, std::nullopt},
      {"current, named", row(g, false), true, true},
      {"changed, not named, keeps true", row(renamed, true), false, true},
      {"changed, not named, keeps false", row(renamed, false), false, false},
      {"changed, named", row(renamed, false), true, true},
      {"logo went away", row(with_logo, true), false, true},
      {"only the space id differs", row(other_space, true), false, std::nullopt},
  };
  add_space("s1", "Team", {g});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root of its own for each case, so no row or logged write carries over from the case
    // before.
    testing::TempDir dir;
    ASSERT_TRUE(db::DB(dir.str()).space("s1").has_value());
    auto c1 = Connection::open(dir.str() + "/dbs/s1.sqlite").value();
    // The trigger fires on inserts alone, so a changed group must reach the table through an
    // INSERT; an UPDATE in place would leave the log empty. The TEXT column turns the flag into
    // "1" or "0".
    ASSERT_TRUE(c1.execute_batch(
        "CREATE TABLE writes (what TEXT);"
        "CREATE TRIGGER gi AFTER INSERT ON groups BEGIN INSERT INTO writes VALUES (NEW.sync); END;"));
    if (c.stored) {
      auto insert = c1.prepare("INSERT INTO groups VALUES (:a,:b,:c,:d,:e,:f,:g)").value();
      ASSERT_TRUE(insert.bind_text(":a", c.stored->id));
      ASSERT_TRUE(insert.bind_text(":b", c.stored->name));
      ASSERT_TRUE(insert.bind_text(":c", c.stored->root_node_id));
      ASSERT_TRUE(insert.bind_bool(":d", c.stored->read_only));
      ASSERT_TRUE(insert.bind_text(":e", c.stored->space_id));
      ASSERT_TRUE(insert.bind_optional_text(":f", c.stored->logo_object_id));
      ASSERT_TRUE(insert.bind_bool(":g", c.stored->sync));
      ASSERT_TRUE(insert.execute());
      // Seeding the row fired the trigger too. Its entry is removed so the log holds just what the
      // step under test writes.
      ASSERT_TRUE(c1.execute_batch("DELETE FROM writes;"));
    }
    std::vector<std::string> named;
    if (c.named) named.push_back("g1");
    auto stored = sync_groups_to_db({{"s1", "Team", "T"}, {g}}, named, dir.str());
    ASSERT_THAT(stored, HasValue(_));
    auto log = c1.prepare("SELECT what FROM writes").value();
    std::vector<std::string> written;
    while (log.step().value_or(false)) written.push_back(log.get_text(0).value_or("?"));
    if (c.written) {
      EXPECT_THAT(written, ElementsAre(*c.written ? "1" : "0"));
      ASSERT_EQ(stored->size(), 1u);
      EXPECT_EQ((*stored)[0], row(g, *c.written));
    } else {
      EXPECT_THAT(written, IsEmpty());
      // With nothing written, the step returns the row as stored. For the case of the differing
      // space id that is the row with "elsewhere", not the listed value.
      EXPECT_EQ(*stored, std::vector<DBGroup>{*c.stored});
    }
  }
}

TEST_F(MirrorTest, GroupsGoneFromTheServiceLoseTheirNodesAndRenamedOnesKeepThem) {
  add_space("s1", "Team", {group("g1", "Docs", "s1"), group("g2", "Music", "s1")});
  ASSERT_THAT(mirror({"g1", "g2"}), HasValue(_));
  // Both groups get a root folder and one file. The group id in each row is what ties the nodes to
  // their group.
  exec("s1",
       "INSERT INTO nodes (rpath,id,space_id,group_id,locked,created,type,size) VALUES ('Docs','root-g1','s1','g1',0,'2025-01-01 00:00:00+00:00',1,0),"
       "('Docs/a.txt','n1','s1','g1',0,'2025-01-01 00:00:00+00:00',4,3),"
       "('Music','root-g2','s1','g2',0,'2025-01-01 00:00:00+00:00',1,0),"
       "('Music/b.mp3','n2','s1','g2',0,'2025-01-01 00:00:00+00:00',4,5);");

  // One listing makes two changes: g1 has a new name and g2 is gone.
  groups_["s1"] = {group("g1", "Documents", "s1")};
  ASSERT_THAT(mirror(), HasValue(_));
  Group renamed = group("g1", "Documents", "s1");
  EXPECT_THAT(stored_groups("s1"), ElementsAre(row(renamed, true)));
  // The nodes of g2 are gone with their group. Those of g1 stay under "Docs", as the mirror stores
  // the new group name without touching node paths.
  EXPECT_THAT(column("s1", "SELECT rpath FROM nodes ORDER BY rpath"), ElementsAre("Docs", "Docs/a.txt"));
}

// A listing that leaves a group out once is no deselection: listed again,
// the group is synchronised as before; a group that was not synchronised
// comes back as not synchronised.
TEST_F(MirrorTest, AGroupLeftOutOfOneListingKeepsTheUsersChoice) {
  add_space("s1", "Team", {group("g1", "Docs", "s1"), group("g2", "Music", "s1"), group("g3", "Pics", "s1")});
  ASSERT_THAT(mirror({"g1", "g3"}), HasValue(_));
  // Leaves out g1, which was synchronised, and g2, which was not, so both kinds of choice are
  // tested when they return.
  groups_["s1"] = {group("g3", "Pics", "s1")};
  ASSERT_THAT(mirror(), HasValue(_));
  EXPECT_THAT(stored_groups("s1"), ElementsAre(row(group("g3", "Pics", "s1"), true)));

  groups_["s1"] = {group("g1", "Docs", "s1"), group("g2", "Music", "s1"), group("g3", "Pics", "s1")};
  // No group is named here, so the true flag of g1 can come only from the choice kept when its row
  // was removed.
  ASSERT_THAT(mirror(), HasValue(_));
  EXPECT_THAT(stored_groups("s1"), ElementsAre(row(group("g1", "Docs", "s1"), true),
                                               row(group("g2", "Music", "s1"), false),
                                               row(group("g3", "Pics", "s1"), true)));
  // The choice is used once: deselected later, the group stays deselected.
  exec("s1", "UPDATE groups SET sync = 0 WHERE id = 'g1'");
  ASSERT_THAT(mirror(), HasValue(_));
  EXPECT_THAT(stored_groups("s1"), Contains(row(group("g1", "Docs", "s1"), false)));
  EXPECT_THAT(column("s1", "SELECT id FROM kept_group_choices"), IsEmpty());
}

TEST_F(MirrorTest, AFailedGroupListingWritesNothing) {
  add_space("s1", "Team", {group("g1", "Docs", "s1")});
  add_space("s2", "Home", {group("g2", "Photos", "s2")});
  // s1 is answered before s2 fails. That neither database exists afterwards shows that all
  // listings are fetched before anything is written.
  failing_groups_ = "s2";
  auto r = mirror({"g1"});
  EXPECT_THAT(r, HasError(VariantWith<E::ClientError>(_)));
  EXPECT_FALSE(fs::exists(path_of("tarvik-app")));
  EXPECT_FALSE(fs::exists(path_of("s1")));

  failing_groups_.clear();
  client_.on_spaces = [] { return client::ApiResult<std::vector<Space>>(std::unexpected(client::ApiErrors(client::ApiErrors::SpacesError{503}))); };
  EXPECT_THAT(mirror(), HasError(VariantWith<E::ClientError>(_)));
  // Both calls stem from the first pass, one for s1 and one for s2. The second pass added none.
  EXPECT_EQ(client_.count("groups"), 2u) << "no groups are asked for after the spaces failed";
}

TEST_F(MirrorTest, AFailingSpaceDatabaseKeepsTheEarlierSpacesAndSetsNoFlag) {
  add_space("s1", "One", {group("g1", "A", "s1")});
  add_space("s2", "Two", {group("g2", "B", "s2")});
  add_space("s3", "Three", {group("g3", "C", "s3")});
  ASSERT_TRUE(db::DB(dir_.str()).space("s3").has_value());
  // g-old is not listed, so the pass deletes it before inserting g3, which the trigger refuses.
  // RAISE(ABORT) undoes just the failing statement; that g-old is back afterwards takes a rollback
  // of the whole transaction.
  exec("s3",
       "INSERT INTO groups VALUES ('g-old','Old','r',0,'s3',NULL,1);"
       "CREATE TRIGGER refuse BEFORE INSERT ON groups BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  auto r = mirror({"g1", "g2", "g3"});
  EXPECT_THAT(r, HasError(VariantWith<E::SQLError>(_)));
  // s1 and s2 come before s3 and were committed in transactions of their own, so the later failure
  // does not undo them.
  EXPECT_EQ(stored_groups("s1").size(), 1u);
  EXPECT_EQ(stored_groups("s2").size(), 1u);
  EXPECT_THAT(stored_groups("s3"), ElementsAre(::testing::Field(&DBGroup::id, "g-old")))
      << "the deletion of g-old was rolled back with the failed insert";
  // The flag stays down even though two spaces did change: it is raised for a pass that completes.
  EXPECT_FALSE(flags_.snapshot().groups_changed);
}

// One space id that cannot name a database file fails that space alone: it
// is neither asked for groups nor written, and every other space is
// mirrored; its folder is kept as a space listed without groups.
TEST_F(MirrorTest, ASpaceIdThatCannotNameAFileIsRefusedAloneAndTheOthersAreMirrored) {
  add_space("s1", "Team", {group("g1", "Docs", "s1")});
  add_space("../evil", "Evil", {group("g2", "A", "../evil")});
  add_space("s2", "Other", {group("g3", "B", "s2")});
  // Qualified because the fixture's `mirror` hides the free function. This one's result also lists
  // the refused spaces and those without groups.
  auto r = sync_spaces_groups::mirror(client_, std::vector<std::string>{"g1"}, dir_.str(), flags_);
  ASSERT_THAT(r, HasValue(_));
  EXPECT_THAT(r->refused, ElementsAre(Field(&Space::id, "../evil")));
  EXPECT_THAT(r->without_groups, ElementsAre(Field(&Space::id, "../evil")));
  ASSERT_EQ(r->spaces.size(), 2u);
  EXPECT_EQ(r->spaces[0].space.id, "s1");
  EXPECT_EQ(r->spaces[1].space.id, "s2");
  EXPECT_THAT(stored_spaces(), UnorderedElementsAre(Field(&Space::id, "s1"), Field(&Space::id, "s2")));
  EXPECT_EQ(stored_groups("s1").size(), 1u);
  // Joined to the `dbs` folder, "../evil" would resolve to `evil.sqlite` directly under the root,
  // so that is where a stray file would appear.
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.sqlite"));
  for (const auto& call : client_.calls()) EXPECT_THAT(call.args, Not(Contains("../evil")));

  const auto error = sync_spaces_groups::refused_space_error(r->refused.front(), "/root");
  // The path is built from the root and the space's name, not its id, since the name is what its
  // folder bears.
  EXPECT_EQ(error.rpath, std::optional<std::string>("/root/Evil"));
  EXPECT_THAT(error.message, Optional(HasSubstr(R"(its id "../evil" cannot be used)")));
}

// A writer elsewhere (the control interface) that writes while the mirror
// holds its transaction has to wait for it: the mirror's transactions hold
// the write lock from their start, so no write can slip in between its reads
// and its writes and make it fail.
TEST_F(MirrorTest, WriteTransactionsHoldTheWriteLockFromTheirStart) {
  add_space("s1", "Team", {group("g1", "Docs", "s1")});
  std::vector<std::string> refused;
  // Called with the name of the database while the mirror's transaction on it is open. The failed
  // write below proves that the lock is already held at that moment.
  MirrorHooks hooks{.in_transaction = [&](std::string_view database) {
    // A busy time-out of 0: a write that would wait fails at once instead.
    auto other = Connection::open(path_of(database), std::chrono::milliseconds(0));
    ASSERT_TRUE(other.has_value());
    auto write = other->execute_batch("INSERT OR REPLACE INTO configuration VALUES ('probe', 'x');");
    ASSERT_FALSE(write.has_value()) << database << ": another connection wrote inside the mirror's transaction";
    // The low byte of an extended SQLite code is the primary code, so each variant of "busy"
    // matches.
    EXPECT_EQ(write.error().extended_code & 0xff, 5) << write.error().debug();  // SQLITE_BUSY
    refused.emplace_back(database);
  }};
  ASSERT_THAT(mirror({}, hooks), HasValue(_));
  // One transaction per database, the list of spaces first. A failed assertion in the hook returns
  // before the name is added, so it would show up here too.
  EXPECT_THAT(refused, ElementsAre("tarvik-app", "s1"));
}

}  // namespace
}  // namespace tarvik::sync_spaces_groups
