// Moves seen by the decision walk: a node moved on both sides, a move with a
// content change on either side, and moves made alike on both sides. Each
// row arranges one space, runs one executor and checks both sides, the rows
// and the conflicts.
#include "engine/operator.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs_xattr.hpp"
#include "support/log_capture.hpp"
#include "support/matchers.hpp"
#include "support/space_scenario.hpp"

namespace tarvik::operator_ {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IsOk;
using Scenario = testing::SpaceScenario;

// A local folder carrying a node id, as the walk leaves every folder it made.
void local_folder_with_id(Scenario& s, const std::string& rpath, const std::string& id) {
  s.local_folder(rpath);
  if (!fs_xattr::set(s.full(rpath), "node_id", id)) throw std::runtime_error("node_id on " + rpath);
}

// What one side holds of a file: where, with which content, written when.
struct FileSide {
  const char* rpath;
  const char* content;
  util::UtcTime time;
};

// The synced file g/x.txt (node X, "one"), now held locally and on the
// service as the two sides say.
void file_moved(Scenario& s, const FileSide& local, const FileSide& remote) {
  s.synced_folder("g", "G");
  s.row(s.file_node("g/x.txt", "X", "one"));
  s.local_file(local.rpath, local.content, local.time, "X");
  s.remote_file(remote.rpath, "X", remote.content, remote.time);
}

// The synced folder g/P (node P, holding x.txt) moved to g/P2 on the service
// and to g/Q here.
void folder_moved_apart(Scenario& s) {
  s.synced_folder("g", "G");
  auto folder = s.remote_folder("g/P2", "P");
  folder.rpath = "g/P";
  folder.name = "P";
  s.row(folder);
  s.row(s.file_node("g/P/x.txt", "X", "ex"));
  s.remote_file("g/P2/x.txt", "X", "ex");
  local_folder_with_id(s, "g/Q", "P");
  s.local_file("g/Q/x.txt", "ex", Scenario::kT0, "X");
}

// The synced folder g/D (node D, holding x.txt and y.txt) renamed to g/E on
// the service and here, where the folder at g/E carries `local_id`; nothing
// in it changed, so no pair meets it. g/top.txt changed on both sides.
void folder_renamed_alike_beside_a_conflict(Scenario& s, const std::string& local_id) {
  s.synced_folder("g", "G");
  auto folder = s.remote_folder("g/E", "D");
  folder.rpath = "g/D";
  folder.name = "D";
  s.row(folder);
  for (const auto& [name, id, content] : {std::tuple{"x.txt", "X", "ex"}, std::tuple{"y.txt", "Y", "why"}}) {
    s.row(s.file_node(std::string("g/D/") + name, id, content));
    s.remote_file(std::string("g/E/") + name, id, content);
    s.local_file(std::string("g/E/") + name, content, Scenario::kT0, id);
  }
  local_folder_with_id(s, "g/E", local_id);
  s.row(s.file_node("g/top.txt", "T", "top"));
  s.remote_file("g/top.txt", "T", "top, theirs", Scenario::kT1);
  s.local_file("g/top.txt", "top, mine", Scenario::kT1, "T");
}

std::size_t calls(Scenario& s, const char* operation) { return s.client().calls(operation).size(); }

struct MoveCase {
  const char* name;
  std::function<void(Scenario&)> arrange;
  std::function<void(Scenario&)> check;
};

// A row is shown by its name, not by a dump of its bytes.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

const MoveCase kMoveCases[] = {
    {"moved_to_different_places_on_both_sides_takes_the_service_place",
     [](Scenario& s) { file_moved(s, {"g/x2.txt", "one", Scenario::kT0}, {"g/x3.txt", "one", Scenario::kT0}); },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/x3.txt"), "one");
       EXPECT_FALSE(s.exists("g/x2.txt"));
       EXPECT_TRUE(s.stored("g/x3.txt"));
       EXPECT_FALSE(s.stored("g/x.txt"));
       EXPECT_EQ(calls(s, "rename_node"), 0u);
       EXPECT_EQ(calls(s, "download_node"), 0u);
     }},
    {"moved_on_both_sides_and_edited_on_the_service_is_downloaded_at_the_service_place",
     [](Scenario& s) { file_moved(s, {"g/x2.txt", "one", Scenario::kT0}, {"g/x3.txt", "one, edited", Scenario::kT1}); },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/x3.txt"), "one, edited");
       EXPECT_FALSE(s.exists("g/x2.txt"));
       EXPECT_EQ(calls(s, "rename_node"), 0u);
     }},
    {"moved_on_both_sides_and_edited_here_is_uploaded_at_the_service_place",
     [](Scenario& s) { file_moved(s, {"g/x2.txt", "one, mine", Scenario::kT1}, {"g/x3.txt", "one", Scenario::kT0}); },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/x3.txt"), "one, mine");
       auto versions = s.client().calls("new_file_version");
       ASSERT_EQ(versions.size(), 1u);
       EXPECT_EQ(versions[0].args.at(0), "X");
       EXPECT_EQ(calls(s, "rename_node"), 0u);
     }},
    {"moved_on_both_sides_and_edited_on_both_is_one_conflict_at_the_service_place",
     [](Scenario& s) { file_moved(s, {"g/x2.txt", "mine", Scenario::kT1}, {"g/x3.txt", "theirs", Scenario::kT1}); },
     [](Scenario& s) {
       auto conflicts = s.conflicts();
       ASSERT_EQ(conflicts.size(), 1u);
       EXPECT_EQ(conflicts[0].rpath, "g/x3.txt");
       EXPECT_EQ(s.read("g/x3.txt"), "mine");
       EXPECT_EQ(calls(s, "new_file_version") + calls(s, "download_node") + calls(s, "rename_node"), 0u);
     }},
    {"moved_here_and_edited_on_the_service_moves_and_downloads_in_one_pass",
     [](Scenario& s) { file_moved(s, {"g/y.txt", "one", Scenario::kT0}, {"g/x.txt", "one, edited", Scenario::kT1}); },
     [](Scenario& s) {
       EXPECT_EQ(calls(s, "rename_node"), 1u);
       EXPECT_EQ(s.read("g/y.txt"), "one, edited");
       EXPECT_TRUE(s.stored("g/y.txt"));
       EXPECT_THAT(s.conflicts(), IsEmpty());
     }},
    {"moved_on_the_service_and_edited_here_moves_and_uploads_in_one_pass",
     [](Scenario& s) { file_moved(s, {"g/x.txt", "one, mine", Scenario::kT1}, {"g/y.txt", "one", Scenario::kT0}); },
     [](Scenario& s) {
       EXPECT_FALSE(s.exists("g/x.txt"));
       EXPECT_EQ(s.read("g/y.txt"), "one, mine");
       EXPECT_EQ(calls(s, "new_file_version"), 1u);
       EXPECT_THAT(s.conflicts(), IsEmpty());
     }},
    {"file_moved_alike_on_both_sides_keeps_its_row_and_takes_the_service_edit",
     [](Scenario& s) { file_moved(s, {"g/y.txt", "one", Scenario::kT0}, {"g/y.txt", "one, edited", Scenario::kT1}); },
     [](Scenario& s) {
       EXPECT_THAT(s.conflicts(), IsEmpty());
       EXPECT_EQ(s.read("g/y.txt"), "one, edited");
       EXPECT_TRUE(s.stored("g/y.txt"));
       EXPECT_FALSE(s.stored("g/x.txt"));
       EXPECT_EQ(calls(s, "rename_node"), 0u);
     }},
    {"folder_renamed_alike_on_both_sides_moves_its_rows_and_a_service_deletion_below_is_trashed",
     [](Scenario& s) {
       s.synced_folder("g", "G");
       s.row(s.file_node("g/D", "D", ""));
       s.row(s.file_node("g/D/x.txt", "X", "ex"));
       s.row(s.file_node("g/D/y.txt", "Y", "why"));
       auto folder = s.remote_folder("g/E", "D");
       auto stored = s.stored("g/D").value();
       stored.type = folder.type;
       s.row(stored);
       local_folder_with_id(s, "g/E", "D");
       s.local_file("g/E/x.txt", "ex", Scenario::kT0, "X");
       s.local_file("g/E/y.txt", "why", Scenario::kT0, "Y");
       s.remote_file("g/E/x.txt", "X", "ex, edited", Scenario::kT1);
     },
     [](Scenario& s) {
       EXPECT_THAT(s.conflicts(), IsEmpty());
       EXPECT_EQ(s.read("g/E/x.txt"), "ex, edited");
       EXPECT_THAT(s.trash().trashed(), ElementsAre(s.full("g/E/y.txt")));
       EXPECT_TRUE(s.stored("g/E"));
       EXPECT_TRUE(s.stored("g/E/x.txt"));
       EXPECT_FALSE(s.stored("g/D"));
       EXPECT_FALSE(s.stored("g/D/x.txt"));
       EXPECT_THAT(s.deleted_ids(), IsEmpty());
     }},
    {"folder_renamed_alike_without_a_pair_beside_a_conflict_moves_its_rows_before_the_walk",
     [](Scenario& s) { folder_renamed_alike_beside_a_conflict(s, "D"); },
     [](Scenario& s) {
       ASSERT_EQ(s.conflicts().size(), 1u);
       EXPECT_EQ(s.conflicts()[0].rpath, "g/top.txt");
       for (const char* rpath : {"g/E", "g/E/x.txt", "g/E/y.txt"}) EXPECT_TRUE(s.stored(rpath)) << rpath;
       for (const char* rpath : {"g/D", "g/D/x.txt", "g/D/y.txt"}) EXPECT_FALSE(s.stored(rpath)) << rpath;
       EXPECT_THAT(s.trash().calls(), IsEmpty());
       EXPECT_EQ(calls(s, "new_folder") + calls(s, "rename_node") + calls(s, "delete_node"), 0u);
     }},
    {"a_folder_made_anew_where_the_service_renamed_one_takes_no_rows",
     [](Scenario& s) { folder_renamed_alike_beside_a_conflict(s, "NEW"); },
     [](Scenario& s) {
       // The files carry their ids and follow one by one; the folder's row stays.
       EXPECT_TRUE(s.stored("g/D"));
       EXPECT_FALSE(s.stored("g/E"));
       EXPECT_TRUE(s.stored("g/E/x.txt"));
     }},
    {"file_moved_alike_without_a_pair_beside_a_conflict_moves_its_row_and_a_folder_above_moved_too",
     [](Scenario& s) {
       // g/D/S/z.txt: the folder D renamed to E alike, then z.txt moved
       // alike out of it to g/z.txt; only g/top.txt makes a pair.
       folder_renamed_alike_beside_a_conflict(s, "D");
       auto sub = s.remote_folder("g/E/S", "S");
       sub.rpath = "g/D/S";
       s.row(sub);
       local_folder_with_id(s, "g/E/S", "S");
       s.row(s.file_node("g/D/S/z.txt", "Z", "zed"));
       s.remote_file("g/z.txt", "Z", "zed");
       s.local_file("g/z.txt", "zed", Scenario::kT0, "Z");
     },
     [](Scenario& s) {
       EXPECT_TRUE(s.stored("g/E/S"));
       EXPECT_TRUE(s.stored("g/z.txt"));
       EXPECT_FALSE(s.stored("g/E/S/z.txt"));
       EXPECT_FALSE(s.stored("g/D/S/z.txt"));
     }},
    {"folder_moved_to_different_places_on_both_sides_takes_the_service_place_and_trashes_the_local_one",
     [](Scenario& s) {
       folder_moved_apart(s);
     },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/P2/x.txt"), "ex");
       EXPECT_EQ(s.node_id_attr("g/P2"), "P");
       EXPECT_THAT(s.trash().trashed(), ElementsAre(s.full("g/Q")));
       EXPECT_TRUE(s.stored("g/P2/x.txt"));
       EXPECT_EQ(calls(s, "new_folder") + calls(s, "rename_node") + calls(s, "delete_node"), 0u);
       EXPECT_THAT(s.conflicts(), IsEmpty());
     }},
    {"a_new_file_in_a_local_place_given_up_keeps_that_folder_and_is_uploaded",
     [](Scenario& s) {
       folder_moved_apart(s);
       s.local_file("g/Q/new.txt", "mine");
     },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/P2/x.txt"), "ex");
       EXPECT_EQ(s.read("g/Q/new.txt"), "mine");
       EXPECT_THAT(s.trash().calls(), IsEmpty());
       ASSERT_EQ(calls(s, "new_folder"), 1u);
       EXPECT_EQ(s.client().calls("new_folder")[0].args.at(1), "Q");
       EXPECT_EQ(calls(s, "new_file"), 1u);
     }},
};

class OperatorMovesBothSides : public ::testing::TestWithParam<MoveCase> {};

TEST_P(OperatorMovesBothSides, SettleInOnePass) {
  Scenario s;
  GetParam().arrange(s);
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_THAT(s.errors(), IsEmpty());
  GetParam().check(s);
}

// The local place of a folder moved apart is named as given up only when it
// goes: a new file below keeps it.
TEST(OperatorMovesLog, NamesALocalPlaceGivenUpOnlyWhenItGoes) {
  const std::string given_up =
      "INFO tarvik_helper::operator: moved on both sides: keeping the service's place g/P2 and giving up the local "
      "place g/Q";
  for (const bool new_file : {false, true}) {
    SCOPED_TRACE(new_file ? "a new file below" : "nothing new below");
    Scenario s;
    folder_moved_apart(s);
    if (new_file) s.local_file("g/Q/new.txt", "mine");
    testing::LogCapture log("tarvik_helper::operator=info");
    ASSERT_THAT(s.run(), IsOk());
    const auto records = log.records();
    EXPECT_EQ(std::count(records.begin(), records.end(), given_up), new_file ? 0 : 1);
    if (new_file) {
      EXPECT_THAT(records, Contains("INFO tarvik_helper::operator: keeping g/Q: new or changed items below it"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OperatorMovesBothSides, ::testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvik::operator_
