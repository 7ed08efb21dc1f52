// The decision walk over whole spaces: each row arranges the service side,
// the local side and the stored rows, runs one executor over their
// differences and checks what happened on both sides.
#include "engine/operator.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "support/space_scenario.hpp"

namespace tarvik::operator_ {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IsOk;
using testing::SpaceScenario;
using Scenario = SpaceScenario;

// Gives the operation names of the recorded client calls in the order they were made, so a check
// can hold the walk to an exact sequence, or to none. The cast is there because the scenario comes
// in as const; the calls are only read.
std::vector<std::string> operations(const Scenario& s) {
  std::vector<std::string> out;
  for (const auto& call : const_cast<Scenario&>(s).client().calls()) out.push_back(call.operation);
  return out;
}

// The test runs arrange, then one walk, then check, all on the same scenario. The name does double
// duty: it is printed for a failing row and, rewritten, becomes part of the test's name.
struct WalkCase {
  const char* name;
  std::function<void(Scenario&)> arrange;
  std::function<void(Scenario&)> check;
};

// A row is shown by its name, not by a dump of its bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// Across the rows, a file that is meant to count as unchanged carries kT0 and one that was edited
// carries kT1 along with other content. Two names may not become equal once their punctuation is
// replaced by underscores.
const WalkCase kWalkCases[] = {
    {"new local file is uploaded into its folder",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       // No node id is passed, which is what sets a new file apart from a moved or copied one
       // further down.
       s.local_file("g/new.txt", "hello");
     },
     [](Scenario& s) {
       auto calls = s.client().calls("new_file");
       // A fatal assertion, because the next lines index the first call and would read past the
       // end of an empty list.
       ASSERT_EQ(calls.size(), 1u);
       EXPECT_EQ(calls[0].args.at(1), "G");
       EXPECT_EQ(calls[0].args.at(2), s.full("g/new.txt"));
       ASSERT_TRUE(s.stored("g/new.txt"));
       // The id has to end up in two places, the stored row and the attribute on the file itself;
       // the two are compared with each other, as the id is handed out during the run.
       EXPECT_EQ(s.stored("g/new.txt")->id, s.node_id_attr("g/new.txt"));
     }},
    {"new local folder is created before the file inside it is uploaded",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       // g/docs is not arranged on its own: it comes into being with the file beneath it and has
       // neither a row nor a node id.
       s.local_file("g/docs/a.txt", "a");
     },
     [](Scenario& s) {
       // The order is forced by the data: the upload needs the id of its parent folder, and that
       // id exists only after new_folder has returned.
       EXPECT_THAT(operations(s), ElementsAre("new_folder", "new_file"));
       const auto folder_id = s.node_id_attr("g/docs");
       ASSERT_TRUE(folder_id);
       EXPECT_EQ(s.client().calls("new_file").at(0).args.at(1), *folder_id);
       ASSERT_TRUE(s.stored("g/docs"));
       EXPECT_EQ(s.stored("g/docs")->id, *folder_id);
     }},
    {"new service file is downloaded",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.remote_file("g/r.txt", "R", "remote");
     },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/r.txt"), "remote");
       ASSERT_TRUE(s.stored("g/r.txt"));
       EXPECT_EQ(s.stored("g/r.txt")->id, "R");
     }},
    {"new service folder is created locally with its node id",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.remote_folder("g/d", "D");
       // A folder within a new folder shows that the walk goes down into what it has just made,
       // and gives each level its own id.
       s.remote_folder("g/d/e", "E");
     },
     [](Scenario& s) {
       EXPECT_EQ(s.node_id_attr("g/d"), "D");
       EXPECT_EQ(s.node_id_attr("g/d/e"), "E");
       EXPECT_TRUE(s.stored("g/d/e"));
       EXPECT_THAT(operations(s), IsEmpty());
     }},
    {"file changed locally is uploaded as a new version",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.synced_file("g/f.txt", "F", "old");
       // Writes over the file that synced_file set up, keeping id F. With the id and path
       // unchanged, the edit must go up as a version of F instead of as a new node.
       s.local_file("g/f.txt", "newer", Scenario::kT1, "F");
     },
     [](Scenario& s) {
       auto calls = s.client().calls("new_file_version");
       ASSERT_EQ(calls.size(), 1u);
       EXPECT_EQ(calls[0].args.at(0), "F");
       EXPECT_EQ(s.read("g/f.txt"), "newer");
     }},
    {"file changed on the service replaces the unchanged local file",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       // file_node only describes a node for the row and puts nothing on the service; remote_file
       // below supplies the service's differing state. The row is the common ancestor that tells
       // which side changed.
       s.row(s.file_node("g/f.txt", "F", "old"));
       s.local_file("g/f.txt", "old", Scenario::kT0, "F");
       s.remote_file("g/f.txt", "F", "changed", Scenario::kT1);
     },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/f.txt"), "changed");
       EXPECT_THAT(s.errors(), IsEmpty());
     }},
    {"file changed on both sides is a conflict with both details",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.row(s.file_node("g/f.txt", "F", "old"));
       s.local_file("g/f.txt", "mine", Scenario::kT1, "F");
       // The three contents have different lengths, 3 bytes for "old", 4 for "mine" and 7 for
       // "theirs!", so the sizes in the check prove that each detail came from its own side.
       s.remote_file("g/f.txt", "F", "theirs!", Scenario::kT1);
     },
     [](Scenario& s) {
       auto conflicts = s.conflicts();
       ASSERT_EQ(conflicts.size(), 1u);
       EXPECT_EQ(conflicts[0].rpath, "g/f.txt");
       EXPECT_EQ(conflicts[0].node.id, "F");
       // Both details are optional, so they are tested before the sizes are read through them.
       ASSERT_TRUE(conflicts[0].local_detail && conflicts[0].remote_detail);
       EXPECT_EQ(conflicts[0].local_detail->size, 4u);
       EXPECT_EQ(conflicts[0].remote_detail->size, 7u);
       EXPECT_EQ(s.read("g/f.txt"), "mine");
       EXPECT_THAT(operations(s), IsEmpty());
     }},
    {"file deleted locally is deleted on the service",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       // remote_file returns the node it listed, and storing that very node as the row makes
       // service and row agree. The missing local file is then the one difference, and it reads as
       // a deletion by the user.
       s.row(s.remote_file("g/f.txt", "F", "x"));
     },
     [](Scenario& s) {
       EXPECT_THAT(s.deleted_ids(), ElementsAre("F"));
       EXPECT_FALSE(s.stored("g/f.txt"));
     }},
    {"file deleted on the service goes to the Trash",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       // The reverse arrangement: row and local file agree and the service lists nothing, so the
       // local copy has to go. It goes by way of the Trash, where it can still be recovered.
       s.row(s.file_node("g/f.txt", "F", "x"));
       s.local_file("g/f.txt", "x", Scenario::kT0, "F");
     },
     [](Scenario& s) {
       EXPECT_THAT(s.trash().trashed(), ElementsAre(s.full("g/f.txt")));
       EXPECT_FALSE(s.exists("g/f.txt"));
       EXPECT_FALSE(s.stored("g/f.txt"));
     }},
    {"file deleted on the service but changed locally is a conflict and stays",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.row(s.file_node("g/f.txt", "F", "x"));
       s.local_file("g/f.txt", "edited", Scenario::kT1, "F");
     },
     [](Scenario& s) {
       auto conflicts = s.conflicts();
       ASSERT_EQ(conflicts.size(), 1u);
       EXPECT_TRUE(conflicts[0].local_detail);
       // An absent detail marks the side on which the file is gone, here the service; the next row
       // has it the other way round.
       EXPECT_FALSE(conflicts[0].remote_detail);
       EXPECT_TRUE(s.exists("g/f.txt"));
       EXPECT_THAT(s.trash().calls(), IsEmpty());
     }},
    {"file deleted locally but changed on the service is a conflict",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.row(s.file_node("g/f.txt", "F", "x"));
       s.remote_file("g/f.txt", "F", "changed", Scenario::kT1);
     },
     [](Scenario& s) {
       auto conflicts = s.conflicts();
       ASSERT_EQ(conflicts.size(), 1u);
       EXPECT_FALSE(conflicts[0].local_detail);
       EXPECT_TRUE(conflicts[0].remote_detail);
       // The local absence alone would call for a deletion, but that would destroy a version this
       // side has not seen, so the change on the service outweighs it.
       EXPECT_THAT(s.deleted_ids(), IsEmpty());
     }},
    {"copy of a file still in place is uploaded as a new file",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.synced_file("g/a.txt", "A", "same");
       // The copy carries the original's node id. The id alone is therefore no proof of a move:
       // g/a.txt still stands at its place, and a rename would take the node away from it.
       s.local_file("g/copy.txt", "same", Scenario::kT0, "A");
     },
     [](Scenario& s) {
       auto calls = s.client().calls("new_file");
       ASSERT_EQ(calls.size(), 1u);
       EXPECT_EQ(calls[0].args.at(2), s.full("g/copy.txt"));
       EXPECT_THAT(s.client().calls("rename_node"), IsEmpty());
     }},
    {"file moved locally is moved on the service, nothing deleted",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.synced_folder("g/a", "GA");
       s.synced_folder("g/b", "GB");
       s.row(s.remote_file("g/a/x", "X", "x"));
       // The old path now looks deleted and the new one looks new; id X is what joins the two into
       // one move.
       s.local_file("g/b/x", "x", Scenario::kT0, "X");
     },
     [](Scenario& s) {
       auto calls = s.client().calls("rename_node");
       ASSERT_EQ(calls.size(), 1u);
       // The arguments are node id, new parent's id and new name. The name is sent even though it
       // stays "x".
       EXPECT_EQ(calls[0].args, (std::vector<std::string>{"X", "GB", "x"}));
       EXPECT_TRUE(s.stored("g/b/x"));
       EXPECT_FALSE(s.stored("g/a/x"));
       EXPECT_THAT(s.deleted_ids(), IsEmpty());
       EXPECT_THAT(s.client().calls("new_file"), IsEmpty());
     }},
    {"file moved on the service is moved locally, nothing transferred",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.synced_folder("g/a", "GA");
       s.synced_folder("g/c", "GC");
       auto old = s.remote_file("g/c/x", "X", "x");
       // Only the path in the copied node is turned back, so the row says g/a/x while the service
       // lists X at g/c/x.
       old.rpath = "g/a/x";
       s.row(old);
       s.local_file("g/a/x", "x", Scenario::kT0, "X");
     },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/c/x"), "x");
       EXPECT_FALSE(s.exists("g/a/x"));
       EXPECT_TRUE(s.stored("g/c/x"));
       EXPECT_FALSE(s.stored("g/a/x"));
       EXPECT_THAT(operations(s), IsEmpty());
       EXPECT_THAT(s.trash().calls(), IsEmpty());
     }},
    {"file moved on the service whose local copy is gone is a conflict at the old path",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       auto node = s.remote_file("g/c/x", "X", "x");
       s.remote_folder("g/c", "GC");
       s.local_folder("g/c");
       auto old = node;
       // The row is the sole trace of g/a/x, since no local file is arranged there. The walk
       // cannot tell a local deletion from a move it could follow, so it reports a conflict.
       old.rpath = "g/a/x";
       s.row(old);
     },
     [](Scenario& s) {
       auto conflicts = s.conflicts();
       ASSERT_EQ(conflicts.size(), 1u);
       EXPECT_EQ(conflicts[0].rpath, "g/a/x");
       EXPECT_FALSE(conflicts[0].local_detail);
       EXPECT_TRUE(conflicts[0].remote_detail);
     }},
    {"letter case changed locally renames the service node",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.row(s.remote_file("g/Report.txt", "R", "r"));
       s.local_file("g/report.txt", "r", Scenario::kT0, "R");
     },
     [](Scenario& s) {
       auto calls = s.client().calls("rename_node");
       ASSERT_EQ(calls.size(), 1u);
       // The parent stays G and only the name differs, so a change of case takes the same call as
       // a move between folders.
       EXPECT_EQ(calls[0].args, (std::vector<std::string>{"R", "G", "report.txt"}));
       EXPECT_TRUE(s.stored("g/report.txt"));
     }},
    {"letter case changed on the service outside ASCII renames the local file",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       // The spellings differ in one byte, 0xA4 against 0x84, and neither is ASCII, so folding
       // ASCII letters alone would leave them unequal. In such literals a hex escape runs on
       // through every hex digit that follows; here the "p" ends it.
       auto old = s.remote_file("g/\xC3\xA4pfel", "P", "apples");  // "äpfel" on the service
       old.rpath = "g/\xC3\x84pfel";                                  // "Äpfel" here and in the row
       // The name must be turned back along with the path, unlike in the move rows, where the last
       // part of the path stays the same.
       old.name = "\xC3\x84pfel";
       s.row(old);
       s.local_file("g/\xC3\x84pfel", "apples", Scenario::kT0, "P");
     },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/\xC3\xA4pfel"), "apples");
       EXPECT_FALSE(s.exists("g/\xC3\x84pfel"));
       EXPECT_TRUE(s.stored("g/\xC3\xA4pfel"));
       EXPECT_THAT(s.conflicts(), IsEmpty());
       EXPECT_THAT(operations(s), IsEmpty());
     }},
};

class OperatorWalk : public ::testing::TestWithParam<WalkCase> {};

// The run must succeed even for rows that end in a conflict: a conflict is an outcome to be
// recorded, not a failure of the walk. If the run fails, the check is skipped, as its findings
// would mean nothing.
TEST_P(OperatorWalk, CarriesOutTheDifference) {
  Scenario s;
  GetParam().arrange(s);
  ASSERT_THAT(s.run(), IsOk());
  GetParam().check(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, OperatorWalk, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(info.param.name)) {
                             // Test names may hold only letters, digits and underscores, so
                             // "service, nothing" becomes "service__nothing". The cast matters
                             // because isalnum is undefined for negative char values.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tarvik::operator_
