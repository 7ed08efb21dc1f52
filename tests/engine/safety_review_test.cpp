// Ways a pass could lose a user's or a collaborator's file: deletions and
// trashing decided from an incomplete or odd service listing, from changes
// made while the pass runs, and from the layout of the sync root. Whole
// passes run over a real sync root, real databases and the in-memory test
// service through the real client and executor; single executor runs use
// the space scenario.
//
// A test named DISABLED_ shows a fault that is still there; its comment says
// what goes wrong.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/impl.hpp"
#include "common.hpp"
#include "db.hpp"
#include "engine/sync.hpp"
#include "fs_xattr.hpp"
#include "support/fake_keychain.hpp"
#include "support/fake_trash.hpp"
#include "support/matchers.hpp"
#include "support/pass_rig.hpp"
#include "support/space_scenario.hpp"
#include "support/status_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "token.hpp"
#include "util/sqlite.hpp"

namespace tarvik::sync {
namespace {

namespace fs = std::filesystem;
using testing::IsOk;
using testing::ServiceEndpoint;
using ::testing::IsEmpty;


std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One service account with space s1 "Space", whole passes run against it.
class Passes : public testing::PassRig {
 public:
  Passes() : PassRig(quick_limits()) {}
  static client::http::Limits quick_limits() {
    client::http::Limits limits;
    limits.connect = limits.headers = limits.tree_headers = std::chrono::seconds(10);
    limits.body_chunk = limits.download_chunk = std::chrono::seconds(10);
    return limits;
  }

  // The service's nodes of a group as the tree listing sends them.
  nlohmann::json group_list(const std::string& group_id, bool with_root = true) const {
    auto list = nlohmann::json::array();
    for (const auto& n : service_.nodes()) {
      if (n.group_id != group_id || (!with_root && n.type == testing::kGroupFolder)) continue;
      list.push_back(node_json(n, *service_.rpath(n.id)));
    }
    return list;
  }
  static nlohmann::json node_json(const testing::ServiceNode& n, const std::string& rpath) {
    return {{"id", n.id},           {"parent_id", n.parent_id ? nlohmann::json(*n.parent_id) : nlohmann::json()},
            {"space_id", n.space_id}, {"group_id", n.group_id ? nlohmann::json(*n.group_id) : nlohmann::json()},
            {"user_id", nullptr},   {"name", n.name},
            {"locked", n.locked},   {"created", n.created},
            {"type", n.type},       {"size", n.size.value_or(n.content.size())},
            {"rpath", rpath},       {"fpath", nullptr}};
  }
  // Every later tree listing answers `lists`.
  void answer_trees(const nlohmann::json& lists) {
    service_.clear_faults();
    service_.inject(ServiceEndpoint::NodeTrees, testing::fail_with(200, lists.dump()));
  }

  // Sets the stored synchronisation flag of a group, as the control
  // interface does when the user deselects it.
  void set_synced(const std::string& space_id, const std::string& group_id, bool synced) {
    db::DB manager(context_.db_root_dir, common::IS_DEV);
    auto connection = util::sqlite::Connection::open(manager.space(space_id).value()).value();
    auto sql = fmt::format("UPDATE groups SET sync = {} WHERE id = '{}'", synced ? 1 : 0, group_id);
    if (!connection.execute_batch(sql)) throw std::runtime_error("update");
  }

  // The targets of the deletions the service received.
  std::vector<std::string> deletions() const {
    std::vector<std::string> targets;
    for (const auto& r : service_.requests(ServiceEndpoint::DeleteNode)) targets.push_back(r.target);
    return targets;
  }

  std::string at(const std::string& relative) const { return context_.root_dir + "/" + relative; }
  std::vector<state::SyncingError> errors() { return cell_.lock().value()->errors; }

};

// The tree listing answers fewer lists than roots asked for, an empty list
// for a root, or a list without the group's root node: taken as it is, the
// group's folder would be in the local tree with its row but not in the
// service tree, and the executor would trash the whole group folder as
// deleted on the service. An absent root is a failed listing, never a
// deletion: the space is left out of the pass with an error on its folder.
TEST(SafetyPartialListing, AGroupMissingFromTheTreeListingIsNotTrashed) {
  enum class Answer { OneListForTwoRoots, EmptySecondList, SecondListWithoutRoot };
  for (const auto answer : {Answer::OneListForTwoRoots, Answer::EmptySecondList, Answer::SecondListWithoutRoot}) {
    SCOPED_TRACE(static_cast<int>(answer));
    Passes p;
    p.service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
    p.service_.add_group(testing::make_group("g2", "Crew", "r2", "s1"));
    p.service_.add_file("r1", "a.txt", "a");
    p.service_.add_file("r2", "b.txt", "b");
    ASSERT_THAT(p.pass({"g1", "g2"}), IsOk());
    ASSERT_EQ(read(p.at("Space/Crew/b.txt")), "b");

    auto lists = nlohmann::json::array({p.group_list("g1")});
    if (answer == Answer::EmptySecondList) lists.push_back(nlohmann::json::array());
    if (answer == Answer::SecondListWithoutRoot) lists.push_back(p.group_list("g2", false));
    p.answer_trees(lists);
    (void)p.pass({});

    EXPECT_THAT(p.trash_.calls(), IsEmpty());
    EXPECT_EQ(read(p.at("Space/Crew/b.txt")), "b");
    EXPECT_THAT(p.deletions(), IsEmpty());
    EXPECT_THAT(p.errors(), ::testing::Contains(::testing::Field(&state::SyncingError::rpath, p.at("Space"))));
  }
}

// A node in a group's listing whose path lies outside every group folder
// taking part ("b.txt" at the top of the space) would be downloaded there
// and given a row, but the local walk only looks inside the group folders:
// the next pass would see the row, no local file, and delete the
// collaborator's node on the service. Such a listing is refused like other
// bad paths.
TEST(SafetyPartialListing, ANodeOutsideTheGroupFoldersIsNeverDeletedOnTheService) {
  Passes p;
  p.service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  p.service_.add_group(testing::make_group("g2", "Other", "r2", "s1"));
  p.service_.add_file("r1", "a.txt", "a");
  const auto stray = p.service_.add_file("r2", "b.txt", "a colleague's file");
  auto list = p.group_list("g1");
  list.push_back(Passes::node_json(*p.service_.node(stray), "b.txt"));
  p.answer_trees(nlohmann::json::array({list}));

  (void)p.pass({"g1"});
  (void)p.pass({});

  EXPECT_THAT(p.deletions(), IsEmpty());
  EXPECT_TRUE(p.service_.node(stray).has_value());
}

// A tree listing cut short inside its body ends the pass before anything is
// decided from the part that arrived.
TEST(SafetyPartialListing, ATreeListingCutShortDeletesNothing) {
  Passes p;
  p.service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  for (int i = 0; i < 20; ++i) p.service_.add_file("r1", fmt::format("f{:02}.txt", i), "x");
  ASSERT_THAT(p.pass({"g1"}), IsOk());
  const auto full = nlohmann::json::array({p.group_list("g1")}).dump();
  // The cut falls after the root and a few files: a valid prefix of the answer.
  p.service_.inject(ServiceEndpoint::NodeTrees, testing::truncate_body(full.size() / 3));
  EXPECT_FALSE(p.pass({}).has_value());
  EXPECT_THAT(p.trash_.calls(), IsEmpty());
  EXPECT_THAT(p.deletions(), IsEmpty());
  EXPECT_EQ(read(p.at("Space/Team/f19.txt")), "x");
}

// The groups listing of one space answers an empty list (while other spaces
// still list theirs): the mirror leaves the space out, but the layout
// clean-up must not take its folder for one of no space and trash it whole
// (local edits not yet uploaded with it). An empty answer is no evidence
// that the space's groups are gone: its folder is kept, as for a space whose
// listing failed.
TEST(SafetyPartialListing, ASpaceListingNoGroupsKeepsItsFolder) {
  Passes p;
  p.service_.add_space({"s2", "Two", "T"});
  p.service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  p.service_.add_group(testing::make_group("g2", "Crew", "r2", "s2"));
  p.service_.add_file("r2", "b.txt", "b");
  ASSERT_THAT(p.pass({"g1", "g2"}), IsOk());
  ASSERT_EQ(read(p.at("Two/Crew/b.txt")), "b");

  p.service_.inject(ServiceEndpoint::Groups, testing::fail_with(200, "[]"), "s2");
  (void)p.pass({});
  EXPECT_THAT(p.trash_.calls(), IsEmpty());
  EXPECT_EQ(read(p.at("Two/Crew/b.txt")), "b");

  p.service_.clear_faults();
  ASSERT_THAT(p.pass({}), IsOk());
  EXPECT_EQ(read(p.at("Two/Crew/b.txt")), "b");
}

// A group deselected goes to the Trash with its rows while all of it is on
// the service; selected again it is downloaded whole, and neither step
// deletes anything on the service. A file edited meanwhile keeps the folder
// where it is, with a sync error, until the group is selected again.
TEST(SafetyGroups, AGroupDeselectedAndSelectedAgainDeletesNothingOnTheService) {
  Passes p;
  p.service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  const auto docs = p.service_.add_folder("r1", "docs");
  p.service_.add_file(docs, "a.txt", "a");
  ASSERT_THAT(p.pass({"g1"}), IsOk());

  p.set_synced("s1", "g1", false);
  ASSERT_THAT(p.pass({}), IsOk());
  EXPECT_FALSE(fs::exists(p.at("Space/Team")));
  EXPECT_EQ(p.trash_.trashed(), std::vector<std::string>{p.at("Space/Team")});

  ASSERT_THAT(p.pass({"g1"}), IsOk());
  EXPECT_EQ(read(p.at("Space/Team/docs/a.txt")), "a");
  EXPECT_THAT(p.deletions(), IsEmpty());
  EXPECT_THAT(p.service_.requests(ServiceEndpoint::NewVersion), IsEmpty());
  EXPECT_THAT(p.service_.requests(ServiceEndpoint::CreateNode), IsEmpty());

  std::ofstream(p.at("Space/Team/docs/a.txt")) << "edited";
  p.set_synced("s1", "g1", false);
  ASSERT_THAT(p.pass({}), IsOk());
  EXPECT_EQ(read(p.at("Space/Team/docs/a.txt")), "edited");
  EXPECT_EQ(p.trash_.trashed().size(), 1u);
  ASSERT_THAT(p.pass({"g1"}), IsOk());
  EXPECT_THAT(p.deletions(), IsEmpty());
  EXPECT_EQ(read(p.at("Space/Team/docs/a.txt")), "edited");
}

// The service gives a group a new root node holding the same files under new
// ids: the folder stays, unchanged files are not trashed or deleted, and a
// file added locally meanwhile is uploaded under the new root.
TEST(SafetyGroups, AGroupWhoseRootNodeChangedKeepsItsFolder) {
  Passes p;
  p.service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  p.service_.add_file("r1", "a.txt", "a");
  ASSERT_THAT(p.pass({"g1"}), IsOk());
  testing::ServiceNode root;
  root.id = "r1b";
  root.space_id = "s1";
  root.group_id = "g1";
  root.name = "Team";
  root.type = testing::kGroupFolder;
  p.service_.add_node(root);
  const auto a = p.service_.add_file("r1b", "a.txt", "a");
  p.service_.inject(ServiceEndpoint::Groups,
                    testing::fail_with(200, R"([{"id":"g1","name":"Team","root_node_id":"r1b","read_only":false,)"
                                            R"("space_id":"s1","logo_object_id":null}])"),
                    "s1");
  std::ofstream(p.at("Space/Team/mine.txt")) << "mine";

  ASSERT_THAT(p.pass({}), IsOk());
  EXPECT_EQ(read(p.at("Space/Team/a.txt")), "a");
  EXPECT_THAT(p.trash_.calls(), IsEmpty());
  EXPECT_THAT(p.deletions(), IsEmpty());
  auto mine = p.service_.node_at("s1", "Team/mine.txt");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->parent_id, "r1b");
  EXPECT_TRUE(p.service_.node(a));
}

// A file replaced locally by a folder of its name (and a folder by a file)
// stops that space with an error; nothing is deleted on either side.
TEST(SafetyGroups, AFileReplacedByAFolderOfItsNameDeletesNothing) {
  for (const bool file_to_folder : {true, false}) {
    SCOPED_TRACE(file_to_folder);
    Passes p;
    p.service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
    const auto docs = p.service_.add_folder("r1", "docs");
    p.service_.add_file(docs, "in.txt", "in");
    p.service_.add_file("r1", "x", "x");
    ASSERT_THAT(p.pass({"g1"}), IsOk());
    const auto replaced = p.at(file_to_folder ? "Space/Team/x" : "Space/Team/docs");
    fs::remove_all(replaced);
    if (file_to_folder) {
      fs::create_directory(replaced);
      std::ofstream(replaced + "/new.txt") << "new";
    } else {
      std::ofstream(replaced) << "a file now";
    }
    ASSERT_THAT(p.pass({}), IsOk());
    EXPECT_THAT(p.trash_.calls(), IsEmpty());
    EXPECT_THAT(p.deletions(), IsEmpty());
    EXPECT_EQ(p.errors().size(), 1u);
  }
}

// Empty files travel both ways, and a file emptied locally is an edit
// uploaded as a new version, never taken for a deletion.
TEST(SafetyEdges, EmptyFilesTravelBothWaysAndAnEmptiedFileIsAnEdit) {
  Passes p;
  p.service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  p.service_.add_file("r1", "empty.txt", "");
  const auto a = p.service_.add_file("r1", "a.txt", "alpha");
  ASSERT_THAT(p.pass({"g1"}), IsOk());
  ASSERT_TRUE(fs::exists(p.at("Space/Team/empty.txt")));
  EXPECT_EQ(fs::file_size(p.at("Space/Team/empty.txt")), 0u);

  std::ofstream(p.at("Space/Team/new-empty.txt")).close();
  std::ofstream(p.at("Space/Team/a.txt"), std::ios::trunc).close();
  ASSERT_THAT(p.pass({}), IsOk());
  auto uploaded = p.service_.node_at("s1", "Team/new-empty.txt");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->content, "");
  EXPECT_EQ(p.service_.node(a)->content, "");
  EXPECT_THAT(p.trash_.calls(), IsEmpty());
  EXPECT_THAT(p.deletions(), IsEmpty());
  EXPECT_THAT(p.errors(), IsEmpty());
}

// The user renames the space folder while the service renames the space:
// the folder is found by the group folder inside it and takes the new name;
// nothing is trashed, deleted or downloaded again.
TEST(SafetyRenames, ASpaceRenamedOnBothSidesKeepsItsFolder) {
  Passes p;
  p.service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  p.service_.add_file("r1", "a.txt", "a");
  ASSERT_THAT(p.pass({"g1"}), IsOk());
  std::ofstream(p.at("Space/Team/mine.txt")) << "mine";
  fs::rename(p.at("Space"), p.at("Mine"));
  p.service_.inject(ServiceEndpoint::Spaces, testing::fail_with(200, R"([{"id":"s1","name":"Work","short_name":"S"}])"));
  const auto downloads = p.service_.requests(ServiceEndpoint::Download).size();

  ASSERT_THAT(p.pass({}), IsOk());
  EXPECT_EQ(read(p.at("Work/Team/a.txt")), "a");
  EXPECT_EQ(read(p.at("Work/Team/mine.txt")), "mine");
  EXPECT_FALSE(fs::exists(p.at("Mine")));
  EXPECT_THAT(p.trash_.calls(), IsEmpty());
  EXPECT_THAT(p.deletions(), IsEmpty());
  EXPECT_EQ(p.service_.requests(ServiceEndpoint::Download).size(), downloads);
  EXPECT_TRUE(p.service_.node_at("s1", "Team/mine.txt"));
}

// A folder moved locally from one group's folder into another's is moved on
// the service: its file keeps its node, and the old folder is deleted only
// once it is empty there.
TEST(SafetyMoves, AFolderMovedIntoAnotherGroupIsMovedNotDeletedAndUploaded) {
  Passes p;
  p.service_.add_group(testing::make_group("g1", "Team", "r1", "s1"));
  p.service_.add_group(testing::make_group("g2", "Crew", "r2", "s1"));
  const auto docs = p.service_.add_folder("r2", "docs");
  const auto a = p.service_.add_file(docs, "a.txt", "alpha");
  ASSERT_THAT(p.pass({"g1", "g2"}), IsOk());
  fs::rename(p.at("Space/Crew/docs"), p.at("Space/Team/docs"));

  ASSERT_THAT(p.pass({}), IsOk());
  EXPECT_EQ(p.service_.rpath(a), "Team/docs/a.txt");
  EXPECT_EQ(read(p.at("Space/Team/docs/a.txt")), "alpha");
  EXPECT_THAT(p.service_.requests(ServiceEndpoint::InitiateUpload), IsEmpty());
  EXPECT_THAT(p.trash_.calls(), IsEmpty());
  EXPECT_THAT(p.errors(), IsEmpty());
}

}  // namespace
}  // namespace tarvik::sync

namespace tarvik::operator_ {
namespace {

using ::testing::IsEmpty;
using testing::IsOk;
using Scenario = testing::SpaceScenario;

types::Node folder_node(const Scenario& s, const std::string& rpath, const std::string& id) {
  auto node = s.file_node(rpath, id, "");
  node.type = types::NodeType::NodeTypeFolderFolder;
  return node;
}

// A file the user added to a folder deleted on the service, or an edit of a
// file deleted there, made after the local walk (while the service tree
// loaded) is not trashed with what the walk decided to remove: the end phase
// looks again just before and leaves a changed item for the next pass.
TEST(SafetyChangesDuringThePass, WhatChangedAfterTheWalkIsNotTrashed) {
  for (const bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edited file" : "file added to the folder");
    Scenario s;
    s.synced_folder("g", "G");
    s.row(folder_node(s, "g/d", "D"));
    s.row(s.file_node("g/d/a.txt", "A", "a"));
    s.local_file("g/d/a.txt", "a", Scenario::kT0, "A");
    s.before_operator = [&] {
      if (edit) {
        s.local_file("g/d/a.txt", "edited meanwhile", Scenario::kT1, "A");
      } else {
        s.local_file("g/d/new.txt", "added meanwhile", Scenario::kT1);
      }
    };
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_THAT(s.trash().trashed(), IsEmpty());
    EXPECT_EQ(s.read(edit ? "g/d/a.txt" : "g/d/new.txt"), edit ? "edited meanwhile" : "added meanwhile");
  }
}

// A row left at a folder's path (the old folder went on both sides; orphans
// are cleaned only in a pass that recorded nothing) does not make a
// collaborator's new, empty folder of the same name look deleted here: the
// row stands for another node, so it is stale and the folder is created
// locally, never deleted on the service.
TEST(SafetyStaleRows, ANewServiceFolderAtTheStalePathOfAnOldOneIsNotDeleted) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(folder_node(s, "g/shared", "OLD"));
  s.remote_folder("g/shared", "NEW");
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_THAT(s.deleted_ids(), IsEmpty());
  EXPECT_TRUE(s.exists("g/shared"));
}

// The local walk follows a link to a folder outside the space folder (its
// files are synced), but nothing the executor does lands there: a file the
// service deleted below the link stays where the link points, with a sync
// error naming it, and a download below the link is not written there.
TEST(SafetyLinks, AServiceDeletionNeverTrashesAFileOutsideTheSpaceFolder) {
  Scenario s;
  testing::TempDir outside;
  s.synced_folder("g", "G");
  std::filesystem::create_directory_symlink(outside.path(), s.full("g/link"));
  s.synced_folder("g/link", "L");
  s.row(s.file_node("g/link/x.txt", "X", "x"));
  s.local_file("g/link/x.txt", "x", Scenario::kT0, "X");
  s.remote_file("g/link/new.txt", "N", "from the service");
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_THAT(s.trash().calls(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(outside.at("x.txt")));
  EXPECT_FALSE(std::filesystem::exists(outside.at("new.txt")));
  EXPECT_EQ(s.errors().size(), 2u);
}

// A file below a link out of the space folder that the service moved into
// the group: the local move would take the file away from where the link
// points. It is not done; the file stays there and a sync error names it.
TEST(SafetyLinks, AServiceMoveNeverTakesAFileFromOutsideTheSpaceFolder) {
  Scenario s;
  testing::TempDir outside;
  s.synced_folder("g", "G");
  std::filesystem::create_directory_symlink(outside.path(), s.full("g/link"));
  s.synced_folder("g/link", "L");
  s.row(s.file_node("g/link/x.txt", "X", "x"));
  s.local_file("g/link/x.txt", "x", Scenario::kT0, "X");
  s.remote_file("g/y.txt", "X", "x");
  ASSERT_THAT(s.run(), IsOk());
  std::ifstream kept(outside.at("x.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "x");
  EXPECT_FALSE(s.exists("g/y.txt"));
  EXPECT_THAT(s.trash().calls(), IsEmpty());
  EXPECT_THAT(s.deleted_ids(), IsEmpty());
  EXPECT_EQ(s.errors().size(), 1u);
}

// An upload writes back to its file (the node-id attribute, the times) and
// a new folder on the service gives its local folder the node's id: below a
// link out of the space folder none of it is done, nothing is sent, and one
// sync error names the item.
TEST(SafetyLinks, NothingIsUploadedOrStampedThroughALinkOutOfTheSpaceFolder) {
  struct Case {
    std::string name;
    std::string item;  // below g/link
    std::function<void(Scenario&)> arrange;
  };
  const std::vector<Case> cases = {
      {"new file", "new.txt", [](Scenario& s) { s.local_file("g/link/new.txt", "mine", Scenario::kT1); }},
      {"changed file",
       "x.txt",
       [](Scenario& s) {
         s.synced_file("g/link/x.txt", "X", "x");
         s.local_file("g/link/x.txt", "edited", Scenario::kT1, "X");
       }},
      {"new folder", "sub", [](Scenario& s) { s.local_folder("g/link/sub"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    testing::TempDir outside;
    s.synced_folder("g", "G");
    std::filesystem::create_directory_symlink(outside.path(), s.full("g/link"));
    s.synced_folder("g/link", "L");
    c.arrange(s);
    const auto before = std::filesystem::last_write_time(outside.at(c.item));
    const auto id_before = fs_xattr::get(outside.at(c.item), "node_id");
    ASSERT_TRUE(id_before.has_value());

    EXPECT_THAT(s.run(), IsOk());
    for (const char* call : {"initiate_upload", "upload_data", "new_file", "new_file_version", "new_folder"}) {
      EXPECT_EQ(s.client().count(call), 0u) << call;
    }
    EXPECT_EQ(fs_xattr::get(outside.at(c.item), "node_id").value(), *id_before);
    EXPECT_EQ(std::filesystem::last_write_time(outside.at(c.item)), before);
    EXPECT_THAT(s.errors(), ::testing::ElementsAre(::testing::Field(
                                &state::SyncingError::rpath, std::optional<std::string>(s.full("g/link/" + c.item)))));
  }
}

}  // namespace
}  // namespace tarvik::operator_
