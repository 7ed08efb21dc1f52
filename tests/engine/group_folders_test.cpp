// The layout steps of a pass over a real temporary sync root, real space
// databases and a Trash that keeps what it is given.
#include "engine/group_folders.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common.hpp"
#include "db.hpp"
#include "engine/unsynced.hpp"
#include "fs_xattr.hpp"
#include "support/fake_trash.hpp"
#include "support/log_capture.hpp"
#include "support/matchers.hpp"
#include "support/status_recorder.hpp"
#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"

namespace tarvik::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The default space id is the one whose database `node_state` opens, so a group of another space
// has to name its own.
types::Group group(std::string id, std::string name, std::string root_id, std::string space_id = "s1") {
  return types::Group{std::move(id), std::move(name), std::move(root_id), false, std::move(space_id), std::nullopt};
}

types::SpaceWithGroups space(std::string id, std::string name, std::vector<types::Group> groups) {
  return types::SpaceWithGroups{types::Space{std::move(id), std::move(name), "S"}, std::move(groups)};
}

// A test puts folders and files on disk, stores rows for what counts as synchronised, plans a
// layout and runs the steps over it. It then compares four results: the disk, the stored rows,
// what the Trash was given and the recorded sync errors. Disk and rows are set up separately, so a
// test can make them disagree.
class GroupFoldersTest : public ::testing::Test {
 protected:
  // The sync root and the databases are neighbours in the temporary folder, so the clean-up of the
  // root does not meet the databases. A test that starts afresh therefore has to remove both.
  std::string root() const { return dir_.at("tarvik"); }
  std::string db_root() const { return dir_.at("data"); }
  std::string at(const std::string& relative) const { return root() + "/" + relative; }

  // A folder below the sync root carrying `node_id` (none: no attribute).
  void folder(const std::string& relative, std::optional<std::string> node_id = std::nullopt) {
    // Parents made on the way get no node id: `folder("Space/Team", "r1")` marks Team but leaves
    // Space without an attribute. A folder that exists already is kept with its content.
    fs::create_directories(at(relative));
    if (node_id) {
      // A failed assertion here leaves only this helper; the test itself runs on, already marked
      // as failed.
      ASSERT_TRUE(fs_xattr::set(at(relative), "node_id", *node_id).has_value());
    }
  }
  // A file made here gets neither a node id nor a row, so it stands for work the service does not
  // have. An existing file is emptied and written anew.
  void file(const std::string& relative, const std::string& content = "x") {
    fs::create_directories(fs::path(at(relative)).parent_path());
    std::ofstream(at(relative)) << content;
  }

  // The node state of space s1, with group rows for `groups`.
  space_node_state::SpaceNodeState node_state(const std::vector<types::Group>& groups = {}) {
    auto path = db::DB(db_root()).space("s1");
    EXPECT_TRUE(path.has_value());
    auto connection = util::sqlite::Connection::open(*path);
    for (const auto& g : groups) {
      // A row that clashes with a stored one is skipped instead of failing the batch. The values
      // are put into the statement as they are, so the ids and names in these tests must not
      // contain a single quote.
      auto r = connection->execute_batch(fmt::format("INSERT OR IGNORE INTO groups VALUES ('{}', '{}', '{}', 0, 's1', NULL, 1)",
                                                     g.id, g.name, g.root_node_id));
      EXPECT_TRUE(r.has_value());
    }
    return space_node_state::SpaceNodeState(at("Space"), "s1", *path);
  }
  // This stores a row and touches nothing on disk. A group's own folder needs the type passed, as
  // the default is an ordinary folder.
  void row(const space_node_state::SpaceNodeState& state, std::string rpath, std::string id, std::string group_id,
           types::NodeType type = types::NodeType::NodeTypeFolderFolder) {
    types::Node n;
    n.id = std::move(id);
    n.space_id = "s1";
    n.group_id = std::move(group_id);
    // Without a slash `rfind` gives npos, and adding 1 wraps it to 0, so "Team" stays whole while
    // "Team/a.txt" gives "a.txt".
    n.name = rpath.substr(rpath.rfind('/') + 1);
    n.created = util::UtcTime::from_civil(2025, 3, 1, 9, 0, 0).value();
    n.type = type;
    // The path is moved away last, because the name above is cut from it.
    n.rpath = std::move(rpath);
    ASSERT_TRUE(state.set(n).has_value());
  }
  // A file below the sync root exactly as its stored row says: its node id
  // in the attribute, the row's size and time.
  void synced_file(const space_node_state::SpaceNodeState& state, const std::string& space_folder,
                   const std::string& rpath, const std::string& id, const std::string& group_id) {
    // The content has six bytes. One of the clean-up cases relies on this to rewrite the file at
    // the same size.
    const std::string content = "synced";
    // The space folder is part of the place on disk but not of the row's path: "Space" and
    // "Off/a.txt" make the file Space/Off/a.txt with a row at "Off/a.txt".
    file(space_folder + "/" + rpath, content);
    const std::string path = at(space_folder + "/" + rpath);
    ASSERT_TRUE(fs_xattr::set(path, "node_id", id).has_value());
    const auto created = util::UtcTime::from_civil(2025, 3, 1, 9, 0, 0).value();
    // The times are set after the content is written, since the write would put the current time
    // in their place and the file would no longer match its row.
    ASSERT_TRUE(common::set_file_times(path, created, created).has_value());
    types::Node n;
    n.id = id;
    n.space_id = "s1";
    n.group_id = group_id;
    n.name = rpath.substr(rpath.rfind('/') + 1);
    n.created = created;
    n.local_modified = created;
    n.type = types::NodeType::NodeTypeFile;
    n.size = content.size();
    n.rpath = rpath;
    ASSERT_TRUE(state.set(n).has_value());
  }
  // A nullopt stands for a missing row. A failed read gives nullopt too but fails the test at the
  // check, so comparing with nullopt does prove that the row is gone.
  std::optional<std::string> row_path(const space_node_state::SpaceNodeState& state, const std::string& id) {
    auto n = state.get_by_id(id);
    EXPECT_TRUE(n.has_value());
    return n.has_value() && *n ? std::optional((*n)->rpath) : std::nullopt;
  }

  // The spaces are what the service lists, the ids are the groups chosen for synchronising.
  // Planning must succeed without errors here; a test that expects some calls `plan_layout`
  // itself.
  Layout plan(const std::vector<types::SpaceWithGroups>& spaces, std::vector<std::string> synced_ids) {
    auto planned = plan_layout(spaces, synced_ids, root());
    EXPECT_THAT(planned.errors, IsEmpty());
    return planned.layout;
  }
  // Runs the three steps as the pass does.
  std::expected<void, errors::SyncErrors> lay_out(Layout& layout) {
    // Space folders come first, because the groups are looked for under the space's current name
    // and a folder still under its old name would look like one of no listed space. The layout is
    // passed on by reference, so a group left out by one step is left out for the next.
    TK_TRY(adopt_space_folders(layout, context_));
    TK_TRY(sync_group_names(layout, context_));
    return sync_root_folders(layout, context_);
  }

  // The list is returned as a copy, so the lock is released before a test starts comparing.
  std::vector<state::SyncingError> errors() { return cell_.lock().value()->errors; }
  // These are the direct children only, in whatever order the file system gives them, which is why
  // the tests compare them unordered. An empty argument means the sync root itself.
  std::vector<std::string> entries(const std::string& relative) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(relative.empty() ? root() : at(relative))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The order of these members matters, since they are constructed from top to bottom: the Trash
  // needs the folder, the cell the flags, the sync state the recorder and the cell. The context
  // comes last because it keeps the addresses of the Trash and of the sync state.
  testing::TempDir dir_;
  testing::FakeTrash trash_{dir_.path() / "bin"};
  change_state::ChangeStateCell flags_;
  state::SyncCell cell_{flags_};
  testing::StatusRecorder status_;
  state::SyncState sync_state_{status_.updater(), cell_};
  LayoutContext context_{root(), db_root(), &trash_, &sync_state_};
};

// The folder is known by its node id r1, not by its name. The rename has to change the group's own
// row and also the start of each path below it, so "Team/a.txt" becomes "Renamed/a.txt"; a row
// left behind would point to a file that is no longer there.
TEST_F(GroupFoldersTest, AGroupRenamedOnTheServiceTakesItsFolderAndRowsAlong) {
  const auto team = group("g1", "Renamed", "r1");
  auto state = node_state({team});
  folder("Space/Team", "r1");
  file("Space/Team/a.txt");
  row(state, "Team", "r1", "g1", types::NodeType::NodeTypeGroupFolder);
  row(state, "Team/a.txt", "f1", "g1", types::NodeType::NodeTypeFile);
  auto layout = plan({space("s1", "Space", {team})}, {"g1"});

  // The capture starts after the setup, so the exact match below allows one log record for the
  // whole layout: the move.
  testing::LogCapture log("tarvik_helper::sync=info");
  ASSERT_THAT(lay_out(layout), testing::IsOk());
  EXPECT_THAT(log.records(), ElementsAre(fmt::format("INFO tarvik_helper::sync: moving folder {} to {}",
                                                     at("Space/Team"), at("Space/Renamed"))));
  EXPECT_TRUE(fs::exists(at("Space/Renamed/a.txt")));
  EXPECT_EQ(row_path(state, "r1"), "Renamed");
  EXPECT_EQ(row_path(state, "f1"), "Renamed/a.txt");
  EXPECT_THAT(trash_.calls(), IsEmpty());
}

// The group's root node was replaced on the service: its folder follows the
// new id in the same pass, so a rename of the group still finds it.
TEST_F(GroupFoldersTest, AFolderFollowsItsGroupsNewRootNodeId) {
  // The database and the folder both start with the old root id r1. The listing built below gives
  // the same group the id r1-new under an unchanged name, so only the id can be what the first run
  // repairs.
  auto state = node_state({group("g1", "Team", "r1")});
  folder("Space/Team", "r1");
  file("Space/Team/a.txt");
  row(state, "Team", "r1", "g1", types::NodeType::NodeTypeGroupFolder);
  row(state, "Team/a.txt", "f1", "g1", types::NodeType::NodeTypeFile);

  const auto replaced = group("g1", "Team", "r1-new");
  auto layout = plan({space("s1", "Space", {replaced})}, {"g1"});
  ASSERT_THAT(lay_out(layout), testing::IsOk());
  // Both places must change, the attribute on disk and the id of the row. If only one did, the two
  // would name different nodes for the same folder.
  EXPECT_EQ(fs_xattr::get(at("Space/Team"), "node_id").value(), std::optional<std::string>("r1-new"));
  EXPECT_EQ(row_path(state, "r1-new"), "Team");

  // The second run is what shows that the new id took hold: the folder named Team can be matched
  // to the group now called Crew only through r1-new.
  const auto renamed = group("g1", "Crew", "r1-new");
  layout = plan({space("s1", "Space", {renamed})}, {"g1"});
  ASSERT_THAT(lay_out(layout), testing::IsOk());
  EXPECT_TRUE(fs::exists(at("Space/Crew/a.txt")));
  EXPECT_EQ(row_path(state, "f1"), "Crew/a.txt");
  EXPECT_THAT(trash_.calls(), IsEmpty());
}

// Group gx stands in folder X and is now called Y, while gy stands in Y and is now called X.
// Neither can take its name directly, because the other folder is still there, so one has to step
// aside first.
TEST_F(GroupFoldersTest, SwappedGroupNamesAreSettledInTwoRounds) {
  const auto x = group("gx", "Y", "rx"), y = group("gy", "X", "ry");
  auto state = node_state({x, y});
  folder("Space/X", "rx");
  file("Space/X/from-x");
  folder("Space/Y", "ry");
  row(state, "X", "rx", "gx", types::NodeType::NodeTypeGroupFolder);
  row(state, "Y", "ry", "gy", types::NodeType::NodeTypeGroupFolder);
  auto layout = plan({space("s1", "Space", {x, y})}, {"gx", "gy"});

  ASSERT_THAT(lay_out(layout), testing::IsOk());
  // The file tells the two folders apart: it was in X and must now be in Y, which shows that the
  // folders were exchanged and not merely their attributes or rows.
  EXPECT_TRUE(fs::exists(at("Space/Y/from-x")));
  EXPECT_EQ(row_path(state, "rx"), "Y");
  EXPECT_EQ(row_path(state, "ry"), "X");
  // The exact list also shows that no folder is left under an interim name.
  EXPECT_THAT(entries("Space"), UnorderedElementsAre("X", "Y"));
  EXPECT_THAT(errors(), IsEmpty());
}

// The user called the folder "Mine", a name that no row has. It is found by its attribute r1, so
// the rename back works whether the stored path is already the group's name or still an older one.
TEST_F(GroupFoldersTest, AFolderRenamedLocallyIsRenamedBackFromWhereItIsFound) {
  struct Case {
    std::string name;
    std::string stored_at;  // where the group root's row stands
  };
  for (const Case& c : {Case{"row at the group's name", "Team"}, Case{"row at an older name", "Old"}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so folders and databases are removed; otherwise the rows of
    // the first case would still be there in the second.
    fs::remove_all(root());
    fs::remove_all(db_root());
    const auto team = group("g1", "Team", "r1");
    auto state = node_state({team});
    folder("Space/Mine", "r1");
    file("Space/Mine/a.txt");
    row(state, c.stored_at, "r1", "g1", types::NodeType::NodeTypeGroupFolder);
    row(state, c.stored_at + "/a.txt", "f1", "g1", types::NodeType::NodeTypeFile);
    auto layout = plan({space("s1", "Space", {team})}, {"g1"});

    ASSERT_THAT(lay_out(layout), testing::IsOk());
    EXPECT_TRUE(fs::exists(at("Space/Team/a.txt")));
    EXPECT_EQ(row_path(state, "f1"), "Team/a.txt");
    // The group must still be in the list after its folder was put right, as a group missing from
    // it is treated as not synchronised.
    EXPECT_THAT(layout.spaces.at(0).synced, ElementsAre(team));
  }
}

// Folder A has to become B, but B is occupied by a folder that no rename will move away. A is
// parked as "B_renaming", the group is dropped from the synchronised list and one error names the
// parked folder. The old B goes to the Trash too late to free the name within this run.
TEST_F(GroupFoldersTest, AGroupWhoseNameStaysTakenIsLeftOutAndItsFolderKept) {
  // Folder B belongs to a group that is no longer synchronised; the
  // synchronised group of folder A is now called B on the service.
  const auto a = group("ga", "B", "ra"), other = group("gb", "Other", "rb");
  auto state = node_state({a, other});
  folder("Space/A", "ra");
  file("Space/A/keep.txt");
  folder("Space/B", "rb");
  row(state, "A", "ra", "ga", types::NodeType::NodeTypeGroupFolder);
  row(state, "B", "rb", "gb", types::NodeType::NodeTypeGroupFolder);
  auto layout = plan({space("s1", "Space", {a, other})}, {"ga"});

  ASSERT_THAT(lay_out(layout), testing::IsOk());
  EXPECT_TRUE(fs::exists(at("Space/B_renaming/keep.txt")));
  // Being dropped from this list must not make the parked folder look unwanted: it is still on
  // disk although its group is no longer listed as synchronised.
  EXPECT_THAT(layout.spaces.at(0).synced, IsEmpty());
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rpath, at("Space/B_renaming"));
  EXPECT_THAT(trash_.trashed(), ElementsAre(at("Space/B")));  // the unsynchronised group's folder
}

TEST_F(GroupFoldersTest, FoldersWithoutNodeIdGoToTheTrashAndARefusalIsASyncError) {
  const auto team = group("g1", "Team", "r1");
  // Only the side effect is wanted here, a database that knows the group; the returned state is
  // not used.
  node_state({team});
  folder("Space/Team", "r1");
  folder("Space/Stray");
  file("Space/Stray/inside.txt");
  folder("Space/Stuck");
  // The refusal stands for a Trash that fails for one path. The run must still end well and deal
  // with the other folder.
  trash_.refuse(at("Space/Stuck"));
  auto layout = plan({space("s1", "Space", {team})}, {"g1"});

  testing::LogCapture log("tarvik_helper::sync=info");
  ASSERT_THAT(lay_out(layout), testing::IsOk());
  EXPECT_THAT(trash_.trashed(), ElementsAre(at("Space/Stray")));
  EXPECT_TRUE(fs::exists(at("Space/Stuck")));
  // A refused folder stays where it is and gives one error with its full path, while Stray, which
  // went, gives none.
  EXPECT_THAT(errors(), ElementsAre(state::SyncingError{"error_removing_folder", at("Space/Stuck"),
                                                        "failed to remove directory the Trash refused " +
                                                            at("Space/Stuck"),
                                                        std::nullopt}));
  EXPECT_THAT(entries("Space"), UnorderedElementsAre("Team", "Stuck"));
}

// A folder without node id in a space folder is judged as the clean-up of
// the sync root judges it: a group folder moved into it keeps it while it
// holds work that is not on the service.
TEST_F(GroupFoldersTest, AFolderWithoutNodeIdGoesOnlyWhenTheGroupFoldersInItAreOnTheService) {
  // The kept case first: it leaves the Trash untouched for the other.
  for (const bool new_file : {true, false}) {
    SCOPED_TRACE(new_file ? "a new file in the moved group folder" : "all of it on the service");
    fs::remove_all(root());
    fs::remove_all(db_root());
    // The error list lives as long as the fixture, so the first round's error would be counted
    // again in the second.
    cell_.lock().value()->errors.clear();
    const auto team = group("g1", "Team", "r1"), off = group("g2", "Off", "r2");
    auto state = node_state({team, off});
    folder("Space/Team", "r1");
    folder("Space/Off", "r2");
    row(state, "Off", "r2", "g2", types::NodeType::NodeTypeGroupFolder);
    synced_file(state, "Space", "Off/a.txt", "f1", "g2");
    folder("Space/Stray");
    // The rename carries the attribute r2 along, so the group folder can still be recognised
    // inside Stray although it is no longer at the path its row has.
    fs::rename(at("Space/Off"), at("Space/Stray/Off"));
    if (new_file) file("Space/Stray/Off/new.txt", "mine");
    auto layout = plan({space("s1", "Space", {team, off})}, {"g1"});

    // The first step is left out here, as the space folder already has the right name.
    ASSERT_THAT(sync_group_names(layout, context_), testing::IsOk());
    ASSERT_THAT(sync_root_folders(layout, context_), testing::IsOk());
    if (!new_file) {
      EXPECT_THAT(trash_.trashed(), ElementsAre(at("Space/Stray")));
      EXPECT_THAT(errors(), IsEmpty());
      // Once the folder is in the Trash its rows must be gone too, even though they had the path
      // "Off/a.txt" and the file stood below Stray.
      EXPECT_EQ(row_path(state, "f1"), std::nullopt);
      continue;
    }
    EXPECT_THAT(trash_.calls(), IsEmpty());
    EXPECT_TRUE(fs::exists(at("Space/Stray/Off/new.txt")));
    auto recorded = errors();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].rpath, at("Space/Stray"));
    // The error is filed under the folder that stayed, while its message names the file inside
    // that kept it.
    EXPECT_EQ(recorded[0].message, kept_message(at("Space/Stray/Off/new.txt")));
  }
}

// Five things must go: a deselected group's folder, a loose file in a space folder, a loose file
// and an unlisted folder in the sync root, and a link. The sixth is refused and must stay with an
// error. Off may go because it is empty and its row is stored.
TEST_F(GroupFoldersTest, TheCleanUpTrashesWhatIsNoSpaceOrSynchronisedGroup) {
  const auto team = group("g1", "Team", "r1"), off = group("g2", "Off", "r2");
  auto state = node_state({team, off});
  row(state, "Off", "r2", "g2", types::NodeType::NodeTypeGroupFolder);
  folder("Space/Team", "r1");
  folder("Space/Off", "r2");
  file("Space/notes.txt");
  file("left-over.txt");
  folder("Old space");
  fs::create_directories(dir_.at("outside"));
  std::ofstream(dir_.at("outside/precious")) << "p";
  // The link leads to a folder outside the sync root with a file in it. Following the link instead
  // of moving it would take away data that was never part of the synchronisation.
  fs::create_symlink(dir_.at("outside"), at("link"));
  file("refused.txt");
  trash_.refuse(at("refused.txt"));
  auto layout = plan({space("s1", "Space", {team, off})}, {"g1"});

  testing::LogCapture log("tarvik_helper::sync=info");
  ASSERT_THAT(lay_out(layout), testing::IsOk());
  auto records = log.records();
  EXPECT_THAT(trash_.trashed(), UnorderedElementsAre(at("Space/Off"), at("Space/notes.txt"), at("left-over.txt"),
                                                     at("Old space"), at("link")));
  // Each path that went needs its own log line, so a user can find out later why something is in
  // the Trash.
  for (const auto& path : trash_.trashed()) {
    EXPECT_THAT(records, Contains("INFO tarvik_helper::sync: removed " + path + " as not a path to sync"));
  }
  EXPECT_TRUE(fs::exists(dir_.at("outside/precious")));  // the link went, not its target
  EXPECT_THAT(errors(), ElementsAre(state::SyncingError{"error_removing_folder", at("refused.txt"),
                                                        "failed to remove file the Trash refused " +
                                                            at("refused.txt"),
                                                        std::nullopt}));
  EXPECT_THAT(entries(""), UnorderedElementsAre("Space", "refused.txt"));
}

// With an empty layout no folder belongs to a listed space, so a plain comparison would clear the
// whole sync root. An empty list must therefore count as no information, not as an order to
// remove.
TEST_F(GroupFoldersTest, NoSpaceListedRemovesNothing) {
  folder("Space/Team", "r1");
  file("Space/Team/a.txt");
  file("top.txt");
  Layout layout;
  ASSERT_THAT(lay_out(layout), testing::IsOk());
  EXPECT_THAT(trash_.calls(), IsEmpty());
  EXPECT_THAT(entries(""), UnorderedElementsAre("Space", "top.txt"));
}

// No row is stored for r1, so the old space folder can be recognised only by the node id of the
// group folder in it. "Unrelated" also holds a folder named Team, but with the id r9; matching by
// name could pick the wrong one.
TEST_F(GroupFoldersTest, ASpaceRenamedOnTheServiceKeepsItsFolder) {
  const auto team = group("g1", "Team", "r1");
  folder("Old name/Team", "r1");
  file("Old name/Team/a.txt");
  folder("Unrelated/Team", "r9");
  // The unrelated group folder holds nothing that is not on the service.
  row(node_state({group("g9", "Team", "r9")}), "Team", "r9", "g9", types::NodeType::NodeTypeGroupFolder);
  auto layout = plan({space("s1", "New name", {team})}, {"g1"});

  testing::LogCapture log("tarvik_helper::sync=info");
  ASSERT_THAT(lay_out(layout), testing::IsOk());
  EXPECT_TRUE(fs::exists(at("New name/Team/a.txt")));
  // The record is looked for among others, because the removal of the unrelated folder is logged
  // as well.
  EXPECT_THAT(log.records(), Contains(fmt::format("INFO tarvik_helper::sync: moving folder {} to {}",
                                                  at("Old name"), at("New name"))));
  EXPECT_THAT(trash_.trashed(), ElementsAre(at("Unrelated")));
}

// A name with a slash or the name ".." cannot be used as a folder name, so the group and the space
// are left out of the layout, each with an error. Their folders are still recognised by the root
// ids r2 and r3, and must not be mistaken for folders that nobody lists.
TEST_F(GroupFoldersTest, FoldersOfSpacesAndGroupsLeftOutForTheirNamesStay) {
  const auto team = group("g1", "Team", "r1"), bad = group("g2", "a/b", "r2");
  const auto lost = group("g3", "Lost", "r3", "s2");
  node_state({team, bad});
  folder("Space/Team", "r1");
  folder("Space/Was good", "r2");  // the folder of the group now named "a/b"
  folder("Space two/Lost", "r3");  // the folder of the space now named ".."
  const std::vector<std::string> synced = {"g1", "g2", "g3"};
  // The planner is called directly because the fixture's helper would fail on the two errors
  // expected here.
  auto planned = plan_layout({space("s1", "Space", {team, bad}), space("s2", "..", {lost})}, synced, root());
  EXPECT_EQ(planned.errors.size(), 2u);
  ASSERT_THAT(lay_out(planned.layout), testing::IsOk());
  EXPECT_THAT(trash_.calls(), IsEmpty());
  EXPECT_THAT(entries("Space"), UnorderedElementsAre("Team", "Was good"));
  EXPECT_THAT(entries(""), UnorderedElementsAre("Space", "Space two"));
}

// A space whose groups listing came back empty is no evidence that its
// folders should go: the folder stays with everything in it.
TEST_F(GroupFoldersTest, TheFolderOfASpaceListedWithoutGroupsStaysWhole) {
  // "Quiet" holds an unknown group folder and a loose file, which would be cleared from the folder
  // of a space listed with groups. "Gone" is the counterpart: it is in no list and its stored row
  // shows nothing unsynced, so it must go in the same run.
  const auto team = group("g1", "Team", "r1");
  folder("Space/Team", "r1");
  folder("Quiet/Crew", "r2");
  file("Quiet/Crew/b.txt");
  file("Quiet/loose.txt");
  folder("Gone/Crew", "r3");
  row(node_state({group("g3", "Crew", "r3")}), "Crew", "r3", "g3", types::NodeType::NodeTypeGroupFolder);
  const std::vector<types::Space> without_groups = {{"s2", "Quiet", "Q"}};
  // The synchronised ids still contain g2 although no listed space has such a group, and this must
  // not count as a planning error.
  auto planned = plan_layout({space("s1", "Space", {team})}, std::vector<std::string>{"g1", "g2"}, root(),
                             without_groups);
  EXPECT_THAT(planned.errors, IsEmpty());
  ASSERT_THAT(lay_out(planned.layout), testing::IsOk());
  EXPECT_THAT(trash_.trashed(), ElementsAre(at("Gone")));
  EXPECT_THAT(entries("Quiet"), UnorderedElementsAre("Crew", "loose.txt"));
  EXPECT_TRUE(fs::exists(at("Quiet/Crew/b.txt")));
}

TEST_F(GroupFoldersTest, ASpaceFolderThatCannotBeReadEndsThePassWithItsLogLine) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;
    std::string message;
    std::optional<std::string> code;
  };
  const auto team = group("g1", "Team", "r1");
  // The texts are format patterns: {0} is replaced by the path of the space folder when they are
  // compared, since the temporary folder has another path in each run.
  const std::vector<Case> cases = {
      {"space folder is a file", [this] { file("Space", "not a folder"); },
       "ERROR tarvik_helper::sync: sync.syncGroupNames.readdir : {0}, Not a directory (os error 20)",
       "readdir error: {0}, Not a directory (os error 20)", "NotADirectory"},
      {"node id that is not text",
       [this] {
         fs::create_directories(at("Space/Team"));
         // The byte 0xff cannot occur in UTF-8, so the attribute can be read but not turned into a
         // node id.
         ASSERT_TRUE(fs_xattr::set(at("Space/Team"), "node_id", "\xff").has_value());
       },
       "ERROR tarvik_helper::sync: sync.syncGroupNames.xattrValue : {0}/Team, ", "xattrValue error: {0}/Team, ",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(root());
    node_state({team});
    c.arrange();
    auto layout = plan({space("s1", "Space", {team})}, {"g1"});
    testing::LogCapture log("tarvik_helper::sync=info");
    // Only this step runs, so the error and its log line can come from nowhere else.
    auto result = sync_group_names(layout, context_);
    auto records = log.records();
    ASSERT_FALSE(result.has_value());
    // The pointer is null if the error is of another kind; the check then prints the error that
    // did arrive.
    const auto* failure = std::get_if<errors::SyncErrors::SyncGroupNamesError>(&result.error().variant());
    ASSERT_NE(failure, nullptr) << result.error().debug();
    EXPECT_THAT(failure->message, ::testing::StartsWith(fmt::format(fmt::runtime(c.message), at("Space"))));
    // The code comes from the operating system's error, so the unreadable attribute value, which
    // is no such error, has none.
    EXPECT_EQ(failure->code, c.code);
    // One failure must give one log line; a second record would mean that it was reported again on
    // the way out.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], ::testing::StartsWith(fmt::format(fmt::runtime(c.line), at("Space"))));
  }
}

TEST(RenameInside, RenamesOnlyInsideTheRootAndNeverOverAnything) {
  testing::TempDir dir;
  const std::string root = dir.at("root");
  fs::create_directories(root + "/a");
  // The taken target is an empty folder on purpose. A plain POSIX rename replaces an empty folder
  // without an error, so only a rename that refuses existing targets passes this case.
  fs::create_directories(root + "/taken");
  fs::create_directories(dir.at("outside"));
  struct Case {
    std::string name;
    std::string from, to;
    std::optional<util::IoKind> error;
  };
  // The order counts: the cases that must fail all need "a", or the root itself, still in place,
  // and the one that succeeds uses "a" up, so it stands last. "Climbing out" begins with the
  // root's path but leads to its neighbour "escaped", so comparing the start of the text is not
  // enough.
  const std::vector<Case> cases = {
      {"target taken", root + "/a", root + "/taken", util::IoKind::AlreadyExists},
      {"target outside", root + "/a", dir.at("outside/a"), util::IoKind::InvalidInput},
      {"source outside", dir.at("outside"), root + "/b", util::IoKind::InvalidInput},
      {"climbing out", root + "/a", root + "/../escaped", util::IoKind::InvalidInput},
      {"the root itself", root, root + "/b", util::IoKind::InvalidInput},
      {"free name", root + "/a", root + "/b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rename_inside(root, c.from, c.to);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  // The disk is checked as well as the results, since a call could return an error after it had
  // already moved something.
  EXPECT_TRUE(fs::exists(root + "/b"));
  EXPECT_TRUE(fs::exists(root + "/taken"));
  EXPECT_TRUE(fs::exists(dir.at("outside")));
  EXPECT_FALSE(fs::exists(dir.at("escaped")));
}

}  // namespace
}  // namespace tarvik::sync

namespace tarvik::sync {
namespace {

// What a deselected (or unlisted) group's folder holds decides whether the
// clean-up may move it: only a folder whose every file is on the service as
// it is goes to the Trash; anything else stays with one sync error.
class CleanUpKeeps;
// `arrange` fills the folder Space/Off and stores its rows. `reason` is used only for a case that
// is kept.
struct KeptCase {
  std::string name;
  std::function<void(CleanUpKeeps&, const space_node_state::SpaceNodeState&)> arrange;
  bool trashed;
  std::string reason = {};  // the opening of the kept folder's error
};

// A row is shown by its name, not by a dump of its bytes.
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

// The cases are plain lambdas outside the class and could not call the fixture's protected
// helpers; the using lines make the ones they need public.
class CleanUpKeeps : public GroupFoldersTest, public ::testing::WithParamInterface<KeptCase> {
 public:
  using GroupFoldersTest::at;
  using GroupFoldersTest::file;
  using GroupFoldersTest::row;
  using GroupFoldersTest::synced_file;
};

// The group is listed but not selected, so its folder is a candidate for the Trash in all cases.
// The row of the folder itself is stored by the cases and not here, because one of them needs a
// database without any node rows.
TEST_P(CleanUpKeeps, AGroupFolderGoesOnlyWhenAllOfItIsOnTheService) {
  const auto off = group("g2", "Off", "r2");
  auto state = node_state({off});
  folder("Space/Off", "r2");
  GetParam().arrange(*this, state);
  auto layout = plan({space("s1", "Space", {off})}, {});

  ASSERT_THAT(lay_out(layout), testing::IsOk());
  if (GetParam().trashed) {
    EXPECT_THAT(trash_.trashed(), ElementsAre(at("Space/Off")));
    EXPECT_THAT(errors(), IsEmpty());
    // Its rows go with it: they would read as local deletions later.
    EXPECT_EQ(row_path(state, "r2"), std::nullopt);
    EXPECT_EQ(row_path(state, "f1"), std::nullopt);
    return;
  }
  EXPECT_THAT(trash_.calls(), IsEmpty());
  // Each kept case puts a file at this path, so one check serves for all of them.
  EXPECT_TRUE(fs::exists(at("Space/Off/a.txt")));
  auto recorded = errors();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].code, "SYNC_GENERIC");
  EXPECT_EQ(recorded[0].rpath, at("Space/Off"));
  // Only the opening is compared; the text after it differs from case to case.
  EXPECT_THAT(recorded[0].message.value_or(""), ::testing::StartsWith(GetParam().reason));
}

using State = const space_node_state::SpaceNodeState;
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanUpKeeps,
    ::testing::Values(
        KeptCase{"AllUnchanged",
                 [](CleanUpKeeps& t, State& s) {
                   t.row(s, "Off", "r2", "g2", types::NodeType::NodeTypeGroupFolder);
                   t.synced_file(s, "Space", "Off/a.txt", "f1", "g2");
                   // The folder "sub" has neither a row nor a node id, and Off must still go: what
                   // counts is that the files in it match their rows.
                   t.synced_file(s, "Space", "Off/sub/b.txt", "f2", "g2");
                 },
                 true, ""},
        KeptCase{"ANewFile",
                 [](CleanUpKeeps& t, State& s) {
                   t.row(s, "Off", "r2", "g2", types::NodeType::NodeTypeGroupFolder);
                   t.synced_file(s, "Space", "Off/a.txt", "f1", "g2");
                   // This file has no row and no attribute. The unchanged a.txt beside it must not
                   // be enough to let the folder go.
                   t.file("Space/Off/sub/new.txt");
                 },
                 false, "kept: it holds changes that are not on the service: "},
        KeptCase{"AChangedFile",
                 [](CleanUpKeeps& t, State& s) {
                   t.row(s, "Off", "r2", "g2", types::NodeType::NodeTypeGroupFolder);
                   t.synced_file(s, "Space", "Off/a.txt", "f1", "g2");
                   // Appending makes the file 10 bytes long where its row says 6, while the
                   // attribute still names the right node.
                   std::ofstream(t.at("Space/Off/a.txt"), std::ios::app) << "more";
                 },
                 false, "kept: it holds changes that are not on the service: "},
        // The service keeps whole seconds; the rewrite is half a second later.
        KeptCase{"ASameSizeRewriteWithinTheServicesSecond",
                 [](CleanUpKeeps& t, State& s) {
                   t.row(s, "Off", "r2", "g2", types::NodeType::NodeTypeGroupFolder);
                   t.synced_file(s, "Space", "Off/a.txt", "f1", "g2");
                   const auto path = t.at("Space/Off/a.txt");
                   // "SYNCED" has the same six bytes in length as "synced", so the size cannot
                   // give the change away.
                   std::ofstream(path, std::ios::trunc) << "SYNCED";
                   const auto stored = util::UtcTime::from_civil(2025, 3, 1, 9, 0, 0).value();
                   // The file gets 09:00:00.5 where the row has 09:00:00. Compared in whole
                   // seconds the two are equal, so the fraction has to be looked at for the
                   // rewrite to be noticed.
                   const auto later = util::UtcTime::from_unix(stored.unix_seconds(), 500'000'000).value();
                   ASSERT_TRUE(common::set_file_times(path, later, later).has_value());
                 },
                 false, "kept: it holds changes that are not on the service: "},
        KeptCase{"AnAttributeNamingAnotherNode",
                 [](CleanUpKeeps& t, State& s) {
                   t.row(s, "Off", "r2", "g2", types::NodeType::NodeTypeGroupFolder);
                   t.synced_file(s, "Space", "Off/a.txt", "f1", "g2");
                   // Setting an attribute leaves the size and the modification time as they were,
                   // so f9 in place of f1 is the only difference from the row.
                   ASSERT_TRUE(fs_xattr::set(t.at("Space/Off/a.txt"), "node_id", "f9").has_value());
                 },
                 false, "kept: it holds changes that are not on the service: "},
        // What the walk leaves out is not known to be on the service.
        KeptCase{"NamesDifferingOnlyInLetterCase",
                 [](CleanUpKeeps& t, State& s) {
                   t.row(s, "Off", "r2", "g2", types::NodeType::NodeTypeGroupFolder);
                   t.synced_file(s, "Space", "Off/a.txt", "f1", "g2");
                   // The two names are one name when letter case is ignored. The expected reason
                   // is that the content cannot be compared, not that it has changed.
                   t.file("Space/Off/sub/new.txt");
                   t.file("Space/Off/sub/NEW.txt");
                 },
                 false, "kept: what it holds cannot be compared with the service: "},
        KeptCase{"ALinkThatLeadsNowhere",
                 [](CleanUpKeeps& t, State& s) {
                   t.row(s, "Off", "r2", "g2", types::NodeType::NodeTypeGroupFolder);
                   t.synced_file(s, "Space", "Off/a.txt", "f1", "g2");
                   // Nothing is ever made at "gone"; a symbolic link can be created without its
                   // target.
                   fs::create_symlink(t.at("gone"), t.at("Space/Off/dangling"));
                 },
                 false, "kept: what it holds cannot be compared with the service: "},
        // The group is listed, but nothing stored shows its folder synced.
        KeptCase{"NoStoredRowsAtAll",
                 [](CleanUpKeeps& t, State&) { t.file("Space/Off/a.txt"); },
                 false, "kept: no stored state shows that all of it is on the service: "}),
    [](const auto& info) { return info.param.name; });

// A group folder whose group the service did not list (its rows went with
// the group) is kept, and its error says so, not that it holds changes.
TEST_F(GroupFoldersTest, AFolderWhoseGroupWasNotListedIsKeptForThatReason) {
  // Neither the listing nor the database knows a group with the root r2. This differs from the
  // case of a listed group without node rows, so the message must differ too.
  const auto team = group("g1", "Team", "r1");
  auto state = node_state({team});
  folder("Space/Team", "r1");
  folder("Space/Off", "r2");
  file("Space/Off/a.txt");
  auto layout = plan({space("s1", "Space", {team})}, {"g1"});

  ASSERT_THAT(lay_out(layout), testing::IsOk());
  EXPECT_THAT(trash_.calls(), IsEmpty());
  EXPECT_TRUE(fs::exists(at("Space/Off/a.txt")));
  auto recorded = errors();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].rpath, at("Space/Off"));
  // The whole message is compared: it ends with the folder itself, not with a file in it, because
  // the reason is about the group and not about the content.
  EXPECT_EQ(recorded[0].message, "kept: its group was not listed by the service: " + at("Space/Off"));
}

TEST_F(GroupFoldersTest, ASpaceFolderLeftOutOfTheListingStaysWhileItHoldsUnsyncedWork) {
  // Space s1 has rows and a folder but is missing from the listing. Another space has to be
  // listed, as an empty listing would remove nothing and the test would prove nothing.
  const auto team = group("g1", "Team", "r1");
  const auto other = group("g5", "Else", "r5", "s2");
  auto state = node_state({team});
  row(state, "Team", "r1", "g1", types::NodeType::NodeTypeGroupFolder);
  folder("Space/Team", "r1");
  synced_file(state, "Space", "Team/a.txt", "f1", "g1");
  file("Space/Team/new.txt");
  // Space s1 is not listed this time; another space is.
  auto layout = plan({space("s2", "Other", {other})}, {"g5"});

  ASSERT_THAT(lay_out(layout), testing::IsOk());
  EXPECT_THAT(trash_.calls(), IsEmpty());
  EXPECT_TRUE(fs::exists(at("Space/Team/new.txt")));
  auto recorded = errors();
  ASSERT_EQ(recorded.size(), 1u);
  // The error names the space folder, since that is what the clean-up wanted to move, although the
  // file that holds it back is in the group folder.
  EXPECT_EQ(recorded[0].rpath, at("Space"));

  // Without the new file the space folder goes, as before.
  fs::remove(at("Space/Team/new.txt"));
  // The errors of the first run are dropped before the same layout is used again. What is left in
  // the folder is a.txt, which matches its row.
  cell_.lock().value()->errors.clear();
  ASSERT_THAT(lay_out(layout), testing::IsOk());
  // The space folder goes in one piece, as a single entry in the Trash and not as one for each
  // group folder.
  EXPECT_THAT(trash_.trashed(), ElementsAre(at("Space")));
}

}  // namespace
}  // namespace tarvik::sync
