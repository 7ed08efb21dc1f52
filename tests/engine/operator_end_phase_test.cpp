// The end phase against what happened after the walk: a service deletion
// goes only when the item is still missing below the folders the walk saw; a
// mass deletion waits for a second pass that sees the same absences; and a
// deletion refused on either side fails alone.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/operator.hpp"
#include "engine/placed.hpp"
#include "fs_xattr.hpp"
#include "support/matchers.hpp"
#include "support/space_scenario.hpp"

namespace tarvik::operator_ {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IsOk;
using Scenario = testing::SpaceScenario;

// A group "g" with a folder "g/sub" holding "g/sub/x.txt", and "g/y.txt"
// deleted by the user before the pass.
void synced_group_without_y(Scenario& s) {
  s.synced_folder("g", "G");
  s.synced_folder("g/sub", "SUB");
  s.synced_file("g/sub/x.txt", "X", "x");
  s.row(s.remote_file("g/y.txt", "Y", "y"));
}

// What happens to the disk between the walk and the end phase decides whether
// "g/y.txt", missing at the walk, is deleted on the service in this pass.
TEST(OperatorEndPhase, AServiceDeletionGoesOnlyWhenTheItemIsStillMissingBelowTheSameFolders) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> meanwhile;
    bool deleted;
  };
  const Case cases[] = {
      {"nothing changed", [](Scenario&) {}, true},
      {"group folder removed", [](Scenario& s) { fs::remove_all(s.full("g")); }, false},
      {"space folder removed", [](Scenario& s) { fs::remove_all(s.full("")); }, false},
      {"group folder replaced by an empty one",
       [](Scenario& s) {
         fs::remove_all(s.full("g"));
         s.local_folder("g");
       },
       false},
      // Its own node's folder, but made again while the pass ran: the disk
      // around the deletion was not still.
      {"group folder replaced by one carrying its node id",
       [](Scenario& s) {
         fs::remove_all(s.full("g"));
         s.local_folder("g");
         ASSERT_TRUE(fs_xattr::set(s.full("g"), "node_id", "G"));
       },
       false},
      {"group folder moved away and another one put there",
       [](Scenario& s) {
         fs::rename(s.full("g"), s.full("moved"));
         s.local_folder("g");
         ASSERT_TRUE(fs_xattr::set(s.full("g"), "node_id", "OTHER"));
       },
       false},
      {"the file came back", [](Scenario& s) { s.local_file("g/y.txt", "y", Scenario::kT0, "Y"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    synced_group_without_y(s);
    s.before_operator = [&] { c.meanwhile(s); };
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_THAT(s.errors(), IsEmpty());
    if (c.deleted) {
      EXPECT_THAT(s.deleted_ids(), ElementsAre("Y"));
      EXPECT_FALSE(s.stored("g/y.txt"));
    } else {
      EXPECT_THAT(s.deleted_ids(), IsEmpty());
      EXPECT_TRUE(s.stored("g/y.txt"));
    }
    EXPECT_TRUE(s.stored("g/sub/x.txt"));
  }
}

// The rm -rf that the walk lands in: some folders already gone, the group
// folder still there. Whatever stands at the end phase, the group folder
// gone deletes nothing, and the user's own deletion of a folder still goes.
TEST(OperatorEndPhase, AFolderMissingAtTheWalkIsDeletedOnlyWhileItsGroupFolderStands) {
  for (const bool group_gone_meanwhile : {false, true}) {
    SCOPED_TRACE(group_gone_meanwhile ? "group folder removed after the walk" : "user deleted the folder");
    Scenario s;
    s.synced_folder("g", "G");
    s.synced_file("g/keep.txt", "K", "k");
    s.row(s.remote_folder("g/sub", "SUB"));
    s.row(s.remote_file("g/sub/x.txt", "X", "x"));
    s.row(s.remote_file("g/sub/deeper/z.txt", "Z", "z"));
    if (group_gone_meanwhile) s.before_operator = [&] { fs::remove_all(s.full("g")); };
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_THAT(s.errors(), IsEmpty());
    if (group_gone_meanwhile) {
      EXPECT_THAT(s.deleted_ids(), IsEmpty());
      EXPECT_TRUE(s.stored("g/sub/x.txt"));
    } else {
      EXPECT_THAT(s.deleted_ids(), ElementsAre("SUB"));
      EXPECT_FALSE(s.stored("g/sub/x.txt"));
    }
    EXPECT_TRUE(s.stored("g/keep.txt"));
  }
}

// A group folder missing at the walk is never deleted on the service, nor
// anything in it, even when the pass itself makes it again for a new file.
TEST(OperatorEndPhase, AGroupFolderMissingAtTheWalkDeletesNothingOnTheService) {
  Scenario s;
  s.row(s.remote_folder("g", "G"));
  s.row(s.remote_file("g/a.txt", "A", "a"));
  s.remote_file("g/new.txt", "N", "n");
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_THAT(s.deleted_ids(), IsEmpty());
  EXPECT_TRUE(s.stored("g/a.txt"));
}

// n files of a group on the service, `missing` of them deleted locally.
void group_with_missing_files(Scenario& s, int n, int missing) {
  s.synced_folder("g", "G");
  for (int i = 0; i < n; ++i) {
    const std::string path = fmt::format("g/f{:03}.txt", i);
    const std::string id = fmt::format("F{:03}", i);
    if (i < missing) {
      s.row(s.remote_file(path, id, "c"));
    } else {
      s.synced_file(path, id, "c");
    }
  }
}

TEST(OperatorEndPhase, AMassDeletionWaitsForASecondPassThatSeesTheSameAbsences) {
  struct Case {
    const char* name;
    int files;
    int missing;
    std::size_t deleted_first;  // by the first pass
  };
  const Case cases[] = {
      {"49 of 60: below the floor", 60, 49, 49},
      {"50 of 100: not more than half", 100, 50, 50},
      {"50 of 99: held", 99, 50, 0},
      {"all 80: held", 80, 80, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    group_with_missing_files(s, c.files, c.missing);
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_EQ(s.deleted_ids().size(), c.deleted_first);
    EXPECT_THAT(s.errors(), IsEmpty());
    if (c.deleted_first > 0) continue;
    EXPECT_EQ(s.flags().waiting_note(),
              fmt::format("Waiting for the next pass to remove {} files missing locally from tarvik", c.missing));
    EXPECT_TRUE(s.stored("g/f000.txt"));
    EXPECT_TRUE(fs::exists(s.held_deletions_file()));
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_EQ(s.deleted_ids().size(), static_cast<std::size_t>(c.missing));
    EXPECT_FALSE(s.stored("g/f000.txt"));
    EXPECT_FALSE(fs::exists(s.held_deletions_file()));
  }
}

// A second pass that sees more missing than the first held waits again; a
// third that sees the same as the second carries them out.
TEST(OperatorEndPhase, AMassDeletionThatGrewBetweenPassesWaitsAgain) {
  Scenario s;
  group_with_missing_files(s, 80, 60);
  ASSERT_THAT(s.run(), IsOk());
  fs::remove(s.full("g/f070.txt"));
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_THAT(s.deleted_ids(), IsEmpty());
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_EQ(s.deleted_ids().size(), 61u);
}

// A refusal, by the service or by the Trash, fails its own item with a sync
// error naming it; every other deletion of the pass, on both sides, goes on.
TEST(OperatorEndPhase, ARefusedDeletionFailsOnlyItsOwnItem) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> refuse;
    const char* refused_path;
    const char* code;
    std::vector<std::string> trashed;
  };
  const Case cases[] = {
      {"service refuses one node",
       [](Scenario& s) {
         s.client().on_delete_node = [](std::string_view id) -> client::ApiResult<void> {
           if (id == "RO1") return std::unexpected(client::ApiErrors(client::ApiErrors::DeleteNodeError{403}));
           return {};
         };
       },
       "g/ro1.txt", "403", {"g/l1.txt", "g/l2.txt"}},
      {"the Trash refuses one file", [](Scenario& s) { s.trash().refuse(s.full("g/l1.txt")); }, "g/l1.txt",
       "SYNC_GENERIC", {"g/l2.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.synced_folder("g", "G");
    // Deleted locally: to delete on the service.
    s.row(s.remote_file("g/ro1.txt", "RO1", "r"));
    s.row(s.remote_file("g/ro2.txt", "RO2", "r"));
    // Deleted on the service: to trash.
    for (const char* id : {"L1", "L2"}) {
      const std::string path = fmt::format("g/{}.txt", id == std::string("L1") ? "l1" : "l2");
      s.row(s.file_node(path, id, "l"));
      s.local_file(path, "l", Scenario::kT0, id);
    }
    c.refuse(s);
    ASSERT_THAT(s.run(), IsOk());
    auto errors = s.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, c.code);
    EXPECT_EQ(errors[0].rpath, s.full(c.refused_path));
    EXPECT_TRUE(s.stored(c.refused_path));
    EXPECT_THAT(s.deleted_ids(), ElementsAre("RO1", "RO2"));
    std::vector<std::string> trashed;
    for (const auto& path : c.trashed) trashed.push_back(s.full(path));
    EXPECT_THAT(s.trash().trashed(), ::testing::UnorderedElementsAreArray(trashed));
    EXPECT_EQ(s.exists("g/l1.txt"), c.trashed.size() == 1);
    EXPECT_FALSE(s.stored("g/l2.txt"));
    EXPECT_FALSE(s.stored("g/ro2.txt"));
  }
}

// The record of placed files is this computer's evidence of where it put a
// file until the file's row is stored: a download that never took its
// place keeps its note for the next pass; a stored one's note goes.
TEST(OperatorEndPhase, APlacedFileIsForgottenOnlyOnceItsRowIsStored) {
  Scenario s;
  s.synced_folder("g", "G");
  s.remote_file("g/a.txt", "A", "alpha");
  s.remote_file("g/b.txt", "B", "beta");
  auto download = s.client().on_download_node;
  s.client().on_download_node = [download](std::string_view temp_dir, std::string_view node_id,
                                           std::string_view destination, std::uint64_t size,
                                           const std::optional<std::string>& created,
                                           const client::ExpectedDestination& expected)
      -> client::ApiResult<void> {
    if (node_id == "B") return std::unexpected(client::ApiErrors(client::ApiErrors::DownloadNodeError{}));
    return download(temp_dir, node_id, destination, size, created, expected);
  };
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_TRUE(s.stored("g/a.txt"));
  EXPECT_FALSE(s.stored("g/b.txt"));
  const auto read = placed::PlacedRecord(s.placed_file()).read(2);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  const auto& noted = *read;
  EXPECT_FALSE(noted.contains("A")) << "its row is stored";
  ASSERT_TRUE(noted.contains("B")) << "placed or not, no row says where it is";
  EXPECT_EQ(noted.at("B"), s.full("g/b.txt"));
}

}  // namespace
}  // namespace tarvik::operator_
