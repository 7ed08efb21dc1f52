/*
 * Checks the choices that decide which spaces and groups become folders, which folders get a new
 * name and which listed names are surplus. The builders group() and space() supply plain values,
 * so the selection tests touch neither disk nor database; the test of read_synced_group_ids opens
 * a real space database in a temporary directory. The results of select_folder_spaces are checked
 * together: the spaces kept, the names reserved at both levels and the errors. A name left out is
 * reserved only where it could be a folder name.
 */
#include "engine/selections.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dal/space.hpp"
#include "db.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

types::Group group(std::string id, std::string name, std::string root = "") {
  // This has to come before the return statement, which moves id away. group("g1", "A") gets the
  // root id "root-g1".
  if (root.empty()) root = "root-" + id;
  return types::Group{std::move(id), std::move(name), std::move(root), false, "s1", std::nullopt};
}

// Keeps order and repeats, so that ElementsAre on the result checks both.
std::vector<std::string> ids_of(const std::vector<types::Group>& groups) {
  std::vector<std::string> ids;
  for (const auto& g : groups) ids.push_back(g.id);
  return ids;
}

TEST(SelectSyncedGroups, KeepsTheGivenOrderAndEachGroupOnce) {
  const std::vector<types::Group> groups = {group("g1", "A"), group("g2", "B"), group("g3", "C"),
                                            group("G1", "D")};
  // "g3" stands before "g1" and twice, and "g9" names no group. The result follows the order of
  // the groups, not of this list, and "G1" is not taken for "g1".
  const std::vector<std::string> synced = {"g3", "g1", "g3", "g9"};
  EXPECT_THAT(ids_of(select_synced_groups(groups, synced)), ElementsAre("g1", "g3"));
  // An empty list of ids selects nothing; it does not mean "all groups".
  EXPECT_THAT(select_synced_groups(groups, {}), IsEmpty());
  EXPECT_THAT(select_synced_groups({}, synced), IsEmpty());
}

TEST(FindGroupsToRename, TakesTheFirstFolderWithTheRootIdAndNeedsAnotherName) {
  const std::vector<types::Group> groups = {
      group("g1", "Reports", "r1"),  // its folder is "reports": case counts
      group("g2", "Photos", "r2"),   // its folder already bears its name
      group("g3", "Music", "r3"),    // no folder carries r3
      group("g4", "New", "r4"),      // two folders carry r4: the first is taken
  };
  const std::vector<NameEntry> entries = {
      {"r1", "reports", "/s/reports"},
      {"r2", "Photos", "/s/Photos"},
      {"r4", "Old", "/s/Old"},
      {"r4", "New", "/s/New"},
  };
  auto picked = find_groups_to_rename(groups, entries);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0], (RemanedGroup{groups[0], entries[0]}));
  // The first r4 entry, "Old", decides. Had the second been taken, its name "New" would equal the
  // group's and nothing would be picked.
  EXPECT_EQ(picked[1], (RemanedGroup{groups[3], entries[2]}));
  EXPECT_THAT(find_groups_to_rename(groups, {}), IsEmpty());
}

TEST(PathsNotListed, JoinsTheNamesNotKeptExactly) {
  struct Case {
    std::string name;
    std::vector<std::string> names;
    std::vector<std::string> keep;
    std::vector<std::string> expected;
  };
  // In the UTF-8 row, the lone byte E9 is not valid UTF-8, and EF BF BD encodes the replacement
  // character U+FFFD. A comparison after lossy decoding would find the two names equal and drop
  // the path; comparing bytes keeps them apart.
  const Case cases[] = {
      {"names not kept, in order", {"b", "Team", "a"}, {"Team"}, {"/r/b", "/r/a"}},
      {"another letter case is not kept", {"team", "Team"}, {"Team"}, {"/r/team"}},
      {"hidden system files get no exemption", {".DS_Store", ".hidden"}, {}, {"/r/.DS_Store", "/r/.hidden"}},
      {"a name that is not UTF-8 stays as listed", {"caf\xe9"}, {"caf\xef\xbf\xbd"}, {"/r/caf\xe9"}},
      {"nothing listed", {}, {"Team"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each path is the root, a slash and the name, in listing order: "b", "Team", "a" without
    // "Team" gives "/r/b" and "/r/a".
    EXPECT_EQ(paths_not_listed(c.names, c.keep, "/r"), c.expected);
  }
}

TEST(ReadSyncedGroupIds, ReadsTheMarkedGroupsAndFailsOnAnUnreadableRow) {
  // Declared before the database and the connection, so that it is destroyed after both.
  testing::TempDir dir;
  db::DB db(dir.str());
  auto path = db.space("s1");
  ASSERT_TRUE(path.has_value()) << path.error().debug();
  auto connection = dal::SpaceDB::open(*path);
  ASSERT_TRUE(connection.has_value());

  // A newly opened space database already has its groups table, so this read gives an empty list
  // and not an error.
  auto none = read_synced_group_ids(*connection);
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  EXPECT_THAT(*none, IsEmpty());

  // The last column is the mark that is read: 1 for g1 and g3, 0 for g2. The check below leaves
  // the order of the ids open.
  ASSERT_TRUE(connection->execute_batch(
      "INSERT INTO groups VALUES ('g1','A','r1',0,'s1',NULL,1),('g2','B','r2',0,'s1',NULL,0),"
      "('g3','C','r3',0,'s1',NULL,1);"));
  auto ids = read_synced_group_ids(*connection);
  ASSERT_TRUE(ids.has_value()) << ids.error().debug();
  EXPECT_THAT(*ids, UnorderedElementsAre("g1", "g3"));

  // A row whose id is not text is not passed over.
  ASSERT_TRUE(connection->execute_batch(
      "DROP TABLE nodes; DROP TABLE groups;"
      "CREATE TABLE groups (id, name, root_node_id, read_only, space_id, logo_object_id, sync);"
      "INSERT INTO groups VALUES ('g1','A','r1',0,'s1',NULL,1),(42,'B','r2',0,'s1',NULL,1);"));
  // The new table declares no column types, so SQLite keeps 42 as an integer; a TEXT column would
  // store it as '42' and the row would read well. One such row fails the whole read, although g1
  // is readable.
  auto broken = read_synced_group_ids(*connection);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, util::SqlError::Kind::InvalidType);
}

// ---- Which spaces and groups may become folders ------------------------------

types::SpaceWithGroups space(std::string id, std::string name, std::vector<types::Group> groups) {
  // Replaces the "s1" that group() fills in, so that each group names the space it is put in.
  for (auto& g : groups) g.space_id = id;
  return {{id, std::move(name), id}, std::move(groups)};
}

TEST(SelectFolderSpaces, LeavesOutSpacesWhoseNamesCannotBeFolders) {
  struct Case {
    std::string name;
    bool reserved;  // names a folder that must not be removed
  };
  // The name with a NUL needs its length given: without it the string would end at the NUL and be
  // "a", a good folder name. The last name is one byte over the limit of 255.
  const Case cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {std::string(256, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("name {}", util::quote(c.name)));
    // The second space has a good name and must survive each case, which shows that one bad name
    // costs only its own space.
    auto selection = select_folder_spaces({space("bad", c.name, {group("g1", "A")}), space("ok", "Fine", {group("g2", "B")})},
                                          std::vector<std::string>{"g1", "g2"}, "/home/u/tarvik");
    ASSERT_EQ(selection.spaces.size(), 1u);
    EXPECT_EQ(selection.spaces[0].space.id, "ok");
    EXPECT_THAT(selection.reserved_space_names, IsEmpty());
    ASSERT_EQ(selection.errors.size(), 1u);
    EXPECT_EQ(selection.errors[0].code, "SYNC_NAME");
    // The path is the root, a slash and the name as it is, even an empty one: "/home/u/tarvik/".
    EXPECT_EQ(selection.errors[0].rpath, "/home/u/tarvik/" + c.name);
    EXPECT_THAT(selection.errors[0].message.value_or(""), ::testing::HasSubstr(util::quote(c.name)));
  }
  // 255 bytes is still a name.
  auto longest = select_folder_spaces({space("s", std::string(255, 'x'), {group("g1", "A")})}, {}, "/r");
  // The space is kept although the list of synchronised ids is empty, so a space needs no
  // synchronised group to stay.
  EXPECT_EQ(longest.spaces.size(), 1u);
  EXPECT_THAT(longest.errors, IsEmpty());
}

TEST(SelectFolderSpaces, TwoSpacesOfOneNameAreBothLeftOutAndTheirFolderKept) {
  auto selection = select_folder_spaces(
      {space("s1", "Work", {group("g1", "A")}), space("s2", "Home", {group("g2", "B")}),
       space("s3", "Work", {group("g3", "C")}), space("s4", "work", {group("g4", "D")})},
      std::vector<std::string>{"g1", "g2", "g3", "g4"}, "/r");
  std::vector<std::string> kept;
  for (const auto& s : selection.spaces) kept.push_back(s.space.id);
  // Neither "Work" wins over the other. "work" differs in letter case and so does not collide.
  EXPECT_THAT(kept, ElementsAre("s2", "s4"));
  // One entry for each space left out, so the shared name appears twice.
  EXPECT_THAT(selection.reserved_space_names, ElementsAre("Work", "Work"));
  ASSERT_EQ(selection.errors.size(), 2u);
  EXPECT_EQ(selection.errors[0].message, "space \"Work\" left out: its name is the name of another space too");
  // The reserved group names run parallel to the kept spaces, index by index; a space left out has
  // no entry there.
  EXPECT_EQ(selection.reserved_group_names.size(), selection.spaces.size());
}

TEST(SelectFolderSpaces, LeavesOutSynchronisedGroupsWhoseNamesCollideOrCannotBeFolders) {
  auto selection = select_folder_spaces(
      {space("s1", "Team",
             {group("g1", "Docs"), group("g2", "Docs"), group("g3", ".."), group("g4", "Photos"),
              group("g5", "Photos"),  // not synchronised: no folder, no collision
              group("g6", "a/b"),     // not synchronised: never a folder, kept as listed
              group("g7", "Music")})},
      std::vector<std::string>{"g1", "g2", "g3", "g4", "g7"}, "/r");
  ASSERT_EQ(selection.spaces.size(), 1u);
  // Both groups named "Docs" go, not just the later one. g4 stays because its namesake g5 gets no
  // folder.
  EXPECT_THAT(ids_of(selection.spaces[0].groups), ElementsAre("g4", "g5", "g6", "g7"));
  // One inner list for the one kept space. The shared name appears once here, unlike the space
  // names in the test above, and ".." reserves nothing.
  EXPECT_THAT(selection.reserved_group_names, ElementsAre(ElementsAre("Docs")));
  std::vector<std::string> paths;
  for (const auto& e : selection.errors) paths.push_back(e.rpath.value_or(""));
  EXPECT_THAT(paths, ElementsAre("/r/Team/Docs", "/r/Team/Docs", "/r/Team/.."));
  EXPECT_EQ(selection.errors[2].message, "group \"..\" of space \"Team\" left out: its name is not a plain folder name");
  EXPECT_THAT(selection.reserved_space_names, IsEmpty());
}

TEST(SelectFolderSpaces, NothingToLeaveOutKeepsEverything) {
  // Both repeats of "Docs" are harmless: g2 is not synchronised, and g3 lies in another space, so
  // under another folder.
  std::vector<types::SpaceWithGroups> spaces = {space("s1", "Team", {group("g1", "Docs"), group("g2", "Docs")}),
                                                space("s2", "Home", {group("g3", "Docs")})};
  auto selection = select_folder_spaces(spaces, std::vector<std::string>{"g1", "g3"}, "/r");
  EXPECT_EQ(selection.spaces, spaces);
  EXPECT_THAT(selection.errors, IsEmpty());
  EXPECT_THAT(selection.reserved_group_names, ElementsAre(IsEmpty(), IsEmpty()));
  EXPECT_THAT(select_folder_spaces({}, {}, "/r").spaces, IsEmpty());
}

// A space listed without groups takes no part, but its folder name stays
// taken: reserved where it is a folder name (no error of its own when it is
// not), and a space with groups of the same name is left out with an error.
TEST(SelectFolderSpaces, SpacesListedWithoutGroupsReserveTheirNames) {
  const std::vector<types::Space> without_groups = {{"s3", "Quiet", "Q"}, {"s4", "Work", "W"}, {"s5", "a/b", "A"}};
  auto selection = select_folder_spaces({space("s1", "Work", {group("g1", "A")}), space("s2", "Home", {group("g2", "B")})},
                                        std::vector<std::string>{"g1", "g2"}, "/r", without_groups);
  ASSERT_EQ(selection.spaces.size(), 1u);
  EXPECT_EQ(selection.spaces[0].space.id, "s2");
  // "Work" comes once from s1, which is left out, and once from s4, which is listed without
  // groups.
  EXPECT_THAT(selection.reserved_space_names, UnorderedElementsAre("Quiet", "Work", "Work"));
  ASSERT_EQ(selection.errors.size(), 1u);
  EXPECT_EQ(selection.errors[0].message, "space \"Work\" left out: its name is the name of another space too");
}

// Groups and spaces left out reserve the names they would have, where those
// are folder names; their folders under old names are recognised by the
// layout (group folders) through the root node ids their group folders carry.
TEST(SelectFolderSpaces, WhatIsLeftOutReservesOnlyItsFolderNames) {
  auto selection = select_folder_spaces(
      {space("s1", "Team",
             {group("g1", "Docs", "r1"), group("g2", "Docs", "r2"),  // g2 was "Photos"
              group("g3", "Music", "r3")}),
       space("s2", "a/b", {group("g4", "Notes", "r4")})},  // s2 was "Work"
      std::vector<std::string>{"g1", "g2", "g3", "g4"}, "/r");
  ASSERT_EQ(selection.spaces.size(), 1u);
  EXPECT_THAT(selection.reserved_group_names, ElementsAre(ElementsAre("Docs")));
  EXPECT_THAT(selection.reserved_space_names, IsEmpty());
  // One each for g1 and g2 and one for the space "a/b". g4 goes with its space and gets no error
  // of its own.
  EXPECT_EQ(selection.errors.size(), 3u);
}

}  // namespace
}  // namespace tarvik::sync
