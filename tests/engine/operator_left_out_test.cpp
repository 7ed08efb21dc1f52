// Items the executor leaves out of its run: a path where one side holds a
// folder and the stored row a file, or the reverse, while the other side has
// nothing there. Neither reading of the row (the item deleted on the other
// side, or a new item) is safe, so the path and everything below it stay as
// they are on both sides, with their rows, and a conflict names the path.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/operator.hpp"
#include "support/matchers.hpp"
#include "support/space_scenario.hpp"

namespace tarvik::operator_ {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IsOk;
using Scenario = testing::SpaceScenario;

types::Node folder_row(const Scenario& s, const std::string& rpath, const std::string& id) {
  auto node = s.file_node(rpath, id, "");
  node.type = types::NodeType::NodeTypeFolderFolder;
  return node;
}

struct TypeChangeCase {
  const char* name;
  std::function<void(Scenario&)> arrange;
  std::function<void(Scenario&)> unchanged;
  bool local_side;  // which side holds the item: the conflict carries its detail
};

// The row at g/x is a file "N" (or a folder "F" with a file "A" below it).
const TypeChangeCase kTypeChangeCases[] = {
    {"a local folder with a new file where the row is a file gone from the service",
     [](Scenario& s) {
       s.row(s.file_node("g/x", "N", "old"));
       s.local_file("g/x/new.txt", "new");
     },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/x/new.txt"), "new");
       EXPECT_EQ(s.stored("g/x")->type, types::NodeType::NodeTypeFile);
     },
     true},
    {"an empty local folder where the row is a file gone from the service",
     [](Scenario& s) {
       s.row(s.file_node("g/x", "N", "old"));
       s.local_folder("g/x");
     },
     [](Scenario& s) { EXPECT_TRUE(s.exists("g/x")); },
     true},
    {"a local file where the row is a folder gone from the service",
     [](Scenario& s) {
       s.row(folder_row(s, "g/x", "F"));
       s.row(s.file_node("g/x/a.txt", "A", "a"));
       s.local_file("g/x", "a file now");
     },
     [](Scenario& s) {
       EXPECT_EQ(s.read("g/x"), "a file now");
       EXPECT_TRUE(s.stored("g/x/a.txt").has_value());
     },
     true},
    {"a service folder with a file where the row is a file gone locally",
     [](Scenario& s) {
       s.row(s.file_node("g/x", "N", "old"));
       s.remote_folder("g/x", "M");
       s.remote_file("g/x/in.txt", "I", "in");
     },
     [](Scenario& s) {
       EXPECT_FALSE(s.exists("g/x"));
       EXPECT_EQ(s.stored("g/x")->id, "N");
     },
     false},
    {"a service file where the row is a folder gone locally",
     [](Scenario& s) {
       s.row(folder_row(s, "g/x", "F"));
       s.row(s.file_node("g/x/a.txt", "A", "a"));
       s.remote_file("g/x", "N", "a file now");
     },
     [](Scenario& s) {
       EXPECT_FALSE(s.exists("g/x"));
       EXPECT_EQ(s.stored("g/x")->id, "F");
       EXPECT_TRUE(s.stored("g/x/a.txt").has_value());
     },
     false},
};

TEST(OperatorLeftOut, AFolderWhereTheRowHasAFileOrTheReverseIsAConflictAndTouchedNowhere) {
  for (const auto& c : kTypeChangeCases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.synced_folder("g", "G");
    c.arrange(s);
    s.local_file("g/elsewhere.txt", "elsewhere");  // the rest of the space syncs
    ASSERT_THAT(s.run(), IsOk());

    auto conflicts = s.conflicts();
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].rpath, "g/x");
    EXPECT_EQ(conflicts[0].local_detail.has_value(), c.local_side);
    EXPECT_EQ(conflicts[0].remote_detail.has_value(), !c.local_side);
    EXPECT_THAT(s.errors(), IsEmpty());
    auto uploads = s.client().calls("new_file");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].args.at(2), s.full("g/elsewhere.txt"));
    EXPECT_EQ(s.client().count("new_folder"), 0u);
    EXPECT_EQ(s.client().count("download_node"), 0u);
    EXPECT_EQ(s.client().count("rename_node"), 0u);
    EXPECT_THAT(s.deleted_ids(), IsEmpty());
    EXPECT_THAT(s.trash().calls(), IsEmpty());
    ASSERT_TRUE(s.stored("g/x").has_value());
    c.unchanged(s);
  }
}

// A row of the same kind as the item is no type change: a local folder
// where the row is a folder the service deleted goes as before.
TEST(OperatorLeftOut, AFolderWhereTheRowIsAFolderIsNoConflict) {
  Scenario s;
  s.synced_folder("g", "G");
  s.row(folder_row(s, "g/x", "F"));
  s.local_folder("g/x");
  ASSERT_THAT(s.run(), IsOk());
  EXPECT_THAT(s.conflicts(), IsEmpty());
  EXPECT_THAT(s.trash().trashed(), ElementsAre(s.full("g/x")));
}

}  // namespace
}  // namespace tarvik::operator_
