// Local items without rows whose node-id attribute names a node the service
// lists elsewhere: moved on the service as the user moved them, or, where
// that is not known to be right or the service refuses, never sent twice
// and never deleted.
#include "engine/operator.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs_xattr.hpp"
#include "support/matchers.hpp"
#include "support/space_scenario.hpp"

namespace tarvik::operator_ {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::IsOk;
using Scenario = testing::SpaceScenario;

void local_folder_with_id(Scenario& s, const std::string& rpath, const std::string& id) {
  s.local_folder(rpath);
  if (!fs_xattr::set(s.full(rpath), "node_id", id)) throw std::runtime_error("node_id on " + rpath);
}

std::size_t calls(Scenario& s, const char* operation) { return s.client().calls(operation).size(); }

std::vector<std::string> renames(Scenario& s) {
  std::vector<std::string> out;
  for (const auto& call : s.client().calls("rename_node")) {
    out.push_back(call.args.at(0) + " -> " + call.args.at(1) + "/" + call.args.at(2));
  }
  return out;
}

struct UnrowedCase {
  const char* name;
  std::function<void(Scenario&)> arrange;
  std::function<void(Scenario&)> check;
};

// A row is shown by its name, not by a dump of its bytes.
void PrintTo(const UnrowedCase& c, std::ostream* os) { *os << c.name; }

// g/docs (D) and g/other (O) are synced; the service also holds g/docs/a.txt
// (node A, "alpha"), which came down here without its row.
void file_placed_without_row(Scenario& s) {
  s.synced_folder("g", "G");
  s.synced_folder("g/docs", "D");
  s.synced_folder("g/other", "O");
  s.remote_file("g/docs/a.txt", "A", "alpha");
}

// The folder g/F (node F, its row stored when it was made) with a.txt (A,
// placed, no row) and b.txt (B, never placed), renamed here to g/G2.
void folder_renamed_during_download(Scenario& s) {
  s.synced_folder("g", "G");
  s.row(s.remote_folder("g/F", "F"));
  s.remote_file("g/F/a.txt", "A", "alpha");
  s.remote_file("g/F/b.txt", "B", "beta");
  local_folder_with_id(s, "g/G2", "F");
  s.local_file("g/G2/a.txt", "alpha", Scenario::kT0, "A");
}

const UnrowedCase kCases[] = {
    {"AFileRenamedInItsFolderIsRenamedThere",
     [](Scenario& s) {
       file_placed_without_row(s);
       s.local_file("g/docs/b.txt", "alpha", Scenario::kT0, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), ElementsAre("A -> D/b.txt"));
       EXPECT_EQ(calls(s, "new_file"), 0u);
       EXPECT_EQ(calls(s, "download_node"), 0u);
       EXPECT_FALSE(s.exists("g/docs/a.txt"));
       ASSERT_TRUE(s.stored("g/docs/b.txt").has_value());
       EXPECT_EQ(s.stored("g/docs/b.txt")->id, "A");
     }},
    {"AFileMovedToAnotherFolderIsMovedThere",
     [](Scenario& s) {
       file_placed_without_row(s);
       s.local_file("g/other/a.txt", "alpha", Scenario::kT0, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), ElementsAre("A -> O/a.txt"));
       EXPECT_EQ(calls(s, "new_file"), 0u);
       EXPECT_EQ(calls(s, "download_node"), 0u);
       EXPECT_TRUE(s.stored("g/other/a.txt").has_value());
     }},
    {"AFileChangedAsWellIsANewFileAndTheNodeComesBack",
     [](Scenario& s) {
       file_placed_without_row(s);
       s.local_file("g/docs/b.txt", "omega", Scenario::kT1, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), IsEmpty());
       EXPECT_EQ(calls(s, "new_file"), 1u);
       EXPECT_EQ(s.read("g/docs/a.txt"), "alpha");
       EXPECT_EQ(s.read("g/docs/b.txt"), "omega");
     }},
    {"AFileStillAtItsOldPlaceToo",
     [](Scenario& s) {
       file_placed_without_row(s);
       s.local_file("g/docs/a.txt", "alpha", Scenario::kT0, "A");
       s.local_file("g/docs/copy.txt", "alpha", Scenario::kT0, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), IsEmpty());
       EXPECT_EQ(s.read("g/docs/a.txt"), "alpha");
     }},
    {"AFolderRenamedDuringItsFirstDownloadTakesItsFilesAlong",
     folder_renamed_during_download,
     [](Scenario& s) {
       EXPECT_THAT(renames(s), ElementsAre("F -> G/G2"));
       EXPECT_EQ(calls(s, "new_folder"), 0u);
       EXPECT_EQ(calls(s, "new_file"), 0u);
       EXPECT_THAT(s.deleted_ids(), IsEmpty());
       EXPECT_FALSE(s.exists("g/F"));
       EXPECT_EQ(s.read("g/G2/b.txt"), "beta");
       ASSERT_TRUE(s.stored("g/G2").has_value());
       EXPECT_EQ(s.stored("g/G2")->id, "F");
       ASSERT_TRUE(s.stored("g/G2/a.txt").has_value()) << "the placed file's row is stored";
       EXPECT_EQ(s.stored("g/G2/a.txt")->id, "A");
       EXPECT_FALSE(s.stored("g/F").has_value());
     }},
    {"TwoFoldersNamingOneNodeAreNeitherTakenForIt",
     [](Scenario& s) {
       folder_renamed_during_download(s);
       local_folder_with_id(s, "g/G3", "F");
     },
     [](Scenario& s) {
       // What the walk then makes of them is its own affair; the node itself
       // stays where the service has it.
       EXPECT_THAT(renames(s), Not(Contains(::testing::StartsWith("F -> "))));
       EXPECT_EQ(calls(s, "new_folder"), 2u);
     }},
    {"ARefusedMoveLeavesBothPlacesAsTheyAre",
     [](Scenario& s) {
       folder_renamed_during_download(s);
       s.client().on_rename_node = [](std::string_view, std::string_view,
                                      std::string_view) -> client::ApiResult<types::Node> {
         return std::unexpected(client::ApiErrors(client::ApiErrors::RenameNodeError{"403"}));
       };
     },
     [](Scenario& s) {
       EXPECT_THAT(s.deleted_ids(), IsEmpty());
       EXPECT_EQ(calls(s, "new_folder"), 0u);
       EXPECT_EQ(calls(s, "new_file"), 0u);
       EXPECT_EQ(calls(s, "download_node"), 0u);
       EXPECT_THAT(s.trash().trashed(), IsEmpty());
       EXPECT_EQ(s.read("g/G2/a.txt"), "alpha");
       ASSERT_EQ(s.errors().size(), 1u);
       EXPECT_EQ(s.errors()[0].rpath, s.full("g/G2"));
       EXPECT_TRUE(s.stored("g/F").has_value());
     }},
};

class OperatorUnrowed : public ::testing::TestWithParam<UnrowedCase> {};

TEST_P(OperatorUnrowed, MovesTheNodeOnlyWhenItIsKnownToBeIt) {
  Scenario s;
  GetParam().arrange(s);
  ASSERT_THAT(s.run(), IsOk());
  GetParam().check(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, OperatorUnrowed, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvik::operator_
