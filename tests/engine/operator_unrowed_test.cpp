// Local items without rows whose node-id attribute names a node the service
// lists elsewhere: moved on the service as the user moved them when this
// computer's record of placed files (or a folder's row) shows it placed the
// node at the service's place; otherwise the local item follows the
// service's place. Where neither is known to be right or the service
// refuses, nothing is sent twice and nothing is deleted.
#include "engine/operator.hpp"

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/placed.hpp"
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

// The folder must exist before an attribute can be put on it. A failed write throws, because a
// folder without its id would quietly turn the row into a different case.
void local_folder_with_id(Scenario& s, const std::string& rpath, const std::string& id) {
  s.local_folder(rpath);
  if (!fs_xattr::set(s.full(rpath), "node_id", id)) throw std::runtime_error("node_id on " + rpath);
}

std::size_t calls(Scenario& s, const char* operation) { return s.client().calls(operation).size(); }

// Writes each rename as "node -> parent/name", for instance "A -> D/b.txt". The middle part is the
// id of the parent node, not a path, so a file going to g/other shows as "O/a.txt".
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

// Records the full local path, not the path within the space. It throws on failure, since without
// the entry the case would silently become one without a record.
void note_placed(Scenario& s, const std::string& id, const std::string& rpath) {
  if (!placed::PlacedRecord(s.placed_file()).add(id, s.full(rpath))) throw std::runtime_error("placed " + rpath);
}

// g/docs (D) and g/other (O) are synced; the service also holds g/docs/a.txt
// (node A, "alpha"), which came down here without its row.
void file_placed_without_row(Scenario& s) {
  // No local a.txt is made and no row is stored for it; the caller adds the local file wherever
  // the user is supposed to have moved it.
  s.synced_folder("g", "G");
  s.synced_folder("g/docs", "D");
  s.synced_folder("g/other", "O");
  s.remote_file("g/docs/a.txt", "A", "alpha");
  note_placed(s, "A", "g/docs/a.txt");
}

// As above, but nothing here shows that this computer placed it there (a
// lost database): the service's place is the node's.
void file_without_row_or_record(Scenario& s) {
  s.synced_folder("g", "G");
  s.synced_folder("g/docs", "D");
  s.synced_folder("g/other", "O");
  s.remote_file("g/docs/a.txt", "A", "alpha");
}

// The folder g/F (node F, its row stored when it was made) with a.txt (A,
// placed, no row) and b.txt (B, never placed), renamed here to g/G2.
void folder_renamed_during_download(Scenario& s) {
  s.synced_folder("g", "G");
  // The row stands at g/F, the service's place, while the folder with id F stands at g/G2. That
  // row is the evidence that the folder was here under its old name.
  s.row(s.remote_folder("g/F", "F"));
  s.remote_file("g/F/a.txt", "A", "alpha");
  // Exists on the service alone, so it still has to come down, and after the rename its place is
  // in g/G2.
  s.remote_file("g/F/b.txt", "B", "beta");
  local_folder_with_id(s, "g/G2", "F");
  s.local_file("g/G2/a.txt", "alpha", Scenario::kT0, "A");
}

// These names go to the test framework unaltered, so they must be made of letters, digits and
// underscores and be unique.
const UnrowedCase kCases[] = {
    {"AFileRenamedInItsFolderIsRenamedThere",
     [](Scenario& s) {
       file_placed_without_row(s);
       s.local_file("g/docs/b.txt", "alpha", Scenario::kT0, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), ElementsAre("A -> D/b.txt"));
       EXPECT_EQ(calls(s, "new_file"), 0u);
       // The service lists g/docs/a.txt and no such file is here, which by itself would call for a
       // download. Zero downloads show that the node was recognised in b.txt first.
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
       // "omega" is as long as "alpha", 5 bytes each, so the size gives no hint of the edit; the
       // time and the content do.
       s.local_file("g/docs/b.txt", "omega", Scenario::kT1, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), IsEmpty());
       // With the content changed too, the record no longer shows that b.txt is the node. Both are
       // kept: b.txt goes up as a new file and A is fetched to its old place.
       EXPECT_EQ(calls(s, "new_file"), 1u);
       EXPECT_EQ(s.read("g/docs/a.txt"), "alpha");
       EXPECT_EQ(s.read("g/docs/b.txt"), "omega");
     }},
    {"AFileStillAtItsOldPlaceToo",
     [](Scenario& s) {
       file_placed_without_row(s);
       s.local_file("g/docs/a.txt", "alpha", Scenario::kT0, "A");
       // Both files carry id A, and one of them is where the service has the node. Moving A for
       // the sake of the copy would pull it from under the file that is rightly there.
       s.local_file("g/docs/copy.txt", "alpha", Scenario::kT0, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), IsEmpty());
       EXPECT_EQ(s.read("g/docs/a.txt"), "alpha");
     }},
    {"AFolderRenamedDuringItsFirstDownloadTakesItsFilesAlong",
     folder_renamed_during_download,
     [](Scenario& s) {
       // Exactly one rename is expected: a.txt hangs under node F on the service and moves with
       // it, so it needs no call of its own.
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
       // A second claimant to F. Nothing tells which of the two folders is the renamed one, so
       // neither may move the node.
       local_folder_with_id(s, "g/G3", "F");
     },
     [](Scenario& s) {
       // What the walk then makes of them is its own affair; the node itself
       // stays where the service has it.
       EXPECT_THAT(renames(s), Not(Contains(::testing::StartsWith("F -> "))));
       // One for g/G2 and one for g/G3.
       EXPECT_EQ(calls(s, "new_folder"), 2u);
     }},
    {"WithoutARecordTheLocalFileFollowsTheService",
     [](Scenario& s) {
       file_without_row_or_record(s);
       // Both folder and name differ from the service's g/docs/a.txt, so following it takes a move
       // and a rename in one. The content is already here, hence no download is expected below.
       s.local_file("g/other/b.txt", "alpha", Scenario::kT0, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), IsEmpty());
       EXPECT_EQ(calls(s, "new_file"), 0u);
       EXPECT_EQ(calls(s, "download_node"), 0u);
       EXPECT_THAT(s.deleted_ids(), IsEmpty());
       EXPECT_EQ(s.read("g/docs/a.txt"), "alpha");
       EXPECT_FALSE(s.exists("g/other/b.txt"));
       ASSERT_TRUE(s.stored("g/docs/a.txt").has_value());
       EXPECT_EQ(s.stored("g/docs/a.txt")->id, "A");
     }},
    {"ARecordTooLongToTrustHoldsTheMoveItWouldHaveProven",
     [](Scenario& s) {
       file_placed_without_row(s);
       s.local_file("g/other/a.txt", "alpha", Scenario::kT0, "A");
       // Opened after the helper has written the real entry, so the filler lands behind it. The
       // stream closes when arrange returns, which puts all lines on disk before the walk reads
       // them.
       std::ofstream filler(s.placed_file(), std::ios::app);
       // Each line is well formed, an id and a path in hex, so it is their number that makes the
       // read fail. The bound grows with the size of the pass, and these few files come nowhere
       // near the 100 it is computed for.
       for (std::size_t i = 0; i < placed::max_lines_for(100); ++i) filler << "F" << i << " 61\n";
     },
     [](Scenario& s) {
       // Read as empty, it would let the service's place win: the user's
       // move would be undone here.
       EXPECT_THAT(renames(s), IsEmpty());
       EXPECT_EQ(calls(s, "new_file"), 0u);
       EXPECT_EQ(calls(s, "download_node"), 0u);
       EXPECT_THAT(s.deleted_ids(), IsEmpty());
       // The file stays at the user's place and nothing is sent: an unreadable record proves
       // neither side right, so the move is left undecided.
       EXPECT_EQ(s.read("g/other/a.txt"), "alpha");
       EXPECT_FALSE(s.exists("g/docs/a.txt"));
     }},
    {"ARecordOfAnotherPlaceIsNoEvidence",
     [](Scenario& s) {
       file_without_row_or_record(s);
       // The entry names the place where the file stands now, not g/docs/a.txt, where the service
       // has it. It therefore does not show that the user moved the file away from there.
       note_placed(s, "A", "g/other/b.txt");
       s.local_file("g/other/b.txt", "alpha", Scenario::kT0, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), IsEmpty());
       EXPECT_EQ(s.read("g/docs/a.txt"), "alpha");
       EXPECT_FALSE(s.exists("g/other/b.txt"));
     }},
    {"WithoutARecordAFileChangedAsWellFollowsAndBothAreKeptAsAConflict",
     [](Scenario& s) {
       file_without_row_or_record(s);
       s.local_file("g/docs/b.txt", "omega", Scenario::kT1, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), IsEmpty());
       EXPECT_EQ(calls(s, "new_file"), 0u);
       EXPECT_EQ(calls(s, "download_node"), 0u);
       EXPECT_THAT(s.deleted_ids(), IsEmpty());
       // The edited file takes the service's path and keeps its own content. A download at this
       // point would have overwritten "omega", so the difference is reported as a conflict with
       // both details.
       EXPECT_EQ(s.read("g/docs/a.txt"), "omega");
       ASSERT_EQ(s.conflicts().size(), 1u);
       EXPECT_EQ(s.conflicts()[0].rpath, "g/docs/a.txt");
       EXPECT_TRUE(s.conflicts()[0].local_detail.has_value());
       EXPECT_TRUE(s.conflicts()[0].remote_detail.has_value());
     }},
    {"AFolderWithoutItsRowFollowsTheServiceWithItsFiles",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.remote_folder("g/F", "F");
       s.remote_file("g/F/a.txt", "A", "alpha");
       local_folder_with_id(s, "g/Old", "F");
       s.local_file("g/Old/a.txt", "alpha", Scenario::kT0, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), IsEmpty());
       EXPECT_EQ(calls(s, "new_folder"), 0u);
       EXPECT_EQ(calls(s, "new_file"), 0u);
       EXPECT_EQ(calls(s, "download_node"), 0u);
       EXPECT_FALSE(s.exists("g/Old"));
       EXPECT_EQ(s.read("g/F/a.txt"), "alpha");
       EXPECT_TRUE(s.stored("g/F/a.txt").has_value());
       // g/Old must vanish by being moved, not by being thrown away and fetched again.
       EXPECT_THAT(s.trash().trashed(), IsEmpty());
     }},
    {"AFolderWhoseRowStandsHereFollowsTheServiceWithItsRows",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       auto moved = s.remote_folder("g/F", "F");
       s.remote_file("g/F/a.txt", "A", "alpha");
       // The row is set to the local place, the opposite of the renamed folder above, whose row
       // stands at the service's place. Row and disk agree here, so it was the service that moved
       // the folder.
       moved.rpath = "g/Old";
       moved.name = "Old";
       s.row(moved);
       local_folder_with_id(s, "g/Old", "F");
       s.local_file("g/Old/a.txt", "alpha", Scenario::kT0, "A");
     },
     [](Scenario& s) {
       EXPECT_THAT(renames(s), IsEmpty());
       EXPECT_EQ(calls(s, "new_folder"), 0u);
       EXPECT_EQ(calls(s, "new_file"), 0u);
       EXPECT_FALSE(s.exists("g/Old"));
       EXPECT_EQ(s.read("g/F/a.txt"), "alpha");
       ASSERT_TRUE(s.stored("g/F").has_value());
       EXPECT_EQ(s.stored("g/F")->id, "F");
       // The row has to move along with the folder; left at g/Old, it would describe a folder that
       // is no longer there.
       EXPECT_FALSE(s.stored("g/Old").has_value());
     }},
    {"ARefusedMoveLeavesBothPlacesAsTheyAre",
     [](Scenario& s) {
       folder_renamed_during_download(s);
       // Replaces the client's answer to a rename with an error, so the walk decides on the move
       // as before but cannot carry it out.
       s.client().on_rename_node = [](std::string_view, std::string_view,
                                      std::string_view) -> client::ApiResult<types::Node> {
         return std::unexpected(client::ApiErrors(client::ApiErrors::RenameNodeError{"403"}));
       };
     },
     [](Scenario& s) {
       EXPECT_THAT(s.deleted_ids(), IsEmpty());
       // A refusal must not fall back on treating g/G2 as new or g/F as missing: either would
       // leave a second copy of the folder on one of the sides.
       EXPECT_EQ(calls(s, "new_folder"), 0u);
       EXPECT_EQ(calls(s, "new_file"), 0u);
       EXPECT_EQ(calls(s, "download_node"), 0u);
       EXPECT_THAT(s.trash().trashed(), IsEmpty());
       EXPECT_EQ(s.read("g/G2/a.txt"), "alpha");
       ASSERT_EQ(s.errors().size(), 1u);
       // Errors carry the full local path, while the conflicts above carry the path within the
       // space. The single entry also shows that the files inside add no errors of their own.
       EXPECT_EQ(s.errors()[0].rpath, s.full("g/G2"));
       // The old row survives the refusal, so the evidence that the folder was renamed here is not
       // lost.
       EXPECT_TRUE(s.stored("g/F").has_value());
     }},
};

class OperatorUnrowed : public ::testing::TestWithParam<UnrowedCase> {};

// Each case gets a fresh scenario, so rows, record and client calls do not carry over. The run has
// to succeed even where the service refuses a move, since that is reported per item through
// errors().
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
