/*
 * Checks how db::DB creates, migrates, lists and removes the SQLite files in the dbs folder below
 * a root. A test asks DB for a path and then inspects the file through its own short connections,
 * so it sees what was committed to disk and not the state held in memory. DB remembers the names
 * it has prepared, so tests that need a database checked again build a new DB value.
 * SpaceMigrationTest adds a handwritten version 1 file to follow rows through the later versions,
 * and to confirm that a failed migration leaves that file as it was.
 */
#include "db.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"

namespace tarvik::db {
namespace {

using errors::DBErrors;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using util::sqlite::Connection;

namespace fs = std::filesystem;

// V comes first so that a caller names just the expected error type while T is deduced from the
// result. A successful result gives false.
template <typename V, typename T>
bool holds(const std::expected<T, DBErrors>& r) {
  return !r.has_value() && std::holds_alternative<V>(r.error().variant());
}

class DBTest : public ::testing::Test {
 protected:
  std::string dbs() const { return dir_.at("dbs"); }
  std::string file(std::string_view name) const { return fmt::format("{}/{}.sqlite", dbs(), name); }

  // Opens the file directly, without DB, so no schema is created, migrated or checked. Several
  // tests rely on it to create a file that does not exist yet.
  Connection open(const std::string& path) {
    auto c = Connection::open(path);
    EXPECT_TRUE(c.has_value()) << c.error().debug();
    return std::move(c).value();
  }
  // One text value of the first row, or "<none>" / "<error>".
  std::string query_text(const std::string& path, const std::string& sql) {
    Connection c = open(path);
    auto st = c.prepare(sql);
    if (!st) return "<error: " + st.error().display() + ">";
    auto row = st->step();
    if (!row || !*row) return "<none>";
    auto text = st->get_text(0);
    return text ? *text : "<error>";
  }
  std::string version(const std::string& path) {
    return query_text(path, "SELECT value FROM configuration WHERE property = 'db.version'");
  }
  // "type name: sql" of every schema object except SQLite's own.
  std::vector<std::string> schema_objects(const std::string& path) {
    Connection c = open(path);
    // The filter drops the automatic indexes that SQLite creates for text primary keys, such as
    // those named sqlite_autoindex_. Entries come out as type, space and name, and are ordered by
    // name alone, so tables and indexes can be mixed.
    auto st = c.prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> out;
    while (st && st->step().value_or(false)) out.push_back(st->get_text(0).value() + " " + st->get_text(1).value());
    return out;
  }
  std::vector<std::string> columns(const std::string& path, const std::string& table) {
    Connection c = open(path);
    // The name notnull is quoted because NOTNULL is an SQL operator in SQLite. Rows follow the
    // order of declaration, so front() and back() of the result are the first and last columns of
    // the table.
    auto st = c.prepare(fmt::format("SELECT name, type, \"notnull\", pk FROM pragma_table_info('{}')", table));
    std::vector<std::string> out;
    while (st && st->step().value_or(false)) {
      out.push_back(fmt::format("{} {}{}{}", st->get_text(0).value(), st->get_text(1).value(),
                                st->get_int(2).value() ? " NOT NULL" : "", st->get_int(3).value() ? " PK" : ""));
    }
    return out;
  }
  // The file holds one byte and is no database. That is enough for listing and removing, which the
  // tests check by file name.
  void touch(const std::string& name) {
    fs::create_directories(dbs());
    std::ofstream(fmt::format("{}/{}", dbs(), name)) << "x";
  }
  std::vector<std::string> folder_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dbs())) out.push_back(e.path().filename().string());
    return out;
  }

  testing::TempDir dir_;
};

TEST_F(DBTest, FreshApplicationDatabaseReachesVersion1InWalMode) {
  DB db(dir_.str());
  auto path = db.tarvik_app();
  ASSERT_TRUE(path.has_value()) << path.error().debug();
  EXPECT_EQ(*path, file("tarvik-app"));
  EXPECT_EQ(version(*path), "1");
  EXPECT_THAT(schema_objects(*path), ElementsAre("table configuration", "table spaces"));
  EXPECT_THAT(columns(*path, "spaces"), ElementsAre("id TEXT NOT NULL PK", "name TEXT NOT NULL",
                                                    "short_name TEXT NOT NULL"));
  EXPECT_THAT(columns(*path, "configuration"), ElementsAre("property TEXT NOT NULL PK", "value TEXT"));
  // WAL mode is recorded in the database file, so a new connection reports it too.
  EXPECT_EQ(query_text(*path, "PRAGMA journal_mode"), "wal");
}

TEST_F(DBTest, FreshSpaceDatabaseReachesVersion3WithThePartialIndex) {
  DB db(dir_.str());
  auto path = db.space("s1");
  ASSERT_TRUE(path.has_value()) << path.error().debug();
  EXPECT_EQ(*path, file("s1"));
  EXPECT_EQ(version(*path), "3");
  EXPECT_THAT(schema_objects(*path), ElementsAre("table configuration", "table groups", "table nodes",
                                                 "index nodes_id", "index nodes_rpath_nocase"));
  EXPECT_THAT(columns(*path, "nodes"),
              ElementsAre("rpath TEXT NOT NULL PK", "id TEXT", "space_id TEXT NOT NULL", "group_id TEXT NOT NULL",
                          "locked BOOLEAN NOT NULL", "created TEXT NOT NULL", "type INT NOT NULL",
                          "size BIGINT NOT NULL", "local_modified TEXT"));
  EXPECT_THAT(columns(*path, "groups"),
              ElementsAre("id TEXT NOT NULL PK", "name TEXT NOT NULL", "root_node_id TEXT NOT NULL",
                          "read_only BOOLEAN NOT NULL", "space_id TEXT NOT NULL", "logo_object_id TEXT",
                          "sync BOOLEAN NOT NULL"));
  // sqlite_master keeps the text of the statement, so this pins the WHERE clause that leaves nodes
  // without an id out of the index.
  EXPECT_EQ(query_text(*path, "SELECT sql FROM sqlite_master WHERE name = 'nodes_id'"),
            "CREATE INDEX nodes_id ON nodes (id) WHERE id IS NOT NULL");
  EXPECT_EQ(query_text(*path, "SELECT sql FROM sqlite_master WHERE name = 'nodes_rpath_nocase'"),
            "CREATE INDEX nodes_rpath_nocase ON nodes (rpath COLLATE NOCASE)");
  EXPECT_EQ(query_text(*path, "PRAGMA journal_mode"), "wal");
}

// A space database made before the case-blind path index existed gets it
// when it is prepared again, keeping its rows and its version.
TEST_F(DBTest, SpaceDatabaseWithoutThePathIndexGetsIt) {
  // The lambda limits the life of the first DB value, so it is gone before the file is altered
  // below.
  const std::string path = [&] {
    DB first(dir_.str());
    return first.space("s1").value_or("");
  }();
  {
    Connection c = open(path);
    // Dropping the index recreates the older layout while the version stays at 3, so the index has
    // to be restored even though no migration is due. The group is inserted before the node
    // because the node's foreign key refers to it.
    ASSERT_TRUE(c.execute_batch("DROP INDEX nodes_rpath_nocase;"
                                "INSERT INTO groups VALUES ('g1', 'G', 'r', 0, 's1', NULL, 1);"
                                "INSERT INTO nodes (rpath,id,space_id,group_id,locked,created,type,size) VALUES ('G/a', 'n1', 's1', 'g1', 0, "
                                "'2025-03-01 09:15:02+00:00', 4, 1);")
                    .has_value());
  }
  ASSERT_THAT(schema_objects(path), ::testing::Not(::testing::Contains("index nodes_rpath_nocase")));
  DB again(dir_.str());
  auto r = again.space("s1");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_THAT(schema_objects(path), ::testing::Contains("index nodes_rpath_nocase"));
  EXPECT_EQ(version(path), "3");
  // The stored path is "G/a" and the search is for "g/A", so the row is found through the
  // case-blind comparison.
  EXPECT_EQ(query_text(path, "SELECT rpath FROM nodes WHERE rpath = 'g/A' COLLATE NOCASE"), "G/a");
}

TEST_F(DBTest, FolderIsTheRootJoinedWithDbs) {
  struct Case {
    const char* what;
    std::string root;
    std::string folder;
  };
  // Joining must not double the slash: "/" gives "/dbs", and a root with a trailing slash gives
  // the same folder as one without. An empty root gives the relative folder "dbs". These values
  // are only constructed and compared, so nothing is created on disk.
  const Case cases[] = {
      {"plain root", dir_.str(), dbs()},
      {"root ending in a slash", dir_.str() + "/", dbs()},
      {"file-system root", "/", "/dbs"},
      {"empty root", "", "dbs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DB(c.root).path(), c.folder);
  }
  DB db(dir_.str() + "/");
  auto path = db.tarvik_app();
  ASSERT_TRUE(path.has_value()) << path.error().debug();
  EXPECT_EQ(*path, file("tarvik-app"));
}

TEST_F(DBTest, ForeignKeysRefuseANodeOfAnUnknownGroup) {
  DB db(dir_.str());
  auto path = db.space("s1");
  ASSERT_TRUE(path.has_value()) << path.error().debug();
  // SQLite enforces foreign keys per connection, not per file, so this depends on how
  // Connection::open sets up the connection.
  Connection c = open(*path);
  auto r = c.execute_batch(
      "INSERT INTO nodes (rpath,id,space_id,group_id,locked,created,type,size) VALUES ('G', 'n1', 's1', 'no-such-group', 0, '2025-03-01 09:00:00+00:00', 1, 0)");
  ASSERT_FALSE(r.has_value());
  // The extended code combines the general constraint code 19 with subtype 3: 19 + 3 * 256 = 787.
  EXPECT_EQ(r.error().extended_code, 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
  ASSERT_TRUE(c.execute_batch("INSERT INTO groups VALUES ('g1', 'G', 'n1', 0, 's1', NULL, 1)").has_value());
  EXPECT_TRUE(
      c.execute_batch("INSERT INTO nodes (rpath,id,space_id,group_id,locked,created,type,size) VALUES ('G', 'n1', 's1', 'g1', 0, '2025-03-01 09:00:00+00:00', 1, 0)")
          .has_value());
  // Deleting is refused as well while a node still refers to the group, so nodes have to go before
  // their group.
  auto drop = c.execute_batch("DELETE FROM groups WHERE id = 'g1'");
  ASSERT_FALSE(drop.has_value());
  EXPECT_EQ(drop.error().extended_code, 787);
}

TEST_F(DBTest, OneValuePreparesEachNameOnce) {
  DB db(dir_.str());
  auto first = db.tarvik_app();
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  // (a) The same value does not read the version again, so a bad one goes unnoticed.
  ASSERT_TRUE(open(*first).execute_batch("UPDATE configuration SET value = 'x1' WHERE property = 'db.version'")
                  .has_value());
  EXPECT_TRUE(db.tarvik_app().has_value());
  // (b) A copy carries what was prepared.
  DB copy = db;
  EXPECT_TRUE(copy.tarvik_app().has_value());
  // (c) A new value checks again.
  DB fresh(dir_.str());
  // Nothing is remembered in this value, so it reads the stored "x1" and fails to parse it.
  EXPECT_TRUE(holds<DBErrors::ParseIntError>(fresh.tarvik_app()));
}

TEST_F(DBTest, StoredVersionTexts) {
  struct Case {
    std::string stored;
    std::string version_after;   // version text once get returns
    bool migrates;               // the tables were created by get
    std::string error_variant;   // empty when get succeeds
  };
  // The text is parsed as an unsigned 64-bit number with an optional plus sign.
  // 18446744073709551615 is 2^64 - 1 and still fits, and one more overflows. Empty text counts as
  // version 0, so it migrates just like "0". A version at or above 1 is left alone, and its text
  // is not rewritten: "+1" stays "+1". Spaces and minus signs are parse errors.
  const Case cases[] = {
      {"1", "1", false, ""},
      {"+1", "+1", false, ""},
      {"7", "7", false, ""},
      {"18446744073709551615", "18446744073709551615", false, ""},
      {"", "1", true, ""},
      {"0", "1", true, ""},
      {"x1", "x1", false, "ParseIntError"},
      {"+", "+", false, "ParseIntError"},
      {"-", "-", false, "ParseIntError"},
      {"-1", "-1", false, "ParseIntError"},
      {" 1", " 1", false, "ParseIntError"},
      {"18446744073709551616", "18446744073709551616", false, "ParseIntError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("stored {:?}", c.stored));
    // The position in the array gives each case a root of its own, so a file left by one case
    // cannot affect the next.
    const std::string root = dir_.at("case-" + std::to_string(&c - cases));
    const std::string path = root + "/dbs/tarvik-app.sqlite";
    fs::create_directories(root + "/dbs");
    {
      // The inner scope closes this connection before DB opens the same file.
      Connection conn = open(path);
      auto st = conn.prepare("CREATE TABLE configuration ( property TEXT NOT NULL PRIMARY KEY, value TEXT )");
      ASSERT_TRUE(st && st->execute().has_value());
      auto insert = conn.prepare("INSERT INTO configuration VALUES ('db.version', ?1)");
      ASSERT_TRUE(insert && insert->bind_text(1, c.stored).has_value() && insert->execute().has_value());
    }
    DB db(root);
    auto r = db.tarvik_app();
    if (c.error_variant.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().debug(), ::testing::StartsWith(c.error_variant));
    }
    EXPECT_EQ(version(path), c.version_after);
    // The prepared file holds one table, configuration. A migration adds spaces, which makes two.
    EXPECT_EQ(schema_objects(path).size(), c.migrates ? 2u : 1u);
  }
}

TEST_F(DBTest, ConfigurationWithoutVersionRowIsAMigrationError) {
  fs::create_directories(dbs());
  // An existing configuration table without the version row is not taken for a new database. The
  // failed lookup is wrapped in a MigrationError instead of starting at version 0.
  ASSERT_TRUE(open(file("s1")).execute_batch("CREATE TABLE configuration (property TEXT PRIMARY KEY, value TEXT)")
                  .has_value());
  DB db(dir_.str());
  auto r = db.space("s1");
  ASSERT_TRUE(holds<DBErrors::MigrationError>(r));
  EXPECT_TRUE(std::get<DBErrors::MigrationError>(r.error().variant()).inner.is_no_rows());
}

TEST_F(DBTest, WalSwitchIsLoggedOnlyWhenTheModeChanges) {
  // The filter is global to the process. It is set to info so the message can appear, and is put
  // back after the second capture so later tests are not affected.
  logging::set_filter(logging::Filter::parse("info"));
  DB db(dir_.str());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(db.space("s1").has_value());
  std::string first = ::testing::internal::GetCapturedStdout();
  // A new value is needed because the first one remembers s1 and would skip the check. This one
  // looks at the file again and finds WAL already set, so it logs nothing.
  DB again(dir_.str());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(again.space("s1").has_value());
  std::string second = ::testing::internal::GetCapturedStdout();
  logging::set_filter(logging::Filter());
  EXPECT_THAT(first, HasSubstr("tarvik_helper::db"));
  // A new SQLite file starts in the "delete" journal mode, which is the old mode named in the
  // message.
  EXPECT_THAT(first, HasSubstr("configured db s1 to WAL, was delete"));
  EXPECT_THAT(second, IsEmpty());
}

TEST_F(DBTest, RefusedNamesCreateNothing) {
  struct Case {
    const char* what;
    std::string name;
    bool space_only;  // refused by space() but a valid get() name
  };
  // The NUL case passes its length of 3 explicitly, since a string built from the bare literal
  // would end after "a" and become a valid name.
  const Case cases[] = {
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"slash", "a/b", false},
      {"parent escape", "../x", false},
      {"absolute", "/tmp/x", false},
      {"nul", std::string("a\0b", 3), false},
      {"application database as a space", "tarvik-app", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DB db(dir_.at("root"));
    auto r = db.space(c.name);
    ASSERT_TRUE(holds<DBErrors::OtherError>(r));
    EXPECT_THAT(r.error().display(), HasSubstr("invalid"));
    if (!c.space_only) {
      EXPECT_TRUE(holds<DBErrors::OtherError>(db.get(c.name)));
    }
    // The root did not exist before the call, so its absence shows that the name is refused before
    // the folder is created.
    EXPECT_FALSE(fs::exists(dir_.at("root")));
    EXPECT_FALSE(fs::exists(dir_.at("x.sqlite")));
    EXPECT_FALSE(fs::exists("/tmp/x.sqlite"));
  }
}

TEST_F(DBTest, SpaceIdWithADotKeepsItWhole) {
  DB db(dir_.str());
  auto path = db.space("team.v2");
  ASSERT_TRUE(path.has_value()) << path.error().debug();
  // Code that replaced the file extension would turn "team.v2" into team.sqlite, so the suffix has
  // to be appended to the whole id.
  EXPECT_EQ(*path, file("team.v2"));
  EXPECT_TRUE(fs::exists(file("team.v2")));
}

TEST_F(DBTest, FolderThatCannotBeCreatedIsAnOtherError) {
  // A regular file in place of the root makes it impossible to create dbs below it.
  std::ofstream(dir_.at("blocker")) << "file";
  DB db(dir_.at("blocker"));
  auto r = db.tarvik_app();
  ASSERT_TRUE(holds<DBErrors::OtherError>(r));
}

TEST_F(DBTest, ListNamesEachDatabaseOnce) {
  DB db(dir_.str());
  // A missing folder counts as an empty list, and listing does not create it.
  auto none = db.list();
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_FALSE(fs::exists(dbs()));

  // The -wal and -shm files belong to s1 and must not add further entries. Just the database
  // suffix is cut off, so "a.b" keeps its dot, and names without that suffix are returned as they
  // are.
  for (auto name : {"s1.sqlite", "s1.sqlite-wal", "s1.sqlite-shm", "s2.sqlite", "tarvik-app.sqlite", "a.b.sqlite",
                    ".hidden", "plain"}) {
    touch(name);
  }
  auto names = db.list();
  ASSERT_TRUE(names.has_value()) << names.error().debug();
  EXPECT_THAT(*names, UnorderedElementsAre("s1", "s2", "tarvik-app", "a.b", ".hidden", "plain"));
}

TEST_F(DBTest, ListSkipsANameThatIsNotUtf8) {
  touch("s1.sqlite");
  // The byte 0xFF cannot occur in UTF-8. Such an entry is passed over, and the rest of the list is
  // still returned.
  touch("bad\xff.sqlite");
  DB db(dir_.str());
  auto names = db.list();
  ASSERT_TRUE(names.has_value()) << names.error().debug();
  EXPECT_THAT(*names, UnorderedElementsAre("s1"));
}

TEST_F(DBTest, RemoveDeletesADatabaseAndItsCompanionsOnly) {
  // The neighbours differ from ab by a character before, after or behind the extension, so a loose
  // prefix or substring match would delete too much.
  for (auto name : {"ab.sqlite", "ab.sqlite-wal", "ab.sqlite-shm", "xab.sqlite", "abc.sqlite", "ab.sqlitex",
                    "tarvik-app.sqlite"}) {
    touch(name);
  }
  DB db(dir_.str());
  ASSERT_TRUE(db.remove("ab").has_value());
  EXPECT_THAT(folder_entries(), UnorderedElementsAre("xab.sqlite", "abc.sqlite", "ab.sqlitex", "tarvik-app.sqlite"));
  // Removing a database that does not exist counts as success.
  EXPECT_TRUE(db.remove("missing").has_value());
}

TEST_F(DBTest, RemoveNeverDeletesTheApplicationDatabase) {
  DB db(dir_.str());
  ASSERT_TRUE(db.tarvik_app().has_value());
  auto r = db.remove("tarvik-app");
  ASSERT_TRUE(holds<DBErrors::RemoveDBError>(r));
  EXPECT_EQ(r.error().display(), "remove connection error message \"removing tarvik-app.sqlite is forbidden\"");
  EXPECT_TRUE(fs::exists(file("tarvik-app")));
  // This name would lead back to the same file by another route. It is refused as an invalid name,
  // before the rule about the application database applies, hence the different error type.
  EXPECT_TRUE(holds<DBErrors::OtherError>(db.remove("../dbs/tarvik-app")));
  EXPECT_TRUE(fs::exists(file("tarvik-app")));
}

TEST_F(DBTest, RemovedDatabaseIsPreparedAgainByTheSameValue) {
  DB db(dir_.str());
  ASSERT_TRUE(db.space("s1").has_value());
  ASSERT_TRUE(db.remove("s1").has_value());
  EXPECT_FALSE(fs::exists(file("s1")));
  // remove() must also forget that s1 was prepared. Otherwise this call would return the path
  // without creating the file again.
  auto again = db.space("s1");
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(version(*again), "3");
}

TEST_F(DBTest, InternalRemoveFailures) {
  DB db(dir_.str());
  // The two failures have separate types: a folder that cannot be read, and below it an entry
  // whose name is not UTF-8. list() skips such a name, but internal_remove() stops with an error.
  EXPECT_TRUE(holds<DBErrors::InternalRemoveIODBError>(db.internal_remove("s1")));  // no folder yet
  touch("s1.sqlite");
  touch("odd\xfe");
  EXPECT_TRUE(holds<DBErrors::InternalRemoveDBError>(db.internal_remove("s1")));
}

// A space database as version 1 left it: nodes keyed by id, with full paths.
class SpaceMigrationTest : public DBTest {
 protected:
  // Describes the columns that differ between test rows; make_v1 fills in the rest. fpath is an
  // absolute path, unlike the relative rpath of later versions. The defaults place a row in group
  // g1, the one group make_v1 creates.
  struct V1Row {
    std::string id;
    std::string fpath;
    int type;
    std::optional<std::string> group_id = "g1";
    std::int64_t size = 10;
  };
  // Writes the old schema by hand, so the test does not depend on DB being able to produce it.
  // Group g1 is stored before the nodes because they refer to it. Every node gets a NULL
  // parent_id, which lets the rows be inserted in any order.
  std::string make_v1(const std::vector<V1Row>& rows) {
    fs::create_directories(dbs());
    const std::string path = file("s1");
    Connection c = open(path);
    EXPECT_TRUE(c.execute_batch(
                     "CREATE TABLE configuration ( property TEXT NOT NULL PRIMARY KEY, value TEXT );"
                     "CREATE TABLE groups ( id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL, root_node_id TEXT "
                     "NOT NULL, read_only BOOLEAN NOT NULL, space_id TEXT NOT NULL, logo_object_id TEXT, sync "
                     "BOOLEAN NOT NULL );"
                     "CREATE TABLE nodes ( id TEXT NOT NULL PRIMARY KEY, parent_id TEXT, space_id TEXT NOT NULL, "
                     "user_id TEXT, group_id TEXT, name TEXT NOT NULL, locked BOOLEAN NOT NULL, created TEXT NOT "
                     "NULL, type INT NOT NULL, size BIGINT NOT NULL, object_id TEXT, fpath TEXT NOT NULL, FOREIGN "
                     "KEY (group_id) REFERENCES groups, FOREIGN KEY (parent_id) REFERENCES nodes );"
                     "CREATE UNIQUE INDEX nodes_fpath ON nodes (fpath);"
                     "CREATE INDEX nodes_parent_id ON nodes (parent_id);"
                     "INSERT INTO configuration VALUES ('db.version', '1');"
                     "INSERT INTO groups VALUES ('g1', 'G', 'n-root', 0, 's1', NULL, 1);")
                    .has_value());
    auto insert = c.prepare(
        "INSERT INTO nodes (id, parent_id, space_id, user_id, group_id, name, locked, created, type, size, "
        "object_id, fpath) VALUES (?1, NULL, 's1', 'u1', ?2, 'name', 1, '2025-03-01T10:15:02.5+01:00', ?3, ?4, "
        "'obj', ?5)");
    EXPECT_TRUE(insert.has_value());
    for (const auto& row : rows) {
      insert->reset();
      EXPECT_TRUE(insert->bind_text(1, row.id).has_value());
      EXPECT_TRUE(insert->bind_optional_text(2, row.group_id).has_value());
      EXPECT_TRUE(insert->bind_int(3, row.type).has_value());
      EXPECT_TRUE(insert->bind_int(4, row.size).has_value());
      EXPECT_TRUE(insert->bind_text(5, row.fpath).has_value());
      EXPECT_TRUE(insert->execute().has_value());
    }
    return path;
  }
  // "rpath id group type size created locked" of every v2 row, by rpath.
  std::vector<std::string> v2_rows(const std::string& path) {
    // The query names its columns and leaves out local_modified, so the same helper reads version
    // 2 and version 3 files and their results can be compared directly.
    Connection c = open(path);
    auto st = c.prepare("SELECT rpath, id, group_id, type, size, created, locked FROM nodes ORDER BY rpath");
    std::vector<std::string> out;
    while (st && st->step().value_or(false)) {
      out.push_back(fmt::format("{} {} {} {} {} {} {}", st->get_text(0).value(), st->get_text(1).value(),
                                st->get_text(2).value(), st->get_int(3).value(), st->get_int(4).value(),
                                st->get_text(5).value(), st->get_int(6).value()));
    }
    return out;
  }
};

TEST_F(SpaceMigrationTest, Version1RowsBecomeRelativeToTheSpaceFolder) {
  // The space folder is the parent of the group folder: "/r/S/G" gives the base "/r/S", and
  // "/r/S/G/a.txt" becomes "G/a.txt". The stored time 10:15:02.5+01:00 is rewritten in UTC as
  // 09:15:02.500+00:00. The last row has the largest signed 64-bit size and a name with LIKE
  // wildcards, and both must come through unchanged.
  const std::string path = make_v1({{"n-root", "/r/S/G", 1},
                                    {"n-a", "/r/S/G/a.txt", 4},
                                    {"n-sub", "/r/S/G/sub", 3},
                                    {"n-b", "/r/S/G/sub/b 100%_x.txt", 4, "g1", 9223372036854775807}});
  DB db(dir_.str());
  auto r = db.space("s1");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(version(path), "3");
  EXPECT_THAT(v2_rows(path), ElementsAre("G n-root g1 1 10 2025-03-01 09:15:02.500+00:00 1",
                                         "G/a.txt n-a g1 4 10 2025-03-01 09:15:02.500+00:00 1",
                                         "G/sub n-sub g1 3 10 2025-03-01 09:15:02.500+00:00 1",
                                         "G/sub/b 100%_x.txt n-b g1 4 9223372036854775807 2025-03-01 "
                                         "09:15:02.500+00:00 1"));
  EXPECT_THAT(schema_objects(path), ElementsAre("table configuration", "table groups", "table nodes",
                                                "index nodes_id", "index nodes_rpath_nocase"));
  // Rows stored before the local time was kept have none.
  EXPECT_EQ(query_text(path, "SELECT count(*) || '' FROM nodes WHERE local_modified IS NULL"), "4");
}

// A version 2 file (rows without the local time) gains the column, every
// row kept as it was.
TEST_F(SpaceMigrationTest, Version2RowsKeepEverythingAndHaveNoLocalTime) {
  const std::string path = make_v1({{"n-root", "/r/S/G", 1}, {"n-a", "/r/S/G/a.txt", 4}});
  {
    DB first(dir_.str());
    ASSERT_TRUE(first.space("s1").has_value());
  }
  // Back to version 2, as an older build left it.
  ASSERT_TRUE(open(path)
                  .execute_batch("ALTER TABLE nodes DROP COLUMN local_modified;"
                                 "UPDATE configuration SET value = '2' WHERE property = 'db.version';")
                  .has_value());
  // Taken after the step back to version 2, so the later comparison covers the migration from 2 to
  // 3 alone.
  const auto before = v2_rows(path);
  DB db(dir_.str());
  ASSERT_TRUE(db.space("s1").has_value());
  EXPECT_EQ(version(path), "3");
  EXPECT_EQ(v2_rows(path), before);
  EXPECT_EQ(columns(path, "nodes").back(), "local_modified TEXT");
  EXPECT_EQ(query_text(path, "SELECT count(*) || '' FROM nodes WHERE local_modified IS NULL"), "2");
}

TEST_F(SpaceMigrationTest, EmptyVersion1NodesTableMigrates) {
  // Without rows there is no group folder from which to work out the space folder. The table must
  // still be rebuilt in the new layout.
  const std::string path = make_v1({});
  DB db(dir_.str());
  ASSERT_TRUE(db.space("s1").has_value());
  EXPECT_EQ(version(path), "3");
  EXPECT_THAT(v2_rows(path), IsEmpty());
  EXPECT_THAT(columns(path, "nodes").front(), "rpath TEXT NOT NULL PK");
}

TEST_F(SpaceMigrationTest, FailedMigrationRollsBackAndStaysAtVersion1) {
  struct Case {
    const char* what;
    std::vector<V1Row> rows;
    std::string display;
  };
  // The row with the smallest path has to be the group folder. In the first case "/r/S/G/a.txt"
  // sorts before "/r/S/H", so a file comes first and the migration stops. "/r/SX/x" begins with
  // the characters of "/r/S" but lies outside that folder, so paths are compared by whole
  // components. An empty display means that just the error type and the rollback are checked.
  const Case cases[] = {
      {"smallest path is a file",
       {{"n-a", "/r/S/G/a.txt", 4}, {"n-root", "/r/S/H", 1}},
       "other error need group folder root to determine space root, got /r/S/G/a.txt"},
      {"group root without a parent", {{"n-root", "/", 1}}, "other error get space root failed"},
      {"row outside the space folder",
       {{"n-root", "/r/S/G", 1}, {"n-x", "/r/T/x", 4}},
       "other error get the reliteve path failed full_path: \"/r/T/x\", base: \"/r/S\""},
      {"prefix of a name is no folder",
       {{"n-root", "/r/S/G", 1}, {"n-x", "/r/SX/x", 4}},
       "other error get the reliteve path failed full_path: \"/r/SX/x\", base: \"/r/S\""},
      {"row without a group", {{"n-root", "/r/S/G", 1}, {"n-a", "/r/S/G/a", 4, std::nullopt}}, ""},
      {"negative size", {{"n-root", "/r/S/G", 1, "g1", -5}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases use the same s1 file, so the previous one has to be deleted before make_v1 creates
    // its tables again.
    fs::remove_all(dbs());
    const std::string path = make_v1(c.rows);
    DB db(dir_.str());
    auto r = db.space("s1");
    ASSERT_TRUE(holds<DBErrors::OtherError>(r));
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
    EXPECT_EQ(version(path), "1");
    // The old indexes and the fpath column are still there and no row is lost, so the schema
    // changes and the copied rows are undone together with the version.
    EXPECT_THAT(schema_objects(path), ElementsAre("table configuration", "table groups", "table nodes",
                                                  "index nodes_fpath", "index nodes_parent_id"));
    EXPECT_EQ(columns(path, "nodes").back(), "fpath TEXT NOT NULL");
    EXPECT_EQ(query_text(path, "SELECT count(*) || '' FROM nodes"), std::to_string(c.rows.size()));
    // Nothing is remembered: the next call tries again in full.
    EXPECT_TRUE(holds<DBErrors::OtherError>(db.space("s1")));
  }
}

}  // namespace
}  // namespace tarvik::db
