// What the executor must never do: lose a user's file, delete on one side
// what the other side still needs, replace a local item, leave a transfer
// running past its run, or touch a path outside the space folder.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/operator.hpp"
#include "fs_xattr.hpp"
#include "support/matchers.hpp"
#include "support/space_scenario.hpp"

namespace tarvik::operator_ {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::VariantWith;
using testing::HasError;
using testing::IsOk;
using testing::SpaceScenario;
using Scenario = SpaceScenario;

// Deletions on the service: a path below one already deleted goes with it,
// also when a sibling whose name sorts between them ("g/a.txt") was deleted
// in between; a node the service no longer has counts as deleted.
TEST(OperatorCleanup, DeletesEachServiceNodeOnceAndOnlyTheTopmost) {
  struct Case {
    const char* name;
    std::vector<std::string> deleted_locally;  // service paths missing locally, rows stored
    std::vector<std::string> expected_ids;
    int not_found_status = 0;  // delete_node answers this for every call when set
  };
  const Case cases[] = {
      {"folder, sibling file sorting between, child", {"g/a", "g/a.txt", "g/a/b"}, {"g/a", "g/a.txt"}},
      {"two siblings sharing a prefix", {"g/a", "g/ab"}, {"g/a", "g/ab"}},
      {"already gone on the service", {"g/a", "g/a.txt"}, {"g/a", "g/a.txt"}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.synced_folder("g", "G");
    for (const auto& path : c.deleted_locally) {
      const bool folder = path.find('.') == std::string::npos && path != "g/ab";
      s.row(folder ? s.remote_folder(path, path) : s.remote_file(path, path, "x"));
    }
    if (c.not_found_status) {
      s.client().on_delete_node = [&](std::string_view) -> client::ApiResult<void> {
        return std::unexpected(client::ApiErrors(client::ApiErrors::DeleteNodeError{404}));
      };
    }
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_EQ(s.deleted_ids(), c.expected_ids);
    EXPECT_THAT(s.errors(), IsEmpty());
    for (const auto& path : c.deleted_locally) EXPECT_FALSE(s.stored(path)) << path;
  }
}

TEST(OperatorCleanup, AServiceRefusalIsOneSyncErrorNamingItsItemAndTheOtherDeletionsGoOn) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(s.remote_file("g/gone.txt", "X", "x"));
  s.row(s.file_node("g/old.txt", "O", "o"));
  s.local_file("g/old.txt", "o", Scenario::kT0, "O");
  s.client().on_delete_node = [](std::string_view) -> client::ApiResult<void> {
    return std::unexpected(client::ApiErrors(client::ApiErrors::DeleteNodeError{500}));
  };
  ASSERT_THAT(s.run(), IsOk());
  auto errors = s.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "500");
  EXPECT_EQ(errors[0].rpath, s.full("g/gone.txt"));
  // The refusal holds back nothing else: the local deletion still goes.
  EXPECT_FALSE(s.exists("g/old.txt"));
  EXPECT_THAT(s.trash().trashed(), ElementsAre(s.full("g/old.txt")));
  EXPECT_FALSE(s.stored("g/old.txt"));
  EXPECT_TRUE(s.stored("g/gone.txt"));
}

TEST(OperatorCleanup, TrashRefusingLeavesEverythingInPlaceWithAnErrorForEachItem) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(s.file_node("g/a.txt", "A", "a"));
  s.row(s.file_node("g/b.txt", "B", "b"));
  s.local_file("g/a.txt", "a", Scenario::kT0, "A");
  s.local_file("g/b.txt", "b", Scenario::kT0, "B");
  s.trash().refuse_all(true);
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_EQ(s.read("g/a.txt"), "a");
  EXPECT_EQ(s.read("g/b.txt"), "b");
  EXPECT_TRUE(s.stored("g/a.txt"));
  EXPECT_TRUE(s.stored("g/b.txt"));
  auto errors = s.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, "SYNC_GENERIC");
  EXPECT_EQ(errors[0].rpath, s.full("g/a.txt"));
  EXPECT_EQ(errors[1].code, "SYNC_GENERIC");
  EXPECT_EQ(errors[1].rpath, s.full("g/b.txt"));
}

// Just before trashing, the end phase looks again at what the walk decided
// to remove: a folder holding anything the walk did not list, or a file
// whose size or modification time changed, stays with its rows for the next
// pass. Items gone meanwhile and names the walk leaves out are no change.
TEST(OperatorCleanup, WhatChangedSinceTheWalkStaysWithItsRows) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(Scenario&)> meanwhile;
    bool folder_trashed;
  };
  const Case cases[] = {
      {"nothing changed", [](Scenario&) {}, true},
      {"file added two levels down", [](Scenario& s) { s.local_file("g/a/sub/new.txt", "n"); }, false},
      {"empty folder added", [](Scenario& s) { s.local_folder("g/a/sub/empty"); }, false},
      {"file edited, same size, later time",
       [](Scenario& s) { s.local_file("g/a/sub/x.txt", "y", Scenario::kT1, "X"); }, false},
      {"file edited, same time, other size",
       [](Scenario& s) { s.local_file("g/a/sub/x.txt", "longer", Scenario::kT0, "X"); }, false},
      {"file replaced by a folder",
       [](Scenario& s) {
         fs::remove(s.full("g/a/sub/x.txt"));
         s.local_folder("g/a/sub/x.txt");
       },
       false},
      {"link added", [](Scenario& s) { fs::create_symlink("/", s.full("g/a/link")); }, false},
      {"file removed", [](Scenario& s) { fs::remove(s.full("g/a/sub/x.txt")); }, true},
      {"filtered name added", [](Scenario& s) { s.local_file("g/a/.DS_Store", "finder"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.synced_folder("g", "G");
    for (const char* folder : {"g/a", "g/a/sub"}) {
      auto node = s.file_node(folder, folder, "");
      node.type = types::NodeType::NodeTypeFolderFolder;
      s.row(node);
    }
    s.row(s.file_node("g/a/sub/x.txt", "X", "x"));
    s.local_file("g/a/sub/x.txt", "x", Scenario::kT0, "X");
    s.before_operator = [&] { c.meanwhile(s); };
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_THAT(s.errors(), IsEmpty());
    EXPECT_THAT(s.client().calls(), IsEmpty());
    if (c.folder_trashed) {
      EXPECT_THAT(s.trash().trashed(), ElementsAre(s.full("g/a")));
      EXPECT_FALSE(s.stored("g/a"));
    } else {
      EXPECT_THAT(s.trash().trashed(), IsEmpty());
      EXPECT_TRUE(s.exists("g/a/sub"));
      EXPECT_TRUE(s.stored("g/a"));
      EXPECT_TRUE(s.stored("g/a/sub/x.txt"));
    }
  }
}

// A file to trash on its own gets the same look: gone meanwhile, it is no
// error; edited meanwhile, it stays.
TEST(OperatorCleanup, AFileGoneOrEditedSinceTheWalkIsNotTrashed) {
  for (const bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edited" : "gone");
    Scenario s;
    s.synced_folder("g", "G");
    s.row(s.file_node("g/a.txt", "A", "a"));
    s.local_file("g/a.txt", "a", Scenario::kT0, "A");
    s.before_operator = [&] {
      if (edit) {
        s.local_file("g/a.txt", "b", Scenario::kT1, "A");
      } else {
        std::filesystem::remove(s.full("g/a.txt"));
      }
    };
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_THAT(s.trash().calls(), IsEmpty());
    EXPECT_THAT(s.errors(), IsEmpty());
    EXPECT_TRUE(s.stored("g/a.txt"));
    if (edit) {
      EXPECT_EQ(s.read("g/a.txt"), "b");
    }
  }
}

TEST(OperatorKeepsFolders, DeletedOnTheServiceWithANewLocalFileIsCreatedAgainAndTheFileUploaded) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(s.file_node("g/a/old.txt", "OLD", "o"));
  auto folder = s.file_node("g/a", "A", "");
  folder.type = types::NodeType::NodeTypeFolderFolder;
  s.row(folder);
  s.local_file("g/a/old.txt", "o", Scenario::kT0, "OLD");  // unchanged: follows its folder
  s.local_file("g/a/new.txt", "n");                         // new: keeps the folder

  ASSERT_THAT(s.run(), IsOk());
  auto folders = s.client().calls("new_folder");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].args.at(0), "G");
  EXPECT_EQ(folders[0].args.at(1), "a");
  const auto new_id = s.node_id_attr("g/a");
  ASSERT_TRUE(new_id);
  EXPECT_NE(*new_id, "A");
  auto uploads = s.client().calls("new_file");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].args.at(1), *new_id);
  EXPECT_EQ(uploads[0].args.at(2), s.full("g/a/new.txt"));
  EXPECT_EQ(s.read("g/a/new.txt"), "n");
  EXPECT_THAT(s.trash().trashed(), ElementsAre(s.full("g/a/old.txt")));
  EXPECT_THAT(s.conflicts(), IsEmpty());
}

TEST(OperatorKeepsFolders, DeletedOnTheServiceWithAChangedLocalFileUploadsItAsNew) {
  Scenario s;
  s.synced_folder("g", "G");
  auto folder = s.file_node("g/a", "A", "");
  folder.type = types::NodeType::NodeTypeFolderFolder;
  s.row(folder);
  s.row(s.file_node("g/a/doc.txt", "D", "v1"));
  s.local_file("g/a/doc.txt", "v2 edited", Scenario::kT1, "D");
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_EQ(s.client().count("new_folder"), 1u);
  EXPECT_EQ(s.client().count("new_file"), 1u);
  EXPECT_THAT(s.conflicts(), IsEmpty());
  EXPECT_THAT(s.trash().calls(), IsEmpty());
  EXPECT_EQ(s.read("g/a/doc.txt"), "v2 edited");
}

TEST(OperatorKeepsFolders, DeletedOnTheServiceWithOnlyUnchangedContentGoesToTheTrashWhole) {
  Scenario s;
  s.synced_folder("g", "G");
  auto folder = s.file_node("g/a", "A", "");
  folder.type = types::NodeType::NodeTypeFolderFolder;
  s.row(folder);
  s.row(s.file_node("g/a/x.txt", "X", "x"));
  s.local_file("g/a/x.txt", "x", Scenario::kT0, "X");
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_THAT(s.trash().trashed(), ElementsAre(s.full("g/a")));
  EXPECT_FALSE(s.stored("g/a"));
  EXPECT_FALSE(s.stored("g/a/x.txt"));
  EXPECT_THAT(s.client().calls(), IsEmpty());
}

TEST(OperatorKeepsFolders, DeletedLocallyWhileTheServiceGainedAFileDeletesNothingOnTheService) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(s.remote_folder("g/a", "A"));
  s.row(s.remote_file("g/a/old.txt", "OLD", "o"));  // unchanged: deleted on the service
  s.remote_file("g/a/added.txt", "NEW", "fresh");    // new on the service: keeps the folder

  ASSERT_THAT(s.run(), IsOk());
  EXPECT_THAT(s.deleted_ids(), ElementsAre("OLD"));
  EXPECT_EQ(s.node_id_attr("g/a"), "A");
  EXPECT_EQ(s.read("g/a/added.txt"), "fresh");
  EXPECT_TRUE(s.stored("g/a"));
  EXPECT_FALSE(s.stored("g/a/old.txt"));
}

TEST(OperatorKeepsFolders, DeletedLocallyWhileAFileBelowChangedOnTheServiceDownloadsIt) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(s.remote_folder("g/a", "A"));
  s.row(s.file_node("g/a/doc.txt", "D", "v1"));
  s.remote_file("g/a/doc.txt", "D", "v2 from a colleague", Scenario::kT1);
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_THAT(s.deleted_ids(), IsEmpty());
  EXPECT_EQ(s.read("g/a/doc.txt"), "v2 from a colleague");
  EXPECT_THAT(s.conflicts(), IsEmpty());
}

types::Node folder_row(const Scenario& s, const std::string& rpath, const std::string& id) {
  auto node = s.file_node(rpath, id, "");
  node.type = types::NodeType::NodeTypeFolderFolder;
  return node;
}

// A row found by path counts for the item at that path only when it stands
// for the same node. A row left for an old folder (with rows below it) where
// a collaborator made a new one is dropped: the new folder is created
// locally, its file downloaded, nothing deleted on the service.
TEST(OperatorStaleRows, AServiceFolderAtAStaleRowIsNewAndTheOldRowsGo) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(folder_row(s, "g/shared", "OLD"));
  s.row(s.file_node("g/shared/old.txt", "OLD-FILE", "o"));
  s.remote_folder("g/shared", "NEW");
  s.remote_file("g/shared/plan.txt", "PLAN", "plan");
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_THAT(s.deleted_ids(), IsEmpty());
  EXPECT_EQ(s.node_id_attr("g/shared"), "NEW");
  EXPECT_EQ(s.read("g/shared/plan.txt"), "plan");
  ASSERT_TRUE(s.stored("g/shared"));
  EXPECT_EQ(s.stored("g/shared")->id, "NEW");
  EXPECT_FALSE(s.stored("g/shared/old.txt"));
  EXPECT_THAT(s.errors(), IsEmpty());
}

// On the local side a folder carries its node id in an attribute: a folder
// carrying another node's id than the row at its path is not the row's
// folder, so it is not taken for deleted on the service but created there.
// Without the attribute, or with the row's id, the row counts.
TEST(OperatorStaleRows, ALocalFolderIsDeletedOnTheServiceOnlyWhenItIsTheRowsNode) {
  struct Case {
    const char* name;
    std::optional<std::string> attribute;
    bool trashed;
  };
  const Case cases[] = {
      {"the row's node", "OLD", true},
      {"no attribute", std::nullopt, true},
      {"another node", "OTHER", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.synced_folder("g", "G");
    s.row(folder_row(s, "g/d", "OLD"));
    s.local_folder("g/d");
    if (c.attribute) {
      ASSERT_TRUE(fs_xattr::set(s.full("g/d"), "node_id", *c.attribute));
    }
    ASSERT_THAT(s.run(), IsOk());
    if (c.trashed) {
      EXPECT_THAT(s.trash().trashed(), ElementsAre(s.full("g/d")));
      EXPECT_EQ(s.client().count("new_folder"), 0u);
    } else {
      EXPECT_THAT(s.trash().calls(), IsEmpty());
      EXPECT_EQ(s.client().count("new_folder"), 1u);
      ASSERT_TRUE(s.stored("g/d"));
      EXPECT_NE(s.stored("g/d")->id, "OLD");
    }
  }
}

// A file on both sides whose row at the path stands for another node than
// the service's: the service's file is not the row's, so the local edit is
// never sent as a new version of the row's node (a conflict instead).
TEST(OperatorStaleRows, ALocalEditNeverBecomesAVersionOfAnotherNode) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(s.file_node("g/a.txt", "OLD", "same"));
  s.remote_file("g/a.txt", "NEW", "same");
  s.local_file("g/a.txt", "local edit", Scenario::kT1);
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_EQ(s.client().count("new_file_version"), 0u);
  EXPECT_EQ(s.read("g/a.txt"), "local edit");
  EXPECT_EQ(s.conflicts().size(), 1u);
}

TEST(OperatorMoves, AMoveOntoATakenNameIsAConflictAndBothFilesSurvive) {
  Scenario s;
  s.synced_folder("g", "G");
  auto moved = s.remote_file("g/y.txt", "X", "moved");
  auto old = moved;
  old.rpath = "g/x.txt";
  old.name = "x.txt";
  s.row(old);
  s.local_file("g/x.txt", "moved", Scenario::kT0, "X");
  // Someone saves a file under the new name after the trees were read.
  s.before_operator = [&] { std::ofstream(s.full("g/y.txt")) << "someone else's"; };

  ASSERT_THAT(s.run(), IsOk());
  EXPECT_EQ(s.read("g/x.txt"), "moved");
  EXPECT_EQ(s.read("g/y.txt"), "someone else's");
  auto conflicts = s.conflicts();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].rpath, "g/y.txt");
  EXPECT_TRUE(conflicts[0].remote_detail);
  EXPECT_THAT(s.trash().calls(), IsEmpty());
  EXPECT_TRUE(s.stored("g/x.txt"));
}

TEST(OperatorMoves, ALetterCaseRenameOntoATakenNameIsAConflict) {
  Scenario s;
  s.synced_folder("g", "G");
  auto renamed = s.remote_file("g/notes.txt", "N", "n");
  auto old = renamed;
  old.rpath = "g/Notes.txt";
  old.name = "Notes.txt";
  s.row(old);
  s.local_file("g/Notes.txt", "n", Scenario::kT0, "N");
  s.before_operator = [&] { std::ofstream(s.full("g/notes.txt")) << "other"; };
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_EQ(s.read("g/Notes.txt"), "n");
  EXPECT_EQ(s.read("g/notes.txt"), "other");
  EXPECT_EQ(s.conflicts().size(), 1u);
}

TEST(OperatorDownloads, AFileEditedLocallyDuringItsDownloadIsNotOverwritten) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(s.file_node("g/f.txt", "F", "old"));
  s.local_file("g/f.txt", "old", Scenario::kT0, "F");
  s.remote_file("g/f.txt", "F", "service version", Scenario::kT1);
  s.before_operator = [&] { s.local_file("g/f.txt", "edited meanwhile", Scenario::kT1, "F"); };

  ASSERT_THAT(s.run(), IsOk());
  EXPECT_EQ(s.read("g/f.txt"), "edited meanwhile");
  auto errors = s.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rpath, s.full("g/f.txt"));
}

TEST(OperatorFolders, FoldersDifferingOnlyInLetterCaseWithoutARowAreAnErrorAndTheRunGoesOn) {
  Scenario s;
  s.synced_folder("g", "G");
  s.remote_folder("g/Photos", "P");
  s.local_folder("g/photos");
  s.remote_file("g/z.txt", "Z", "z");  // a later pair is still handled
  ASSERT_THAT(s.run(), IsOk());
  auto errors = s.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rpath, s.full("g/photos"));
  EXPECT_EQ(s.client().count("download_node"), 1u);
  EXPECT_EQ(s.client().count("new_file_version"), 0u);
  EXPECT_EQ(s.read("g/z.txt"), "z");
}

// A failed step ends its item and what lies below it; the walk goes on and
// the transfers handed over before it still finish.
TEST(OperatorRun, AFailedStepEndsOnlyItsItemAndWhatLiesBelowIt) {
  Scenario s;
  s.synced_folder("g", "G");
  s.remote_file("g/a.txt", "A", "a");  // queued first
  s.local_folder("g/b");                // its creation is refused next
  s.local_file("g/b/inner.txt", "below the refused folder");
  s.local_file("g/c.txt", "after it");
  std::atomic<bool> download_done = false;
  auto download = s.client().on_download_node;
  s.client().on_download_node = [&, download](auto... args) {
    auto r = download(args...);
    download_done = true;
    return r;
  };
  s.client().on_new_folder = [&](std::string_view, std::string_view,
                                 std::string_view) -> client::ApiResult<types::Node> {
    return std::unexpected(client::ApiErrors(client::ApiErrors::NewFolderError{"error_forbidden"}));
  };
  EXPECT_THAT(s.run(), IsOk());
  EXPECT_TRUE(download_done);
  EXPECT_EQ(s.read("g/a.txt"), "a");
  auto errors = s.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "error_forbidden");
  EXPECT_EQ(errors[0].rpath, s.full("g/b"));
  EXPECT_EQ(s.client().count("new_file"), 1u);  // g/c.txt only
  EXPECT_EQ(s.read("g/b/inner.txt"), "below the refused folder");
}

// A part of the space left out of the pass (here: two folders whose names
// differ only in letter case) is not looked at: a file elsewhere that
// carries the id of a file in it is a new file, not that file moved out.
TEST(OperatorLeftOut, AFileWhoseRowLiesInALeftOutPartIsNewNotMoved) {
  Scenario s;
  s.synced_folder("g", "G");
  s.synced_folder("g/old", "D");
  s.synced_file("g/old/a.txt", "A", "a");
  s.local_folder("g/OLD");
  s.local_file("g/copy.txt", "a", Scenario::kT0, "A");
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_EQ(s.client().count("rename_node"), 0u);
  EXPECT_EQ(s.client().count("new_file"), 1u);
  EXPECT_THAT(s.deleted_ids(), IsEmpty());
  EXPECT_TRUE(s.stored("g/old/a.txt").has_value());
  EXPECT_EQ(s.read("g/old/a.txt"), "a");
}

// A folder deleted on one side is not deleted on the other while it holds
// an item left out of the pass: that item was never looked at.
TEST(OperatorLeftOut, AFolderHoldingALeftOutItemIsNotDeletedOnTheService) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(s.remote_folder("g/f", "F"));
  s.row(s.remote_file("g/f/x.txt", "X", "x"));
  s.remote_file("g/f/Clash.txt", "C1", "1");
  s.remote_left_out = {{"g/f/Clash.txt", "paths differ only in letter case"}};
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_EQ(s.deleted_ids(), std::vector<std::string>{"X"});
  EXPECT_TRUE(s.stored("g/f").has_value());
}

TEST(OperatorRun, APairWithoutSidesEndsTheRunWithoutDeleting) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(s.remote_file("g/x.txt", "X", "x"));
  s.edit_pairs = [](std::vector<tree::ComparePair>& pairs) { pairs.emplace_back(); };
  EXPECT_THAT(s.run(), HasError(VariantWith<errors::OperatorErrors::RunError>(::testing::Field(
                           &errors::OperatorErrors::RunError::message, "tv_node and fs_node are not defined"))));
  EXPECT_THAT(s.deleted_ids(), IsEmpty());
}

TEST(OperatorRun, NoStagingFolderEndsTheRunBeforeAnyPair) {
  Scenario s;
  s.synced_folder("g", "G");
  s.remote_file("g/a.txt", "A", "a");
  s.local_file("not-a-folder", "x");
  s.set_staging_parent(s.full("not-a-folder"));
  EXPECT_THAT(s.run(), HasError(VariantWith<errors::OperatorErrors::IOError>(::testing::_)));
  EXPECT_THAT(s.client().calls(), IsEmpty());
}

// A stored row is outside input too: a path that would leave the space
// folder is refused before anything is renamed.
TEST(OperatorPaths, ARowPathLeavingTheSpaceFolderIsRefused) {
  Scenario s;
  s.synced_folder("g", "G");
  auto moved = s.remote_file("g/in.txt", "X", "x");
  auto old = moved;
  old.rpath = "../outside.txt";
  s.row(old);
  std::ofstream(s.full("../outside.txt")) << "keep me";
  EXPECT_THAT(s.run(), IsOk());
  auto errors = s.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rpath, s.full("g/in.txt"));
  EXPECT_THAT(errors[0].message, ::testing::Optional(::testing::HasSubstr("not a plain relative path")));
  EXPECT_FALSE(s.exists("g/in.txt"));
  std::ifstream in(s.full("../outside.txt"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
}

TEST(OpErrorIntoSyncError, TakesCodeAndMessageFromTheVariant) {
  using client::ApiErrors;
  using errors::OperatorErrors;
  struct Case {
    const char* name;
    OperatorErrors error;
    std::optional<std::string> message;
    std::string code;
    std::optional<std::string> expected_message;
  };
  const Case cases[] = {
      {"delete refused", OperatorErrors(ApiErrors(ApiErrors::DeleteNodeError{404})), {}, "404", {}},
      {"delete without status", OperatorErrors(ApiErrors(ApiErrors::DeleteNodeError{})), {}, "SYNC_GENERIC", {}},
      {"folder refused", OperatorErrors(ApiErrors(ApiErrors::NewFolderError{"error_exists"})), {}, "error_exists", {}},
      {"rename refused", OperatorErrors(ApiErrors(ApiErrors::RenameNodeError{"409"})), {}, "409", {}},
      {"other client error", OperatorErrors(ApiErrors(ApiErrors::NoneTokenError{})), {}, "SYNC_GENERIC", {}},
      {"move row",
       OperatorErrors(errors::SpaceNodeStateErrors(errors::SpaceNodeStateErrors::MoveNodeError{"node not found at a"})),
       {}, "SYNC_GENERIC", "node not found at a"},
      {"unexpected none", OperatorErrors::UnexpectedNone{"get tree result failed"}, {}, "SYNC_GENERIC",
       "get tree result failed"},
      {"create tarvik dir", OperatorErrors::CreateTarvikDirError{"parent missing in tarvik: g"}, {}, "SYNC_GENERIC",
       "parent missing in tarvik: g"},
      {"create local dir", OperatorErrors::CreateLocalDirError{"Error creating folder"}, {}, "SYNC_GENERIC", {}},
      {"given message wins", OperatorErrors::UnexpectedNone{"own"}, "given", "SYNC_GENERIC", "given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = op_error_into_sync_error(c.error, "p", c.message);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.rpath, "p");
    EXPECT_EQ(e.message, c.expected_message);
    EXPECT_EQ(e.details, std::nullopt);
  }
}

TEST(OperatorPredicates, ParentsQueuedAndCasingOnly) {
  const std::unordered_set<std::string> set{"g/a"};
  EXPECT_TRUE(parents_queued(set, "g/a"));
  EXPECT_TRUE(parents_queued(set, "g/a/b/c"));
  EXPECT_FALSE(parents_queued(set, "g/ab"));
  EXPECT_FALSE(parents_queued(set, "g"));
  EXPECT_FALSE(parents_queued({}, "g/a"));

  types::Node row;
  row.rpath = "g/\xC3\x84pfel";
  EXPECT_TRUE(is_path_casing_only(row, "g/\xC3\xA4pfel", "g/\xC3\x84pfel"));
  EXPECT_FALSE(is_path_casing_only(row, "g/\xC3\x84pfel", "g/\xC3\xA4pfel"));
  EXPECT_FALSE(is_path_casing_only(row, "g/\xC3\x84pfel", "g/\xC3\x84pfel"));
  EXPECT_FALSE(is_path_casing_only(std::nullopt, "g/a", "g/A"));
}

}  // namespace
}  // namespace tarvik::operator_
